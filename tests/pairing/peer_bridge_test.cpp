/*
 * Drives PeerBridge against small Python scripts that stand in for its helper process. Each test
 * hands a script to FakeHelper, starts a bridge on its path and runs the returned tasks to their
 * end; the bridge writes JSON commands to the script's input, one per line, and reads JSON events
 * from its output. Errors arrive as exceptions, which errorOf turns into text for comparison.
 */
#include "core/errors.h"
#include "p2p/peer_bridge.h"
#include "support/fake_helper.h"
#include "support/support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <signal.h>

using namespace quelto;
using namespace std::chrono_literals;

namespace {

using testkit::FakeHelper;

// An exception of another type comes back with "other: " in front, so one comparison with the bare
// message checks both type and text.
template<typename E, typename F>
std::string errorOf(F &&f)
{
    try {
        f();
    } catch (const E &error) {
        return error.what();
    } catch (const std::exception &error) {
        return std::string("other: ") + error.what();
    }
    return "no error";
}

std::unique_ptr<PeerBridge> startFake(const FakeHelper &helper)
{
    return core::runToEnd(PeerBridge::start(helper.path));
}

} // namespace

TEST(PeerBridge, OfferConfirmReadyWithTheCommandLinesItWrites)
{
    // Each readline holds the script back until the bridge has written, which fixes the order:
    // offer, description, confirm, ready. The last read keeps the process alive until its input
    // closes, so no early exit disturbs the checks.
    FakeHelper helper(R"(
log = open(sys.argv[0] + ".log", "w")
line = sys.stdin.readline(); log.write(line)
print(json.dumps({"kind": "description", "sdp": "v=0\r\nhost"}), flush=True)
line = sys.stdin.readline(); log.write(line); log.flush()
print('{"kind":"ready","route":"direct"}', flush=True)
sys.stdin.read()
)");
    auto bridge = startFake(helper);
    EXPECT_EQ(core::runToEnd(bridge->offer(52011)), "v=0\r\nhost");
    bridge->confirm("v=0\r\nanswer");
    const PeerRoute route = core::runToEnd(bridge->ready());
    // The event names no port, which reads as 0.
    EXPECT_EQ(route.port, 0);
    EXPECT_FALSE(route.relayed);
    QFile log(helper.path + ".log");
    ASSERT_TRUE(testkit::spinUntil([&] { return log.exists() && log.size() > 0; }));
    log.open(QIODevice::ReadOnly);
    // The line breaks inside the SDP stay escaped, so each command remains a single line.
    EXPECT_EQ(log.readAll(), "{\"op\":\"offer\",\"port\":52011}\n{\"op\":\"confirm\",\"sdp\":\"v=0\\r\\nanswer\"}\n");
    bridge->close();
    bridge->close();
    // The ready event had already come, yet after close the call must still fail.
    EXPECT_EQ(errorOf<SocketError>([&] { core::runToEnd(bridge->ready()); }), "P2P transport closed");
}

TEST(PeerBridge, AnswerAndRelayedRoute)
{
    // Both events come in one write, ended by CR LF and by a lone CR, so either ending must close
    // a line, and the ready event must be kept until it is asked for.
    FakeHelper helper(R"(
sys.stdin.readline()
sys.stdout.write('{"kind":"description","sdp":"v=0 guest"}\r\n{"kind":"ready","port":50123,"route":"relay"}\r')
sys.stdout.flush()
sys.stdin.read()
)");
    auto bridge = startFake(helper);
    EXPECT_EQ(core::runToEnd(bridge->answer("v=0 offer")), "v=0 guest");
    const PeerRoute route = core::runToEnd(bridge->ready());
    EXPECT_EQ(route.port, 50123);
    EXPECT_TRUE(route.relayed);
}

