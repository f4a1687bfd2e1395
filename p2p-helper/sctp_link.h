#pragma once

#include <api/transport/sctp_transport_factory_interface.h>
#include <rtc_base/thread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace quelto::p2p {

// The data channel's SCTP association, built by libwebrtc's own transport on a socket that the
// tunnel can see into: how much of a stream still waits in the association's send queue (the
// channel's buffered amount does not count it), and a way to stop taking packets from the network
// while the local program is behind, so the other side is slowed by SCTP instead of being
// buffered here without limit.
class SctpLink {
public:
    // `sendAllowance`: below it, a stream's send queue counts as having room (see `watch`).
    SctpLink(rtc::Thread *network, size_t sendAllowance);
    ~SctpLink();

    // For the peer connection factory; the link must outlive every transport it makes.
    std::unique_ptr<webrtc::SctpTransportFactoryInterface> transportFactory();

    // Bytes of `stream` not yet sent for the first time; 0 without an association.
    size_t queued(int stream);

    // `behind` is consulted on the network thread for every packet: while it answers true,
    // packets wait (up to a limit; beyond it they are dropped and the other side sends them
    // again). `sent` is called there when a stream's send queue falls to the allowance, and
    // `ended` when the other side ended the tunnel's stream in order, with the number of the
    // stream's messages that arrived before that end.
    void watch(std::function<bool()> behind, std::function<void()> sent, std::function<void(uint64_t)> ended);
    // The local program caught up: waiting packets go in again.
    void resume();
    // Packets heard from the other side so far: it is alive while this grows.
    uint64_t heard() const { return m_heard; }

    static constexpr int kTunnelStream = 0;

private:
    class Callbacks;
    class Socket;
    class SocketFactory;
    class TransportFactory;

    rtc::Thread *m_network;
    const size_t m_sendAllowance;
    Socket *m_socket = nullptr;  // network thread only
    std::atomic<bool> m_holding = false;  // packets wait for the local program
    std::function<bool()> m_behind;
    std::function<void()> m_sent;
    std::function<void(uint64_t)> m_ended;
    std::optional<uint64_t> m_endedAfter;  // network thread only
    std::atomic<uint64_t> m_heard = 0;
};

} // namespace quelto::p2p
