/*
 * Wraps the dcSCTP socket inside libwebrtc's transport, so that a slow local side can hold back
 * incoming data and the tunnel hears of events on its stream. The chain starts at
 * transportFactory: its transports get a SocketFactory, which puts a Socket around the real one
 * and Callbacks between that and the transport. Packets pass through Socket until the hook set by
 * watch says the tunnel is behind; resume then has the held ones fed in. The hooks and the socket
 * are used on the network thread, and queued, watch and resume send their work there.
 */
#include "p2p-helper/sctp_link.h"

#include <media/sctp/dcsctp_transport.h>
#include <net/dcsctp/public/dcsctp_socket_factory.h>
#include <system_wrappers/include/clock.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace quelto::p2p {

namespace {
// Packets held while the local program is behind, at most; SCTP resends what is dropped.
constexpr size_t kHeldLimit = 8 << 20;
} // namespace

// Passes the socket's callbacks on to libwebrtc's transport, and tells the link when a stream's
// send queue has emptied (the transport itself does not listen for that) and when the other side
// ended the tunnel's stream in order.
class SctpLink::Callbacks : public dcsctp::DcSctpSocketCallbacks {
public:
    // Both references must outlive this object: inner belongs to the transport and link to the
    // owner of the whole chain.
    Callbacks(dcsctp::DcSctpSocketCallbacks &inner, SctpLink &link) : m_inner(inner), m_link(link) {}

    using dcsctp::DcSctpSocketCallbacks::CreateTimeout;
    using dcsctp::DcSctpSocketCallbacks::SendPacket;
    dcsctp::SendPacketStatus SendPacketWithStatus(rtc::ArrayView<const uint8_t> data) override
    {
        return m_inner.SendPacketWithStatus(data);
    }
    std::unique_ptr<dcsctp::Timeout> CreateTimeout(webrtc::TaskQueueBase::DelayPrecision precision) override
    {
        return m_inner.CreateTimeout(precision);
    }
    dcsctp::TimeMs TimeMillis() override { return m_inner.TimeMillis(); }
    uint32_t GetRandomInt(uint32_t low, uint32_t high) override { return m_inner.GetRandomInt(low, high); }
    void OnMessageReceived(dcsctp::DcSctpMessage message) override
    {
        // Counted before it is passed on, so a later reset reports the full number: three messages
        // and then a reset call m_ended with 3.
        if (message.stream_id() == dcsctp::StreamID(kTunnelStream))
            ++m_messages;
        m_inner.OnMessageReceived(std::move(message));
    }
    void OnError(dcsctp::ErrorKind error, absl::string_view message) override { m_inner.OnError(error, message); }
    void OnAborted(dcsctp::ErrorKind error, absl::string_view message) override { m_inner.OnAborted(error, message); }
    void OnConnected() override { m_inner.OnConnected(); }
    void OnClosed() override { m_inner.OnClosed(); }
    void OnConnectionRestarted() override { m_inner.OnConnectionRestarted(); }
    void OnStreamsResetFailed(rtc::ArrayView<const dcsctp::StreamID> streams, absl::string_view reason) override
    {
        m_inner.OnStreamsResetFailed(streams, reason);
    }
    void OnStreamsResetPerformed(rtc::ArrayView<const dcsctp::StreamID> streams) override
    {
        m_inner.OnStreamsResetPerformed(streams);
    }
    void OnIncomingStreamsReset(rtc::ArrayView<const dcsctp::StreamID> streams) override
    {
        // A reset is performed only once every message sent before it has arrived, so it is the
        // other side's orderly end: an abort or a lost link never resets a stream.
        // Told before the transport hears of it: the channel's closing follows from there.
        if (std::find(streams.begin(), streams.end(), dcsctp::StreamID(kTunnelStream)) != streams.end()) {
            // Remembered even when no hook is set yet, so that watch can report the end
            // afterwards.
            m_link.m_endedAfter = m_messages;
            if (m_link.m_ended)
                m_link.m_ended(m_messages);
        }
        m_inner.OnIncomingStreamsReset(streams);
    }
    void OnBufferedAmountLow(dcsctp::StreamID stream) override
    {
        // The transport is told first, then the hook. The hook gets no stream number, so it runs
        // for whichever stream fell to its threshold.
        m_inner.OnBufferedAmountLow(stream);
        if (m_link.m_sent)
            m_link.m_sent();
    }
    void OnTotalBufferedAmountLow() override { m_inner.OnTotalBufferedAmountLow(); }
    void OnLifecycleMessageFullySent(dcsctp::LifecycleId id) override { m_inner.OnLifecycleMessageFullySent(id); }
    void OnLifecycleMessageExpired(dcsctp::LifecycleId id, bool maybeDelivered) override
    {
        m_inner.OnLifecycleMessageExpired(id, maybeDelivered);
    }
    void OnLifecycleMessageDelivered(dcsctp::LifecycleId id) override { m_inner.OnLifecycleMessageDelivered(id); }
    void OnLifecycleEnd(dcsctp::LifecycleId id) override { m_inner.OnLifecycleEnd(id); }

private:
    dcsctp::DcSctpSocketCallbacks &m_inner;
    SctpLink &m_link;
    uint64_t m_messages = 0;  // of the tunnel's stream, as they arrived
};

