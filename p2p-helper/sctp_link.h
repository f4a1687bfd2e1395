#pragma once

#include <api/transport/sctp_transport_factory_interface.h>
#include <rtc_base/thread.h>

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
    explicit SctpLink(rtc::Thread *network);
    ~SctpLink();

    // For the peer connection factory; the link must outlive every transport it makes.
    std::unique_ptr<webrtc::SctpTransportFactoryInterface> transportFactory();

    // Bytes of `stream` not yet sent for the first time; 0 without an association.
    size_t queued(int stream);

    // Consulted on the network thread for every packet: while it answers true, packets wait
    // (up to a limit; beyond it they are dropped and the other side sends them again).
    void setBehind(std::function<bool()> behind);
    // The local program caught up: waiting packets go in again.
    void resume();

private:
    class Socket;
    class SocketFactory;
    class TransportFactory;

    rtc::Thread *m_network;
    Socket *m_socket = nullptr;  // network thread only
    std::function<bool()> m_behind;
};

} // namespace quelto::p2p
