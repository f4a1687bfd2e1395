/*
 * Runs sessions over real TLS on the loopback address, with a fake desktop in place of the screen.
 * A session goes through token, request, approval, confirmed extensions, then frames and input,
 * and the tests break that course at its various points. Some pair the real host with the real
 * guest; others put a hand-driven peer at one end, so that exact lines and their order can be
 * checked. Conditions are awaited by running the event loop, and short timings replace the
 * defaults except where a default itself is measured.
 */
#include "core/errors.h"
#include "guest/controller.h"
#include "host/host.h"
#include "support/fake_desktop.h"
#include "support/support.h"
#include "session/session_support.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QRandomGenerator>
#include <QSize>
#include <QTcpServer>
#include <gtest/gtest.h>

using namespace quelto;
using namespace quelto::testkit;
using namespace std::chrono_literals;

namespace {

// The tests share one identity, while the desktop and the host belong to a single test. A test may
// close or replace the host itself; TearDown copes with either.
class LanSessionTest : public ::testing::Test {
protected:
    // Created once for the whole suite, since each host can be bound with the same identity.
    static void SetUpTestSuite() { s_identity = new LanIdentity(core::runToEnd(LanIdentity::create())); }
    static void TearDownTestSuite() { delete s_identity; }

    void TearDown() override
    {
        // The host is null if the test has already reset it or never bound one. It goes before the
        // desktop is released, because it was given a pointer to that desktop.
        if (host)
            core::runToEnd(host->close());
        host.reset();
        desktop.release();
        // Let abandoned flows (paced captures, closed sockets) run to their ends.
        spinUntil([] { return false; }, 400ms);
    }

    // Replaces the host of an earlier round, if there is one. The short timings are the default;
    // tests of the real limits pass SessionTimings{} instead.
    LanHost &bindHost(SessionTimings timings = quick())
    {
        host = core::runToEnd(LanHost::bind(*s_identity, QHostAddress(QHostAddress::LocalHost), &desktop, std::nullopt, timings));
        return *host;
    }

    // A raw guest granted control that has its first image, so that its input lines count.
    RawGuest streamingGuest(bool &streaming)
    {
        // The request offers no extension, so the lines skipped below are exactly "pending",
        // "controlling" and "desktop/1", and the answer to "frame?" is the next one.
        RawGuest guest = RawGuest::requesting(host->invitation(), requestLine(AccessMode::control));
        guest.next();
        host->approve(AccessMode::control);
        guest.next();
        guest.next();
        guest.send("frame?");
        // The outcome goes out through a parameter because a fatal assertion cannot be used in a
        // function that returns a value. Callers assert it before they go on.
        streaming = guest.next().startsWith("image ");
        return guest;
    }

    std::unique_ptr<LanController> connectGuest(AccessMode access, SessionTimings timings = quick())
    {
        return core::runToEnd(LanController::connect(host->invitation(), access, {}, timings));
    }

    // One session per edge with `source`'s image: at 1440 the host refuses it with the size text,
    // at 2560 it goes out.
    void expectRefusedAtTheSmallEdgeOnly(FakeDesktop &source)
    {
        // The same image is served at both edges, so the requested edge alone decides the result.
        for (int edge : {1440, 2560}) {
            SCOPED_TRACE(edge);
            host = core::runToEnd(LanHost::bind(*s_identity, QHostAddress(QHostAddress::LocalHost), &source, std::nullopt, quick()));
            auto guest = RawGuest::requesting(host->invitation(), requestLine(AccessMode::view, true, edge));
            guest.next();
            host->approve(AccessMode::view);
            guest.next();
            guest.next();
            guest.send("frame?");
            const QString answer = guest.next();
            // The refusal reaches the guest as a plain failure line, while the size text stays
            // with the host.
            if (edge == 1440) {
                EXPECT_EQ(answer, "screen-unavailable");
                EXPECT_TRUE(spinUntil([&] { return host->closed().isCompleted(); }));
                EXPECT_EQ(host->transfer()->failure(), std::optional<QString>(kSizeFailureText));
            } else {
                EXPECT_TRUE(answer.startsWith("image "));
            }
            // Closing is allowed for a host that has ended already. The host must be gone before
            // the caller's `source` is, as it was bound to a pointer to it.
            core::runToEnd(host->close());
            host.reset();
        }
    }

    static LanIdentity *s_identity;
    // Declared before the host, so it is destroyed after it.
    FakeDesktop desktop;
    std::unique_ptr<LanHost> host;
};
LanIdentity *LanSessionTest::s_identity = nullptr;

} // namespace

TEST_F(LanSessionTest, WholeSessionWithControl)
{
    bindHost();
    auto guest = connectGuest(AccessMode::control);
    QList<QSize> frames;
    // Set before the approval, so that the first frame is counted and its size is the first in the
    // list.
    guest->onFrame = [&](const DesktopFrame &frame) { frames.append(QSize(frame.width(), frame.height())); };
    auto log = std::make_shared<StateLog>();
    follow(guest.get(), log);

    ASSERT_TRUE(spinUntil([&] { return host->request().isCompleted(); }));
    const auto request = host->request().result();
    ASSERT_TRUE(request.has_value());
    // The real guest offers each extension by itself, hence the row of true values after the edge.
    EXPECT_EQ(*request, SessionRequest(AccessMode::control, true, 2560, true, true, true, true, true, true));
    EXPECT_EQ(host->peerAddress(), std::optional<QString>("127.0.0.1"));
    ASSERT_TRUE(spinUntil([&] { return log->states.size() == 1; }));
    EXPECT_EQ(log->states.first(), SessionState::pending);

    // Before the first image, input is dropped by the guest.
    guest->sendInput(DesktopInput::parse("key enter"));
    host->approve(AccessMode::control);
    // Six frames leave five gaps between captures to measure.
    ASSERT_TRUE(spinUntil([&] { return frames.size() >= 6; }));
    EXPECT_EQ(log->states, (QList<SessionState>{SessionState::pending, SessionState::controlling}));
    EXPECT_EQ(frames.first(), QSize(320, 200));
    // The edge the guest asked for is what the capture is told to keep to.
    EXPECT_EQ(desktop.edges.first(), 2560);
    for (int i = 1; i < desktop.captureStarts.size(); ++i)
        EXPECT_GE(desktop.captureStarts[i] - desktop.captureStarts[i - 1], 199) << "captures are paced";

    guest->sendInput(DesktopInput::parse("click 5000 5000"));
    guest->sendInput(DesktopInput::parse("char 4e2d"));
    ASSERT_TRUE(spinUntil([&] { return desktop.inputs.size() == 2; }));
    // Exactly these two: the "key enter" sent while pending would show up here as a third.
    EXPECT_EQ(desktop.inputs, (QStringList{"click 5000 5000", "char 4e2d"}));
    EXPECT_EQ(host->state(), SessionState::controlling);
    // Both ends of the session send its small lines at once (no Nagle).
    const auto sockets = connectedTcpSockets();
    // Both ends live in this process, so one session shows as two connected sockets.
    EXPECT_EQ(sockets.size(), 2);
    for (const auto &socket : sockets)
        EXPECT_TRUE(socket.noDelay) << socket.name.toStdString();

    // Both ends speak the input extension: its commands pass, in order.
    EXPECT_TRUE(guest->extendedInput());
    // The right button is pressed and released within the list, so nothing stays held when the
    // drag below begins. The second argument of parse() admits the extension's commands.
    const QStringList extended{"press ctrl+s", "scroll 0 -3", "down right 100 200", "move 150 250", "up right 150 250"};
    for (const auto &command : extended)
        guest->sendInput(DesktopInput::parse(command, true));
    // Two base commands plus these five.
    ASSERT_TRUE(spinUntil([&] { return desktop.inputs.size() == 7; }));
    EXPECT_EQ(desktop.inputs.mid(2), extended);

    // A drag that the guest abandons by leaving: the host releases the button.
    guest->sendInput(DesktopInput::parse("down left 4000 4000", true));
    guest->sendInput(DesktopInput::parse("move 4100 4200", true));
    ASSERT_TRUE(spinUntil([&] { return desktop.inputs.size() == 9; }));

    // The guest leaves: the host ends the whole sharing.
    guest->close();
    ASSERT_TRUE(spinUntil([&] { return log->ended; }));
    EXPECT_EQ(log->states.last(), SessionState::ended);
    EXPECT_TRUE(log->error.empty()) << log->error;
    ASSERT_TRUE(spinUntil([&] { return host->closed().isCompleted(); }));
    EXPECT_EQ(host->state(), SessionState::ended);
    EXPECT_FALSE(host->transfer()->failure().has_value());
    // The count stays at nine: letting go of the button is reported separately, not as another
    // input from the guest.
    EXPECT_EQ(desktop.inputs.size(), 9);
    // The left button alone, as the right one was already up when the guest left.
    EXPECT_EQ(desktop.released, QStringList{"left"});
    EXPECT_EQ(desktop.endings, 1);
}