// Passes everything to libwebrtc's socket, but holds incoming packets while the tunnel is behind.
class SctpLink::Socket : public dcsctp::DcSctpSocketInterface {
public:
    using Make = std::function<std::unique_ptr<dcsctp::DcSctpSocketInterface>(dcsctp::DcSctpSocketCallbacks &)>;
    // Registers itself with the link, which is how queued and resume reach the current socket.
    Socket(SctpLink &link, dcsctp::DcSctpSocketCallbacks &callbacks, const Make &make)
        : m_link(link), m_callbacks(callbacks, link), m_inner(make(m_callbacks))
    {
        m_link.m_socket = this;
    }
    ~Socket() override
    {
        // Clears the pointer only if it is still this socket's own; a successor may have
        // registered before this one is destroyed.
        if (m_link.m_socket == this)
            m_link.m_socket = nullptr;
    }

    // Delivers a packet at once or queues a copy while the tunnel is behind. Held packets have not
    // reached the real socket, so they are not acknowledged and the sender slows down.
    void ReceivePacket(rtc::ArrayView<const uint8_t> data) override
    {
        // Counts packets that are held or dropped too, so it shows that the other side is alive
        // even while nothing is delivered.
        ++m_link.m_heard;
        // The queue must be empty as well, or a new packet would overtake the held ones.
        if (m_held.empty() && !behind()) {
            m_inner->ReceivePacket(data);
            return;
        }
        // The flag goes up before the second look: the copy task either sees it and asks for a
        // feed, or caught up before, and then the look below sees that.
        m_link.m_holding = true;
        // The limit is 8,388,608 bytes of packet data: with 8,388,000 held, a packet of 600 bytes
        // is kept and one of 1,200 is dropped.
        if (m_heldBytes + data.size() <= kHeldLimit) {
            // Copied, because the view is valid only during this call.
            m_held.emplace_back(data.begin(), data.end());
            m_heldBytes += data.size();
        }
        if (!behind())
            feed();
    }
    void feed()
    {
        // Asked again before each packet, since delivering one can put the tunnel behind once
        // more.
        while (!m_held.empty() && !behind()) {
            // Moved out first, so the bytes stay alive for the call below after the queue entry is
            // gone.
            const std::vector<uint8_t> packet = std::move(m_held.front());
            m_held.pop_front();
            m_heldBytes -= packet.size();
            m_inner->ReceivePacket(packet);
        }
        // Stays set while packets remain, so that the next resume posts another feed; once the
        // queue is empty, resume returns early.
        m_link.m_holding = !m_held.empty();
    }

    // Timers, sending and control calls go straight through while packets are held; only the
    // receiving direction is paused.
    void HandleTimeout(dcsctp::TimeoutID id) override { m_inner->HandleTimeout(id); }
    void Connect() override { m_inner->Connect(); }
    void RestoreFromState(const dcsctp::DcSctpSocketHandoverState &state) override { m_inner->RestoreFromState(state); }
    void Shutdown() override { m_inner->Shutdown(); }
    void Close() override { m_inner->Close(); }
    dcsctp::SocketState state() const override { return m_inner->state(); }
    const dcsctp::DcSctpOptions &options() const override { return m_inner->options(); }
    void SetMaxMessageSize(size_t size) override { m_inner->SetMaxMessageSize(size); }
    void SetStreamPriority(dcsctp::StreamID stream, dcsctp::StreamPriority priority) override
    {
        m_inner->SetStreamPriority(stream, priority);
    }
    dcsctp::StreamPriority GetStreamPriority(dcsctp::StreamID stream) const override
    {
        return m_inner->GetStreamPriority(stream);
    }
    dcsctp::SendStatus Send(dcsctp::DcSctpMessage message, const dcsctp::SendOptions &options) override
    {
        return m_inner->Send(std::move(message), options);
    }
    // Not delayed by held packets either, so this side can end its stream while it is still behind
    // on receiving.
    dcsctp::ResetStreamsStatus ResetStreams(rtc::ArrayView<const dcsctp::StreamID> streams) override
    {
        return m_inner->ResetStreams(streams);
    }
    size_t buffered_amount(dcsctp::StreamID stream) const override { return m_inner->buffered_amount(stream); }
    size_t buffered_amount_low_threshold(dcsctp::StreamID stream) const override
    {
        return m_inner->buffered_amount_low_threshold(stream);
    }
    void SetBufferedAmountLowThreshold(dcsctp::StreamID stream, size_t bytes) override
    {
        m_inner->SetBufferedAmountLowThreshold(stream, bytes);
    }
    absl::optional<dcsctp::Metrics> GetMetrics() const override { return m_inner->GetMetrics(); }
    dcsctp::HandoverReadinessStatus GetHandoverReadiness() const override { return m_inner->GetHandoverReadiness(); }
    absl::optional<dcsctp::DcSctpSocketHandoverState> GetHandoverStateAndClose() override
    {
        return m_inner->GetHandoverStateAndClose();
    }

private:
    // False until watch has set the hook, so the packets of the connection's setup flow freely
    // before the tunnel exists.
    bool behind() const { return m_link.m_behind && m_link.m_behind(); }

