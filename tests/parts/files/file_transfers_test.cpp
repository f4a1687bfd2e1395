// One side's file transfers on their own, lines in and out by hand: the disk space a receiver
// promises, a file that changes while it is sent, and lines for offers that never were.
#include "core/errors.h"
#include "parts/files/file_transfers.h"
#include "protocol/files.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace quelto;
using State = FileTransfers::State;

namespace {

class FileTransfersTest : public ::testing::Test {
protected:
    FileTransfersTest()
        : files(dir.filePath("inbox"), [this](const QByteArray &bytes) { written += bytes; })
    {
    }

    // Lines (and blocks) written so far, as the other side reads them; clears them.
    QStringList lines()
    {
        QStringList out;
        qsizetype at = 0;
        while (at < written.size()) {
            const qsizetype end = written.indexOf('\n', at);
            const QString line = QString::fromUtf8(written.mid(at, end - at));
            out.append(line);
            at = end + 1;
            if (line.startsWith("file data ")) {
                at += FileLine::parse(line.toUtf8())->number;
            }
        }
        written.clear();
        return out;
    }
    // A line as the other side encodes it, newline and all.
    static FileLine parsed(const QByteArray &line) { return *FileLine::parse(line.chopped(1)); }
    void receive(const QByteArray &line) { files.received(parsed(line)); }
    QString makeFile(const QString &name, const QByteArray &content)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
        // Written an hour ago, as files people send usually were (the clock of file times is
        // coarser than this test is quick).
        EXPECT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        return path;
    }
    const FileTransfers::Transfer &last() const { return files.transfers().back(); }

    QTemporaryDir dir;
    QByteArray written;
    FileTransfers files;
};

} // namespace

// Accepting reserves what the file needs: a second file that would not fit beside the first is
// refused at once, and so is one that would leave the disk full.
TEST_F(FileTransfersTest, AcceptedFilesReserveTheirSpaceAndLeaveAMargin)
{
    constexpr qint64 mib = 1024 * 1024;
    files.setFreeSpace([] { return 64 * mib; });
    struct Case {
        const char *name;
        qint64 size;
        State state;
    } cases[] = {
        {"40 MiB of 64 free", 40 * mib, State::moving},
        {"another 40 MiB, which would not fit beside it", 40 * mib, State::failed},
        {"8 MiB, which still fits", 8 * mib, State::moving},
    };
    qint64 id = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        receive(FileLine::offer(++id, c.size, QStringLiteral("a.bin")).encode());
        files.accept(last().key);
        EXPECT_EQ(last().state, c.state);
        EXPECT_EQ(lines(), QStringList{QStringLiteral("file %1 %2").arg(c.state == State::moving ? "accept" : "failed").arg(id)});
        if (c.state == State::failed)
            EXPECT_EQ(last().note, QStringLiteral("磁盘空间不足"));
    }
    FileTransfers alone(dir.filePath("other"), [](const QByteArray &) {});
    alone.setFreeSpace([] { return 64 * mib; });
    alone.received(parsed(FileLine::offer(1, 64 * mib, QStringLiteral("all.bin")).encode()));
    alone.accept(alone.transfers().back().key);
    EXPECT_EQ(alone.transfers().back().state, State::failed) << "a file of exactly the free space filled the disk";
}

// A file written to while it is sent would arrive as neither version, with a hash that matches
// what was read: the sender gives it up and says why. A file replaced under its name is no such
// change: what was opened is sent whole.
TEST_F(FileTransfersTest, AFileChangedWhileItIsSentFailsInsteadOfArrivingMixed)
{
    const QByteArray before(256 * 1024, 'a'), after(256 * 1024, 'b');
    for (const bool inPlace : {true, false}) {
        SCOPED_TRACE(inPlace ? "rewritten in place" : "replaced under its name");
        const QString path = makeFile(QStringLiteral("report-%1.txt").arg(inPlace), before);
        files.send({path});
        const qint64 id = last().id;
        lines();
        receive(FileLine::answer(FileLine::Kind::accept, id).encode());
        ASSERT_GT(last().sent, 0);
        ASSERT_LT(last().sent, before.size()) << "the fixture expects the window to hold the file back";
        if (inPlace) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            file.write(after);
        } else {
            const QString fresh = makeFile(QStringLiteral("fresh.txt"), after);
            ASSERT_EQ(::rename(fresh.toLocal8Bit().constData(), path.toLocal8Bit().constData()), 0);
        }
        // The receiver acknowledges everything as it comes.
        for (int turns = 0; turns < 100 && last().state == State::moving; ++turns)
            receive(FileLine::answer(FileLine::Kind::ack, id, last().sent).encode());
        const QStringList out = lines();
        ASSERT_FALSE(out.isEmpty());
        if (inPlace) {
            EXPECT_EQ(last().state, State::failed);
            EXPECT_EQ(last().note, QStringLiteral("文件在发送途中被改动或无法读取"));
            EXPECT_EQ(out.last(), QStringLiteral("file abort %1").arg(id));
        } else {
            EXPECT_EQ(last().state, State::checking);
            const QByteArray hash = QCryptographicHash::hash(before, QCryptographicHash::Sha256).toHex();
            EXPECT_EQ(out.last(), QStringLiteral("file end %1 %2").arg(id).arg(QString::fromLatin1(hash)));
        }
    }
}

// A line for an ID the other side never offered ends the session; one for an offer declined
// without asking is a race the other side could not avoid.
TEST_F(FileTransfersTest, LinesForOffersThatNeverWereEndTheSession)
{
    receive(FileLine::offer(5, 1, QStringLiteral("a.txt")).encode());
    EXPECT_THROW(receive(FileLine::answer(FileLine::Kind::abort, 3).encode()), FormatError);
    EXPECT_THROW(receive(FileLine::answer(FileLine::Kind::abort, 6).encode()), FormatError);
    // Offers past the open limit are declined unseen; their aborts may still come.
    for (int id = 6; id < 6 + FileTransfers::kMaxOpenIncoming; ++id)
        receive(FileLine::offer(id, 1, QStringLiteral("b.txt")).encode());
    lines();
    const qint64 unseen = 6 + FileTransfers::kMaxOpenIncoming;
    receive(FileLine::offer(unseen, 1, QStringLiteral("c.txt")).encode());
    EXPECT_EQ(lines(), QStringList{QStringLiteral("file decline %1").arg(unseen)});
    EXPECT_NO_THROW(receive(FileLine::answer(FileLine::Kind::abort, unseen).encode()));
}
