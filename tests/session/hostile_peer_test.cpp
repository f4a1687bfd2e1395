// Peers that do not keep their side of the conversation: a guest that stops reading while the
// host owes it frames, file blocks or answers, and a host whose lines belong to a mode the
// session is not in. Neither end crashes, grows without bound or stays in a session that can no
// longer go on.
#include "parts/files/file_transfers.h"
#include "protocol/files.h"
#include "protocol/stream.h"
#include "session/session_support.h"
#include "support/fake_desktop.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

using namespace quelto;
using namespace quelto::testkit;

namespace {

class HostilePeerTest : public HostAndGuestTest {
protected:
    static SessionTimings budgeted()
    {
        SessionTimings timings = quick();
        timings.leaseLimit = 60000ms;  // the lease must not be what ends these sessions
        timings.sendBudget = {.share = 64 * 1024, .ceiling = 4 << 20, .drainLimit = 1000ms};
        return timings;
    }

    QTemporaryDir dir;
};

} // namespace

// The guest keeps talking and never reads: the host owes it more and more. The session ends
// within the budget's limit instead of the host holding what the guest does not take.
TEST_F(HostilePeerTest, AGuestThatStopsReadingIsCutOffWhateverTheHostOwesIt)
{
    struct Case {
        const char *name;
        bool streaming;
        bool files;
        // What the guest writes each turn, knowing what the host has sent so far.
        std::function<QByteArray(LanHost &, int turn)> talk;
    };
    QDir().mkpath(dir.filePath("outbox"));
    const QString bigFile = dir.filePath("outbox/big.bin");
    {
        QFile file(bigFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        const QByteArray block(1 << 20, 'f');
        for (int i = 0; i < 64; ++i)
            file.write(block);
    }
    const Case cases[] = {
        {"pings", false, false,
         [](LanHost &, int) {
             QByteArray pings;
             for (int i = 0; i < 2000; ++i)
                 pings += "ping\n";
             return pings;
         }},
        {"file offers past the open limit", false, true,
         [](LanHost &, int turn) {
             QByteArray offers;
             for (int i = 1; i <= 500; ++i)
                 offers += FileLine::offer(turn * 500 + i, 1, QStringLiteral("x.txt")).encode();
             return offers;
         }},
        {"frames acknowledged unread, a whole picture asked for each time", true, false,
         [](LanHost &host, int) {
             QByteArray lines;
             const auto stats = host.transfer()->streamStats();
             for (qint64 seq = stats.acked + 1; seq <= stats.sent; ++seq)
                 lines += "view 2560 1440\n" + ackLine(seq).toLatin1() + '\n';
             return lines;
         }},
        {"a file acknowledged unread", false, true,
         [bigFile](LanHost &host, int turn) {
             FileTransfers *files = host.files();
             if (turn == 0) {
                 files->send({bigFile});
                 return QByteArray();
             }
             const auto &sent = files->transfers().front();
             if (turn == 1)
                 return FileLine::answer(FileLine::Kind::accept, sent.id).encode();
             if (sent.sent <= sent.moved)
                 return QByteArray();
             return FileLine::answer(FileLine::Kind::ack, sent.id, sent.sent).encode();
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        desktop.streaming = c.streaming;
        // Frames of a changing screen, large enough to matter.
        desktop.oversizedTiles = c.streaming ? tile(TileKind::jpeg, QRect(0, 0, 64, 64), QByteArray(256 * 1024, 'j'))
                                             : QByteArray();
        bindOn(nullptr, budgeted());
        if (c.files)
            host->setFileFolder(dir.filePath("inbox"));
        auto guest = RawGuest::requesting(
            host->invitation(), requestLine(AccessMode::view, true, 2560, false, false, c.streaming, false, c.files));
        ASSERT_EQ(guest.next(), "pending");
        host->approve(AccessMode::view);
        ASSERT_EQ(guest.next(), "viewing");
        ASSERT_EQ(guest.next(), "desktop/1");
        if (c.streaming)
            ASSERT_EQ(guest.next(), kStreamAgreementLine);
        if (c.files)
            ASSERT_EQ(guest.next(), kFilesAgreementLine);
        guest.narrowWindow();
        if (c.streaming)
            guest.send("view 2560 1440");
        // From here on the guest reads nothing.
        QElapsedTimer clock;
        clock.start();
        for (int turn = 0; !host->closed().isCompleted() && clock.elapsed() < 30000; ++turn) {
            if (!guest.channel->isClosed())
                guest.channel->write(c.talk(*host, turn));
            spinUntil([] { return false; }, 20ms);
        }
        EXPECT_TRUE(host->closed().isCompleted()) << "the host still owes a guest that reads nothing, after "
                                                  << clock.elapsed() << " ms";
        core::runToEnd(host->close());
        host.reset();
        desktop.release();
    }
}

// After "stream/1" the session is streamed: a base image or "same" is a line of another mode,
// even after a pushed frame (which must not be taken for a base picture to repeat).
TEST_F(HostilePeerTest, AStreamedSessionTakesNoLineOfTheBaseMode)
{
    const QByteArray jpeg = makeJpeg(32, 16);
    const QByteArray frame = frameBytes(1, 0, {32, 16}, tile(TileKind::jpeg, QRect(0, 0, 32, 16), jpeg));
    const QByteArray image = "image " + jpeg.toBase64() + '\n';
    struct Case {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"same after a pushed frame", frame + "same\n"},
        {"same before any frame", "same\n"},
        {"a base image after a pushed frame", frame + image},
        {"a base image before any frame", image},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostByHand byHand(*s_identity);
        ASSERT_TRUE(byHand.open(AccessMode::view));
        ASSERT_TRUE(byHand.request->sameFrames() && byHand.request->streaming());
        int pictures = 0;
        byHand.guest->onPicture = [&](const QImage &) { ++pictures; };
        byHand.guest->onFrame = [&](const DesktopFrame &) { ADD_FAILURE() << "a base frame was taken"; };
        byHand.write({"pending", "viewing", "desktop/1", "same/1", "stream/1"});
        byHand.hostEnd->write(c.bytes);
        ASSERT_TRUE(spinUntil([&] { return byHand.log->ended; }));
        EXPECT_EQ(byHand.log->error, "Unexpected session state");
        EXPECT_EQ(pictures, c.bytes.startsWith("frame") ? 1 : 0);
    }
}
