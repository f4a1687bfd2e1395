#include "core/errors.h"
#include "session/frames.h"
#include "lan/verified_channel.h"
#include "support/support.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <gtest/gtest.h>

using namespace quelto;
using namespace std::chrono_literals;

namespace {

struct Outcome {
    std::unique_ptr<VerifiedChannel> channel;
    std::exception_ptr error;
    qint64 elapsed = 0;
};

Outcome connectTo(const LanInvitation &invitation, core::Millis limit, core::CancelSignal cancel = {})
{
    Outcome outcome;
    QElapsedTimer clock;
    clock.start();
    try {
        outcome.channel = core::runToEnd(VerifiedChannel::connect(invitation, limit, cancel));
    } catch (...) {
        outcome.error = std::current_exception();
    }
    outcome.elapsed = clock.elapsed();
    return outcome;
}

template<typename E>
std::string errorOf(const Outcome &outcome)
{
    try {
        if (outcome.error)
            std::rethrow_exception(outcome.error);
    } catch (const E &error) {
        return error.what();
    } catch (const std::exception &error) {
        return std::string("other error: ") + error.what();
    }
    return "no error";
}

LanInvitation invitationFor(const LanIdentity &identity, int port)
{
    return LanInvitation::issue(QHostAddress(QHostAddress::LocalHost), port, identity.fingerprint());
}

// Reads up to `count` lines; the reader stays open (dropping it would cancel the stream).
QCoro::Task<QStringList> readLines(FrameReader &reader, int count)
{
    QStringList lines;
    while (lines.size() < count) {
        auto line = co_await reader.next();
        if (!line)
            break;
        lines.append(*line);
    }
    co_return lines;
}

class VerifiedChannelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_identity = new LanIdentity(core::runToEnd(LanIdentity::create())); }
    static void TearDownTestSuite() { delete s_identity; }
    static LanIdentity *s_identity;
};
LanIdentity *VerifiedChannelTest::s_identity = nullptr;

} // namespace

TEST_F(VerifiedChannelTest, PinnedHostIsAcceptedAndLinesFlowBothWays)
{
    testkit::TlsTestServer server(*s_identity);
    auto outcome = connectTo(invitationFor(*s_identity, server.port()), 3000ms);
    ASSERT_TRUE(outcome.channel) << errorOf<Error>(outcome);
    SocketStream *host = server.next();
    ASSERT_NE(host, nullptr);

    // A 4 MiB line and many small lines written back to back arrive whole and in order.
    const QString big(4 * 1024 * 1024, u'q');
    outcome.channel->writeln(big);
    for (int i = 0; i < 2000; ++i)
        outcome.channel->writeln(QString::number(i));
    FrameReader hostReader(*host, 5 * 1024 * 1024);
    FrameReader guestReader(outcome.channel->incoming(), 1024);
    const auto received = core::runToEnd(readLines(hostReader, 2001));
    ASSERT_EQ(received.size(), 2001);
    EXPECT_EQ(received[0], big);
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(received[i + 1], QString::number(i));

    ASSERT_FALSE(outcome.channel->isClosed());
    host->writeln(QStringLiteral("pending"));
    EXPECT_EQ(core::runToEnd(readLines(guestReader, 1)), QStringList{"pending"});

    // The host closing the connection ends the guest's stream.
    host->close();
    EXPECT_EQ(core::runToEnd(readLines(guestReader, 1)), QStringList{});
    EXPECT_TRUE(outcome.channel->isClosed());
    outcome.channel->writeln(QStringLiteral("after close"));
    outcome.channel->close();
    outcome.channel->close();
}

TEST_F(VerifiedChannelTest, AnotherCertificateIsRefusedEvenThoughTlsWouldSucceed)
{
    const auto impostor = core::runToEnd(LanIdentity::create());
    testkit::TlsTestServer server(impostor);
    auto outcome = connectTo(invitationFor(*s_identity, server.port()), 3000ms);
    EXPECT_FALSE(outcome.channel);
    const auto message = errorOf<HandshakeError>(outcome);
    EXPECT_NE(message, "no error");
    EXPECT_EQ(message.rfind("other error", 0), std::string::npos) << message;
}

