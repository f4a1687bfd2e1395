// Files between a host and a guest over real TLS: the agreement, files both ways whole and
// verified, declining and cancelling either side, a cut connection, and what a hostile peer's
// lines and names come to.
#include "parts/files/file_transfers.h"
#include "protocol/clipboard.h"
#include "protocol/files.h"
#include "protocol/stream.h"
#include "session/session_support.h"
#include "support/fake_desktop.h"

#include <QCryptographicHash>
#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>

using namespace quelto;
using namespace quelto::testkit;
using State = FileTransfers::State;

namespace {

// The fixture keeps separate areas under one temporary directory: files to send are made in
// "outbox", while the host and the guest store into folders of their own. A receiving folder
// therefore holds nothing but what a transfer put there, and its listing is the outcome a test
// compares. Both ends run in this process, so a test answers for the person at either side and
// reads both lists of transfers.
class FileSessionTest : public HostAndGuestTest {
protected:

    // Nothing here creates this folder or its parents, so a test can check that it does not even
    // exist before an offer is accepted.
    QString hostFolder() const { return dir.filePath(QStringLiteral("host/下载/Quelto远控")); }
    QString guestFolder() const { return dir.filePath(QStringLiteral("guest/Quelto远控")); }
    // What is in a folder, hidden files too.
    static QStringList entries(const QString &folder)
    {
        // A folder that does not exist gives an empty list too, so an empty result covers both
        // "never created" and "nothing left in it". Sorting by name fixes the order the expected
        // lists are written in.
        return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }
    static QByteArray contentOf(const QString &path)
    {
        // The marker keeps a missing file from passing for an empty one in a comparison.
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }
    // A file to send: random bytes (a random block repeated, so that making a large one takes no
    // time the session's timers would notice).
    QString makeFile(const QString &name, qsizetype size)
    {
        QDir().mkpath(dir.filePath(QStringLiteral("outbox")));
        const QString path = dir.filePath(QStringLiteral("outbox/") + name);
        QByteArray block(65536, Qt::Uninitialized);
        // Seeded with the size, so a size gives the same bytes on each run. The 65536-byte block
        // is filled as 16384 words of 32 bits.
        QRandomGenerator generator{quint32(size)};
        generator.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // `written` steps by whole blocks even when the last write is shorter. For 3 MiB + 17
        // bytes that is 48 full blocks and then 17 bytes; for size 0 the loop does not run and the
        // opened file stays empty.
        for (qsizetype written = 0; written < size; written += block.size())
            EXPECT_EQ(file.write(block.constData(), std::min(block.size(), size - written)), std::min(block.size(), size - written));
        // `file` is closed as the function returns, so its buffered bytes are written out before a
        // caller sends the path.
        return path;
    }

    // Without a folder the host has nowhere to store files and does not agree to transfers. The
    // folder has to be set before the guest is approved, because approval is when the host settles
    // what it agrees to.
    void bindHost(bool withFiles = true)
    {
        bindOn();
        if (withFiles)
            host->setFileFolder(hostFolder());
    }

    // The real guest, approved as asked, both sides' transfers ready.
    void realGuest(AccessMode access = AccessMode::control)
    {
        // The assertions below return from this helper alone, not from the test that called it.
        // That is why callers check HasFatalFailure() before they touch either side's transfers.
        guest = core::runToEnd(LanController::connect(host->invitation(), access, {}, quick()));
        guest->setFileFolder(guestFolder());
        follow(guest.get(), log);
        ASSERT_TRUE(spinUntil([&] { return host->request().isCompleted(); }));
        host->approve(access);
        // The guest has its transfers only once the host's agreement has come over the wire, so
        // this is waited for. The host has its own from the approval on and is checked directly.
        ASSERT_TRUE(spinUntil([&] { return guest->files() != nullptr; }));
        ASSERT_TRUE(host->files());
    }

