/*
 * Checks both sides of pairing: how PairSession registers, joins, negotiates a route and fails,
 * and how the pairing service handles limits, silent clients and closing connections. Most tests
 * start a real service process and drive it with sessions, plain QWebSockets or hand-built frames;
 * where the service would not misbehave by itself, a scripted server or raw host does. Everything
 * in the test process shares one event loop, so a call that waits for the other end is spawned and
 * the test then spins until it completes. Failures are compared by their exact user-visible text,
 * so rewording a message means changing it here too.
 */
#include "core/errors.h"
#include "guest/controller.h"
#include "host/host.h"
#include "pairing/pair_session.h"
#include "support/fake_desktop.h"
#include "support/fake_helper.h"
#include "support/pairing_service.h"
#include "support/raw_websocket.h"
#include "support/support.h"
#include "pairing-service/service.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace quelto;
using namespace quelto::testkit;
using namespace std::chrono_literals;

namespace {

// Makes the direct route fail at its first step, so a session that uses this starter ends up on
// the relay. The co_return after the throw is never reached, but it makes the lambda a coroutine:
// the exception is then delivered through the task when it is awaited, not thrown at the call.
BridgeStarter noHelper()
{
    return []() -> QCoro::Task<std::unique_ptr<PeerBridge>> {
        throw ProcessStartError("no helper in this test");
        co_return std::unique_ptr<PeerBridge>();
    };
}

// Shortens two waits so that a failing test ends soon. Tests that measure the real limits pass a
// plain PairingTimings{} instead.
PairingTimings quickPairing()
{
    PairingTimings t;
    t.firstWordLimit = 3000ms;
    t.relayAcceptLimit = 3000ms;
    return t;
}

// A session with no status callback and no direct route, which is enough for the tests that look
// at words and errors.
std::unique_ptr<PairSession> session(const PairInvite &invite, PairingTimings timings = quickPairing())
{
    return std::make_unique<PairSession>(invite, nullptr, noHelper(), timings);
}

struct Failure {
    std::string message;
    bool unreachable = false;
    bool isPairing = false;
};

// Runs f and turns what it throws into a value that can be compared. PairingFailure is caught
// first because only that branch can ask whether the service was unreachable. If f returns
// normally the message is "no error", which matches none of the expected texts, so a missing
// failure shows up as a mismatch.
template<typename F>
Failure failureOf(F &&f)
{
    try {
        f();
    } catch (const PairingFailure &error) {
        return {error.what(), error.serviceUnreachable(), true};
    } catch (const std::exception &error) {
        return {error.what(), false, false};
    }
    return {"no error"};
}

// A WebSocket server that accepts and then does what the test says.
class ScriptedService {
public:
    explicit ScriptedService(std::function<void(QWebSocket *)> onConnection)
        : server("scripted", QWebSocketServer::NonSecureMode)
    {
        // Without a port argument the system picks a free one, and address() reads it back from
        // the server.
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QWebSocketServer::newConnection, [this, onConnection] {
            QWebSocket *socket = server.nextPendingConnection();
            sockets.append(socket);
            onConnection(socket);
        });
    }
    // The sockets are children of the server in Qt's ownership. Deleting them here, before the
    // members are destroyed, takes them off the server's list, so they are not deleted a second
    // time with it.
    ~ScriptedService() { qDeleteAll(sockets); }
    QUrl address() const { return serviceAddress(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort())); }
    QWebSocketServer server;
    QList<QWebSocket *> sockets;
};

// A host that speaks raw WebSocket messages to the service, for replies the real one never sends.
struct RawHost {
    RawHost(int servicePort, const PairInvite &invite)
    {
        // Connected before open(), so the service's first word cannot slip past unheard.
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString &t) { heard.append(t); });
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/v1/host/%2").arg(servicePort).arg(invite.room())));
    }
    // Looks for a whole message equal to the word. Nothing is removed from `heard`, so a word that
    // came before the call counts as well.
    bool waitFor(const QString &word) { return spinUntil([&] { return heard.contains(word); }); }
    // The host's first message with a valid proof for `pin` and no offer.
    static QString hello(const PairInvite &invite, const QString &pin)
    {
        // With a null offer the guest has nothing to answer and says "skip", after which the raw
        // host is expected to name the route.
        return "{\"pin\":\"" + pin + "\",\"proof\":\"" + invite.proof(pin) + "\",\"offer\":null}";
    }
    QWebSocket socket;
    QStringList heard;
};

} // namespace

TEST(PairSession, RelayPiecesAreAtMost64KiB)
{
    // 200,000 bytes make three full pieces of 65,536, together 196,608, and a last one with the
    // remaining 3,392.
    const auto pieces = PairSession::relayPieces(QByteArray(200000, 'x'));
    ASSERT_EQ(pieces.size(), 4);
    EXPECT_EQ(pieces[0].size(), 65536);
    EXPECT_EQ(pieces[1].size(), 65536);
    EXPECT_EQ(pieces[2].size(), 65536);
    EXPECT_EQ(pieces[3].size(), 3392);
}

TEST(PairSession, WordsOfTheService)
{
    // Two places: `host` takes the first and `other` the second, so `third` finds the service
    // full. The refused second host and the lonely guest in between must not use up a place, or
    // `other` would be turned away.
    PairingService service({"--capacity", "2"});
    ASSERT_GT(service.port, 0);
    const auto invite = PairInvite::issue(service.address());

    auto host = session(invite);
    core::runToEnd(host->register_());

    auto secondHost = session(invite);
    EXPECT_EQ(failureOf([&] { core::runToEnd(secondHost->register_()); }).message, "这份邀请已被使用，请让机主重新共享。");

    auto lonely = session(PairInvite::issue(service.address()));
    const auto offline = failureOf([&] { core::runToEnd(lonely->join()); });
    EXPECT_EQ(offline.message, "设备已离线或连接码有误，请确认机主仍在共享。");
    // The service did answer, so this is a matter of the room and not of reaching the service.
    EXPECT_FALSE(offline.unreachable);
    core::runToEnd(PairSession::checkService(service.address(), quickPairing()));

    auto other = session(PairInvite::issue(service.address()));
    core::runToEnd(other->register_());
    auto third = session(PairInvite::issue(service.address()));
    EXPECT_EQ(failureOf([&] { core::runToEnd(third->register_()); }).message, "配对服务已满，请稍后重试。");

    // A room freed by its host can be registered again at once.
    host->close();
    auto again = session(invite);
    // The service learns of host->close() a moment later, so the first attempts may still be
    // refused as a used invitation. Each attempt starts with a fresh session, and the loop
    // succeeds at the first registration that is accepted.
    EXPECT_TRUE(spinUntil([&] {
        try {
            again = session(invite);
            core::runToEnd(again->register_());
            return true;
        } catch (const PairingFailure &) {
            return false;
        }
    }));
}