// Who sends the input extension's line and who may use its commands: only a guest that offered
// it, only with control granted, and only from a host that confirmed it.
TEST_F(LanSessionTest, TheInputExtensionNeedsBothEndsAndControl)
{
    // The requested access is control in each case, so the second one is a host that grants less
    // than was asked. An offer alone is then not enough.
    struct Case {
        const char *name;
        bool offered;
        AccessMode granted;
        bool confirmed;
    } cases[] = {
        {"offered, control granted", true, AccessMode::control, true},
        {"offered, view granted", true, AccessMode::view, false},
        {"a base guest with control", false, AccessMode::control, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        desktop.inputs.clear();
        bindHost();
        auto guest = RawGuest::requesting(host->invitation(), requestLine(AccessMode::control, true, 2560, c.offered));
        ASSERT_EQ(guest.next(), "pending");
        host->approve(c.granted);
        guest.next();
        ASSERT_EQ(guest.next(), "desktop/1");
        // Asking for a frame forces a reply. The next line is either the confirmation or the
        // image, so a missing confirmation shows without waiting for a time limit.
        guest.send("frame?");
        const QString after = guest.next();
        EXPECT_EQ(after == "input/2", c.confirmed) << after.left(20).toStdString();
        if (c.confirmed)
            ASSERT_TRUE(guest.next().startsWith("image "));
        if (c.granted == AccessMode::control) {
            // The extension's command: applied after the confirmation, the end of the session
            // without it, exactly as any invalid input.
            guest.send("input scroll 0 2");
            guest.send("frame?");
            // A second image shows that the command was accepted and the session lives; without
            // the confirmation something else comes, as the session is ending.
            const QString next = guest.next();
            EXPECT_EQ(next.startsWith("image "), c.confirmed) << next.left(20).toStdString();
            EXPECT_EQ(desktop.inputs, c.confirmed ? QStringList{"scroll 0 2"} : QStringList{});
            // The wait returns whether the host closed. A confirmed session must still be open
            // after half a second, so there the wait has to run out.
            EXPECT_EQ(spinUntil([&] { return host->closed().isCompleted(); }, 500ms), !c.confirmed);
        }
        core::runToEnd(host->close());
        host.reset();
    }
}

// The key-tap extension rides on the input extension: confirmed right after "input/2" to a guest
// that offered both, and "tap M" only once it was.
TEST_F(LanSessionTest, AModifierTapNeedsItsOwnOfferAndTheInputExtension)
{
    // The cases take away one condition at a time: the tap offer, the input extension it builds
    // on, and the control grant.
    struct Case {
        const char *name;
        bool inputOffered, tapOffered;
        AccessMode granted;
    } cases[] = {
        {"both offered, control granted", true, true, AccessMode::control},
        {"only the input extension", true, false, AccessMode::control},
        {"a tap offer without the input extension", false, true, AccessMode::control},
        {"both offered, view granted", true, true, AccessMode::view},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        desktop.inputs.clear();
        bindHost();
        auto guest = RawGuest::requesting(
            host->invitation(), requestLine(AccessMode::control, true, 2560, c.inputOffered, false, false, false, false, c.tapOffered));
        ASSERT_EQ(guest.next(), "pending");
        host->approve(c.granted);
        guest.next();
        ASSERT_EQ(guest.next(), "desktop/1");
        guest.send("frame?");
        // A tap offer without the input extension leaves `confirmed` false, even with control
        // granted.
        const bool input = c.inputOffered && c.granted == AccessMode::control;
        const bool confirmed = input && c.tapOffered;
        if (input)
            ASSERT_EQ(guest.next(), "input/2");
        if (confirmed)
            ASSERT_EQ(guest.next(), "tap/1");
        // This also shows that no confirmation came that was not expected, since one would stand
        // here in place of the image.
        ASSERT_TRUE(guest.next().startsWith("image "));
        if (c.granted == AccessMode::control) {
            guest.send("input tap super");
            guest.send("frame?");
            const QString next = guest.next();
            // "input tap super" is an invalid input unless the tap was confirmed, and an invalid
            // input ends the session.
            EXPECT_EQ(next.startsWith("image "), confirmed) << next.left(20).toStdString();
            EXPECT_EQ(desktop.inputs, confirmed ? QStringList{"tap super"} : QStringList{});
            EXPECT_EQ(spinUntil([&] { return host->closed().isCompleted(); }, 500ms), !confirmed);
        }
        core::runToEnd(host->close());
        host.reset();
    }
}

TEST_F(LanSessionTest, AnUnchangedScreenIsOneShortLineOnlyForAGuestThatOfferedIt)
{
    struct Case {
        const char *name;
        bool offered;
        AccessMode granted;
    } cases[] = {
        {"offered, view", true, AccessMode::view},
        {"offered, control with the input extension", true, AccessMode::control},
        {"a base guest", false, AccessMode::view},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The fake desktop is given finished JPEG bytes, so repeated captures are identical until
        // the test changes them.
        desktop.jpeg = makeJpeg(320, 200);
        bindHost();
        auto guest = RawGuest::requesting(host->invitation(), requestLine(c.granted, true, 2560, true, c.offered));
        ASSERT_EQ(guest.next(), "pending");
        host->approve(c.granted);
        guest.next();
        ASSERT_EQ(guest.next(), "desktop/1");
        // The input extension is offered in each case but confirmed just where control is granted.
        // Its line comes before "same/1".
        if (c.granted == AccessMode::control)
            ASSERT_EQ(guest.next(), "input/2");
        guest.send("frame?");
        if (c.offered)
            ASSERT_EQ(guest.next(), "same/1");
        const QString first = guest.next();
        ASSERT_TRUE(first.startsWith("image "));
        // The screen as it was: one word, or for a base guest the very same image.
        guest.send("frame?");
        // A guest that did not offer the extension must get the full line again, as it would not
        // understand "same".
        EXPECT_EQ(guest.next(), c.offered ? QString("same") : first);
        // A changed screen is an image, and the next unchanged answer refers to it.
        desktop.jpeg = makeJpeg(320, 200, 50);
        guest.send("frame?");
        const QString changed = guest.next();
        EXPECT_TRUE(changed.startsWith("image ") && changed != first);
        guest.send("frame?");
        // "same" now stands for the changed picture, not for the first one: the host compares with
        // the last image it sent.
        EXPECT_EQ(guest.next(), c.offered ? QString("same") : changed);
        // Input still counts from the first image on.
        if (c.granted == AccessMode::control) {
            // The "same" answers in between must not make the host forget that the guest has seen
            // the screen.
            guest.send("input key enter");
            ASSERT_TRUE(spinUntil([&] { return desktop.inputs.size() == 1; }));
            desktop.inputs.clear();
        }
        for (int i = 1; i < desktop.captureStarts.size(); ++i)
            EXPECT_GE(desktop.captureStarts[i] - desktop.captureStarts[i - 1], 199) << "an unchanged answer is paced too";
        // Emptied so that the next round does not measure a gap across two sessions.
        desktop.captureStarts.clear();
        core::runToEnd(host->close());
        host.reset();
    }
}

TEST_F(LanSessionTest, ReadOnlySessionDropsInputAtTheGuest)
{
    bindHost();
    // The guest asks for control and is granted view, so it is the grant and not the request that
    // holds the input back.
    auto guest = connectGuest(AccessMode::control);
    int frames = 0;
    guest->onFrame = [&](const DesktopFrame &) { ++frames; };
    auto log = std::make_shared<StateLog>();
    follow(guest.get(), log);
    ASSERT_TRUE(spinUntil([&] { return host->request().isCompleted(); }));
    host->approve(AccessMode::view);
    ASSERT_TRUE(spinUntil([&] { return frames >= 2; }));
    EXPECT_EQ(log->states, (QList<SessionState>{SessionState::pending, SessionState::viewing}));
    guest->sendInput(DesktopInput::parse("key tab"));
    // Time for the line to arrive if the guest had sent it after all.
    spinUntil([] { return false; }, 300ms);
    EXPECT_TRUE(desktop.inputs.isEmpty());
    // A host ends a viewing session on any input line, so a host that is still open shows that
    // none came.
    EXPECT_FALSE(host->isClosed()) << "the dropped input never reached the host";
}

TEST_F(LanSessionTest, PingsAreAnsweredWhilePendingAndHoldTheLease)
{
    bindHost();
    // The request stays unanswered for the whole test, so the session never leaves pending.
    auto guest = connectGuest(AccessMode::view);
    auto log = std::make_shared<StateLog>();
    follow(guest.get(), log);
    // Three lease periods pass with only pings and pongs on the wire.
    spinUntil([] { return false; }, 4500ms);
    EXPECT_FALSE(host->isClosed());
    // Pongs keep the connection going but are not reported as states.
    EXPECT_EQ(log->states, QList<SessionState>{SessionState::pending});
    EXPECT_TRUE(log->error.empty()) << log->error;
}

TEST_F(LanSessionTest, RequestWithoutFramesGetsNoDesktopLine)
{
    bindHost();
    // The second argument is false: this guest does not ask for frames at all.
    auto guest = RawGuest::requesting(host->invitation(), requestLine(AccessMode::view, false));
    EXPECT_EQ(guest.next(), "pending");
    host->approve(AccessMode::view);
    EXPECT_EQ(guest.next(), "viewing");
    // The pong marks the place where "desktop/1" would already have been read.
    guest.send("ping");
    EXPECT_EQ(guest.next(), "pong") << "no desktop/1 comes between";
    // A request for a frame is an unexpected line in such a session and ends it.
    guest.send("frame?");
    EXPECT_EQ(guest.next(), "<end>");
    EXPECT_TRUE(spinUntil([&] { return host->isClosed(); }));
}

TEST_F(LanSessionTest, WrongTokenGetsNoAnswerAndTheHostStaysOpen)
{
    bindHost();
    auto intruder = RawGuest::open(host->invitation());
    // The right length but not the host's token. The request follows at once, so the refusal is
    // due to the token and not to a missing line.
    intruder.send(QString(32, u'0'));
    intruder.send(requestLine(AccessMode::control));
    EXPECT_EQ(intruder.next(), "<end>");
    EXPECT_FALSE(host->isClosed());
    // A wrong token must not use up the host's single request, which the proper guest takes below.
    EXPECT_FALSE(host->request().isCompleted());

    auto guest = RawGuest::requesting(host->invitation(), requestLine(AccessMode::view));
    EXPECT_EQ(guest.next(), "pending");
}

TEST_F(LanSessionTest, SecondGuestIsDisconnectedSilently)
{
    bindHost();
    auto first = RawGuest::requesting(host->invitation(), requestLine(AccessMode::view));
    EXPECT_EQ(first.next(), "pending");

    // Once a request is accepted, a new connection is dropped at once, before any TLS.
    std::string second = "connected";
    try {
        // Depending on how far the connection gets before it is dropped, the failure shows in the
        // socket or in the handshake. Both count as refused.
        RawGuest::open(host->invitation());
    } catch (const SocketError &) {
        second = "refused";
    } catch (const HandshakeError &) {
        second = "refused";
    }
    EXPECT_EQ(second, "refused");
    // The session that was there first is not disturbed by the attempt.
    first.send("ping");
    EXPECT_EQ(first.next(), "pong");
}

TEST_F(LanSessionTest, EarlierConnectionLosesTheRaceForTheSession)
{
    bindHost();
    auto early = RawGuest::open(host->invitation());
    // A valid token without a request yet: this connection is one step from a session but has not
    // claimed it.
    early.send(host->invitation().token());
    // The first complete request wins, not the first connection, so this later guest becomes the
    // session.
    auto winner = RawGuest::requesting(host->invitation(), requestLine(AccessMode::view));
    EXPECT_EQ(winner.next(), "pending");
    // The earlier connection now completes its request, too late, and gets an end instead of a
    // reason.
    early.send(requestLine(AccessMode::view));
    EXPECT_EQ(early.next(), "<end>");
    EXPECT_FALSE(host->isClosed());
}

TEST_F(LanSessionTest, SilentConnectionIsClosedAfterTheRequestLimit)
{
    bindHost();
    auto silent = RawGuest::open(host->invitation());
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(silent.next(3000ms), "<end>");
    // The lower bound shows that the connection was held until a limit and not turned away at
    // once.
    EXPECT_GE(clock.elapsed(), 550);
    EXPECT_FALSE(host->isClosed());
}

TEST_F(LanSessionTest, SilentConnectionIsClosedAfterEightSeconds)
{
    // The default timings are used, since the real limit is what is measured.
    bindHost(SessionTimings{});
    auto silent = RawGuest::open(host->invitation());
    // A valid token does not stop the clock: the limit runs until the request is complete.
    silent.send(host->invitation().token());
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(silent.next(12000ms), "<end>");
    // The test's clock starts after the connection was opened, later than the host's own, so a
    // little less than eight seconds may be measured.
    EXPECT_GE(clock.elapsed(), 7900);
    EXPECT_LT(clock.elapsed(), 9500);
}

TEST_F(LanSessionTest, IdleActiveGuestIsDroppedAfterTwentySecondsAndTheHostCloses)
{
    // Default timings again. The guest has its request accepted and then sends nothing, not even a
    // ping.
    bindHost(SessionTimings{});
    auto guest = RawGuest::requesting(host->invitation(), requestLine(AccessMode::view));
    EXPECT_EQ(guest.next(), "pending");
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(guest.next(25000ms), "<end>");
    EXPECT_GE(clock.elapsed(), 19900);
    EXPECT_LT(clock.elapsed(), 21500);
    // Losing a guest whose request was accepted ends the host as well, unlike a connection that
    // never became the session.
    EXPECT_TRUE(spinUntil([&] { return host->closed().isCompleted(); }));
}

TEST_F(LanSessionTest, UnexpectedLinesEndTheSession)
{
    // `granted` is empty where the request is never answered. `appliedInputs` is how many commands
    // may reach the desktop before the session ends.
    struct Case {
        const char *name;
        AccessMode asked;
        std::optional<AccessMode> granted;
        QStringList lines;
        int appliedInputs;
    };
    // The clicks run from "0 0" to "60 60", one more than a window allows.
    const QStringList sixtyOne = [] {
        QStringList lines;
        for (int i = 0; i < 61; ++i)
            lines.append(QStringLiteral("input click %1 %1").arg(i));
        return lines;
    }();
    // In the input cases "frame?" comes first, because input before the first image would end the
    // session for a different reason. The 61st command of a window is not applied but ends the
    // session, so 60 remain.
    const QList<Case> cases = {
        {"frame before approval", AccessMode::control, std::nullopt, {"frame?"}, 0},
        {"input in viewing", AccessMode::control, AccessMode::view, {"frame?", "input key enter"}, 0},
        {"invalid input command", AccessMode::control, AccessMode::control, {"frame?", "input key home"}, 0},
        {"61st input in a window", AccessMode::control, AccessMode::control, QStringList{"frame?"} + sixtyOne, 60},
        {"unknown line", AccessMode::view, AccessMode::view, {"hello"}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        desktop.inputs.clear();
        bindHost();
        auto guest = RawGuest::requesting(host->invitation(), requestLine(c.asked));
        ASSERT_EQ(guest.next(), "pending");
        if (c.granted) {
            host->approve(*c.granted);
            guest.next();
            ASSERT_EQ(guest.next(), "desktop/1");
        }
        // An image is awaited only after an approval: in the first case "frame?" is itself the
        // unexpected line.
        for (const auto &line : c.lines) {
            guest.send(line);
            // As a guest does: input only once it has the screen.
            if (line == "frame?" && c.granted)
                ASSERT_TRUE(guest.next().startsWith("image "));
        }
        QString last;
        // Images still on the way are skipped, so that the end itself is what is compared.
        do {
            last = guest.next();
        } while (last.startsWith("image "));
        EXPECT_EQ(last, "<end>");
        EXPECT_TRUE(spinUntil([&] { return host->closed().isCompleted(); }));
        EXPECT_EQ(desktop.inputs.size(), c.appliedInputs);
        // A guest that breaks the rules ends the session, but this is not recorded as a failure of
        // the screen or the input.
        EXPECT_FALSE(host->transfer()->failure().has_value());
        host.reset();
    }
}

TEST_F(LanSessionTest, InputDoesNotWaitBehindAFrame)
{
    bindHost();
    bool streaming = false;
    RawGuest guest = streamingGuest(streaming);
    ASSERT_TRUE(streaming);
    // The next frame is paced and slow to capture; the click behind its request is applied at once.
    desktop.captureDelayMs = 400;
    // Taken from the desktop's clock, the one its input times are compared with.
    const qint64 asked = desktop.clock.elapsed();
    guest.send("frame?");
    guest.send("input click 10 20");
    // Once the image is here the slow capture is over, so both the capture and the click have been
    // recorded.
    ASSERT_TRUE(guest.next().startsWith("image "));
    ASSERT_EQ(desktop.inputs, QStringList{"click 10 20"});
    // The first capture came from streamingGuest(), the second is the delayed one.
    ASSERT_EQ(desktop.captureStarts.size(), 2);
    // The click was applied before the capture could have finished, 400 ms after its start.
    EXPECT_LT(desktop.inputTimes[0], desktop.captureStarts[1] + desktop.captureDelayMs);
    EXPECT_LT(desktop.inputTimes[0] - asked, 150) << "neither the pacing nor the capture held it back";
}

TEST_F(LanSessionTest, InputCountStartsAgainAfterTheWindow)
{
    bindHost();
    bool streaming = false;
    RawGuest guest = streamingGuest(streaming);
    ASSERT_TRUE(streaming);
    // Sixty commands are the most one window takes; one more would end the session.
    for (int i = 0; i < 60; ++i)
        guest.send("input key up");
    ASSERT_TRUE(spinUntil([&] { return desktop.inputs.size() == 60; }));
    // Longer than the window, so the count has started again. Without the pause the next command
    // would be the 61st.
    spinUntil([] { return false; }, 1100ms);
    for (int i = 0; i < 60; ++i)
        guest.send("input key down");
    ASSERT_TRUE(spinUntil([&] { return desktop.inputs.size() == 120; }));
    EXPECT_FALSE(host->isClosed());
}

TEST_F(LanSessionTest, FailuresReachTheGuestBeforeTheConnectionCloses)
{
    // Each case gives a way to fail and the text each end shows for it. Host and guest have their
    // own wording for the same failure.
    struct Case {
        const char *name;
        FakeDesktop::Capture capture;
        bool inputFails;
        QSize size;
        QString hostText;
        QString guestText;
    };
    // The real guest asks for an edge of 2560, so a width of 2600 is over it. This gets the
    // general screen text; the size text is what a refusal at 1440 gives.
    const QList<Case> cases = {
        {"capture error", FakeDesktop::Capture::Fail, false, {320, 200}, kScreenFailureText, kGuestScreenFailureText},
        {"capture returns nothing", FakeDesktop::Capture::Empty, false, {320, 200}, kScreenFailureText, kGuestScreenFailureText},
        {"capture never answers", FakeDesktop::Capture::Hang, false, {320, 200}, kScreenFailureText, kGuestScreenFailureText},
        {"frame above the edge", FakeDesktop::Capture::Image, false, {2600, 100}, kScreenFailureText, kGuestScreenFailureText},
        {"input refused", FakeDesktop::Capture::Image, true, {320, 200}, kInputFailureText, kGuestInputFailureText},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeDesktop source(c.size.width(), c.size.height());
        source.captureMode = c.capture;
        source.inputFails = c.inputFails;
        host = core::runToEnd(LanHost::bind(*s_identity, QHostAddress(QHostAddress::LocalHost), &source, std::nullopt, quick()));
        auto guest = connectGuest(AccessMode::control);
        int frames = 0;
        guest->onFrame = [&](const DesktopFrame &) { ++frames; };
        auto log = std::make_shared<StateLog>();
        follow(guest.get(), log);
        ASSERT_TRUE(spinUntil([&] { return host->request().isCompleted(); }));
        host->approve(AccessMode::control);
        // The guest sends no input before it has seen a frame, so the failing command has to wait
        // for the first one.
        if (c.inputFails) {
            ASSERT_TRUE(spinUntil([&] { return frames > 0; }));
            guest->sendInput(DesktopInput::parse("key enter"));
        }
        // The guest ends in an ordinary way with a reason attached, because the failure line
        // reached it before the connection closed.
        ASSERT_TRUE(spinUntil([&] { return log->ended; }));
        EXPECT_EQ(log->states.last(), SessionState::ended);
        EXPECT_EQ(guest->failure(), std::optional<QString>(c.guestText));
        ASSERT_TRUE(spinUntil([&] { return host->closed().isCompleted(); }));
        EXPECT_EQ(host->transfer()->failure(), std::optional<QString>(c.hostText));
        // Both ends go before `source` is released, and the short spin lets a capture that hung
        // run to its end while the object still exists.
        guest.reset();
        host.reset();
        source.release();
        spinUntil([] { return false; }, 20ms);
    }
}

// Frames and input are answered in two flows: once either wrote a failure line, that line is the
// session's last, whatever the other flow had under way (a frame captured meanwhile, a ping).
TEST_F(LanSessionTest, NothingFollowsAFailureLine)
{
    // No LanHost here: the server hands over the host's end of the connection and the test calls
    // the transfer's handler itself, which makes it possible to overlap two answers on purpose.
    testkit::TlsTestServer server(*s_identity);
    RawGuest guest = RawGuest::open(LanInvitation::issue(QHostAddress(QHostAddress::LocalHost), server.port(),
                                                         s_identity->fingerprint()));
    SocketStream *hostEnd = server.next();
    ASSERT_TRUE(hostEnd);
    auto session = std::make_shared<HostSession>(SessionRequest(AccessMode::control, true, 2560, false, false));
    session->approve(AccessMode::control);
    // The server owns the connection; the transfer only writes to it.
    DesktopTransfer transfer(desktop, session, std::shared_ptr<SocketStream>(hostEnd, [](SocketStream *) {}), quick());
    // The handler's result says whether the session may go on. The first image must be out before
    // input counts.
    EXPECT_TRUE(core::runToEnd(transfer.handle("frame?")));
    ASSERT_TRUE(guest.next().startsWith("image "));

    // The next frame is paced and captured while an input fails.
    desktop.captureDelayMs = 150;
    desktop.inputFails = true;
    // Started but not awaited, so the frame is still under way when the input below fails.
    auto frame = core::spawn(transfer.handle("frame?"));
    EXPECT_FALSE(core::runToEnd(transfer.handle("input key up")));
    EXPECT_EQ(guest.next(), "input-unavailable");
    ASSERT_TRUE(spinUntil([&] { return frame.isCompleted(); }));
    // The picture was captured without trouble, yet it may not be sent after the failure line.
    EXPECT_FALSE(frame.result()) << "the frame ends the session too";
    EXPECT_FALSE(core::runToEnd(transfer.handle("input key up")));
    // On its own this capture would lead to "screen-unavailable". After an earlier failure it must
    // add no line and not replace the recorded text.
    desktop.captureMode = FakeDesktop::Capture::Fail;
    EXPECT_FALSE(core::runToEnd(transfer.handle("frame?")));
    EXPECT_EQ(transfer.failure(), std::optional<QString>(kInputFailureText));
    // Whatever was written reaches the guest before the end: nothing was.
    core::runToEnd(hostEnd->flushed());
    hostEnd->close();
    // The next thing to read has to be the end of the connection, reported either as an end or as
    // an error.
    const QString after = guest.next();
    EXPECT_TRUE(after == "<end>" || after == "<error>") << "no image, no second failure line: " << after.left(40).toStdString();
}

// A guest that keeps asking for frames without reading them is ended, not queued without bound.
TEST_F(LanSessionTest, FrameRequestsBeyondAFewOutstandingEndTheSession)
{
    bindHost();
    bool streaming = false;
    RawGuest guest = streamingGuest(streaming);
    ASSERT_TRUE(streaming);
    // Captures never finish now, so each request stays outstanding and the count is exact.
    desktop.captureMode = FakeDesktop::Capture::Hang;
    for (int i = 0; i < LanHost::kMaxWaitingFrames; ++i)
        guest.send("frame?");
    // The pong shows that the host has taken in the requests before it and is still in the
    // session.
    guest.send("ping");
    EXPECT_EQ(guest.next(), "pong") << "a few outstanding are fine";
    // One more than may wait. The session ends without a failure line, as this is the guest's
    // doing and not the screen's.
    guest.send("frame?");
    EXPECT_EQ(guest.next(), "<end>");
    EXPECT_TRUE(spinUntil([&] { return host->closed().isCompleted(); }));
}

TEST_F(LanSessionTest, InputBeforeTheFirstImageEndsTheSessionAtTheHost)
{
    bindHost();
    auto guest = RawGuest::requesting(host->invitation(), requestLine(AccessMode::control));
    guest.next();
    host->approve(AccessMode::control);
    guest.next();
    guest.next();
    // The real guest would hold this back; a raw one can send it, so the host has to check for
    // itself.
    guest.send("input key tab");  // nobody has seen the screen yet
    EXPECT_EQ(guest.next(), "<end>");
    EXPECT_TRUE(desktop.inputs.isEmpty());
}

TEST_F(LanSessionTest, TheGuestHoldsInputBackUntilItHasSeenTheScreen)
{
    desktop.captureDelayMs = 300;
    SessionTimings timings = quick();
    timings.captureLimit = 3000ms;  // well above the slow capture, however loaded the machine
    bindHost(timings);
    auto guest = connectGuest(AccessMode::control);
    int frames = 0;
    guest->onFrame = [&](const DesktopFrame &) { ++frames; };
    auto log = std::make_shared<StateLog>();
    follow(guest.get(), log);
    ASSERT_TRUE(spinUntil([&] { return host->request().isCompleted(); }));
    host->approve(AccessMode::control);
    // Waits for the grant and then makes sure that no frame has come yet, or the click below would
    // prove nothing.
    ASSERT_TRUE(spinUntil([&] { return log->states.contains(SessionState::controlling); }));
    ASSERT_EQ(frames, 0);
    // Control is granted but the first image is still being captured: this click has no target.
    guest->sendInput(DesktopInput::parse("click 5000 5000"));
    // Two frames later the click would have been delivered if it had been kept for afterwards. It
    // must be dropped, not queued.
    ASSERT_TRUE(spinUntil([&] { return frames >= 2; }));
    guest->sendInput(DesktopInput::parse("key tab"));
    ASSERT_TRUE(spinUntil([&] { return !desktop.inputs.isEmpty(); }));
    // A moment for a late click to show up.
    spinUntil([] { return false; }, 200ms);
    EXPECT_EQ(desktop.inputs, QStringList{"key tab"});
    EXPECT_FALSE(host->isClosed());
}

TEST_F(LanSessionTest, AnInputThatNeverCompletesFailsAtTwoSeconds)
{
    desktop.inputHangs = true;
    SessionTimings timings = quick();
    // Just the input limit takes its default value, as it is the one measured; the others stay
    // short.
    timings.inputLimit = SessionTimings{}.inputLimit;
    // The guest sends nothing while it waits, so the lease is made long enough not to end the
    // session first.
    timings.leaseLimit = 20000ms;
    bindHost(timings);
    bool streaming = false;
    RawGuest guest = streamingGuest(streaming);
    ASSERT_TRUE(streaming);
    QElapsedTimer clock;
    clock.start();
    guest.send("input key tab");
    EXPECT_EQ(guest.next(6000ms), "input-unavailable");
    // The limit is two seconds, with room for a slow machine above it.
    EXPECT_GE(clock.elapsed(), 1900);
    EXPECT_LT(clock.elapsed(), 4000);
    EXPECT_EQ(guest.next(), "<end>");
}

TEST_F(LanSessionTest, AnImageOverTheSmallBudgetFailsOnlyAtTheSmallEdge)
{
    // 1440 × 900 of noise: within both edges, over 786,432 bytes, under 1,572,864.
    QImage noise(1440, 900, QImage::Format_RGB32);
    // A fixed seed gives the same picture, and so the same encoded sizes, on each run.
    QRandomGenerator random(7);
    // The mask keeps six bits of each colour, values 0 to 63. Noise compresses badly, which is
    // what makes the picture so large for its dimensions.
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x)
            noise.setPixel(x, y, random.generate() & 0x3F3F3F);
    QByteArray jpeg;
    // Lowers the quality from 95 in steps of 5 until the result is at most 1,400,000 bytes, which
    // leaves some room under the larger budget.
    for (int quality = 95; quality > 10; quality -= 5) {
        // Emptied for each attempt, so the size measured is that of this encoding alone.
        jpeg.clear();
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        noise.save(&buffer, "JPEG", quality);
        if (jpeg.size() <= 1400000)
            break;
    }
    // These two hold the picture between the budgets. Should the encoder give another size, the
    // test stops here instead of failing further on for an unclear reason.
    ASSERT_GT(jpeg.size(), 786432);
    ASSERT_LE(jpeg.size(), 1572864);
    FakeDesktop source;
    source.jpeg = jpeg;
    expectRefusedAtTheSmallEdgeOnly(source);
}

TEST_F(LanSessionTest, CaptureThatNeverAnswersFailsAfterEightSeconds)
{
    desktop.captureMode = FakeDesktop::Capture::Hang;
    // The default timings, since the real capture limit is measured. It lies well within the
    // twenty-second lease, so this silent guest is not dropped first.
    bindHost(SessionTimings{});
    auto guest = RawGuest::requesting(host->invitation(), requestLine(AccessMode::view));
    guest.next();
    host->approve(AccessMode::view);
    guest.next();
    guest.next();
    QElapsedTimer clock;
    clock.start();
    guest.send("frame?");
    // The capture's silence is turned into a failure line before the connection ends, so the guest
    // learns the reason.
    EXPECT_EQ(guest.next(12000ms), "screen-unavailable");
    EXPECT_GE(clock.elapsed(), 7900);
    EXPECT_EQ(guest.next(), "<end>");
}

TEST_F(LanSessionTest, FrameSizeIsCheckedAgainstTheRequestedEdge)
{
    // 1600 is above an edge of 1440 and below 2560, so the dimensions alone make the difference
    // here.
    FakeDesktop wide(1600, 1000);
    expectRefusedAtTheSmallEdgeOnly(wide);
}

TEST_F(LanSessionTest, ApproveAndCloseRules)
{
    bindHost();
    try {
        // Nobody has asked for anything yet, so there is no session to approve.
        host->approve(AccessMode::view);
        ADD_FAILURE();
    } catch (const StateError &error) {
        EXPECT_STREQ(error.what(), "No active request");
    }
    auto guest = RawGuest::requesting(host->invitation(), requestLine(AccessMode::view));
    EXPECT_EQ(guest.next(), "pending");
    // More than was requested is refused, and the request stays open for a proper answer.
    EXPECT_THROW(host->approve(AccessMode::control), ArgumentError);
    EXPECT_EQ(host->state(), SessionState::pending);
    host->approve(AccessMode::view);
    try {
        // The answer cannot be given twice, even with the same access.
        host->approve(AccessMode::view);
        ADD_FAILURE();
    } catch (const StateError &error) {
        EXPECT_STREQ(error.what(), "Only a pending session can be approved");
    }
    EXPECT_EQ(guest.next(), "viewing");
    EXPECT_EQ(guest.next(), "desktop/1");
    core::runToEnd(host->close());
    // A second close completes like the first one.
    core::runToEnd(host->close());
    EXPECT_THROW(host->approve(AccessMode::view), StateError);
    // Lines written before the close were still delivered, in order, ahead of the end.
    EXPECT_EQ(guest.next(), "<end>");
}

TEST_F(LanSessionTest, CloseBeforeAnyRequestAndListenOnAfterClose)
{
    bindHost();
    // The second address is from a range reserved for documentation, so it is not expected on this
    // machine. It is left out and the first one is still used.
    auto extra = core::runToEnd(host->listenOn(*s_identity, {QHostAddress("127.0.0.2"), QHostAddress("192.0.2.99")}));
    ASSERT_EQ(extra.size(), 1) << "an address not configured here is skipped";
    EXPECT_EQ(extra[0].address(), QHostAddress("127.0.0.2"));
    // The extra invitation differs in its address but shares token and fingerprint, so it leads to
    // the same host and the same single session.
    EXPECT_EQ(extra[0].token(), host->invitation().token());
    EXPECT_EQ(extra[0].fingerprint(), host->invitation().fingerprint());

    // A guest on the extra path is served like on the primary one.
    auto guest = RawGuest::requesting(extra[0], requestLine(AccessMode::view));
    EXPECT_EQ(guest.next(), "pending");
    // The guest's request was accepted, so its leaving closes the host, whichever path it came by.
    guest.channel->close();
    ASSERT_TRUE(spinUntil([&] { return host->closed().isCompleted(); }));

    bindHost();
    core::runToEnd(host->close());
    ASSERT_TRUE(host->request().isCompleted());
    // A host closed before any request completes the wait with an empty result, so whoever awaits
    // it is not left waiting.
    EXPECT_FALSE(host->request().result().has_value());
    // A closed host takes no more addresses: the result is an empty list, not an error.
    EXPECT_TRUE(core::runToEnd(host->listenOn(*s_identity, {QHostAddress("127.0.0.1")})).isEmpty());
}

TEST_F(LanSessionTest, BindRefusals)
{
    try {
        // An invitation has to name an address a guest can connect to, which the wildcard address
        // is not.
        core::runToEnd(LanHost::bind(*s_identity, QHostAddress(QHostAddress::AnyIPv4), &desktop));
        ADD_FAILURE();
    } catch (const ArgumentError &error) {
        EXPECT_STREQ(error.what(), "Choose a specific interface address for the invite");
    }
    EXPECT_THROW(core::runToEnd(LanHost::bind(*s_identity, QHostAddress(QHostAddress::AnyIPv6), &desktop)), ArgumentError);
    // Each pair breaks one condition and keeps the other: an address other than the local one with
    // a well-formed token, then a token one character short, then one in capitals.
    for (auto [address, token] : {std::pair{"127.0.0.2", QString(32, u'a')}, std::pair{"127.0.0.1", QString(31, u'a')},
                                  std::pair{"127.0.0.1", QString(32, u'A')}}) {
        try {
            core::runToEnd(LanHost::bind(*s_identity, QHostAddress(address), &desktop, token));
            ADD_FAILURE() << address;
        } catch (const ArgumentError &error) {
            EXPECT_STREQ(error.what(), "Automatic pairing requires a local endpoint and session token");
        }
    }
    const QString token(32, u'c');
    // The local address with 32 lower-case characters is accepted, and the invitation carries the
    // given token unchanged.
    auto paired = core::runToEnd(LanHost::bind(*s_identity, QHostAddress(QHostAddress::LocalHost), &desktop, token));
    EXPECT_EQ(paired->invitation().token(), token);
    EXPECT_EQ(paired->invitation().address(), QHostAddress(QHostAddress::LocalHost));
}

TEST_F(LanSessionTest, GuestStateStreamRefusesOutOfOrderLines)
{
    // `states` is what the guest reports before the stream ends, and `error` is the text it ends
    // with, empty for an ordinary end.
    struct Case {
        const char *name;
        AccessMode access;
        QStringList hostLines;
        QList<SessionState> states;
        std::string error;
    };
    // A valid image line, for the cases that need the guest to be past its first frame.
    const QString image = encodeDesktopFrame(DesktopFrame::fromJpeg(makeJpeg(64, 48)));
    const QList<SessionState> approved{SessionState::pending, SessionState::viewing};
    // The offending line adds no state: "controlling" in reply to a view request leaves just
    // pending. An ordinary end adds `ended` to the list, a failure does not. The confirmations
    // belong between "desktop/1" and the first image, each once and in a fixed order.
    const QList<Case> cases = {
        {"same without the confirmation", AccessMode::view, {"pending", "viewing", "desktop/1", image, "same"}, approved, "Unexpected session state"},
        {"same before the first image", AccessMode::view, {"pending", "viewing", "desktop/1", "same/1", "same"}, approved, "Unexpected session state"},
        {"same/1 before desktop/1", AccessMode::view, {"pending", "viewing", "same/1"}, approved, "Unexpected session state"},
        {"same/1 twice", AccessMode::view, {"pending", "viewing", "desktop/1", "same/1", "same/1"}, approved, "Unexpected session state"},
        {"same/1 after the first image", AccessMode::view, {"pending", "viewing", "desktop/1", image, "same/1"}, approved, "Unexpected session state"},
        {"pong before pending", AccessMode::view, {"pong"}, {}, "Unexpected session state"},
        {"controlling for a view request", AccessMode::view, {"pending", "controlling"}, {SessionState::pending}, "Unexpected session state"},
        {"image before desktop/1", AccessMode::view, {"pending", "viewing", "image AAAA"}, {SessionState::pending, SessionState::viewing}, "Unexpected session state"},
        {"desktop/1 twice", AccessMode::view, {"pending", "viewing", "desktop/1", "desktop/1"}, {SessionState::pending, SessionState::viewing}, "Unexpected session state"},
        {"second pending", AccessMode::view, {"pending", "pong", "pending"}, {SessionState::pending}, "Unexpected session state"},
        {"bad image data", AccessMode::view, {"pending", "viewing", "desktop/1", "image !!!!"}, {SessionState::pending, SessionState::viewing}, "Invalid image data"},
        {"closed before pending", AccessMode::view, {}, {}, "Invitation rejected"},
        {"closed after pending", AccessMode::view, {"pending"}, {SessionState::pending, SessionState::ended}, ""},
        {"screen failure", AccessMode::view, {"pending", "viewing", "desktop/1", "screen-unavailable"}, {SessionState::pending, SessionState::viewing, SessionState::ended}, ""},
        {"input/2 for a view request", AccessMode::view, {"pending", "viewing", "desktop/1", "input/2"}, {SessionState::pending, SessionState::viewing}, "Unexpected session state"},
        {"input/2 before desktop/1", AccessMode::control, {"pending", "controlling", "input/2"}, {SessionState::pending, SessionState::controlling}, "Unexpected session state"},
        {"input/2 twice", AccessMode::control, {"pending", "controlling", "desktop/1", "input/2", "input/2"}, {SessionState::pending, SessionState::controlling}, "Unexpected session state"},
        {"tap/1 without input/2", AccessMode::control, {"pending", "controlling", "desktop/1", "tap/1"}, {SessionState::pending, SessionState::controlling}, "Unexpected session state"},
        {"tap/1 twice", AccessMode::control, {"pending", "controlling", "desktop/1", "input/2", "tap/1", "tap/1"}, {SessionState::pending, SessionState::controlling}, "Unexpected session state"},
        {"tap/1 after the first image", AccessMode::control, {"pending", "controlling", "desktop/1", "input/2", image, "tap/1"}, {SessionState::pending, SessionState::controlling}, "Unexpected session state"},
        // The agreement's order: input/2 comes before same/1, never after it.
        {"input/2 after same/1", AccessMode::control, {"pending", "controlling", "desktop/1", "same/1", "input/2"}, {SessionState::pending, SessionState::controlling}, "Unexpected session state"},
        {"tap/1 after same/1", AccessMode::control, {"pending", "controlling", "desktop/1", "input/2", "same/1", "tap/1"}, {SessionState::pending, SessionState::controlling}, "Unexpected session state"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TlsTestServer server(*s_identity);
        const auto invitation = LanInvitation::issue(QHostAddress(QHostAddress::LocalHost), server.port(), s_identity->fingerprint());
        auto guest = core::runToEnd(LanController::connect(invitation, c.access, {}, quick()));
        // Not the host but a bare server end, so that lines no proper host would send can be
        // written.
        SocketStream *hostEnd = server.next();
        ASSERT_NE(hostEnd, nullptr);
        auto log = std::make_shared<StateLog>();
        follow(guest.get(), log);
        for (const auto &line : c.hostLines)
            hostEnd->writeln(line);
        // In the cases with these two errors the guest ends by itself. The others depend on the
        // host closing, and the pause lets the lines arrive before that.
        if (c.error != "Unexpected session state" && c.error != "Invalid image data") {
            spinUntil([] { return false; }, 100ms);
            hostEnd->close();
        }
        ASSERT_TRUE(spinUntil([&] { return log->ended; }));
        EXPECT_EQ(log->states, c.states);
        EXPECT_EQ(log->error, c.error);
        // The guest closes its connection whichever way the stream ended.
        EXPECT_TRUE(guest->isClosed());
    }
}

TEST_F(LanSessionTest, SilentHostFailsTheGuestStreamDespitePings)
{
    testkit::TlsTestServer server(*s_identity);
    const auto invitation = LanInvitation::issue(QHostAddress(QHostAddress::LocalHost), server.port(), s_identity->fingerprint());
    SessionTimings timings = quick();
    // Shortened so that the test is quick. The host says "pending" and then nothing more, and the
    // guest's pings get no pong.
    timings.silenceLimit = 1000ms;
    auto guest = core::runToEnd(LanController::connect(invitation, AccessMode::view, {}, timings));
    SocketStream *hostEnd = server.next();
    hostEnd->writeln("pending");
    auto log = std::make_shared<StateLog>();
    follow(guest.get(), log);
    FrameReader pings(*hostEnd, 1024);
    ASSERT_TRUE(spinUntil([&] { return log->ended; }, 5000ms));
    // Sending pings does not count as hearing from the host; just something received would.
    EXPECT_EQ(log->error, "Host went silent");
    // Silence is a failure and not an end, so no `ended` state follows.
    EXPECT_EQ(log->states, QList<SessionState>{SessionState::pending});
}

// An unchanged screen comes as the very same image line: the guest hands on the frame it already
// has, without decoding the line again; a changed one is decoded.
TEST_F(LanSessionTest, ARepeatedImageLineIsTheFrameAlreadyDecoded)
{
    // This `host` is driven by hand and hides the fixture's member of the same name.
    HostByHand host(*s_identity);
    ASSERT_TRUE(host.open(AccessMode::view));
    // Kept for the whole test, so the bytes of earlier frames stay allocated and a different
    // address below really means a different decoding.
    QList<DesktopFrame> frames;
    host.guest->onFrame = [&](const DesktopFrame &frame) { frames.append(frame); };
    host.write({"pending", "viewing", "desktop/1"});
    const QByteArray a = makeJpeg(64, 48, 40), b = makeJpeg(64, 48, 90);
    ASSERT_NE(a, b);
    // The order covers an immediate repeat (the second), a change (the third) and a return to an
    // older picture (the fourth).
    const QList<QByteArray> sent{a, a, b, a};
    for (qsizetype i = 0; i < sent.size(); ++i) {
        // The guest asks again after each frame it was given, a repeated one included.
        EXPECT_EQ(host.next(), std::optional<QString>("frame?"));
        host.hostEnd->writeln(encodeDesktopFrame(DesktopFrame::fromJpeg(sent[i])));
        ASSERT_TRUE(spinUntil([&] { return frames.size() == i + 1; }));
    }
    EXPECT_EQ(frames[0].jpeg(), a);
    // Equal content would not be enough to tell the cases apart, so the addresses are compared:
    // one address means one decoded frame.
    EXPECT_EQ(frames[1].jpeg().constData(), frames[0].jpeg().constData()) << "the same line was decoded again";
    EXPECT_EQ(frames[2].jpeg(), b);
    EXPECT_EQ(frames[3].jpeg(), a);
    // Just the line before is compared, so going back to the first picture means decoding it
    // again.
    EXPECT_NE(frames[3].jpeg().constData(), frames[0].jpeg().constData());
    EXPECT_TRUE(host.log->error.empty()) << host.log->error;
}

// With the unchanged-screen extension confirmed, "same" is the last image again: handed on as the
// frame already decoded, and answered with the next "frame?".
TEST_F(LanSessionTest, SameIsTheLastImageAgain)
{
    HostByHand host(*s_identity);
    ASSERT_TRUE(host.open(AccessMode::view));
    EXPECT_TRUE(host.request->sameFrames());
    QList<DesktopFrame> frames;
    host.guest->onFrame = [&](const DesktopFrame &frame) { frames.append(frame); };
    host.write({"pending", "viewing", "desktop/1", "same/1"});
    const QByteArray a = makeJpeg(64, 48, 40), b = makeJpeg(64, 48, 90);
    // Two "same" lines in a row check that a repeat can itself be repeated. The last one comes
    // after a changed picture and must stand for that one.
    const QStringList answers{encodeDesktopFrame(DesktopFrame::fromJpeg(a)), "same", "same",
                              encodeDesktopFrame(DesktopFrame::fromJpeg(b)), "same"};
    for (qsizetype i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(host.next(), std::optional<QString>("frame?"));
        host.hostEnd->writeln(answers[i]);
        ASSERT_TRUE(spinUntil([&] { return frames.size() == i + 1; }));
    }
    EXPECT_TRUE(host.guest->sameFrames());
    EXPECT_EQ(frames[0].jpeg(), a);
    // The same address: the frame was handed on again and not decoded a second time.
    EXPECT_EQ(frames[1].jpeg().constData(), frames[0].jpeg().constData());
    EXPECT_EQ(frames[2].jpeg().constData(), frames[0].jpeg().constData());
    EXPECT_EQ(frames[3].jpeg(), b);
    EXPECT_EQ(frames[4].jpeg().constData(), frames[3].jpeg().constData());
    // The request after the last "same" shows that the exchange goes on as after an image.
    EXPECT_EQ(host.next(), std::optional<QString>("frame?"));
    EXPECT_TRUE(host.log->error.empty()) << host.log->error;
}

// A host of the base protocol: it never confirms the extension, so the guest keeps to the base
// commands, though it offered it.
TEST_F(LanSessionTest, AGuestOfferingTheExtensionToABaseHostSendsBaseCommandsOnly)
{
    HostByHand host(*s_identity);
    ASSERT_TRUE(host.open(AccessMode::control));
    // The guest offers the extension before it can know what the host speaks.
    EXPECT_TRUE(host.request->extendedInput());
    int frames = 0;
    host.guest->onFrame = [&](const DesktopFrame &) { ++frames; };
    // "input/2" is missing from these lines, and that is all a base host does differently here.
    host.write({"pending", "controlling", "desktop/1"});
    EXPECT_EQ(host.next(), std::optional<QString>("frame?"));
    host.hostEnd->writeln(encodeDesktopFrame(DesktopFrame::fromJpeg(makeJpeg(64, 48))));
    ASSERT_TRUE(spinUntil([&] { return frames == 1; }));
    EXPECT_FALSE(host.guest->extendedInput());
    // The guest asked for its next frame before the click, so that line has to be read first.
    EXPECT_EQ(host.next(), std::optional<QString>("frame?"));
    host.guest->sendInput(DesktopInput::parse("click 1 2"));
    EXPECT_EQ(host.next(), std::optional<QString>("input click 1 2"));
    EXPECT_TRUE(host.log->error.empty()) << host.log->error;
}

TEST_F(LanSessionTest, FirstReachable)
{
    bindHost();
    testkit::BlackholePort blackhole;
    const auto good = host->invitation();
    // The same invitation led through a port where a connection attempt does not get anywhere, so
    // it lasts until its time limit.
    const auto dead = good.throughLocalPort(blackhole.port());

    QElapsedTimer clock;
    clock.start();
    // The dead path is listed first but must not hold up the good one.
    auto winner = core::runToEnd(LanController::firstReachable({dead, good}, AccessMode::view, {}, quick()));
    ASSERT_TRUE(winner);
    EXPECT_LT(clock.elapsed(), 3500);
    ASSERT_TRUE(spinUntil([&] { return host->request().isCompleted(); }));
    // Gives up the connection before the next attempts are timed.
    winner.reset();

    clock.restart();
    // With no path to try the answer is an immediate null.
    EXPECT_FALSE(core::runToEnd(LanController::firstReachable({}, AccessMode::view, {}, quick())));
    EXPECT_LT(clock.elapsed(), 50);

    // Listening briefly and closing again yields a port number where nobody listens, so that
    // attempt fails at once.
    QTcpServer closedPort;
    closedPort.listen(QHostAddress::LocalHost);
    const auto refused = good.throughLocalPort(closedPort.serverPort());
    closedPort.close();
    clock.restart();
    EXPECT_FALSE(core::runToEnd(LanController::firstReachable({dead, refused}, AccessMode::view, {}, quick())));
    // One quick failure must not decide the race while another attempt may still succeed.
    EXPECT_GE(clock.elapsed(), 2900) << "none only after the slowest attempt";
}

TEST_F(LanSessionTest, FirstReachableCancelledLeavesNoSocket)
{
    testkit::BlackholePort blackhole;
    // Connections to this server succeed but TLS never gets an answer, so one attempt hangs in
    // connecting and the other in its handshake.
    QTcpServer silent;
    silent.listen(QHostAddress::LocalHost);
    // The port in this invitation is a placeholder, as both attempts replace it with their own.
    const auto base = LanInvitation::issue(QHostAddress(QHostAddress::LocalHost), 1, s_identity->fingerprint());
    // Counted after both listeners exist, so what comes on top belongs to the attempts.
    const int before = openDescriptors();
    core::CancelSignal cancel;
    // The signal is copied into the timer's function, and completing the copy cancels the attempts
    // that were given the original.
    QTimer::singleShot(300, [cancel]() mutable { cancel.complete(); });
    QElapsedTimer clock;
    clock.start();
    auto none = core::runToEnd(LanController::firstReachable(
        {base.throughLocalPort(blackhole.port()), base.throughLocalPort(silent.serverPort())}, AccessMode::view, cancel, quick()));
    EXPECT_FALSE(none);
    EXPECT_LT(clock.elapsed(), 1500);
    // The sockets this server took in are descriptors of the same process, so they have to go
    // before the count can fall back.
    while (auto *pending = silent.nextPendingConnection())
        delete pending;
    EXPECT_TRUE(spinUntil([&] { return openDescriptors() <= before; }, 3000ms)) << openDescriptors() << " > " << before;
}

TEST_F(LanSessionTest, HostileGuestsCannotHurtTheHost)
{
    // Counted before the host is bound, so its listener and each connection have to be gone again
    // at the end.
    const int before = openDescriptors();
    SessionTimings timings = quick();
    // Long enough for eight connections to be open at once, short enough for the slow ones to run
    // into it during the test.
    timings.requestLimit = 4000ms;
    bindHost(timings);
    const auto invitation = host->invitation();

    // Eight connections hold every slot; a ninth is dropped at once.
    std::vector<RawGuest> hostile;
    for (int i = 0; i < 8; ++i)
        hostile.push_back(RawGuest::open(invitation));
    // The host's own count is awaited, as a guest can see its connection open before the host has
    // counted it.
    ASSERT_TRUE(spinUntil([&] { return host->connectionCount() == 8; }));
    auto ninth = RawGuest::open(invitation);
    EXPECT_EQ(ninth.next(), "<end>");

    // One drips a valid token slowly, one sends an over-long line, one garbage after a valid token.
    hostile[0].channel->stream().socket()->write(invitation.token().left(8).toLatin1());
    hostile[1].send(QString(5000, u'x'));
    hostile[2].send(invitation.token());
    // The length is given because the text contains a zero byte, at which it would otherwise stop.
    // Three raw bytes, seven letters and the line end make 11.
    hostile[2].channel->stream().socket()->write(QByteArray("\xFF\xFE\x00garbage\n", 11));
    EXPECT_EQ(hostile[1].next(), "<end>");
    EXPECT_EQ(hostile[2].next(), "<end>");
    // Two of the eight have been dropped, which leaves six and frees a slot for the real guest.
    ASSERT_TRUE(spinUntil([&] { return host->connectionCount() == 6; }, 2000ms)) << host->connectionCount();
    EXPECT_FALSE(host->isClosed());

    auto guest = connectGuest(AccessMode::control);
    int frames = 0;
    guest->onFrame = [&](const DesktopFrame &) { ++frames; };
    auto log = std::make_shared<StateLog>();
    follow(guest.get(), log);
    ASSERT_TRUE(spinUntil([&] { return host->request().isCompleted(); }));
    host->approve(AccessMode::control);
    ASSERT_TRUE(spinUntil([&] { return frames >= 2; }));

    // The slow ones are dropped by their request limit; the session goes on.
    hostile[0].channel->stream().socket()->write(invitation.token().mid(8, 8).toLatin1());
    // Another piece of the token does not extend the limit. Once the idle ones are gone, the
    // session's own connection is the one left.
    ASSERT_TRUE(spinUntil([&] { return host->connectionCount() == 1; }, 6000ms));
    EXPECT_EQ(hostile[0].next(), "<end>");
    guest->close();
    ASSERT_TRUE(spinUntil([&] { return host->closed().isCompleted(); }));
    hostile.clear();
    // The reader works on the channel, so it goes first.
    ninth.reader.reset();
    ninth.channel.reset();
    guest.reset();
    host.reset();
    EXPECT_TRUE(spinUntil([&] { return openDescriptors() <= before; }, 3000ms)) << openDescriptors() << " > " << before;
}

// Receiving part of a line must neither count as a whole message nor turn the timeout into another
// kind of error.
TEST(LanControllerSilence, PartialLineAtTheSilenceLimitIsATimeout)
{
    // A host on a slow road: a large image line is in flight when the silence limit passes.
    const LanIdentity identity = core::runToEnd(LanIdentity::create());
    TlsTestServer server(identity);
    const LanInvitation invitation = LanInvitation::loopback(server.port(), identity.fingerprint(), QString(32, u'a'));
    SessionTimings timings = quick();
    timings.silenceLimit = 800ms;
    core::CancelSignal cancel;
    auto controller = core::runToEnd(LanController::connect(invitation, AccessMode::view, cancel, timings));
    SocketStream *host = server.next();
    ASSERT_TRUE(host);
    host->writeln(QStringLiteral("pending"));
    // Written to the socket without a line end, so the guest has bytes in hand but no complete
    // line.
    host->socket()->write("image AAAABBBBCCCC");
    // The first state is taken out of the way, so the next call is the one that waits on the
    // unfinished line.
    EXPECT_EQ(core::runToEnd(controller->nextState()), SessionState::pending);
    std::string kind;
    try {
        core::runToEnd(controller->nextState(), 5000ms);
        kind = "no failure";
    } catch (const TimeoutError &error) {
        kind = std::string("timeout: ") + error.what();
    } catch (const std::exception &error) {
        kind = std::string("other: ") + error.what();
    }
    // Kind and text are compared together, so another exception, or a timeout with a different
    // message, does not pass.
    EXPECT_EQ(kind, "timeout: Host went silent");
}

TEST(LanHostLimits, IdleConnectionsCannotCrowdOutTheGuest)
{
    // Any device on the network may open TCP connections and never start TLS. They count and
    // are timed from the accept, and they never keep the genuine guest waiting.
    FakeDesktop desktop;
    // The limit is short enough to measure and, further down, longer than the guest should need.
    SessionTimings timings = quick();
    timings.requestLimit = 1500ms;
    auto host = core::runToEnd(LanHost::bind(core::runToEnd(LanIdentity::create()), QHostAddress::LocalHost, &desktop,
                                             std::nullopt, timings));
    // Counted with the host already listening. The client sockets made below and the host's side
    // of them must all be gone by the end.
    const int before = openDescriptors();
    QElapsedTimer clock;
    // A plain TCP connection that never starts TLS is closed at the request limit.
    QTcpSocket plain;
    plain.connectToHost(QHostAddress::LocalHost, quint16(host->invitation().port()));
    ASSERT_TRUE(spinUntil([&] { return plain.state() == QAbstractSocket::ConnectedState; }));
    clock.start();
    ASSERT_TRUE(spinUntil([&] { return plain.state() == QAbstractSocket::UnconnectedState; }, 5000ms));
    // The clock starts once this side sees the connection, which may be later than the host's
    // accept, so the lower bound lies a little under 1500 ms.
    EXPECT_GE(clock.elapsed(), 1300);
    EXPECT_LT(clock.elapsed(), 3500);

    QList<QTcpSocket *> idle;
    for (int i = 0; i < 60; ++i) {
        auto *socket = new QTcpSocket;
        socket->connectToHost(QHostAddress::LocalHost, quint16(host->invitation().port()));
        idle.append(socket);
    }
    // A socket that the host has already dropped counts as settled too, since not all sixty need
    // to stay connected.
    ASSERT_TRUE(spinUntil([&] {
        return std::all_of(idle.begin(), idle.end(), [](QTcpSocket *s) { return s->state() != QAbstractSocket::ConnectingState; });
    }));
    clock.restart();
    core::CancelSignal cancel;
    SessionTimings guestTimings = timings;
    // A guest gives up on a path after this time, so a host that kept it waiting behind the idle
    // connections would appear unreachable.
    guestTimings.raceLimit = 3000ms;
    auto guest = core::runToEnd(LanController::firstReachable({host->invitation()}, AccessMode::view, cancel, guestTimings));
    ASSERT_TRUE(guest) << "the guest's path must work within the race limit";
    EXPECT_LT(clock.elapsed(), 2500) << "not queued behind the idle connections";
    // Reaching the host is not enough: the request must have been taken and answered too.
    EXPECT_EQ(core::runToEnd(guest->nextState()), SessionState::pending);
    guest->close();
    core::runToEnd(host->close());
    // The sockets were created without a parent, so the test has to delete them.
    qDeleteAll(idle);
    EXPECT_TRUE(spinUntil([&] { return openDescriptors() <= before; }, 5000ms));
}

TEST(LanHostLimits, ClosingTheHostEndsEveryConnectionStillInItsHandshake)
{
    // Connections that have not finished TLS when the host closes end with it, every one of
    // them, not at their request limit.
    FakeDesktop desktop;
    SessionTimings timings = quick();
    // Far beyond the two seconds allowed below, so the request limit cannot be what ends these
    // connections.
    timings.requestLimit = 20000ms;
    auto host = core::runToEnd(LanHost::bind(core::runToEnd(LanIdentity::create()), QHostAddress::LocalHost, &desktop,
                                             std::nullopt, timings));
    QList<QTcpSocket *> waiting;
    for (int i = 0; i < 6; ++i) {
        auto *socket = new QTcpSocket;
        socket->connectToHost(QHostAddress::LocalHost, quint16(host->invitation().port()));
        waiting.append(socket);
    }
    // Each one has to be connected at this point, or the final check could pass for a socket that
    // never was.
    ASSERT_TRUE(spinUntil([&] {
        return std::all_of(waiting.begin(), waiting.end(), [](QTcpSocket *s) { return s->state() == QAbstractSocket::ConnectedState; });
    }));
    core::spin(200ms);  // the host has taken them all into their handshakes
    core::runToEnd(host->close());
    // Six unconnected sockets show that closing reached each handshake and not just the first or
    // the last.
    EXPECT_TRUE(spinUntil([&] {
        return std::all_of(waiting.begin(), waiting.end(), [](QTcpSocket *s) { return s->state() == QAbstractSocket::UnconnectedState; });
    }, 2000ms));
    qDeleteAll(waiting);
}