    // A raw guest that offered file transfers, approved to view, up to its confirmation.
    RawGuest rawGuest()
    {
        // The last argument is the file offer. The other extensions are left unoffered, so the
        // lines read below are the complete confirmation, and a test's next read starts at the
        // first file line.
        RawGuest raw = RawGuest::requesting(host->invitation(),
                                            requestLine(AccessMode::view, true, 2560, false, false, false, false, true));
        EXPECT_EQ(raw.next(), "pending");
        host->approve(AccessMode::view);
        EXPECT_EQ(raw.next(), "viewing");
        EXPECT_EQ(raw.next(), "desktop/1");
        EXPECT_EQ(raw.next(), kFilesAgreementLine);
        return raw;
    }

    // Picks a transfer by direction and by its place among those of that direction. The count
    // advances just for rows that match: with two outgoing rows followed by an incoming one,
    // (true, 0) is the third row. When there is no such row a default transfer is returned, so a
    // waiting condition may ask before the row exists.
    static const FileTransfers::Transfer &only(FileTransfers *files, bool incoming, int index = 0)
    {
        static const FileTransfers::Transfer none;
        int seen = 0;
        for (const auto &transfer : files->transfers())
            if (transfer.incoming == incoming && seen++ == index)
                return transfer;
        return none;
    }
    // The key of the `index`-th transfer that came from the other side.
    static int incomingKey(FileTransfers *files, int index = 0) { return only(files, true, index).key; }

    // Removed with its contents when the fixture goes, so each test starts from an empty tree.
    QTemporaryDir dir;
};

} // namespace

TEST_F(FileSessionTest, FilesGoBothWaysWholeAndNothingIsWrittenBeforeTheyAreAccepted)
{
    bindHost();
    realGuest(AccessMode::view);  // a view-only session may exchange files too
    if (HasFatalFailure())
        return;
    // The 17 bytes over 3 MiB make the size no multiple of a block, so the last piece is a short
    // one. The empty file beside it has to reach `done` without any data at all.
    const QString large = makeFile(QStringLiteral("驱动程序.bin"), 3 * 1024 * 1024 + 17);
    const QString empty = makeFile(QStringLiteral("empty.txt"), 0);
    guest->files()->send({large, empty});
    ASSERT_TRUE(spinUntil([&] { return host->files()->transfers().size() == 2; }));
    // Offers appear at the host in the order they were sent, so index 0 is the large file and
    // index 1 the empty one.
    const auto &offered = only(host->files(), true);
    EXPECT_EQ(offered.name, QStringLiteral("驱动程序.bin"));
    EXPECT_EQ(offered.size, 3 * 1024 * 1024 + 17);
    EXPECT_EQ(offered.state, State::asking);
    EXPECT_FALSE(QDir(hostFolder()).exists());  // nothing before an answer
    host->files()->accept(incomingKey(host->files(), 0));
    host->files()->accept(incomingKey(host->files(), 1));
    // The sender's state is the one to wait for: it follows the receiver's confirmation, so the
    // host's folder can be read straight afterwards.
    ASSERT_TRUE(spinUntil([&] {
        return only(guest->files(), false, 0).state == State::done && only(guest->files(), false, 1).state == State::done;
    }));
    EXPECT_EQ(entries(hostFolder()), (QStringList{"empty.txt", "驱动程序.bin"}));
    EXPECT_EQ(contentOf(QDir(hostFolder()).filePath(QStringLiteral("驱动程序.bin"))), contentOf(large));
    // The path in the row is the place of the finished file in the folder, not that of an
    // intermediate one.
    EXPECT_EQ(only(host->files(), true, 0).path, QDir(hostFolder()).filePath(QStringLiteral("驱动程序.bin")));
    EXPECT_EQ(only(guest->files(), false, 0).moved, 3 * 1024 * 1024 + 17);

    // And the other way: the host sends a log to the guest.
    const QString hostLog = makeFile(QStringLiteral("system.log"), 200000);
    host->files()->send({hostLog});
    // The guest's list already holds its two outgoing files, so the first half is true from the
    // start. It is the key that waits for an incoming row.
    ASSERT_TRUE(spinUntil([&] { return !guest->files()->transfers().empty() && incomingKey(guest->files()) != 0; }));
    guest->files()->accept(incomingKey(guest->files()));
    ASSERT_TRUE(spinUntil([&] { return only(host->files(), false).state == State::done; }));
    EXPECT_EQ(contentOf(QDir(guestFolder()).filePath(QStringLiteral("system.log"))), contentOf(hostLog));
    EXPECT_TRUE(log->error.empty()) << log->error;
    EXPECT_FALSE(host->closed().isCompleted());
}