TEST(PairSession, HostKeys)
{
    // The variable holds two keys separated by a comma. An empty key and a wrong one are refused,
    // and the second of the list is accepted, which shows that the whole list is read and not just
    // its start.
    PairingService service({}, {{"QUELTO_PAIRING_HOST_KEYS", "secret-one,secret-two"}});
    ASSERT_GT(service.port, 0);
    // The environment belongs to the whole test process, so the earlier value is put back at the
    // end for the tests that follow.
    const QByteArray saved = qgetenv("QUELTO_HOST_KEY");
    for (const char *key : {"", "wrong"}) {
        qputenv("QUELTO_HOST_KEY", key);
        auto host = session(PairInvite::issue(service.address()));
        EXPECT_EQ(failureOf([&] { core::runToEnd(host->register_()); }).message, "服务拒绝创建邀请，请检查共享端的服务凭据。") << key;
    }
    qputenv("QUELTO_HOST_KEY", "secret-two");
    auto host = session(PairInvite::issue(service.address()));
    core::runToEnd(host->register_());
    qputenv("QUELTO_HOST_KEY", saved);
}

TEST(PairSession, OnlyTheHostSendsItsKey)
{
    const QByteArray saved = qgetenv("QUELTO_HOST_KEY");
    qputenv("QUELTO_HOST_KEY", "k3y");
    // Records the request and does not complete the WebSocket upgrade, so register_() has to fail.
    // What matters is the request it leaves behind, and that the failure counts as an answer from
    // the wrong kind of server, not as an unreachable one.
    RecordingServer hostView;
    auto host = session(PairInvite::issue(hostView.address()));
    const auto refused = failureOf([&] { core::runToEnd(host->register_()); });
    EXPECT_EQ(refused.message, "服务未接受 WebSocket 连接，请确认地址指向Quelto配对服务并允许 WebSocket 升级。");
    EXPECT_FALSE(refused.unreachable);
    EXPECT_TRUE(hostView.request.contains("\r\nAuthorization: Bearer k3y\r\n")) << hostView.request.constData();
    EXPECT_TRUE(hostView.request.startsWith("GET /v1/host/")) << "ws for an http service, path /v1/host/ROOM";

    RecordingServer guestView;
    auto guest = session(PairInvite::issue(guestView.address()));
    failureOf([&] { core::runToEnd(guest->join()); });
    EXPECT_TRUE(guestView.request.startsWith("GET /v1/join/"));
    // Header names are case-insensitive, so the request is lowered before the search; otherwise a
    // differently written header would go unnoticed.
    EXPECT_FALSE(guestView.request.toLower().contains("authorization"));

    // An empty key has to leave the header out altogether, not send one with nothing after
    // "Bearer".
    qputenv("QUELTO_HOST_KEY", "");
    RecordingServer emptyKey;
    auto plain = session(PairInvite::issue(emptyKey.address()));
    failureOf([&] { core::runToEnd(plain->register_()); });
    EXPECT_FALSE(emptyKey.request.toLower().contains("authorization"));
    qputenv("QUELTO_HOST_KEY", saved);
}

TEST(PairSession, WholeLanSessionThroughTheRelay)
{
    PairingService service;
    ASSERT_GT(service.port, 0);
    const auto invite = PairInvite::issue(service.address());
    const auto identity = core::runToEnd(LanIdentity::create());
    FakeDesktop desktop;
    // The LAN host takes the invite's token, and the guest is later expected to find the same
    // token in its joined invitation.
    auto lanHost = core::runToEnd(LanHost::bind(identity, QHostAddress(QHostAddress::LocalHost), &desktop, invite.token()));

    QStringList hostStatus, guestStatus;
    PairSession host(invite, [&](const QString &s) { hostStatus.append(s); }, noHelper());
    core::runToEnd(host.register_());
    // Spawned, since serve() completes only once a guest has joined, and that guest runs further
    // down in this same thread.
    auto served = core::spawn(host.serve(lanHost->invitation()));

    // Goes through the printed code and parse(), as a person typing the code would, where other
    // tests hand the invite object straight over.
    PairSession guest(PairInvite::parse(invite.code(), service.address()), [&](const QString &s) { guestStatus.append(s); },
                      noHelper());
    const auto joined = core::runToEnd(guest.join());
    EXPECT_EQ(joined.route, kRouteRelay);
    // The address is the guest's own end of the relay on this machine, while the fingerprint and
    // token are still the host's, so the guest identifies the host itself and not the relay.
    EXPECT_EQ(joined.invitation.address(), QHostAddress(QHostAddress::LocalHost));
    EXPECT_EQ(joined.invitation.fingerprint(), identity.fingerprint());
    EXPECT_EQ(joined.invitation.token(), invite.token());
    ASSERT_TRUE(spinUntil([&] { return served.isCompleted(); }));
    EXPECT_EQ(served.result(), kRouteRelay);
    EXPECT_EQ(hostStatus, (QStringList{"对方已加入，正在尝试直连…", "直连不可用，正在切换到加密中继…"}));
    EXPECT_EQ(guestStatus, (QStringList{"已找到机主，正在尝试直连…", "正在通过加密中继连接机主…"}));

    auto controller = core::runToEnd(LanController::connect(joined.invitation, AccessMode::control, {}));
    int frames = 0;
    controller->onFrame = [&](const DesktopFrame &) { ++frames; };
    // The controller is a parameter and not a capture on purpose. The lambda object is gone after
    // this statement while its coroutine is still suspended; parameters are kept in the
    // coroutine's frame, but a capture would dangle.
    auto states = core::spawn([](LanController *c) -> QCoro::Task<void> {
        while (co_await c->nextState()) {
        }
    }(controller.get()));
    // The guest's connection comes in as a request, and the host has to approve it before the test
    // expects any frames.
    ASSERT_TRUE(spinUntil([&] { return lanHost->request().isCompleted(); }));
    lanHost->approve(AccessMode::control);
    ASSERT_TRUE(spinUntil([&] { return frames >= 3; }));
    controller->sendInput(DesktopInput::parse("key enter"));
    ASSERT_TRUE(spinUntil([&] { return desktop.inputs.size() == 1; }));
    // Every connection on the way sends small writes at once: both ends' connections to the
    // service, the relay's local ends, the host's session socket and the guest's, and the
    // service's own.
    const auto local = connectedTcpSockets();
    // One socket each for the two sessions' connections to the service, two for the host side's
    // local link to the LAN host, and two for the guest side's local link to the controller: six
    // in this process.
    EXPECT_EQ(local.size(), 6);
    for (const auto &socket : local)
        EXPECT_TRUE(socket.noDelay) << socket.name.toStdString();
    const auto relaying = connectedTcpSockets(int(service.process.processId()));
    // The service is a process of its own and holds the far ends of the two session connections.
    EXPECT_EQ(relaying.size(), 2);
    for (const auto &socket : relaying)
        EXPECT_TRUE(socket.noDelay) << "service: " << socket.name.toStdString();

    // The host's screen becomes unreadable: its last line, written just before it closes,
    // crosses the relay, and the guest sees why the session ended.
    desktop.captureMode = FakeDesktop::Capture::Fail;
    ASSERT_TRUE(spinUntil([&] { return states.isCompleted(); }, 15000ms));
    // The reason has to survive the closing of the link; a guest that saw just a dropped
    // connection would have a different failure or none.
    EXPECT_EQ(controller->failure(), std::optional<QString>(kGuestScreenFailureText));
    ASSERT_TRUE(spinUntil([&] { return lanHost->closed().isCompleted(); }));
    // Once the LAN connection has ended, both relay sessions have to close by themselves, as
    // nobody calls close() on them here.
    EXPECT_TRUE(spinUntil([&] { return guest.isClosed() && host.isClosed(); }));
}

