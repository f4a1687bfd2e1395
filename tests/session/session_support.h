#pragma once

// Guests and hosts for the session tests: a real controller's states followed in the background,
// a guest that speaks raw lines and a host spoken by hand.

#include "core/errors.h"
#include "guest/controller.h"
#include "host/host.h"
#include "protocol/stream.h"
#include "support/fake_desktop.h"
#include "support/support.h"

#include <gtest/gtest.h>

namespace quelto::testkit {

using namespace std::chrono_literals;

inline SessionTimings quick()
{
    SessionTimings t;
    t.requestLimit = 600ms;
    t.leaseLimit = 1500ms;
    t.captureLimit = 600ms;
    t.inputLimit = 400ms;
    t.pingInterval = 300ms;
    t.silenceLimit = 3000ms;
    return t;
}

// Follows a controller's states in the background and records them.
struct StateLog {
    QList<SessionState> states;
    std::string error;
    bool ended = false;
};

inline QCoro::Task<void> follow(LanController *controller, std::shared_ptr<StateLog> log)
{
    try {
        while (auto state = co_await controller->nextState())
            log->states.append(*state);
    } catch (const std::exception &error) {
        log->error = error.what();
    }
    log->ended = true;
}

// A guest that speaks raw lines, for the refusals the real controller never provokes.
struct RawGuest {
    std::unique_ptr<VerifiedChannel> channel;
    std::unique_ptr<FrameReader> reader;

    static RawGuest open(const LanInvitation &invitation)
    {
        RawGuest guest;
        guest.channel = core::runToEnd(VerifiedChannel::connect(invitation, 3000ms, {}));
        guest.reader = std::make_unique<FrameReader>(guest.channel->incoming(), kMaxImageLineBytes);
        return guest;
    }
    // Opens a channel and sends the invitation's token and `request`, as a guest does.
    static RawGuest requesting(const LanInvitation &invitation, const QString &request)
    {
        RawGuest guest = open(invitation);
        guest.send(invitation.token());
        guest.send(request);
        return guest;
    }
    void send(const QString &line) { channel->writeln(line); }
    // From now on this guest takes only a little at a time from the network, as a peer behind a
    // real link does (loopback would otherwise buffer tens of megabytes before the host noticed).
    void narrowWindow() { channel->stream().socket()->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 16384); }
    // The lines the host wrote before its answer to a ping sent now (at most `limit`); nothing
    // is left being read when it returns.
    QStringList linesBeforePong(int limit = 10)
    {
        send(QStringLiteral("ping"));
        QStringList lines;
        for (int i = 0; i < limit; ++i) {
            const QString line = next();
            if (line == "pong" || line.startsWith('<'))
                break;
            lines.append(line);
        }
        return lines;
    }
    // The next line, or "<end>" when the host closed, or "<error>" on failure.
    QString next(core::Millis limit = 5000ms)
    {
        try {
            auto line = core::runToEnd(reader->next(), limit);
            return line ? *line : QStringLiteral("<end>");
        } catch (const TimeoutError &) {
            return QStringLiteral("<silence>");
        } catch (const std::exception &) {
            return QStringLiteral("<error>");
        }
    }
};

// A real guest against a host spoken by hand: the test writes the host's lines and reads the
// guest's, the guest's states are followed from the start.
struct HostByHand {
    explicit HostByHand(const LanIdentity &identity) : server(identity), identity(identity) {}
    // Connects a guest and takes its token and request; false when that fails.
    bool open(AccessMode access)
    {
        const auto invitation = LanInvitation::issue(QHostAddress(QHostAddress::LocalHost), server.port(), identity.fingerprint());
        guest = core::runToEnd(LanController::connect(invitation, access, {}, quick()));
        hostEnd = server.next();
        if (!hostEnd)
            return false;
        lines = std::make_unique<FrameReader>(*hostEnd, 1024);
        const bool token = core::runToEnd(lines->next()).has_value();
        const auto line = core::runToEnd(lines->next());
        if (!token || !line)
            return false;
        request = SessionRequest::decode(*line);
        follow(guest.get(), log);
        return true;
    }
    void write(std::initializer_list<const char *> texts)
    {
        for (const char *text : texts)
            hostEnd->writeln(QString::fromLatin1(text));
    }
    std::optional<QString> next() { return core::runToEnd(lines->next()); }

    testkit::TlsTestServer server;
    const LanIdentity &identity;
    std::unique_ptr<LanController> guest;
    SocketStream *hostEnd = nullptr;
    std::unique_ptr<FrameReader> lines;
    std::optional<SessionRequest> request;
    std::shared_ptr<StateLog> log = std::make_shared<StateLog>();
};

// A host on loopback over a fake desktop that streams, and the guest a test connects; both are
// closed after each test.
class HostAndGuestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_identity = new LanIdentity(core::runToEnd(LanIdentity::create())); }
    static void TearDownTestSuite()
    {
        delete s_identity;
        s_identity = nullptr;
    }

    void SetUp() override { desktop.streaming = true; }
    void TearDown() override
    {
        if (guest)
            guest->close();
        if (host)
            core::runToEnd(host->close());
        host.reset();
        desktop.release();
        spinUntil([] { return false; }, 300ms);
    }

    LanHost &bindOn(FakeDesktop *source = nullptr, SessionTimings timings = quick())
    {
        host = core::runToEnd(LanHost::bind(*s_identity, QHostAddress(QHostAddress::LocalHost), source ? source : &desktop,
                                            std::nullopt, timings));
        return *host;
    }

    static inline LanIdentity *s_identity = nullptr;
    FakeDesktop desktop;
    std::unique_ptr<LanHost> host;
    std::unique_ptr<LanController> guest;
    std::shared_ptr<StateLog> log = std::make_shared<StateLog>();
};

// One region of a pushed frame's payload.
inline QByteArray tile(TileKind kind, const QRect &rect, const QByteArray &data)
{
    QByteArray payload;
    appendTile(payload, kind, rect, data);
    return payload;
}

// A pushed frame as a host writes it: its line, then its payload.
inline QByteArray frameBytes(qint64 seq, qint64 acked, QSize size, const QByteArray &payload)
{
    StreamHeader header{seq, acked, size, payload.size()};
    return header.encode().toLatin1() + '\n' + payload;
}

inline QString requestLine(AccessMode access, bool desktop = true, int edge = 2560, bool extendedInput = false,
                           bool sameFrames = false, bool streaming = false, bool clipboard = false, bool files = false,
                           bool taps = false)
{
    return SessionRequest(access, desktop, edge, extendedInput, sameFrames, streaming, clipboard, files, taps).encode();
}

} // namespace quelto::testkit