TEST_F(FileSessionTest, DecliningAndCancellingEitherWayLeaveNoFileAndTheSessionGoesOn)
{
    bindHost();
    realGuest();
    if (HasFatalFailure())
        return;
    // 48 MiB is enough for the file to be still on its way when the cancel arrives. The same path
    // is sent twice and makes two independent transfers, at index 1 and index 2.
    const QString big = makeFile(QStringLiteral("big.iso"), 48 * 1024 * 1024);
    guest->files()->send({makeFile(QStringLiteral("unwanted.exe"), 1000), big, big});
    ASSERT_TRUE(spinUntil([&] { return host->files()->transfers().size() == 3; }));
    host->files()->decline(incomingKey(host->files(), 0));
    ASSERT_TRUE(spinUntil([&] { return only(guest->files(), false, 0).state == State::declined; }));
    // `byPeer` tells whose decision ended a transfer: here the guest's row was declined by the
    // host.
    EXPECT_TRUE(only(guest->files(), false, 0).byPeer);

    // The guest cancels while its file is on the way.
    host->files()->accept(incomingKey(host->files(), 1));
    // Waiting for the first bytes makes this a cancel in mid-transfer instead of the withdrawal of
    // an offer.
    ASSERT_TRUE(spinUntil([&] { return only(host->files(), true, 1).moved > 0; }));
    // Each side is addressed with the key from its own list, so the guest's outgoing row is looked
    // up here and not the host's incoming one.
    guest->files()->cancel(only(guest->files(), false, 1).key);
    ASSERT_TRUE(spinUntil([&] { return only(host->files(), true, 1).state == State::cancelled; }));
    EXPECT_TRUE(only(host->files(), true, 1).byPeer);
    // Fewer bytes than the whole file show that the cancel cut the transfer short.
    EXPECT_LT(only(host->files(), true, 1).moved, 48 * 1024 * 1024);

    // The host cancels the next one while it comes in.
    host->files()->accept(incomingKey(host->files(), 2));
    ASSERT_TRUE(spinUntil([&] { return only(host->files(), true, 2).moved > 0; }));
    host->files()->cancel(incomingKey(host->files(), 2));
    ASSERT_TRUE(spinUntil([&] { return only(guest->files(), false, 2).state == State::cancelled; }));
    EXPECT_TRUE(only(guest->files(), false, 2).byPeer);
    // Hidden files are listed as well, so this also rules out a partial file left under a dotted
    // name.
    EXPECT_EQ(entries(hostFolder()), QStringList());

    // The conversation is intact: the next file arrives whole.
    guest->files()->send({makeFile(QStringLiteral("after.txt"), 5000)});
    // Declined and cancelled transfers stay in the list, so the new one is the fourth row, at
    // index 3.
    ASSERT_TRUE(spinUntil([&] { return host->files()->transfers().size() == 4; }));
    host->files()->accept(incomingKey(host->files(), 3));
    ASSERT_TRUE(spinUntil([&] { return only(guest->files(), false, 3).state == State::done; }));
    EXPECT_EQ(entries(hostFolder()), QStringList{"after.txt"});
    EXPECT_TRUE(log->error.empty()) << log->error;
}

