#include "p2p-helper/tunnel.h"

#include "p2p-helper/commands.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace quelto::p2p {

namespace {

constexpr size_t kCopyBuffer = 16384;
constexpr auto kConnectLimit = 5s;
constexpr auto kAcceptLimit = 10s;
// An ending tunnel waits for what was written before the end to be handed over for as long as
// the other side (or, for the last received bytes, the local program) keeps making progress; it
// gives up after this long without any, so a dead peer or a program that stopped reading cannot
// hold the process. A receiver that is merely slow keeps the tunnel.
constexpr auto kStallLimit = 30s;
// How long the local program may take to close after it was handed the other side's end.
constexpr auto kLocalCloseLimit = 5s;
// The channel's close and the other side's end (with its count of messages) are told on two
// threads, in either order: a close is taken for a cut only when the end has not followed it
// within this.
constexpr auto kEndNoticeLimit = 3s;
// Received messages waiting for the local program, at most; beyond, SCTP slows the other side.
constexpr size_t kReceiveLimit = 1 << 20;
constexpr int kStream = 0;

// Copies one direction: every read is written at once as one write.
std::optional<std::string> copyRecords(const std::function<std::optional<std::string>(const char *, size_t)> &write,
                                       const std::function<long(char *, size_t, std::string &)> &read)
{
    std::vector<char> buffer(kCopyBuffer);
    for (;;) {
        std::string error;
        const long n = read(buffer.data(), buffer.size(), error);
        if (n > 0) {
            if (auto failure = write(buffer.data(), size_t(n)))
                return failure;
        }
        if (n == 0)
            return std::nullopt;
        if (n < 0)
            return error;
    }
}

bool waitForFd(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        {
            std::lock_guard lock(g.mutex);
            if (g.cancelled)
                return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, int(std::min<long long>(left, 100)));
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

int connectLocal(bool offerSide, int port, const std::string &route)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int tcp = -1;
    if (offerSide) {
        tcp = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        address.sin_port = htons(uint16_t(port));
        if (connect(tcp, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 && errno != EINPROGRESS)
            throw Failure{std::strerror(errno)};
        if (!waitForFd(tcp, POLLOUT, Clock::now() + kConnectLimit))
            throw Failure{"connect timeout"};
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(tcp, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0)
            throw Failure{std::strerror(error)};
        writeEvent("ready", {}, 0, route);
    } else {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener, 1) != 0)
            throw Failure{std::strerror(errno)};
        socklen_t length = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        const auto deadline = Clock::now() + kAcceptLimit;
        writeEvent("ready", {}, ntohs(address.sin_port), route);
        const bool ready = waitForFd(listener, POLLIN, deadline);
        tcp = ready ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        // No second connection is accepted.
        close(listener);
        if (tcp < 0)
            throw Failure{"accept timeout"};
    }
    const int flags = fcntl(tcp, F_GETFL);
    fcntl(tcp, F_SETFL, flags & ~O_NONBLOCK);
    // The session's small lines (input, pings) go on at once, not behind the acknowledgement of
    // the one before.
    const int on = 1;
    setsockopt(tcp, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return tcp;
}

// A count that grows while the awaited side makes progress, and whether it grew lately enough.
class Progress {
public:
    explicit Progress(std::function<uint64_t()> count) : m_count(std::move(count)), m_last(m_count()), m_since(Clock::now()) {}
    bool stalled()
    {
        const uint64_t now = m_count();
        if (now != m_last) {
            m_last = now;
            m_since = Clock::now();
        }
        return Clock::now() - m_since >= kStallLimit;
    }

private:
    std::function<uint64_t()> m_count;
    uint64_t m_last;
    Clock::time_point m_since;
};

// Waits under `lock` until `done`; false when `progress` stalled or the other side went silent
// first.
template<typename Predicate>
bool waitWhileProgressing(std::unique_lock<std::mutex> &lock, Progress &progress, Predicate done)
{
    while (!done()) {
        if (progress.stalled() || g.silent)
            return false;
        g.changed.wait_for(lock, 100ms);
    }
    return true;
}

// Whether what was handed to the channel has left its send queue, and the association's queue
// holds at most `allowance` bytes (SIZE_MAX: not asked). Called without our lock: the channel's proxy blocks on the
// thread that delivers callbacks.
bool sent(webrtc::DataChannelInterface *channel, SctpLink &sctp, size_t allowance)
{
    return channel->buffered_amount() == 0 && (allowance == SIZE_MAX || sctp.queued(kStream) <= allowance);
}

// Waits until `sent`; false when the channel closes, the context is cancelled or `progress`
// (where given) stalls.
bool waitUntilSent(webrtc::DataChannelInterface *channel, SctpLink &sctp, size_t allowance, Progress *progress)
{
    while (!sent(channel, sctp, allowance)) {
        std::unique_lock lock(g.mutex);
        if (g.cancelled || g.channelClosing || (progress && progress->stalled()))
            return false;
        // Woken when the channel's queue empties or the association's falls to the allowance;
        // the bound covers a notice that came between the look above and this wait, and the
        // last wait for an empty queue, which has no notice of its own.
        g.changed.wait_for(lock, 20ms);
    }
    return true;
}

void finishCopy(int index, std::optional<std::string> result)
{
    std::lock_guard lock(g.mutex);
    g.copyResult[index] = result ? *result : std::string();
    if (g.firstDone < 0)
        g.firstDone = index;
    g.notify();
}

} // namespace

