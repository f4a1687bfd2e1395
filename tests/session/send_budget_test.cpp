// What a connection owes its peer: writers that can wait wait while it holds more than its share,
// and a peer that stops reading ends the connection instead of filling this end's memory.
#include "core/errors.h"
#include "session/frames.h"
#include "lan/verified_channel.h"
#include "support/support.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

using namespace quelto;
using namespace std::chrono_literals;

namespace {

class SendBudgetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_identity = new LanIdentity(core::runToEnd(LanIdentity::create())); }
    static void TearDownTestSuite()
    {
        delete s_identity;
        s_identity = nullptr;
    }

    // A guest end that pulls nothing, and the host end it is connected to.
    void connectPair(int receiveBuffer = 16384)
    {
        server = std::make_unique<testkit::TlsTestServer>(*s_identity);
        const auto invitation = LanInvitation::issue(QHostAddress(QHostAddress::LocalHost), server->port(),
                                                     s_identity->fingerprint());
        guest = core::runToEnd(VerifiedChannel::connect(invitation, 3000ms, {}));
        // Loopback buffers here take tens of megabytes before a sender sees anything: a small
        // window makes the peer's not reading show at once, as on a real link.
        guest->stream().socket()->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, receiveBuffer);
        host = server->next();
        ASSERT_NE(host, nullptr);
    }

    // The error the host end's stream ends with, once it has ended.
    std::string endOfHost()
    {
        try {
            while (core::runToEnd(host->next(), 3000ms)) {
            }
        } catch (const std::exception &error) {
            return error.what();
        }
        return "a clean end";
    }

    static inline LanIdentity *s_identity = nullptr;
    std::unique_ptr<testkit::TlsTestServer> server;
    std::unique_ptr<VerifiedChannel> guest;
    SocketStream *host = nullptr;
};

} // namespace

// Answers are always written (a pong, an acknowledgement) and never wait; a peer that reads none
// of them ends the connection within the limit once the queue stays above the share, and the
// queue never holds more than the ceiling meanwhile, however much is written.
TEST_F(SendBudgetTest, APeerThatStopsReadingEndsTheConnectionWithinTheLimit)
{
    struct Case {
        const char *name;
        qsizetype lineBytes;
        SendBudget budget;
    } cases[] = {
        {"small answers past the share", 512, {.share = 64 * 1024, .ceiling = 64 << 20, .drainLimit = 600ms}},
        {"large lines up to the ceiling", 256 * 1024, {.share = 64 * 1024, .ceiling = 2 << 20, .drainLimit = 60s}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        connectPair();
        host->setBudget(c.budget);
        const QString line(c.lineBytes, u'a');
        qint64 most = 0;
        QElapsedTimer clock, aboveShare;
        clock.start();
        while (!host->isClosed() && clock.elapsed() < 20000) {
            // A megabyte and a half a second of answers, in the bursts a flooding peer provokes.
            for (qsizetype sent = 0; sent < 16 * 1024 && !host->isClosed(); sent += c.lineBytes) {
                host->writeln(line);
                most = std::max(most, host->queuedBytes());
            }
            // Since when the queue has been above the share without a break.
            if (host->isClosed())
                break;
            if (host->queuedBytes() <= c.budget.share)
                aboveShare.invalidate();
            else if (!aboveShare.isValid())
                aboveShare.start();
            testkit::spinUntil([] { return false; }, 10ms);
        }
        ASSERT_TRUE(host->isClosed()) << "still open with " << host->queuedBytes() << " bytes queued";
        EXPECT_LE(most, c.budget.ceiling + c.lineBytes + 1);
        ASSERT_TRUE(aboveShare.isValid());
        EXPECT_LT(aboveShare.elapsed(), c.budget.drainLimit.count() + 2000);
        EXPECT_EQ(endOfHost(), kPeerNotReadingText);
        host->writeln(line);  // nothing more is taken once closed
        EXPECT_EQ(host->queuedBytes(), 0);
    }
}

// A writer that can wait is held back while the queue is above the share and goes on once the
// peer has read it down; a peer that reads slowly but reads is no peer that stopped reading.
TEST_F(SendBudgetTest, AWriterThatWaitsGoesOnOnceThePeerHasRead)
{
    connectPair(256 * 1024);
    host->setBudget({.share = 32 * 1024, .ceiling = 8 << 20, .drainLimit = 3000ms});
    const QString line(1024, u'b');
    int written = 0;
    while (host->hasRoom() && written < 100000) {
        for (int i = 0; i < 16; ++i, ++written)
            host->writeln(line);
        testkit::spinUntil([] { return false; }, 1ms);
    }
    ASSERT_FALSE(host->hasRoom());
    int roomEvents = 0;
    QObject::connect(host, &SocketStream::roomAvailable, [&] { ++roomEvents; });
    bool resumed = false;
    [](SocketStream *stream, bool *done) -> QCoro::Task<void> {
        co_await stream->room();
        *done = true;
    }(host, &resumed);
    EXPECT_FALSE(testkit::spinUntil([&] { return resumed; }, 300ms)) << "room while nobody read";
    FrameReader reader(guest->incoming(), 2048);
    int read = 0;
    const auto pull = [&]() -> QCoro::Task<void> {
        while (read < written) {
            if (!co_await reader.next())
                co_return;
            ++read;
        }
    };
    core::runToEnd(pull(), 10000ms);
    EXPECT_EQ(read, written);
    EXPECT_TRUE(testkit::spinUntil([&] { return resumed; }, 3000ms));
    EXPECT_GE(roomEvents, 1);
    EXPECT_FALSE(host->isClosed());
}
