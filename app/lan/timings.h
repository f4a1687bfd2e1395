#pragma once

#include <chrono>

namespace quelto {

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
    std::chrono::milliseconds pingInterval{5000};   // guest
    std::chrono::milliseconds silenceLimit{20000};  // guest
    std::chrono::milliseconds connectLimit{8000};   // guest: one invitation
    std::chrono::milliseconds raceLimit{3000};      // guest: each of several paths
    // host: frame requests are answered beside the reading of input. Off, they are answered in
    // the reading loop as earlier hosts did (input then waits behind a frame), for comparison.
    bool framesBesideInput = true;
};

} // namespace quelto