TEST_F(FileSessionTest, ACutConnectionEndsTransfersOnBothSidesAndLeavesNoPartialFile)
{
    for (const bool guestLeaves : {true, false}) {
        bindHost();
        realGuest();
        if (HasFatalFailure())
            return;
        // The first file is accepted and moving when the session ends; the second is never
        // answered. The two are expected to end differently at the host: `failed` for the one
        // under way, `cancelled` for the open offer.
        guest->files()->send({makeFile(QStringLiteral("large.bin"), 48 * 1024 * 1024), makeFile(QStringLiteral("next.bin"), 10)});
        ASSERT_TRUE(spinUntil([&] { return host->files()->transfers().size() == 2; }));
        host->files()->accept(incomingKey(host->files()));
        ASSERT_TRUE(spinUntil([&] { return only(host->files(), true).moved > 0; }));
        // Both lists are read after the session has ended but before the reset calls below destroy
        // their owners.
        FileTransfers *hostFiles = host->files();
        FileTransfers *guestFiles = guest->files();
        if (guestLeaves)
            guest->close();
        else
            core::runToEnd(host->close());
        // Both ends must have noticed the end before their rows are compared.
        ASSERT_TRUE(spinUntil([&] { return host->closed().isCompleted() && log->ended; }));
        EXPECT_EQ(only(hostFiles, true).state, State::failed) << guestLeaves;
        EXPECT_EQ(only(hostFiles, true, 1).state, State::cancelled) << guestLeaves;
        EXPECT_EQ(only(guestFiles, false).state, State::failed) << guestLeaves;
        // The one who ended the session is not told the connection was lost; the other is.
        FileTransfers *ender = guestLeaves ? guestFiles : hostFiles, *other = guestLeaves ? hostFiles : guestFiles;
        // The large file is outgoing at the guest and incoming at the host, which is why the
        // direction follows `guestLeaves`. When the guest leaves, the ender's row is looked up
        // with incoming = false and the other side's with incoming = true.
        EXPECT_TRUE(only(ender, !guestLeaves).note.startsWith(QStringLiteral("会话已结束")))
            << only(ender, !guestLeaves).note.toStdString();
        EXPECT_TRUE(only(other, guestLeaves).note.startsWith(QStringLiteral("连接已断开")))
            << only(other, guestLeaves).note.toStdString();
        EXPECT_EQ(entries(hostFolder()), QStringList()) << guestLeaves;
        guest.reset();
        host.reset();
        // The old log already says `ended`, which would satisfy the next round's wait at once.
        log = std::make_shared<StateLog>();
    }
}

// Only a guest that offered it and a host that can store files agree; to view or to control.
TEST_F(FileSessionTest, FilesAreAgreedOnlyWhenBothEndsSpeakIt)
{
    // One row varies one condition at a time: the host's folder, the guest's offer, or the access
    // and the other extensions offered beside it.
    struct Case {
        const char *name;
        bool hostFiles;
        QString request;
        AccessMode granted;
        bool agreed;
    } cases[] = {
        {"offered, view", true, requestLine(AccessMode::view, true, 2560, false, false, false, false, true), AccessMode::view, true},
        {"offered, control with everything", true, requestLine(AccessMode::control, true, 2560, true, true, true, true, true),
         AccessMode::control, true},
        {"a host that stores no files", false, requestLine(AccessMode::view, true, 2560, false, false, false, false, true),
         AccessMode::view, false},
        {"no offer", true, requestLine(AccessMode::view, true, 2560), AccessMode::view, false},
    };
    for (const Case &c : cases) {
        bindHost(c.hostFiles);
        RawGuest raw = RawGuest::requesting(host->invitation(), c.request);
        EXPECT_EQ(raw.next(), "pending") << c.name;
        host->approve(c.granted);
        // The host decides while approving, so its answer is there without waiting for the wire.
        EXPECT_EQ(host->files() != nullptr, c.agreed) << c.name;
        // The pong comes after whatever the host wrote on approval. A missing agreement is thus
        // shown by the order of lines, not by a time limit.
        const QStringList lines = raw.linesBeforePong();
        EXPECT_EQ(lines.contains(kFilesAgreementLine), c.agreed) << c.name << ": " << lines.join('|').toStdString();
        // With other extensions agreed as well, the file line still comes last.
        if (c.agreed)
            EXPECT_EQ(lines.last(), kFilesAgreementLine) << c.name;
        core::runToEnd(host->close());
        host.reset();
    }
}