TEST(PairSession, RawHostScenarios)
{
    PairingService service;
    ASSERT_GT(service.port, 0);
    struct Case {
        const char *name;
        // Takes the invite because a valid proof is computed from it, and a new invite is issued
        // for each case.
        std::function<QString(const PairInvite &)> first;
        QStringList after;
        std::string joinFailure;
    };
    // A well-formed fingerprint of 64 hexadecimal digits that belongs to no real certificate. It
    // is enough here, since no TLS handshake takes place.
    const QString pin = QString("ab").repeated(32);
    const QList<Case> cases = {
        {"wrong proof", [&](const PairInvite &) { return "{\"pin\":\"" + pin + "\",\"proof\":\"00\",\"offer\":null}"; }, {}, "邀请身份校验失败，请重新复制机主发来的邀请。"},
        {"no pin", [&](const PairInvite &) { return QStringLiteral("{\"offer\":null}"); }, {}, "邀请身份校验失败，请重新复制机主发来的邀请。"},
        {"odd final word", [&](const PairInvite &i) { return RawHost::hello(i, pin); }, {"maybe"}, "连接路径协商失败，请重新连接。"},
        {"direct without a route", [&](const PairInvite &i) { return RawHost::hello(i, pin); }, {"direct"}, "连接路径协商失败，请重新连接。"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto invite = PairInvite::issue(service.address());
        RawHost rawHost(service.port, invite);
        ASSERT_TRUE(rawHost.waitFor("waiting"));
        auto guest = session(invite);
        auto joining = core::spawn(guest->join());
        ASSERT_TRUE(rawHost.waitFor("paired"));
        rawHost.socket.sendTextMessage(c.first(invite));
        // The first two cases fail on the opening message, so no "skip" may be waited for. The
        // last two pass the proof check and fail on the final word: "maybe" is no known route, and
        // "direct" cannot work when there was no offer.
        if (!c.after.isEmpty()) {
            ASSERT_TRUE(rawHost.waitFor("skip")) << "no offer, so the guest skips";
            for (const auto &line : c.after)
                rawHost.socket.sendTextMessage(line);
        }
        ASSERT_TRUE(spinUntil([&] { return joining.isCompleted(); }));
        EXPECT_EQ(failureOf([&] { joining.result(); }).message, c.joinFailure);
    }
}

TEST(PairSession, TextDuringTheRelayAndAnIdleLocalListenerCloseTheSession)
{
    PairingService service;
    ASSERT_GT(service.port, 0);
    const QString pin = QString("cd").repeated(32);
    // The same relay is set up twice. It is then broken once by a text message, which has no place
    // among relayed bytes, and once by leaving the local listener without a connection.
    for (bool sendText : {true, false}) {
        SCOPED_TRACE(sendText ? "text during relay" : "nobody connects locally");
        const auto invite = PairInvite::issue(service.address());
        RawHost rawHost(service.port, invite);
        ASSERT_TRUE(rawHost.waitFor("waiting"));
        // The idle-listener case keeps the real 10-second limit.
        auto guest = session(invite, sendText ? quickPairing() : PairingTimings{});
        auto joining = core::spawn(guest->join());
        ASSERT_TRUE(rawHost.waitFor("paired"));
        rawHost.socket.sendTextMessage(RawHost::hello(invite, pin));
        ASSERT_TRUE(rawHost.waitFor("skip"));
        rawHost.socket.sendTextMessage("relay");
        // join() completes as soon as the host says "relay". The local listener is then open, but
        // nothing has connected to it yet.
        ASSERT_TRUE(spinUntil([&] { return joining.isCompleted(); }));
        const auto joined = joining.result();
        EXPECT_EQ(joined.route, kRouteRelay);
        EXPECT_EQ(joined.invitation.fingerprint(), pin);
        if (sendText) {
            QTcpSocket local;
            local.connectToHost(QHostAddress::LocalHost, quint16(joined.invitation.port()));
            ASSERT_TRUE(spinUntil([&] { return local.state() == QAbstractSocket::ConnectedState; }));
            rawHost.socket.sendBinaryMessage("tls bytes");
            // "tls bytes" is nine bytes long. Their arrival proves that the relay was running
            // before the text message breaks it.
            ASSERT_TRUE(spinUntil([&] { return local.bytesAvailable() == 9; }));
            rawHost.socket.sendTextMessage("surprise");
            EXPECT_TRUE(spinUntil([&] { return guest->isClosed() && local.state() == QAbstractSocket::UnconnectedState; }));
        } else {
            QElapsedTimer clock;
            clock.start();
            ASSERT_TRUE(spinUntil([&] { return guest->isClosed(); }, 15000ms));
            // The clock starts only after join() was seen to complete, when a little of the ten
            // seconds may already be gone, so the bound is slightly lower.
            EXPECT_GE(clock.elapsed(), 9500);
            QTcpSocket late;
            late.connectToHost(QHostAddress::LocalHost, quint16(joined.invitation.port()));
            // The listener has to go with the session, so a program that comes too late does not
            // get a connection that leads nowhere.
            EXPECT_TRUE(spinUntil([&] { return late.state() == QAbstractSocket::UnconnectedState; }));
        }
    }
}

TEST(PairSession, APeerThatFloodsTheRelayIsHeldBackWhileTheLocalEndDoesNotRead)
{
    // Port 0 lets the service pick a free metrics port. The test needs the metrics because they
    // show how much the service passed on, which neither end can tell from its own side.
    PairingService service({"--metrics-port", "0"});
    ASSERT_GT(service.metricsPort, 0);
    const QString pin = QString("ef").repeated(32);
    const auto invite = PairInvite::issue(service.address());
    RawHost rawHost(service.port, invite);
    ASSERT_TRUE(rawHost.waitFor("waiting"));
    auto guest = session(invite, quickPairing());
    auto joining = core::spawn(guest->join());
    ASSERT_TRUE(rawHost.waitFor("paired"));
    rawHost.socket.sendTextMessage(RawHost::hello(invite, pin));
    ASSERT_TRUE(rawHost.waitFor("skip"));
    rawHost.socket.sendTextMessage("relay");
    ASSERT_TRUE(spinUntil([&] { return joining.isCompleted(); }));
    const auto joined = joining.result();

    // The local program connects and then reads nothing while the peer sends 64 MiB.
    QTcpSocket local;
    // Qt then takes at most one byte at a time from the system. The socket's kernel buffer fills,
    // TCP stops the sender, and the hold-back should travel through the guest session and the
    // service to the raw host.
    local.setReadBufferSize(1);
    local.connectToHost(QHostAddress::LocalHost, quint16(joined.invitation.port()));
    ASSERT_TRUE(spinUntil([&] { return local.state() == QAbstractSocket::ConnectedState; }));
    constexpr int kPieces = 1024;
    // Neighbouring pieces carry different letters, repeating after 26, so a lost piece or two
    // swapped neighbours change what is compared below.
    const auto piece = [](int i) { return QByteArray(65536, char('a' + i % 26)); };
    // sendBinaryMessage() only queues, so the loop does not block and the unsent part waits in
    // this process.
    for (int i = 0; i < kPieces; ++i)
        rawHost.socket.sendBinaryMessage(piece(i));
    const qint64 flood = qint64(kPieces) * 65536;
    // What the service passed towards this program, until it stops growing: the system's
    // buffers and this program's small allowance. A client that read everything takes it all.
    // The system's share is its sockets' own sizing (13–18 MiB here, more on a busy machine,
    // whose buffers grow further), so the bound is half the flood, not a figure of this machine.
    const auto relayed = [&] {
        return metricFigure(httpGet(service.metricsPort, "/metrics"),
                            "quelto_pairing_relayed_bytes_total{direction=\"host_to_guest\"}");
    };
    qint64 taken = relayed();
    // Ends after three equal readings in a row, half a second apart; any growth sets the count
    // back to zero. A single equal reading could be a short pause in a flow that is still running.
    for (int still = 0; still < 3;) {
        // A condition that stays false turns spinUntil() into a pause during which the event loop
        // keeps running, so sockets go on working. The same form is used for other waits below.
        spinUntil([] { return false; }, 500ms);
        const qint64 now = relayed();
        still = now == taken ? still + 1 : 0;
        taken = now;
    }
    // Rules out a relay that passed nothing at all, which would meet the upper bound without
    // showing any hold-back.
    EXPECT_GT(taken, 0);
    EXPECT_LT(taken, flood / 2) << "the service passed on " << taken << " bytes while nobody read";
    EXPECT_FALSE(guest->isClosed()) << "held back, not dropped";

    // Reading again, every byte arrives, in order.
    local.setReadBufferSize(0);
    // Zero lifts the limit on the read buffer again.
    QByteArray got;
    qint64 total = 0;
    int next = 0;
    bool intact = true;
    spinUntil([&] {
        got += local.readAll();
        // TCP keeps no message borders, so the bytes are collected and compared in full pieces of
        // 65,536. A read may end in the middle of a piece, and the rest then waits in `got` for
        // the next round.
        while (got.size() >= 65536) {
            intact = intact && got.left(65536) == piece(next);
            got.remove(0, 65536);
            ++next;
            total += 65536;
        }
        // The unfinished tail counts for stopping but not for `total`. The final comparison
        // therefore holds only if the flood came to an end exactly at the border of a piece.
        return total + got.size() >= flood;
    }, 60000ms);
    EXPECT_EQ(total, flood);
    EXPECT_TRUE(intact);
}

TEST(PairSession, FailuresWhileConnecting)
{
    // Listens just long enough to learn a free port and then closes it, so that a connection to
    // that port is refused at once.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const QUrl refusedAddress = serviceAddress(QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort()));
    probe.close();
    const auto refused = failureOf([&] { core::runToEnd(session(PairInvite::issue(refusedAddress))->join()); });
    EXPECT_EQ(refused.message, "服务端口拒绝连接，请确认配对服务已启动并开放 HTTPS。");
    EXPECT_TRUE(refused.unreachable);

    PairingService plain;
    // A TLS client meets a server that speaks plain HTTP. The handshake fails although the port
    // answers, so the service does not count as unreachable.
    const QUrl tlsAgainstPlain = serviceAddress(QStringLiteral("https://127.0.0.1:%1").arg(plain.port));
    const auto tls = failureOf([&] { core::runToEnd(session(PairInvite::issue(tlsAgainstPlain))->join()); });
    EXPECT_EQ(tls.message, "配对服务的 HTTPS 证书未通过验证。");
    EXPECT_FALSE(tls.unreachable);

    // The word itself would be right, but it comes as a binary message, and before the relay
    // starts the session takes words as text.
    ScriptedService binary([](QWebSocket *s) { s->sendBinaryMessage("paired"); });
    EXPECT_EQ(failureOf([&] { core::runToEnd(session(PairInvite::issue(binary.address()))->join()); }).message,
              "会话消息异常，请让两端使用同一版本。");

    // The upgrade succeeds and the connection then closes before any word, which has to read as a
    // lost connection and not as a timeout.
    ScriptedService dropping([](QWebSocket *s) { s->close(); });
    EXPECT_EQ(failureOf([&] { core::runToEnd(session(PairInvite::issue(dropping.address()))->join()); }).message,
              "配对连接已断开，请检查机主窗口和服务网络后重新连接。");

    // checkService() accepts the real service's reply earlier in this file. A "paired" in answer
    // to a mere check makes no sense, so it is reported as a protocol mismatch.
    ScriptedService pairedToCheck([](QWebSocket *s) { s->sendTextMessage("paired"); });
    EXPECT_EQ(failureOf([&] { core::runToEnd(PairSession::checkService(pairedToCheck.address(), quickPairing())); }).message,
              "配对协议不匹配，请更新两端。");
}

TEST(PairSession, SilentServiceTimesOutAfterEightSeconds)
{
    ScriptedService silent([](QWebSocket *) {});
    QElapsedTimer clock;
    clock.start();
    // Default timings, since the real limit is what is measured. The lower bound of 7.9 seconds
    // leaves a little room for timer precision.
    const auto failure = failureOf([&] { core::runToEnd(session(PairInvite::issue(silent.address()), PairingTimings{})->join()); });
    EXPECT_EQ(failure.message, "配对服务回应超时。");
    EXPECT_TRUE(failure.unreachable);
    EXPECT_GE(clock.elapsed(), 7900);
}

TEST(PairSession, CloseDuringJoinCancels)
{
    ScriptedService silent([](QWebSocket *) {});
    auto guest = session(PairInvite::issue(silent.address()));
    auto joining = core::spawn(guest->join());
    // After 200 ms the join is under way and the silent server has given it nothing to end on, so
    // the close is what completes it.
    QTimer::singleShot(200, [&] { guest->close(); });
    ASSERT_TRUE(spinUntil([&] { return joining.isCompleted(); }));
    EXPECT_EQ(failureOf([&] { joining.result(); }).message, "连接已取消。");
    // Closing a session that is closed already has to be allowed.
    guest->close();
}

// Runs only inside a network namespace of its own (see the next test): there is no resolver to
// reach, so the lookup fails without anything leaving the machine.
TEST(PairSession, DISABLED_NameThatDoesNotResolveInsideAnIsolatedNamespace)
{
    // The .invalid domain is reserved and is not given to anyone, so no real host can answer to
    // this name.
    auto guest = session(PairInvite::issue(serviceAddress("https://pairing.quelto.invalid")));
    const auto failure = failureOf([&] { core::runToEnd(guest->join()); });
    EXPECT_EQ(failure.message, "配对服务域名解析失败，请核对地址和网络。");
    EXPECT_TRUE(failure.unreachable);
}

TEST(PairSession, NameThatDoesNotResolve)
{
    ASSERT_EQ(geteuid(), 0u) << "a network namespace needs root (CI runs as root)";
    QProcess isolated;
    // Starts this same test program again in a new network namespace and picks just the disabled
    // test above. The extra flag is needed because gtest skips tests with that prefix otherwise.
    isolated.start("unshare", {"--net", QCoreApplication::applicationFilePath(), "--gtest_also_run_disabled_tests",
                               "--gtest_filter=PairSession.DISABLED_NameThatDoesNotResolveInsideAnIsolatedNamespace"});
    ASSERT_TRUE(isolated.waitForFinished(60000));
    const QByteArray output = isolated.readAllStandardOutput();
    EXPECT_EQ(isolated.exitCode(), 0) << output.constData();
    // The exit code alone is not enough: gtest also returns 0 when the filter matches nothing, for
    // instance after the test above was renamed.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test.")) << output.constData();
}

TEST(PairSession, UnreachableServiceFailsAtTheConnectionLimit)
{
    // Nothing answers the connection: the HTTP client's own limit, not the upgrade's, decides.
    BlackholePort silent;
    const QUrl address = serviceAddress(QStringLiteral("http://127.0.0.1:%1").arg(silent.port()));
    PairingTimings timings = quickPairing();
    // The two limits are set far apart, 0.8 and 3 seconds, so the time of the failure tells which
    // one fired. It must fall between 750 and 2,900 ms.
    timings.connectLimit = 800ms;
    timings.openLimit = 3000ms;
    QElapsedTimer clock;
    clock.start();
    const auto failed = failureOf([&] { core::runToEnd(session(PairInvite::issue(address), timings)->register_()); });
    EXPECT_EQ(failed.message, "无法到达配对服务，请检查网络与服务地址。");
    EXPECT_TRUE(failed.unreachable);
    EXPECT_GE(clock.elapsed(), 750);
    EXPECT_LT(clock.elapsed(), 2900) << "before the 3-second upgrade limit of this test";
}

TEST(PairSession, CloseWhileConnectingCancelsAtOnce)
{
    BlackholePort silent;
    const QUrl address = serviceAddress(QStringLiteral("http://127.0.0.1:%1").arg(silent.port()));
    auto host = session(PairInvite::issue(address));
    auto outcome = core::spawn(host->register_());
    // Gives the connection attempt time to start, so that close() interrupts it instead of coming
    // before it.
    spinUntil([] { return false; }, 200ms);
    QElapsedTimer clock;
    clock.start();
    host->close();
    // The registration is already running, so it is awaited through a small coroutine that
    // runToEnd() can drive. `done` is a parameter and so stays in that coroutine's frame.
    const auto failed = failureOf([&] { core::runToEnd([](auto done) -> QCoro::Task<void> { co_await done; }(outcome)); });
    EXPECT_EQ(failed.message, "连接已取消。");
    EXPECT_FALSE(failed.unreachable) << "a cancelled share must not fall back to a direct invitation";
    EXPECT_LT(clock.elapsed(), 5000) << "not the 10-second connection limit";
}

TEST(PairingServiceLimits, ControlFramesAreWholeAndAtMost125Bytes)
{
    PairingService service;
    const QString room = PairInvite::issue(service.address()).room();
    {
        RawWebSocket client;
        ASSERT_TRUE(client.open(service.port, room));
        // 0x89 is a final frame with the ping opcode. 125 is the longest payload whose size fits
        // the frame's short length field.
        client.send(0x89, QByteArray(125, 'p'));  // the largest ping is answered
        EXPECT_FALSE(client.closedByPeer(500ms));
    }
    {
        RawWebSocket client;
        ASSERT_TRUE(client.open(service.port, room));
        // From 126 on a frame needs the extended length field, which WebSocket does not allow for
        // control frames, so one byte more has to end the connection.
        client.send(0x89, QByteArray(126, 'p'));
        EXPECT_TRUE(client.closedByPeer()) << "a 126-byte ping is a protocol error";
    }
    {
        RawWebSocket client;
        ASSERT_TRUE(client.open(service.port, room));
        // 0x09 is the same ping opcode without the final bit. Control frames may not be split, so
        // the service must close even though the payload is short.
        client.send(0x09, QByteArray(10, 'p'));  // a fragmented ping
        EXPECT_TRUE(client.closedByPeer());
    }
}

TEST(PairingServiceLimits, APingFloodThatNeverReadsHoldsNoGrowingQueue)
{
    PairingService service;
    RawWebSocket client;
    ASSERT_TRUE(client.open(service.port, PairInvite::issue(service.address()).room()));
    client.socket.setReadBufferSize(1);  // never take the pongs off the wire
    // 86 MB of pings. A service that answered them all would read every byte and queue the
    // pongs; one that stops reading a client whose answers pile up leaves most of them with us.
    QByteArray ping;
    // One client frame by hand: the final bit with the ping opcode, the mask bit with length 125,
    // four mask bytes and the payload. That makes 131 bytes, and 640,000 copies are 83,840,000
    // bytes.
    ping.append(char(0x89));
    ping.append(char(0x80 | 125));
    ping.append(QByteArray(4, '\0'));
    ping.append(QByteArray(125, 'p'));
    const QByteArray flood = ping.repeated(640000);
    client.socket.write(flood);
    QElapsedTimer clock;
    clock.start();
    // What Qt still holds unsent. The difference to the flood's size includes bytes lying in the
    // system's buffers, so `taken` is an upper estimate of what the service read, and the bound of
    // 40 MiB leaves room for that.
    qint64 left = client.socket.bytesToWrite();
    // Until the flow stops (or all of it is gone).
    while (clock.elapsed() < 10000 && left > 0) {
        spinUntil([] { return false; }, 500ms);
        const qint64 now = client.socket.bytesToWrite();
        // Half a second without progress means the service has stopped reading. The ten-second
        // limit ends the loop if the flow merely gets slow.
        if (now == left)
            break;
        left = now;
    }
    const double taken = double(flood.size() - left) / (1024 * 1024);
    EXPECT_LT(taken, 40.0) << "the service took " << taken << " MiB of pings without our reading a pong";
    // The connection has to stay up, because an end by disconnection would also stop the flow and
    // look like hold-back.
    EXPECT_EQ(client.socket.state(), QAbstractSocket::ConnectedState) << "paused, not dropped";
}

TEST(PairingServiceLimits, WhatOneEndSentBeforeLeavingReachesTheOther)
{
    // 4 MiB in 64 KiB messages and a last text, then a normal close: the other end gets all of
    // it and then a close frame, not a cut connection.
    PairingService service;
    const QString room = PairInvite::issue(service.address()).room();
    QWebSocket host;
    QWebSocket guest;
    QStringList hostWords;
    int binaries = 0;
    qint64 bytes = 0;
    QString lastText;
    bool guestEnded = false;
    QObject::connect(&host, &QWebSocket::textMessageReceived, [&](const QString &word) { hostWords.append(word); });
    QObject::connect(&guest, &QWebSocket::binaryMessageReceived, [&](const QByteArray &data) {
        ++binaries;
        bytes += data.size();
    });
    QObject::connect(&guest, &QWebSocket::textMessageReceived, [&](const QString &text) { lastText = text; });
    // Set at the very end of the connection, so the counts are compared only after the guest can
    // receive nothing more.
    QObject::connect(&guest, &QWebSocket::disconnected, [&] { guestEnded = true; });
    host.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/v1/host/%2").arg(service.port).arg(room)));
    ASSERT_TRUE(spinUntil([&] { return hostWords.contains("waiting"); }));
    guest.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/v1/join/%2").arg(service.port).arg(room)));
    ASSERT_TRUE(spinUntil([&] { return hostWords.contains("paired"); }));
    // The guest's "paired" also arrives as text, and it must not be mistaken for the host's last
    // line.
    lastText.clear();
    const QByteArray piece(65536, 'x');
    for (int i = 0; i < 64; ++i)
        host.sendBinaryMessage(piece);
    host.sendTextMessage(QStringLiteral("screen-unavailable"));
    // Waits until the host's messages have left Qt's own buffer, so that the close starts with
    // nothing left to send here. What is still on its way is then up to the service.
    ASSERT_TRUE(spinUntil([&] { return host.bytesToWrite() == 0; }));
    host.close();
    ASSERT_TRUE(spinUntil([&] { return guestEnded; }, 15000ms));
    EXPECT_EQ(binaries, 64);
    EXPECT_EQ(bytes, 64 * 65536);
    EXPECT_EQ(lastText, QStringLiteral("screen-unavailable"));
    // A normal close code shows that the guest got a proper close frame behind the last message.
    EXPECT_EQ(guest.closeCode(), QWebSocketProtocol::CloseCodeNormal);
}

TEST(PairingServiceLimits, ASilentConnectionIsPingedThenClosedAndItsRoomFreed)
{
    // A ping every half second and an idle limit of two seconds give the silent client several
    // pings before it is closed.
    PairingService service({"--ping-interval", "0.5", "--idle-limit", "2"});
    const QString room = PairInvite::issue(service.address()).room();
    RawWebSocket silent;  // answers nothing, not even pings
    ASSERT_TRUE(silent.open(service.port, room));
    QByteArray seen;
    ASSERT_TRUE(spinUntil([&] {
        seen += silent.socket.readAll();
        // An empty ping as a server sends it, unmasked: the opcode byte and a length of zero. The
        // size is given because the literal holds a zero byte, at which a plain C string would
        // end.
        return seen.contains(QByteArray("\x89\x00", 2));
    }, 3000ms)) << "the quiet connection is pinged";
    EXPECT_TRUE(silent.closedByPeer(5000ms)) << "closed at the idle limit";

    // The room is free again, and a client that answers pings (as every WebSocket does) stays.
    QWebSocket host;
    QStringList words;
    QObject::connect(&host, &QWebSocket::textMessageReceived, [&](const QString &word) { words.append(word); });
    host.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/v1/host/%2").arg(service.port).arg(room)));
    // "waiting" in the same room proves that the silent connection no longer holds it; otherwise
    // the word would be "busy".
    ASSERT_TRUE(spinUntil([&] { return words.contains("waiting"); }));
    // Twice the idle limit without a message from the host. QWebSocket answers pings by itself,
    // and those answers alone have to keep the connection.
    spinUntil([] { return false; }, 4000ms);
    EXPECT_EQ(host.state(), QAbstractSocket::ConnectedState);
}

// Whether a new host may wait in `room`: the pair that held it is gone.
bool roomIsFree(int port, const QString &room)
{
    RawWebSocket next;
    if (!next.open(port, room))
        return false;
    // Starts from what opening the connection already read, since the service's word may have come
    // along with it.
    QByteArray seen = next.early;
    return spinUntil([&] {
        seen += next.socket.readAll();
        // "busy" ends the wait as well, so a room that is still held gives false at once instead
        // of at the time limit. There is no second attempt: the room has to be free when this is
        // called.
        return seen.contains("waiting") || seen.contains("busy");
    }) && seen.contains("waiting");
}

// Pairs `host` and `guest` in `room`; the guest takes nothing off the wire, and the host sends
// it `pieces` messages of 60,000 bytes.
void pairWithAGuestThatNeverReads(const PairingService &service, const QString &room, RawWebSocket &host,
                                  RawWebSocket &guest, int pieces)
{
    // A failed ASSERT leaves only this helper, not the test that called it. That is why the
    // callers check HasFatalFailure() right afterwards.
    ASSERT_TRUE(host.open(service.port, room));
    ASSERT_TRUE(guest.open(service.port, room, "join"));
    // Set before the host sends its pieces, so that they pile up on the way: first in the system's
    // buffers, then in the service's queue for the guest.
    guest.socket.setReadBufferSize(1);
    ASSERT_TRUE(spinUntil([&] { return host.socket.readAll().contains("paired"); }));
    const QByteArray piece(60000, 'x');
    // 0x82 is a final binary frame. With 60,000 bytes each, 256 pieces make 15,360,000 bytes and
    // 48 pieces 2,880,000.
    for (int i = 0; i < pieces; ++i)
        host.send(0x82, piece);
    // One second for the bytes to spread over the buffers, so that the queues are as full as they
    // get before the test goes on.
    spinUntil([] { return false; }, 1000ms);
}

TEST(PairingServiceLimits, AClientThatStopsReadingCannotHoldAPairOpen)
{
    // A guest that never reads, and that sent a ping the service cannot take while the guest's
    // own queue is full; a host that pushes far more than the queues hold. Neither end's unread
    // bytes may keep the pair alive past the idle limit.
    PairingService service({"--ping-interval", "0.5", "--idle-limit", "3"});
    const QString room = PairInvite::issue(service.address()).room();
    RawWebSocket host, guest;
    pairWithAGuestThatNeverReads(service, room, host, guest, 256);
    if (HasFatalFailure())
        return;
    guest.send(0x89, "p");
    // Ten seconds is well past the idle limit of three, so a slow machine has time, while a pair
    // that is kept open for good still fails.
    EXPECT_TRUE(host.closedByPeer(10000ms)) << "the pair outlived the idle limit";
    EXPECT_TRUE(roomIsFree(service.port, room));
}

TEST(PairingServiceLimits, AClientsCloseFrameTellsTheOtherEndWhileItsQueueWaits)
{
    PairingService service({"--ping-interval", "0.5", "--idle-limit", "3"});
    const QString room = PairInvite::issue(service.address()).room();
    RawWebSocket host, guest;
    // More than the system's buffers hold, less than holds the host back: the guest's close
    // frame is read while a queue for it waits that it will never take.
    pairWithAGuestThatNeverReads(service, room, host, guest, 48);
    if (HasFatalFailure())
        return;
    // 0x88 is a close frame, and its two bytes are the code in network order: 0x03E8 is 1000, a
    // normal close.
    guest.send(0x88, QByteArray("\x03\xE8", 2));
    // The host hears the end at once, and the room is free again.
    QByteArray seen;
    // The wait of two seconds is shorter than the idle limit of three, so an end brought about by
    // that limit would come too late to pass.
    EXPECT_TRUE(spinUntil([&] {
        seen += host.socket.readAll();
        // The close frame as the host gets it: opcode, a length of two, and the same code 1000
        // that the guest sent.
        return seen.contains(QByteArray("\x88\x02\x03\xE8", 4));
    }, 2000ms)) << "the host was not told";
    EXPECT_TRUE(roomIsFree(service.port, room));
}

TEST(PairingServiceLimits, AMessageTrickledByteByByteIsCutAtTheLimit)
{
    PairingService service({"--message-limit", "2"});
    const QString room = PairInvite::issue(service.address()).room();
    RawWebSocket client;
    ASSERT_TRUE(client.open(service.port, room));
    // Sends the header of a 60,000-byte message without its body, so the service sees one message
    // that has begun and is not finished.
    client.announce(0x82, 60000);
    QElapsedTimer clock;
    clock.start();
    // One byte every 100 ms: alive, but the message would take an hour and a half.
    bool closed = false;
    while (!closed && clock.elapsed() < 8000) {
        client.socket.write("x", 1);
        // Waiting for the close doubles as the pause between two bytes.
        closed = client.closedByPeer(100ms);
    }
    EXPECT_TRUE(closed);
    // An immediate close would mean that the message was refused for its header or size. It has to
    // last about as long as the two-second limit, less some room for timing.
    EXPECT_GE(clock.elapsed(), 1500);

    // Whole messages, however many, are fine.
    RawWebSocket steady;
    ASSERT_TRUE(steady.open(service.port, PairInvite::issue(service.address()).room()));
    // Thirty messages at 100 ms apart take about three seconds, longer than the limit of two. The
    // limit therefore has to run per message and not over the life of the connection.
    for (int i = 0; i < 30; ++i) {
        steady.send(0x82, QByteArray(200, 'y'));
        spinUntil([] { return false; }, 100ms);
    }
    EXPECT_FALSE(steady.closedByPeer(500ms));
}

TEST(PairingServiceLimits, ThePerAddressLimitCountsConnectionsBeforeTls)
{
    QTemporaryDir dir;
    QProcess openssl;
    // A short-lived self-signed certificate made for this test. The key is left unencrypted, since
    // the service is given no passphrase.
    openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                              dir.filePath("key.pem"), "-out", dir.filePath("cert.pem"), "-days", "2", "-subj",
                              "/CN=127.0.0.1"});
    ASSERT_TRUE(openssl.waitForFinished(30000) && openssl.exitCode() == 0);
    PairingService service({"--per-address", "2", "--tls-cert", dir.filePath("cert.pem"), "--tls-key", dir.filePath("key.pem")});
    ASSERT_GT(service.port, 0);
    // Two connections that never say a word of TLS take the address's places...
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 2; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, quint16(service.port));
        ASSERT_TRUE(idle.back()->waitForConnected(3000));
    }
    // waitForConnected() returns once the system has accepted the connection. The pause lets the
    // service take note of both before the third arrives.
    spinUntil([] { return false; }, 300ms);
    // ...so a third is turned away at once, before any handshake.
    QTcpSocket third;
    third.connectToHost(QHostAddress::LocalHost, quint16(service.port));
    // This succeeds even for a connection that will be turned away, because the system completes
    // it before the service looks at it. The refusal shows only in the disconnect that follows.
    ASSERT_TRUE(third.waitForConnected(3000));
    EXPECT_TRUE(spinUntil([&] { return third.state() == QAbstractSocket::UnconnectedState; }, 2000ms));
    for (const auto &socket : idle)
        EXPECT_EQ(socket->state(), QAbstractSocket::ConnectedState);
    // A place that frees up can be taken again.
    idle.front()->abort();
    // Time for the service to notice that the first connection has gone and to give its place
    // back.
    spinUntil([] { return false; }, 300ms);
    QTcpSocket again;
    again.connectToHost(QHostAddress::LocalHost, quint16(service.port));
    ASSERT_TRUE(again.waitForConnected(3000));
    // Waits a whole second for a disconnect that must not come.
    EXPECT_FALSE(spinUntil([&] { return again.state() == QAbstractSocket::UnconnectedState; }, 1000ms));
}

