// Where received files land: names made safe, nothing written where it should not be, nothing
// left of a file that did not arrive whole; and how much of a file the sender keeps on the way.
#include "parts/files/file_store.h"
#include "parts/files/send_window.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace quelto;

TEST(SafeFileName, HostileNamesBecomeHarmlessOnes)
{
    struct Case {
        QString offered;
        QString saved;
    } cases[] = {
        {QStringLiteral("报告.pdf"), QStringLiteral("报告.pdf")},
        {QStringLiteral("../../.bashrc"), QStringLiteral("_.._.bashrc")},
        {QStringLiteral("/etc/passwd"), QStringLiteral("_etc_passwd")},
        {QStringLiteral(".."), QStringLiteral("文件")},
        {QStringLiteral("."), QStringLiteral("文件")},
        {QStringLiteral(".hidden"), QStringLiteral("hidden")},
        {QStringLiteral("...dots"), QStringLiteral("dots")},
        {QStringLiteral("C:\\Windows\\x.exe"), QStringLiteral("C:_Windows_x.exe")},
        {QStringLiteral("a\nb\tc\rd\x1b[31m.txt"), QStringLiteral("abcd[31m.txt")},
        // A right-to-left override that would show "exe.txt" for an executable, and zero widths.
        {QStringLiteral("photo\u202Etxt.exe"), QStringLiteral("phototxt.exe")},
        {QStringLiteral("in\u200Bvis\uFEFFible"), QStringLiteral("invisible")},
        {QStringLiteral("  spaced  "), QStringLiteral("spaced")},
        {QStringLiteral("-rf"), QStringLiteral("_rf")},
        {QStringLiteral("\u2028"), QStringLiteral("文件")},
        {QStringLiteral(""), QStringLiteral("文件")},
        {QStringLiteral("😀 emoji.png"), QStringLiteral("😀 emoji.png")},
        // Dots and spaces in turn: no step may leave a leading dot for the next to miss.
        {QStringLiteral(". .bashrc"), QStringLiteral("bashrc")},
        {QStringLiteral(". ."), QStringLiteral("文件")},
        {QStringLiteral(". .."), QStringLiteral("文件")},
        {QStringLiteral(" . . .profile"), QStringLiteral("profile")},
        {QStringLiteral("\u200B.\u00A0.ssh"), QStringLiteral("ssh")},
        {QStringLiteral(". -rf"), QStringLiteral("_rf")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(safeFileName(c.offered), c.saved) << c.offered.toStdString();
    // Too long: cut below the limit with room for a number, the extension kept, no broken character.
    const QString longName = QString(200, QChar(0x6587)) + QStringLiteral(".tar.gz");
    const QString cut = safeFileName(longName);
    EXPECT_LE(cut.toUtf8().size(), 249);
    EXPECT_TRUE(cut.endsWith(QStringLiteral(".gz")));
    EXPECT_EQ(QString::fromUtf8(cut.toUtf8()), cut);
    const QString emoji = QString::fromUtf8("😀").repeated(100);
    EXPECT_EQ(QString::fromUtf8(safeFileName(emoji).toUtf8()), safeFileName(emoji));
}

class IncomingFileTest : public ::testing::Test {
protected:
    QStringList entries() const
    {
        return QDir(folder()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }
    QString folder() const { return dir.filePath(QStringLiteral("下载/Quelto远控")); }
    static QByteArray sha(const QByteArray &bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256); }

    // Receives `bytes` under `name`; where it was saved.
    std::optional<QString> receive(const QString &name, const QByteArray &bytes)
    {
        QString error;
        auto file = IncomingFile::create(folder(), name, &error);
        EXPECT_TRUE(file) << error.toStdString();
        if (!file)
            return std::nullopt;
        EXPECT_TRUE(file->write(bytes.left(3)) && file->write(bytes.mid(3)));
        return file->commit(sha(bytes), &error);
    }

    QTemporaryDir dir;
};

TEST_F(IncomingFileTest, AVerifiedFileIsSavedUnderAFreeNameAndNeverReplacesOne)
{
    const auto first = receive(QStringLiteral("notes.txt"), "first file");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, QDir(folder()).filePath(QStringLiteral("notes.txt")));
    const auto second = receive(QStringLiteral("notes.txt"), "second");
    const auto third = receive(QStringLiteral("notes.txt"), "third");
    ASSERT_TRUE(second && third);
    EXPECT_EQ(entries(), (QStringList{"notes (1).txt", "notes (2).txt", "notes.txt"}));
    QFile kept(*first);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "first file");
    // Readable, never executable.
    const auto permissions = QFile(*second).permissions();
    EXPECT_TRUE(permissions & QFileDevice::ReadOwner);
    EXPECT_FALSE(permissions & (QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther));
}

TEST_F(IncomingFileTest, AFileThatIsNotWholeLeavesNothingBehind)
{
    QString error;
    {
        auto file = IncomingFile::create(folder(), QStringLiteral("cut.bin"), &error);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write("half of it"));
        // Unfinished, it has no name anyone would open (at most a hidden temporary one).
        for (const QString &entry : entries())
            EXPECT_TRUE(entry.startsWith('.')) << entry.toStdString();
    }
    EXPECT_TRUE(entries().isEmpty());
    auto file = IncomingFile::create(folder(), QStringLiteral("changed.bin"), &error);
    ASSERT_TRUE(file && file->write("what came"));
    EXPECT_FALSE(file->commit(sha("what was sent"), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(entries().isEmpty());
    // A folder that cannot be made is said, not written around.
    QFile blocker(dir.filePath(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    EXPECT_FALSE(IncomingFile::create(dir.filePath(QStringLiteral("file/sub")), QStringLiteral("x"), &error));
}

TEST(SendWindow, GrowsWhileTheRoundTripStaysAndShrinksWhenAQueueBuilds)
{
    // A link of 2.5 MB/s with 40 ms of round trip and no queue, then a queue of 100 ms.
    SendWindow window;
    qint64 now = 0;
    auto run = [&](qint64 rttUs, int blocks) {
        for (int i = 0; i < blocks; ++i) {
            while (window.allows(SendWindow::kBlock)) {
                window.sent(SendWindow::kBlock, now);
                now += 100;
            }
            now += rttUs;
            window.acked(window.inFlight(), now);
        }
    };
    EXPECT_EQ(window.window(), SendWindow::kInitial);
    run(40000, 200);
    const qint64 grown = window.window();
    EXPECT_GT(grown, 4 * SendWindow::kInitial);
    EXPECT_LE(grown, SendWindow::kMaximum);
    run(140000, 50);
    EXPECT_LT(window.window(), grown / 4);
    EXPECT_GE(window.window(), SendWindow::kMinimum);
    // Bytes that will never be acknowledged are off the window.
    window.sent(SendWindow::kBlock, now);
    window.forget(window.inFlight());
    EXPECT_EQ(window.inFlight(), 0);
    EXPECT_TRUE(window.allows(SendWindow::kMaximum));
}