    SctpLink &m_link;
    // Must be declared before m_inner: the real socket is built with a reference to it, and in
    // destruction the socket has to go first.
    Callbacks m_callbacks;
    std::unique_ptr<dcsctp::DcSctpSocketInterface> m_inner;
    std::deque<std::vector<uint8_t>> m_held;
    // Equals the sum of the sizes in m_held; change both together.
    size_t m_heldBytes = 0;
};

// Replaces the factory the transport would otherwise use, so that each socket it creates is a
// wrapped one.
class SctpLink::SocketFactory : public dcsctp::DcSctpSocketFactory {
public:
    explicit SocketFactory(SctpLink &link) : m_link(link) {}
    std::unique_ptr<dcsctp::DcSctpSocketInterface> Create(absl::string_view prefix, dcsctp::DcSctpSocketCallbacks &callbacks,
                                                          std::unique_ptr<dcsctp::PacketObserver> observer,
                                                          const dcsctp::DcSctpOptions &options) override
    {
        // Socket runs this lambda once, inside its constructor. That is why it may capture by
        // reference and move the observer away.
        auto socket = std::make_unique<Socket>(m_link, callbacks, [&](dcsctp::DcSctpSocketCallbacks &ours) {
            // The qualified name calls the base class; a plain Create would come back to this
            // override.
            return dcsctp::DcSctpSocketFactory::Create(prefix, ours, std::move(observer), options);
        });
        // Told when the tunnel's stream has little left waiting to be sent.
        socket->SetBufferedAmountLowThreshold(dcsctp::StreamID(0), m_link.m_sendAllowance);
        return socket;
    }

private:
    SctpLink &m_link;
};

// The point where libwebrtc accepts a custom SCTP transport. The transport is libwebrtc's own
// DcSctpTransport, and just its socket factory is swapped.
class SctpLink::TransportFactory : public webrtc::SctpTransportFactoryInterface {
public:
    explicit TransportFactory(SctpLink &link) : m_link(link) {}
    std::unique_ptr<cricket::SctpTransportInternal> CreateSctpTransport(rtc::PacketTransportInternal *transport) override
    {
        return std::make_unique<webrtc::DcSctpTransport>(m_link.m_network, transport, webrtc::Clock::GetRealTimeClock(),
                                                         std::make_unique<SocketFactory>(m_link));
    }

private:
    SctpLink &m_link;
};

SctpLink::SctpLink(rtc::Thread *network, size_t sendAllowance) : m_network(network), m_sendAllowance(sendAllowance) {}

SctpLink::~SctpLink() = default;

// The factory, and the transports and sockets that come from it, refer back to this link, so the
// link must outlive them.
std::unique_ptr<webrtc::SctpTransportFactoryInterface> SctpLink::transportFactory()
{
    return std::make_unique<TransportFactory>(*this);
}

// Gives the bytes waiting to be sent on a stream, or 0 when there is no socket. The caller blocks
// until the network thread answers, so it must not hold a lock that a hook running there may need.
size_t SctpLink::queued(int stream)
{
    return m_network->BlockingCall([&] {
        return m_socket ? m_socket->buffered_amount(dcsctp::StreamID(uint16_t(stream))) : size_t(0);
    });
}

void SctpLink::watch(std::function<bool()> behind, std::function<void()> sent, std::function<void(uint64_t)> ended)
{
    // Set together on the thread that calls them, so the hooks need no lock of their own.
    m_network->BlockingCall([&] {
        m_behind = std::move(behind);
        m_sent = std::move(sent);
        m_ended = std::move(ended);
        // The other side may have said all it had before the local connection was there.
        if (m_endedAfter)
            m_ended(*m_endedAfter);
    });
}

// To be called after the local side has recorded its progress. If ReceivePacket raises the flag
// just after the check here, its second look at behind sees that progress and feeds the packets
// itself.
void SctpLink::resume()
{
    if (!m_holding)
        return;
    // Posted rather than awaited, so the caller is not held up. The socket may be gone by the time
    // the task runs, hence the check, but the link itself must still exist.
    m_network->PostTask([this] {
        if (m_socket)
            m_socket->feed();
    });
}

} // namespace quelto::p2p