TEST(PeerBridge, Failures)
{
    struct Case {
        const char *name;
        const char *script;
        bool ready;
        std::string message;
    };
    const QList<Case> cases = {
        {"failed event", "sys.stdin.readline()\nprint('{\"kind\":\"failed\"}', flush=True)\nsys.stdin.read()\n", false, "P2P path unavailable"},
        {"exits silently", "sys.stdin.readline()\n", false, "P2P transport closed"},
        {"port out of range", "print('{\"kind\":\"ready\",\"port\":70000,\"route\":\"direct\"}', flush=True)\nsys.stdin.read()\n", true, "Invalid local endpoint"},
        {"unexpected event", "print('{\"kind\":\"description\",\"sdp\":\"v=0\"}', flush=True)\nsys.stdin.read()\n", true, "P2P path unavailable"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeHelper helper(QString::fromUtf8(c.script));
        auto bridge = startFake(helper);
        // Error is caught for every row, so the table compares messages and not which error class
        // carried them.
        const std::string message = c.ready ? errorOf<Error>([&] { core::runToEnd(bridge->ready()); })
                                            : errorOf<Error>([&] { core::runToEnd(bridge->offer(1)); });
        EXPECT_EQ(message, c.message);
    }
    // A helper that has already exited: handing it the answer finds the transport closed.
    FakeHelper gone("pass\n");
    auto exited = startFake(gone);
    // Once it has gone (however long the interpreter took to start and end), writing to it
    // finds the transport closed.
    std::string written;
    EXPECT_TRUE(testkit::spinUntil([&] {
        written = errorOf<SocketError>([&] { exited->confirm(QStringLiteral("v=0")); });
        return written != "no error";
    }, 15000ms));
    EXPECT_EQ(written, "P2P transport closed");
    FakeHelper notJson("print('hello', flush=True)\nsys.stdin.read()\n");
    auto bridge = startFake(notJson);
    // rfind from position 0 can match only at the start, so the parser's detail after the prefix
    // is left open.
    EXPECT_EQ(errorOf<FormatError>([&] { core::runToEnd(bridge->ready()); }).rfind("Invalid JSON", 0), 0u);
}

TEST(PeerBridge, CloseEndsAWaitingReady)
{
    FakeHelper helper("sys.stdin.read()\n");
    auto bridge = startFake(helper);
    auto waiting = core::spawn(bridge->ready());
    // The script prints nothing, so only this close can end the wait. The bridge is the timer's
    // context, which drops the call if the bridge is destroyed first.
    QTimer::singleShot(100, bridge.get(), [&] { bridge->close(); });
    ASSERT_TRUE(testkit::spinUntil([&] { return waiting.isCompleted(); }, 5000ms));
    EXPECT_EQ(errorOf<SocketError>([&] { waiting.result(); }), "P2P transport closed");
}

// A helper whose tunnel carries a session is left to end it in order after `close`; told to
// stop (its input closed) only when it does not, and killed when that does not help either.
// One without a session is told at once.
TEST(PeerBridge, CloseLetsTheHelperHandOverTheEndBeforeStoppingIt)
{
    struct Case {
        const char *name;
        bool session;
        double handOverSeconds;  // how long the helper takes to end by itself
        bool inputClosed;
        bool handedOver;
    };
    const Case cases[] = {
        {"ends in order within the limit", true, 0.3, false, true},
        {"never ends by itself", true, 600, true, false},
        {"no session yet", false, 600, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The main thread sleeps whatever happens to its input, so in the 600-second rows closing
        // the input leaves a marker but does not end the process; it has to be killed. The watcher
        // is a daemon thread and does not hold up a normal exit.
        FakeHelper helper(QStringLiteral(R"(
import threading, time
base = sys.argv[0]
open(base + ".pid", "w").write(str(os.getpid()))
%1
def watch():
    sys.stdin.read()
    open(base + ".input", "w").write("ended")
threading.Thread(target=watch, daemon=True).start()
time.sleep(%2)
open(base + ".done", "w").write("done")
)").arg(c.session ? R"(print('{"kind":"ready","port":40000}', flush=True))" : "", QString::number(c.handOverSeconds)));
        auto bridge = startFake(helper);
        if (c.session)
            core::runToEnd(bridge->ready());
        QFile pidFile(helper.path + ".pid");
        ASSERT_TRUE(testkit::spinUntil([&] { return pidFile.exists() && pidFile.size() > 0; }));
        pidFile.open(QIODevice::ReadOnly);
        const pid_t pid = pidFile.readAll().toInt();
        QElapsedTimer sinceClose;
        sinceClose.start();
        bridge->close();
        // Destroying the bridge at once means that the helper's end must not depend on the object
        // living on.
        bridge.reset();
        // Whatever happens, the helper is gone in the end.
        ASSERT_TRUE(testkit::spinUntil([&] {
            QCoreApplication::processEvents();
            // Signal 0 delivers nothing and fails once the pid is gone; an exited child still
            // counts until it is reaped.
            return ::kill(pid, 0) != 0;
        }, 10000ms));
        EXPECT_EQ(QFile::exists(helper.path + ".done"), c.handedOver);
        EXPECT_EQ(QFile::exists(helper.path + ".input"), c.inputClosed);
        // Only a helper with a session is granted kEndLimit, so this one must be gone sooner.
        if (!c.session)
            EXPECT_LT(sinceClose.elapsed(), PeerBridge::kEndLimit.count()) << "a helper without a session was kept waiting";
    }
}

TEST(PeerBridge, MissingProgram)
{
    EXPECT_THROW(core::runToEnd(PeerBridge::start(QStringLiteral("/nonexistent/quelto-p2p"))), ProcessStartError);
    // The default program lives beside the running executable; this test binary has none there.
    if (!QFile::exists(QCoreApplication::applicationDirPath() + "/quelto-p2p"))
        EXPECT_THROW(core::runToEnd(PeerBridge::start()), ProcessStartError);
}