void ChannelObserver::OnStateChange()
{
    const auto state = m_channel->state();
    std::lock_guard lock(g.mutex);
    if (state == webrtc::DataChannelInterface::kOpen)
        g.opened = true;
    if (state == webrtc::DataChannelInterface::kClosing || state == webrtc::DataChannelInterface::kClosed)
        g.channelClosing = true;
    if (state == webrtc::DataChannelInterface::kClosed)
        g.channelClosed = true;
    g.notify();
}

void ChannelObserver::OnMessage(const webrtc::DataBuffer &buffer)
{
    std::lock_guard lock(g.mutex);
    g.received.emplace_back(buffer.data.cdata<char>(), buffer.data.size());
    g.receivedBytes += buffer.data.size();
    ++g.messagesReceived;
    g.notify();
}

void ChannelObserver::OnBufferedAmountChange(uint64_t)
{
    std::lock_guard lock(g.mutex);
    g.notify();
}

std::optional<std::string> attachSession(Peer &peer, rtc::scoped_refptr<webrtc::DataChannelInterface> channel,
                                         bool offerSide, int port, const std::string &route)
{
    const int tcp = connectLocal(offerSide, port, route);
    SctpLink &sctp = *peer.sctp;
    sctp.watch(
        [] { return g.receivedBytes.load() > kReceiveLimit; },
        [] {
            std::lock_guard lock(g.mutex);
            g.notify();
        },
        [](uint64_t messages) {
            std::lock_guard lock(g.mutex);
            g.otherSideEnded = true;
            g.messagesBeforeEnd = messages;
            g.notify();
        });
    auto heard = [&sctp] { return sctp.heard(); };

    // Local connection into the channel. Each write waits until the channel's queue is empty and
    // the association's within the allowance; at the local end, until both are empty (while the
    // other side is heard).
    std::thread toChannel([tcp, channel, &sctp, heard] {
        // The association is asked (a hop to its thread) once per half allowance written, so
        // its queue stays within one and a half allowances without slowing every write.
        size_t unchecked = 0;
        auto result = copyRecords(
            [&](const char *data, size_t n) -> std::optional<std::string> {
                // Once the other side has ended, nothing more goes there; what the local program
                // still writes is read and let go, so its connection ends without a reset.
                auto otherSideEnded = [] {
                    std::lock_guard lock(g.mutex);
                    return g.channelClosing && !g.cancelled;
                };
                const size_t allowance = unchecked >= kSendAllowance / 2 ? kSendAllowance : SIZE_MAX;
                if (!waitUntilSent(channel.get(), sctp, allowance, nullptr))
                    return otherSideEnded() ? std::nullopt : std::optional<std::string>("data channel closed");
                unchecked = allowance == SIZE_MAX ? unchecked + n : n;
                if (!channel->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(data, n), true)))
                    return otherSideEnded() ? std::nullopt : std::optional<std::string>("data channel write failed");
                return std::nullopt;
            },
            [tcp](char *data, size_t n, std::string &error) -> long {
                const ssize_t r = ::read(tcp, data, n);
                if (r < 0)
                    error = std::strerror(errno);
                return long(r);
            });
        Progress progress(heard);
        if (!result && !waitUntilSent(channel.get(), sctp, 0, &progress)) {
            std::lock_guard lock(g.mutex);
            if (g.cancelled || !g.channelClosing)
                result = "data not delivered before the end";
        }
        finishCopy(0, result);
    });
    // Channel into the local connection: every received message, then the channel's end.
    std::thread toLocal([tcp, &sctp] {
        auto result = copyRecords(
            [tcp](const char *data, size_t n) -> std::optional<std::string> {
                size_t done = 0;
                while (done < n) {
                    const ssize_t w = ::send(tcp, data + done, n - done, MSG_NOSIGNAL);
                    if (w <= 0)
                        return std::string("short write");
                    done += size_t(w);
                    g.deliveredBytes += uint64_t(w);
                }
                return std::nullopt;
            },
            [&sctp](char *data, size_t n, std::string &error) -> long {
                // The stream ends where the other side ended it in order, after every message it
                // sent; a channel that closes before that was cut, which is an error here and
                // for the local program, never a clean end.
                auto endedInOrder = [] { return g.otherSideEnded && g.messagesReceived >= g.messagesBeforeEnd; };
                std::unique_lock lock(g.mutex);
                g.changed.wait(lock, [&] { return g.cancelled || !g.received.empty() || endedInOrder() || g.channelClosed; });
                // Closed, and the other side's end not told yet: on a busy machine it may come
                // just after; taking the close for a cut would reset a complete stream.
                if (g.received.empty() && !g.cancelled && !endedInOrder())
                    g.changed.wait_for(lock, kEndNoticeLimit, [&] { return g.cancelled || !g.received.empty() || endedInOrder(); });
                if (!g.received.empty()) {
                    std::string message = std::move(g.received.front());
                    g.received.pop_front();
                    g.receivedBytes -= message.size();
                    lock.unlock();
                    sctp.resume();
                    if (message.size() > n) {
                        error = "message larger than the buffer";
                        return -1;
                    }
                    std::memcpy(data, message.data(), message.size());
                    return long(message.size());
                }
                if (g.cancelled) {
                    error = "cancelled";
                    return -1;
                }
                if (endedInOrder())
                    return 0;
                error = "data channel cut before the other side's end";
                return -1;
            });
        finishCopy(1, result);
    });

    std::optional<std::string> outcome;
    int first = -1;
    {
        std::unique_lock lock(g.mutex);
        g.changed.wait(lock, [] { return g.cancelled || g.silent || g.firstDone >= 0; });
        first = g.firstDone;
        if (first < 0)
            outcome = g.silent ? "the other side stopped answering" : "context canceled";
        else if (!g.copyResult[first]->empty())
            outcome = *g.copyResult[first];
    }
    if (!outcome && first == 0) {
        // The local program ended and all it wrote has left: closing the channel resets its
        // stream behind that data. The other side answers with its own end once it has all of
        // ours and has sent all it had, which goes on to the local connection meanwhile.
        channel->Close();
        std::unique_lock lock(g.mutex);
        Progress progress(heard);
        if (!waitWhileProgressing(lock, progress, [] { return g.cancelled || g.channelClosed; }))
            outcome = "data not delivered before the end";
        Progress delivered([] { return g.deliveredBytes.load(); });
        if (!outcome && !waitWhileProgressing(lock, delivered, [] { return g.cancelled || g.copyResult[1].has_value(); }))
            outcome = "data not handed to the local program";
        if (!outcome && g.cancelled)
            outcome = "context canceled";
        if (!outcome && !g.copyResult[1]->empty())
            outcome = *g.copyResult[1];
    } else if (!outcome && first == 1) {
        // The other side ended in order and everything it sent was written here: the local
        // program reads it up to the end, then closes. Closing first, with its data unread, would
        // reset the connection and could take the last bytes with it.
        shutdown(tcp, SHUT_WR);
        std::unique_lock lock(g.mutex);
        g.changed.wait_until(lock, Clock::now() + kLocalCloseLimit, [] { return g.cancelled || g.copyResult[0].has_value(); });
        // What this side sent before it saw that end still has to arrive there; the channel is
        // closed once it has.
        Progress progress(heard);
        if (!waitWhileProgressing(lock, progress, [] { return g.cancelled || g.channelClosed; }) || g.cancelled)
            outcome = "data not delivered before the end";
    }
    g.cancel();
    if (outcome) {
        // A cut tunnel must not look complete to the local program: reset its connection
        // instead of ending it (this also wakes a copy blocked on it).
        const linger abortive{1, 0};
        setsockopt(tcp, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        sockaddr unspecified{};
        unspecified.sa_family = AF_UNSPEC;
        connect(tcp, &unspecified, sizeof unspecified);
    }
    shutdown(tcp, SHUT_RDWR);
    toChannel.join();
    toLocal.join();
    close(tcp);
    return outcome;
}

} // namespace quelto::p2p