TEST_F(FileSessionTest, AHostilePeersFileLinesEndTheSessionAndLeaveNothingBehind)
{
    const QByteArray hash = QCryptographicHash::hash("hello", QCryptographicHash::Sha256).toHex();
    // The block after a data line has exactly the announced length and no line end of its own. In
    // the second case "hel" is 3 of the 5 bytes, and "file end" follows directly, with the hash of
    // the full "hello".
    struct Case {
        const char *name;
        QByteArray bytes;  // after "file offer 1 5 a.txt", accepted
    } cases[] = {
        {"data beyond the size", "file data 1 6\nhello!"},
        {"an end before all bytes", "file data 1 3\nhelfile end 1 " + hash + "\n"},
        {"data of no offer", "file data 2 5\nhello"},
        {"an offer out of order", "file offer 1 5 b.txt\n"},
        {"an answer to no offer of the host", "file accept 1\n"},
        {"an acknowledgement of nothing sent", "file ack 1 5\n"},
        {"a malformed line", "file data 1 x\n"},
    };
    for (const Case &c : cases) {
        bindHost();
        RawGuest raw = rawGuest();
        raw.channel->write("file offer 1 5 a.txt\n");
        ASSERT_TRUE(spinUntil([&] { return host->files()->transfers().size() == 1; })) << c.name;
        host->files()->accept(incomingKey(host->files()));
        // Reading the answer first makes sure that the host is receiving the file when the bad
        // bytes come.
        EXPECT_EQ(raw.next(), "file accept 1") << c.name;
        raw.channel->write(c.bytes);
        EXPECT_TRUE(spinUntil([&] { return host->closed().isCompleted(); }, 3000ms)) << c.name;
        EXPECT_EQ(entries(hostFolder()), QStringList()) << c.name;
        host.reset();
    }
    // Data before the person accepted, and file lines where none were agreed.
    bindHost();
    RawGuest early = rawGuest();
    // Offer and data go out in one write and accept() is never called, so the data meets an offer
    // that is still open.
    early.channel->write("file offer 1 5 a.txt\nfile data 1 5\nhello");
    EXPECT_TRUE(spinUntil([&] { return host->closed().isCompleted(); }, 3000ms));
    host.reset();
    // This host has no folder, so the guest's offer of the extension is not taken up and its first
    // file line already ends the session.
    bindHost(false);
    RawGuest unagreed = RawGuest::requesting(host->invitation(), requestLine(AccessMode::view, true, 2560, false, false, false, false, true));
    EXPECT_EQ(unagreed.next(), "pending");
    host->approve(AccessMode::view);
    unagreed.channel->write("file offer 1 5 a.txt\n");
    EXPECT_TRUE(spinUntil([&] { return host->closed().isCompleted(); }, 3000ms));
    EXPECT_EQ(entries(hostFolder()), QStringList());
}

