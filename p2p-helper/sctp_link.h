#pragma once

#include <api/transport/sctp_transport_factory_interface.h>
#include <rtc_base/thread.h>

#include <atomic>
#include <functional>
#include <memory>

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
    // again). `sent` is called there when a stream's send queue falls to the allowance.
    void watch(std::function<bool()> behind, std::function<void()> sent);
    // The local program caught up: waiting packets go in again.
    void resume();

private:
    class Socket;
    class SocketFactory;
    class TransportFactory;

    rtc::Thread *m_network;
    const size_t m_sendAllowance;
    Socket *m_socket = nullptr;  // network thread only
    std::atomic<bool> m_holding = false;  // packets wait for the local program
    std::function<bool()> m_behind;
    std::function<void()> m_sent;
};

} // namespace quelto::p2p