TEST(PairingServiceLimits, OneIpv6Slash64IsOneClient)
{
    using pairing::clientKey;
    // The first two addresses differ only in their lower 64 bits and share a key, while the next
    // pair differs just above them and does not. An IPv4 address counts the same in its
    // IPv6-mapped form, and two neighbouring IPv4 addresses stay apart.
    EXPECT_EQ(clientKey(QHostAddress("2001:db8:1:2::1")), clientKey(QHostAddress("2001:db8:1:2:aaaa:bbbb:cccc:dddd")));
    EXPECT_NE(clientKey(QHostAddress("2001:db8:1:2::1")), clientKey(QHostAddress("2001:db8:1:3::1")));
    EXPECT_EQ(clientKey(QHostAddress("::ffff:192.0.2.7")), clientKey(QHostAddress("192.0.2.7")));
    EXPECT_NE(clientKey(QHostAddress("192.0.2.7")), clientKey(QHostAddress("192.0.2.8")));
}

namespace {

// Takes the path by value, so the coroutine keeps its own copy for as long as it is suspended.
QCoro::Task<std::unique_ptr<PeerBridge>> startScripted(QString path)
{
    co_return co_await PeerBridge::start(path);
}

// A bridge whose helper is a script: it answers the first command with a description and then
// gives `last` (a ready or failed event) after the `confirm` on the offer side, at once on the
// answer side.
struct ScriptedBridge {
    // `last` is put into the script as Python source and turned into JSON there. The second
    // placeholder is an extra read on the offer side, which holds the last event back until the
    // confirm has come. The final read keeps the helper running until its input is closed.
    ScriptedBridge(bool offerSide, const char *last)
        : helper(QStringLiteral("json.loads(sys.stdin.readline())\n"
                                "print(json.dumps({'kind': 'description', 'sdp': 'v=0 %1'}), flush=True)\n"
                                "%2"
                                "print(json.dumps(%3), flush=True)\n"
                                "sys.stdin.read()\n")
                     .arg(offerSide ? "host" : "guest", offerSide ? "json.loads(sys.stdin.readline())\n" : "",
                          QString::fromUtf8(last)))
    {
    }
    BridgeStarter starter() const
    {
        // This lambda is no coroutine itself: it passes its captured path on to startScripted(),
        // so the task does not depend on how long the starter lives.
        return [path = helper.path] { return startScripted(path); };
    }
    FakeHelper helper;
};

// Written as Python dictionaries, hence the single quotes. The port is only a number to recognise
// again in the guest's result; no test connects to it.
const char *const kReady = "{'kind': 'ready', 'port': 4567, 'route': 'direct'}";
const char *const kFailed = "{'kind': 'failed'}";

} // namespace