TEST_F(FileSessionTest, AHostilePeersNamesAndContentAreMadeSafe)
{
    bindHost();
    RawGuest raw = rawGuest();
    // Each name tries something else: a climb out of the folder, an absolute path, a bare parent
    // reference, a hidden file, control characters, a right-to-left override that disguises the
    // ending, a leading dash, and a duplicate.
    const QStringList names = {"../../.bashrc", "/etc/cron.d/job", "..", ".profile", "a\nb\x1b.txt", "photo\u202Etxt.exe",
                               "-rf", "same.txt", "same.txt"};
    QByteArray content("#!/bin/sh\necho owned\n");
    const QByteArray hash = QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
    // The ids count up from 1, as an id that does not rise ends the session.
    for (int i = 0; i < names.size(); ++i)
        raw.channel->write(FileLine::offer(i + 1, content.size(), names[i]).encode());
    ASSERT_TRUE(spinUntil([&] { return host->files()->transfers().size() == size_t(names.size()); }));
    for (int i = 0; i < names.size(); ++i) {
        // Files are accepted and finished one after another, so the first "same.txt" is already
        // stored when the second needs a name.
        host->files()->accept(incomingKey(host->files(), i));
        EXPECT_EQ(raw.next(), QStringLiteral("file accept %1").arg(i + 1));
        raw.channel->write("file data " + QByteArray::number(i + 1) + ' ' + QByteArray::number(content.size()) + '\n' + content
                           + "file end " + QByteArray::number(i + 1) + ' ' + hash + '\n');
        EXPECT_EQ(raw.next(), QStringLiteral("file ack %1 %2").arg(i + 1).arg(content.size()));
        EXPECT_EQ(raw.next(), QStringLiteral("file done %1").arg(i + 1));
    }
    // One with the wrong hash is not kept, and the session goes on.
    raw.channel->write(FileLine::offer(100, 5, QStringLiteral("tampered.txt")).encode());
    ASSERT_TRUE(spinUntil([&] { return host->files()->transfers().size() == size_t(names.size()) + 1; }));
    host->files()->accept(incomingKey(host->files(), names.size()));
    EXPECT_EQ(raw.next(), "file accept 100");
    // "world" has the announced 5 bytes, so it is received and acknowledged like any other data.
    // Just the hash, that of "hello", does not match.
    raw.channel->write("file data 100 5\nworldfile end 100 " + QCryptographicHash::hash("hello", QCryptographicHash::Sha256).toHex() + '\n');
    EXPECT_EQ(raw.next(), "file ack 100 5");
    EXPECT_EQ(raw.next(), "file failed 100");
    EXPECT_FALSE(host->closed().isCompleted());
    // Slashes become underscores, leading dots and control characters go, a leading dash becomes
    // an underscore, and ".." leaves nothing, so it gets a default name. "../../.bashrc" turns
    // into ".._.._.bashrc" and, without its leading dots, "_.._.bashrc".
    EXPECT_EQ(entries(hostFolder()), (QStringList{"_.._.bashrc", "_etc_cron.d_job", "_rf", "ab.txt", "phototxt.exe", "profile",
                                                  "same (1).txt", "same.txt", "文件"}));
    // Everything landed in the folder and nothing is executable.
    for (const QString &entry : entries(hostFolder())) {
        const QFileInfo info(QDir(hostFolder()).filePath(entry));
        EXPECT_FALSE(info.isExecutable()) << entry.toStdString();
        EXPECT_EQ(contentOf(info.filePath()), content);
    }
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

// What a sender has on the way is bounded by its window, whatever the receiver does: one that
// stops acknowledging gets no more than the first window, and the file goes on once it does.
TEST_F(FileSessionTest, ASenderKeepsNoMoreOnTheWayThanItsWindowWhenTheReceiverFallsBehind)
{
    bindHost();
    RawGuest raw = rawGuest();
    host->files()->send({makeFile(QStringLiteral("big.bin"), 8 * 1024 * 1024)});
    EXPECT_EQ(raw.next(), "file offer 1 8388608 big.bin");
    raw.send(QStringLiteral("file accept 1"));
    // The condition is never true, so this simply gives the host a second to write as much as it
    // is willing to.
    spinUntil([] { return false; }, 1000ms);
    // A ping's answer comes after everything the host wrote before it.
    raw.send(QStringLiteral("ping"));
    qint64 received = 0;
    QString line;
    for (;;) {
        // A data line gives the length of the block behind it. The block has to be taken from the
        // reader before the next line, or its bytes would be read as lines.
        line = raw.next();
        const auto data = line.startsWith(QLatin1String("file ")) ? FileLine::parse(line.toUtf8()) : std::nullopt;
        if (!data || data->kind != FileLine::Kind::data)
            break;
        received += core::runToEnd(raw.reader->nextBlock(data->number)).size();
    }
    EXPECT_EQ(line, "pong");
    EXPECT_GT(received, 0);
    EXPECT_LE(received, SendWindow::kInitial);
    // Acknowledged, more comes.
    raw.send(QStringLiteral("file ack 1 %1").arg(received));
    line = raw.next();
    EXPECT_TRUE(line.startsWith(QLatin1String("file data 1 "))) << line.toStdString();
    const auto more = FileLine::parse(line.toUtf8());
    ASSERT_TRUE(more);
    core::runToEnd(raw.reader->nextBlock(more->number));
    raw.send(QStringLiteral("ping"));
    // Blocks are drained until the pong. A text beginning with '<' is the reader's own mark for an
    // end or an error and stops the loop too.
    while (line != "pong" && !line.startsWith('<')) {
        line = raw.next();
        if (const auto data = line.startsWith(QLatin1String("file data")) ? FileLine::parse(line.toUtf8()) : std::nullopt)
            core::runToEnd(raw.reader->nextBlock(data->number));
    }
}

// What cannot be sent is said in its row and never offered.
TEST_F(FileSessionTest, FoldersAndUnreadableFilesAreNotOffered)
{
    bindHost();
    realGuest();
    if (HasFatalFailure())
        return;
    guest->files()->send({dir.path(), dir.filePath(QStringLiteral("missing.txt")), makeFile(QStringLiteral("ok.txt"), 10)});
    // The rows are there as soon as send() returns, including those that failed.
    ASSERT_EQ(guest->files()->transfers().size(), 3u);
    EXPECT_EQ(only(guest->files(), false, 0).state, State::failed);
    EXPECT_EQ(only(guest->files(), false, 0).note, QStringLiteral("只能发送文件，不能发送文件夹"));
    EXPECT_EQ(only(guest->files(), false, 1).state, State::failed);
    EXPECT_EQ(only(guest->files(), false, 2).state, State::waiting);
    // Only the file that can be sent reaches the host, as the guest's first offer.
    ASSERT_TRUE(spinUntil([&] { return !host->files()->transfers().empty(); }));
    // Time for a wrongly sent second offer to arrive before the rows are counted.
    spinUntil([] { return false; }, 200ms);
    ASSERT_EQ(host->files()->transfers().size(), 1u);
    EXPECT_EQ(only(host->files(), true).name, QStringLiteral("ok.txt"));
    // The two failed rows used up no id on the wire.
    EXPECT_EQ(only(host->files(), true).id, 1);
}

// A peer that offers without end fills nothing: open offers beyond a few dozen, and offers beyond
// a thousand in all, are declined without asking, and the session goes on.
TEST_F(FileSessionTest, OffersBeyondTheLimitsAreDeclinedUnseen)
{
    bindHost();
    RawGuest raw = rawGuest();
    QByteArray burst;
    // One offer more than may be open at a time. The ones within the limit get no reply while they
    // wait for a person, so the first line to come back is the decline of the last.
    for (int id = 1; id <= FileTransfers::kMaxOpenIncoming + 1; ++id)
        burst += FileLine::offer(id, 1, QStringLiteral("open.txt")).encode();
    raw.channel->write(burst);
    EXPECT_EQ(raw.next(), QStringLiteral("file decline %1").arg(FileTransfers::kMaxOpenIncoming + 1));
    // Withdrawn offers end, and new ones are shown again, up to the total.
    burst.clear();
    for (int id = 1; id <= FileTransfers::kMaxOpenIncoming; ++id)
        burst += FileLine::answer(FileLine::Kind::abort, id).encode();
    // Ids must keep rising, so these start after the declined one.
    const int first = FileTransfers::kMaxOpenIncoming + 2;
    const int last = first + FileTransfers::kMaxIncoming;
    // Each offer is withdrawn at once, so the number of open ones never reaches its limit again
    // and just the total counts.
    for (int id = first; id <= last; ++id)
        burst += FileLine::offer(id, 1, QStringLiteral("again.txt")).encode() + FileLine::answer(FileLine::Kind::abort, id).encode();
    raw.channel->write(burst);
    const QStringList declined = raw.linesBeforePong(FileTransfers::kMaxIncoming);
    EXPECT_EQ(int(host->files()->transfers().size()), FileTransfers::kMaxIncoming);
    // With M for the total limit and N for the open limit, M + 1 offers were made. N rows exist
    // already, so M - N of the offers are still shown and N + 1 are declined.
    EXPECT_EQ(declined.size(), last - first + 1 - (FileTransfers::kMaxIncoming - FileTransfers::kMaxOpenIncoming));
    EXPECT_FALSE(host->closed().isCompleted());
}