TEST_F(VerifiedChannelTest, ExpiredCertificateThatMatchesIsAccepted)
{
    const auto expired = testkit::identityValidBetween(-3 * 86400, -2 * 86400);
    testkit::TlsTestServer server(expired);
    auto outcome = connectTo(invitationFor(expired, server.port()), 3000ms);
    EXPECT_TRUE(outcome.channel) << errorOf<Error>(outcome);
}

TEST_F(VerifiedChannelTest, SilentTcpPortTimesOutInTheHandshake)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    auto outcome = connectTo(invitationFor(*s_identity, silent.serverPort()), 3000ms);
    EXPECT_EQ(errorOf<TimeoutError>(outcome), "Device handshake timed out");
    EXPECT_GE(outcome.elapsed, 2900);
    EXPECT_LT(outcome.elapsed, 6000);
}

TEST_F(VerifiedChannelTest, NothingAnsweringIsUnreachable)
{
    testkit::BlackholePort blackhole;
    auto outcome = connectTo(invitationFor(*s_identity, blackhole.port()), 3000ms);
    EXPECT_EQ(errorOf<TimeoutError>(outcome), "Device unreachable");
    EXPECT_GE(outcome.elapsed, 2900);
}

TEST_F(VerifiedChannelTest, RefusedPortIsASocketError)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const int port = probe.serverPort();
    probe.close();
    auto outcome = connectTo(invitationFor(*s_identity, port), 3000ms);
    const auto message = errorOf<SocketError>(outcome);
    EXPECT_NE(message, "no error");
    EXPECT_EQ(message.rfind("other error", 0), std::string::npos) << message;
    EXPECT_LT(outcome.elapsed, 2000) << "a refused port fails at once, not after the limit";
}

TEST_F(VerifiedChannelTest, CancellingMidHandshakeLeavesNoSocket)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    const int before = testkit::openDescriptors();
    core::CancelSignal cancel;
    QTimer::singleShot(200, [cancel]() mutable { cancel.complete(); });
    auto outcome = connectTo(invitationFor(*s_identity, silent.serverPort()), 5000ms, cancel);
    EXPECT_EQ(errorOf<SocketError>(outcome), "Connection cancelled");
    EXPECT_LT(outcome.elapsed, 2000);
    // The server side keeps its accepted socket; drop it, then count ours.
    while (auto *pending = silent.nextPendingConnection())
        delete pending;
    EXPECT_TRUE(testkit::spinUntil([&] { return testkit::openDescriptors() <= before; }, 3000ms))
        << testkit::openDescriptors() << " > " << before;
}

TEST_F(VerifiedChannelTest, PausedListenerHoldsBackReading)
{
    testkit::TlsTestServer server(*s_identity);
    auto outcome = connectTo(invitationFor(*s_identity, server.port()), 3000ms);
    ASSERT_TRUE(outcome.channel);
    SocketStream *host = server.next();
    ASSERT_NE(host, nullptr);
    // Far more than a session's budget allows: this is about reading, not about the budget.
    host->setBudget({.share = 64 << 20, .ceiling = 64 << 20, .drainLimit = 60s});
    for (int i = 0; i < 512; ++i)
        host->writeln(QString(64 * 1024, u'x'));
    testkit::spinUntil([] { return false; }, 500ms);
    // Nobody pulled: the guest buffered at most its read buffer, the rest waits in the network.
    EXPECT_LE(outcome.channel->stream().socket()->bytesAvailable(), 2 * SocketStream::kReadBufferBytes);
    EXPECT_GT(host->socket()->bytesToWrite() + host->socket()->encryptedBytesToWrite(), 0);
    FrameReader reader(outcome.channel->incoming(), 70 * 1024);
    const auto lines = core::runToEnd(readLines(reader, 512));
    EXPECT_EQ(lines.size(), 512);
}