TEST(PairNegotiation, TheHostGoesDirectOnlyWhenBothEndsAreReady)
{
    PairingService service;
    ASSERT_GT(service.port, 0);
    // Only listens, to give the relay a real port to connect to; the test itself takes no
    // connection from it.
    QTcpServer lanHost;  // where the relay would attach
    ASSERT_TRUE(lanHost.listen(QHostAddress::LocalHost));
    struct Case {
        const char *name;
        const char *helper;      // the host's own road
        QStringList guestWords;  // after the host's first message
        QString final;
    };
    // Only the first case may end in "direct". Each of the others takes away one condition: the
    // guest's route, the host's route, or the guest's wish to try at all.
    const QList<Case> cases = {
        {"both ready", kReady, {"v=0 guest", "ready"}, "direct"},
        {"the guest's road failed", kReady, {"v=0 guest", "failed"}, "relay"},
        {"the host's road failed", kFailed, {"v=0 guest", "ready"}, "relay"},
        {"the guest skips", kReady, {"skip"}, "relay"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto invite = PairInvite::issue(service.address());
        ScriptedBridge bridge(true, c.helper);
        PairSession host(invite, {}, bridge.starter(), quickPairing());
        core::runToEnd(host.register_());
        auto served = core::spawn(host.serve(LanInvitation::loopback(lanHost.serverPort(), QString("ab").repeated(32), invite.token())));
        QWebSocket guest;
        QStringList heard;
        QObject::connect(&guest, &QWebSocket::textMessageReceived, [&](const QString &t) { heard.append(t); });
        guest.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/v1/join/%2").arg(service.port).arg(invite.room())));
        // The order is fixed: heard[0] is the service's "paired", heard[1] the host's message with
        // its offer, and heard[2], checked below, the host's decision.
        ASSERT_TRUE(spinUntil([&] { return heard.size() >= 2; })) << "paired, then the host's first message";
        EXPECT_NE(heard[1].indexOf("\"offer\":\"v=0 host\""), -1) << heard[1].toStdString();
        // The words are sent in one go without waiting for the host, which has to take them in
        // order at its own pace.
        for (const QString &word : c.guestWords)
            guest.sendTextMessage(word);
        ASSERT_TRUE(spinUntil([&] { return heard.size() >= 3; }));
        EXPECT_EQ(heard[2], c.final);
        // serve() has to complete with the same route that the guest was told, so that both ends
        // agree on it.
        ASSERT_TRUE(spinUntil([&] { return served.isCompleted(); }));
        EXPECT_EQ(served.result(), c.final == "direct" ? kRouteDirect : kRouteRelay);
        host.close();
    }
}

TEST(PairNegotiation, TheGuestFollowsTheHostsWordAndNeedsARouteForDirect)
{
    PairingService service;
    ASSERT_GT(service.port, 0);
    const QString pin = QString("ab").repeated(32);
    struct Case {
        const char *name;
        const char *helper;  // the guest's own road
        QString said;        // what the guest tells the host about it
        QString final;       // the host's decision
        QString route;       // the guest's result; empty: the join fails
    };
    // The first three cases show that the host's word decides, even when the guest's own route is
    // ready. In the last one the host says "direct" while the guest has nothing to go direct with,
    // and the join must fail instead of falling back.
    const QList<Case> cases = {
        {"both ready", kReady, "ready", "direct", kRouteDirect},
        {"ready but the host relays", kReady, "ready", "relay", kRouteRelay},
        {"not ready, relayed", kFailed, "failed", "relay", kRouteRelay},
        {"direct without a road of its own", kFailed, "failed", "direct", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto invite = PairInvite::issue(service.address());
        RawHost rawHost(service.port, invite);
        ASSERT_TRUE(rawHost.waitFor("waiting"));
        ScriptedBridge bridge(false, c.helper);
        PairSession guest(invite, {}, bridge.starter(), quickPairing());
        auto joining = core::spawn(guest.join());
        ASSERT_TRUE(rawHost.waitFor("paired"));
        // Written out here because RawHost::hello() sends no offer, and without one the guest
        // would skip and its helper would not be asked.
        rawHost.socket.sendTextMessage("{\"pin\":\"" + pin + "\",\"proof\":\"" + invite.proof(pin) + "\",\"offer\":\"v=0 host\"}");
        ASSERT_TRUE(rawHost.waitFor("v=0 guest")) << "the answer goes back to the host";
        // The guest reports on its own route before the host decides, so the final word is held
        // back until that report has arrived.
        ASSERT_TRUE(rawHost.waitFor(c.said));
        rawHost.socket.sendTextMessage(c.final);
        ASSERT_TRUE(spinUntil([&] { return joining.isCompleted(); }));
        if (c.route.isEmpty()) {
            EXPECT_EQ(failureOf([&] { joining.result(); }).message, "连接路径协商失败，请重新连接。");
        } else {
            const auto joined = joining.result();
            EXPECT_EQ(joined.route, c.route);
            // On the direct route the invitation has to lead to the port the helper announced, not
            // to a listener of the relay.
            if (c.route == kRouteDirect)
                EXPECT_EQ(joined.invitation.port(), 4567) << "the helper's port";
        }
        guest.close();
    }
}
