#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace quelto::p2p {

using Clock = std::chrono::steady_clock;

// What a tunnel write may leave in the association's send queue for the next one to go: about
// what a fast link carries in a round trip, so the link stays busy and a slow one holds little.
inline constexpr size_t kSendAllowance = 256 << 10;

// Ends the program with {"kind":"failed"}.
struct Failure {
    std::string text;
};

struct Command {
    std::string op;
    long long port = 0;
    std::string sdp;
};

// Everything the tasks share: one lock, one condition, and the states they wait on. The lock
// is never held while calling into libwebrtc (its proxies block on the signaling thread, which
// also delivers the callbacks that take this lock).
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;

    // command queue: no buffer of its own; the reader waits until run takes the command
    std::optional<Command> offered;
    bool queueClosed = false;

    bool gathered = false;
    int candidates = 0;
    bool failed = false;
    bool silent = false;  // the other side stopped answering connectivity checks
    bool opened = false;
    bool channelClosing = false;  // the other side (or we) began to close the channel
    bool channelClosed = false;   // both directions of the channel are closed, or it broke
    // The other side ended its direction in order after this many messages; a channel that closes
    // without that end was cut.
    bool otherSideEnded = false;
    uint64_t messagesBeforeEnd = 0;
    uint64_t messagesReceived = 0;
    std::deque<std::string> received;
    std::atomic<size_t> receivedBytes = 0;  // also read without the lock, for every packet
    std::atomic<uint64_t> deliveredBytes = 0;  // written to the local connection so far
    // Results of the two copy directions (empty text: normal end), and which one ended first.
    std::optional<std::string> copyResult[2];
    int firstDone = -1;

    template<typename Predicate>
    bool waitUntil(std::unique_lock<std::mutex> &lock, Clock::time_point deadline, Predicate predicate)
    {
        return changed.wait_until(lock, deadline, predicate);
    }
    void notify()
    {
        changed.notify_all();
    }
    void cancel()
    {
        std::lock_guard lock(mutex);
        cancelled = true;
        notify();
    }
};

extern Shared g;

} // namespace quelto::p2p
