#pragma once

#include <QtGlobal>

#include <chrono>

namespace quelto {

// What a connection may owe its peer. Writers that can wait (frames, file blocks) go only while
// no more than `share` is queued; answers (pongs, acknowledgements, declines) always go, but a
// queue that stays above the share for `drainLimit`, or ever holds more than `ceiling`, means the
// peer has stopped reading, and the connection ends instead of growing.
struct SendBudget {
    qint64 share = 512 * 1024;
    qint64 ceiling = 8 * 1024 * 1024;
    std::chrono::milliseconds drainLimit{5000};
};

// The session's clocks. Production code always uses the defaults; tests may shorten them.
struct SessionTimings {
    std::chrono::milliseconds requestLimit{8000};   // host: connection to accepted request
    std::chrono::milliseconds leaseLimit{20000};    // host: silence allowed on the active guest
    std::chrono::milliseconds framePacing{200};     // host: from one capture's start to the next
    std::chrono::milliseconds captureLimit{8000};
    std::chrono::milliseconds inputLimit{2000};
    std::chrono::milliseconds inputWindow{1000};
    int inputsPerWindow = 60;
    std::chrono::milliseconds imageFlushLimit{5000};
    std::chrono::milliseconds failureFlushLimit{2000};
    // Both ends: what the session's connection may owe its peer.
    SendBudget sendBudget;
    std::chrono::milliseconds pingInterval{5000};   // guest
    std::chrono::milliseconds silenceLimit{20000};  // guest
    std::chrono::milliseconds connectLimit{8000};   // guest: one invitation
    std::chrono::milliseconds raceLimit{3000};      // guest: each of several paths
    // host: frame requests are answered beside the reading of input. Off, they are answered in
    // the reading loop as earlier hosts did (input then waits behind a frame), for comparison.
    bool framesBesideInput = true;
};

} // namespace quelto
