// quelto-p2p: opens one WebRTC data channel to the other machine and carries one loopback TCP
// connection over it. Commands arrive as JSON lines on standard input, events leave as JSON
// lines on standard output; standard error carries at most "Quelto connection ended".
#include "p2p-helper/commands.h"
#include "p2p-helper/peer.h"
#include "p2p-helper/tunnel.h"

#include <rtc_base/logging.h>
#include <rtc_base/ssl_adapter.h>

#include <cstdio>
#include <cstdlib>

using namespace std::chrono_literals;
using namespace quelto::p2p;

namespace {

constexpr auto kGatherLimit = 15s;
// Where the STUN server does not answer, the host candidates gathered by then are used.
constexpr auto kStunGatherLimit = 5s;
constexpr auto kOpenLimit = 40s;
const char *const kChannelLabel = "quelto-session-v1";

void run(Peer &peer)
{
    const auto first = nextCommand();
    if (!first)
        return;
    const bool offerSide = first->op == "offer";
    if ((offerSide && (first->port < 1 || first->port > 65535)) || (!offerSide && first->op != "answer"))
        throw Failure{"invalid command"};

    newPeer(peer);
    webrtc::PeerConnectionInterface *pc = peer.connection.get();
    webrtc::DataChannelInit init;
    init.negotiated = true;
    init.id = 0;
    auto channelResult = pc->CreateDataChannelOrError(kChannelLabel, &init);
    if (!channelResult.ok())
        throw Failure{channelResult.error().message()};
    auto channel = channelResult.MoveValue();
    ChannelObserver channelObserver(channel.get());
    channel->RegisterObserver(&channelObserver);
    struct Unregister {
        webrtc::DataChannelInterface *channel;
        ~Unregister() { channel->UnregisterObserver(); }
    } unregister{channel.get()};

    auto created = rtc::make_ref_counted<CreateObserver>();
    if (offerSide) {
        pc->CreateOffer(created.get(), {});
    } else {
        webrtc::SdpParseError error;
        auto remote = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, first->sdp, &error);
        if (!remote)
            throw Failure{error.description};
        auto applied = rtc::make_ref_counted<RemoteObserver>();
        pc->SetRemoteDescription(std::move(remote), applied);
        applied->wait();
        pc->CreateAnswer(created.get(), {});
    }
    created->wait();
    auto set = rtc::make_ref_counted<SetObserver>();
    pc->SetLocalDescription(set.get(), created->description.release());
    set->wait();
    {
        const auto started = Clock::now();
        std::unique_lock lock(g.mutex);
        const bool done = g.waitUntil(lock, started + kStunGatherLimit, [] { return g.cancelled || g.gathered; });
        // Past the STUN limit, go on with the candidates there are; with none, wait for the first.
        if (!done && !g.waitUntil(lock, started + kGatherLimit, [] { return g.cancelled || g.gathered || g.candidates > 0; }))
            throw Failure{"gather timeout"};
        if (g.cancelled)
            throw Failure{"context canceled"};
    }
    writeEvent("description", localDescription(peer));

    auto deadline = Clock::time_point::max();
    if (offerSide) {
        const auto confirm = nextCommand();
        if (!confirm || confirm->op != "confirm")
            throw Failure{"missing receipt"};
        webrtc::SdpParseError error;
        auto remote = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, confirm->sdp, &error);
        if (!remote)
            throw Failure{error.description};
        auto applied = rtc::make_ref_counted<RemoteObserver>();
        pc->SetRemoteDescription(std::move(remote), applied);
        applied->wait();
        deadline = Clock::now() + kOpenLimit;
    }
    {
        std::unique_lock lock(g.mutex);
        const bool settled = g.waitUntil(lock, deadline, [] { return g.cancelled || g.failed || g.opened; });
        if (g.cancelled)
            throw Failure{"context canceled"};
        if (!settled)
            throw Failure{"no route"};
        if (g.failed && !g.opened)
            throw Failure{"connection failed"};
    }
    const std::string route = selectedRoute(pc);
    if (auto error = attachSession(peer, channel, offerSide, int(first->port), route))
        throw Failure{*error};
}

} // namespace

int main()
{
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::LogMessage::SetLogToStderr(false);
    rtc::InitializeSSL();
    readCommands();
    Peer peer;
    int status = 0;
    try {
        run(peer);
    } catch (const Failure &) {
        status = 1;
    }
    g.cancel();
    if (peer.connection)
        peer.connection->Close();
    if (status != 0) {
        try {
            writeEvent("failed");
        } catch (const Failure &) {
        }
        std::fputs("Quelto connection ended\n", stderr);
        std::fflush(stderr);
    }
    // libwebrtc's threads and the blocked input reader need no orderly teardown.
    std::_Exit(status);
}
