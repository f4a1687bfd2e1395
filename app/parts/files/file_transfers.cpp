/*
 * Runs the file transfers of one session in both directions, as a list of rows that each move
 * through states. The person's choices come in through send(), accept(), decline() and cancel(),
 * the peer's lines through received(), which sorts them by who must have written them. Outgoing
 * files are read one after another by pump(), which stops when the send window or the connection
 * is full and goes on when an acknowledgement calls it again. A peer line that does not fit a
 * transfer's state throws a FormatError. After end() nothing is written any more.
 */
#include "parts/files/file_transfers.h"

#include "core/errors.h"

#include <QFileInfo>
#include <QStorageInfo>

#include <sys/stat.h>

namespace quelto {

namespace {
const QString kLostText = QStringLiteral("连接已断开");
const QString kEndedText = QStringLiteral("会话已结束");
const QString kChangedText = QStringLiteral("文件在发送途中被改动或无法读取");
} // namespace

// Size and modification time stand for the content: pump() compares them before the first read and
// after the last. The time is in nanoseconds, so 5 s and 20 ns become 5000000020. None when the
// system cannot tell.
std::optional<FileTransfers::Version> FileTransfers::fileVersion(const QFile &file)
{
    // The open file itself, not its path: a file replaced under its name leaves what is being
    // read whole, and is no change of what is sent.
    struct stat info {};
    if (::fstat(file.handle(), &info) != 0)
        return std::nullopt;
    return Version{qint64(info.st_size), qint64(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

qint64 availableBytes(const QString &folder)
{
    // The folder is made on the first accepted file: until then its nearest existing parent.
    QFileInfo info(folder);
    // Climbs one folder at a time. The last condition stops at a path that is its own parent,
    // which would otherwise loop for ever.
    while (!info.exists() && !info.isRoot() && info.absolutePath() != info.absoluteFilePath())
        info = QFileInfo(info.absolutePath());
    return QStorageInfo(info.absoluteFilePath()).bytesAvailable();
}

// Both callbacks may be empty: without `write` no line goes out, and without `room` the send
// window alone holds pump() back.
FileTransfers::FileTransfers(QString folder, std::function<void(const QByteArray &)> write, std::function<bool()> room,
                             QObject *parent)
    : QObject(parent), m_folder(std::move(folder)), m_write(std::move(write)), m_room(std::move(room))
{
    m_clock.start();
}

FileTransfers::~FileTransfers() = default;

FileTransfers::Transfer *FileTransfers::find(int key)
{
    for (auto &transfer : m_transfers)
        if (transfer.key == key)
            return &transfer;
    return nullptr;
}

// Each side counts its own offers, so the same ID can name one incoming and one outgoing file; the
// direction must be part of the search. Keys are given out here and cover both.
FileTransfers::Transfer *FileTransfers::find(bool incoming, qint64 id)
{
    for (auto &transfer : m_transfers)
        if (transfer.incoming == incoming && transfer.id == id)
            return &transfer;
    return nullptr;
}

FileTransfers::Transfer &FileTransfers::add(bool incoming, qint64 id, QString name, qint64 size, State state)
{
    Transfer transfer;
    transfer.key = m_nextKey++;
    transfer.incoming = incoming;
    transfer.id = id;
    transfer.name = std::move(name);
    transfer.size = size;
    transfer.state = state;
    m_transfers.push_back(std::move(transfer));
    m_shapeChanged = true;
    return m_transfers.back();
}

// A data line and its block go to the writer in one call, so no other line can get between them.
void FileTransfers::write(const FileLine &line, const QByteArray &block)
{
    if (!m_ended && m_write)
        m_write(block.isEmpty() ? line.encode() : line.encode() + block);
}

// The flag makes received() emit changed() instead of progressed().
void FileTransfers::setState(Transfer &transfer, State state)
{
    transfer.state = state;
    m_shapeChanged = true;
}

// The first ending wins: a later one changes neither state nor note. This tells the peer nothing,
// so callers write their line themselves. `byPeer` also decides how later lines for the transfer
// are taken: after an ending of ours they are dropped, after one of the peer's they are mostly
// errors.
void FileTransfers::finish(Transfer &transfer, State state, QString note, bool byPeer)
{
    if (transfer.finished())
        return;
    setState(transfer, state);
    transfer.note = std::move(note);
    transfer.byPeer = byPeer;
    if (transfer.incoming) {
        m_files.erase(transfer.key);  // an unfinished file removes itself
    } else {
        // What is still on the way will never be acknowledged.
        m_window.forget(transfer.sent - transfer.moved);
        // Another file may be the one being read while this one waits for its answer or its check,
        // so only its own reader is dropped.
        if (m_sending && m_sending->key == transfer.key)
            m_sending.reset();
    }
}

// Offers each file and reads none of it: the content waits for the peer's accept. A path that
// cannot be sent still gets a row, failed and with its reason, but no offer and no new ID.
void FileTransfers::send(const QStringList &paths)
{
    if (m_ended)
        return;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        const QString name = fitFileName(info.fileName(), kMaxFileNameBytes);
        QString problem;
        if (info.isDir())
            problem = QStringLiteral("只能发送文件，不能发送文件夹");
        else if (!info.isFile() || !info.isReadable())
            problem = QStringLiteral("无法读取这个文件");
        else if (info.size() > kMaxFileBytes)
            problem = QStringLiteral("单个文件不能超过 4 GB");
        if (!problem.isEmpty() || name.isEmpty()) {
            Transfer &failed = add(false, 0, name.isEmpty() ? path : name, info.size(), State::failed);
            failed.note = problem.isEmpty() ? QStringLiteral("无法读取这个文件") : problem;
            failed.path = path;
            continue;
        }
        // The size offered here is binding: pump() gives up if the file has another size when its
        // turn comes.
        Transfer &transfer = add(false, ++m_lastOutgoingId, name, info.size(), State::waiting);
        transfer.path = info.absoluteFilePath();
        write(FileLine::offer(transfer.id, transfer.size, name));
    }
    emit changed();
}

void FileTransfers::accept(int key)
{
    Transfer *transfer = find(key);
    // Only an open question can be accepted, so a second call for the same row does nothing.
    if (m_ended || !transfer || !transfer->incoming || transfer->state != State::asking)
        return;
    // What files accepted before still need is as good as taken, and a full disk helps nobody.
    qint64 reserved = kFreeSpaceMargin;
    // Only the part still to come counts, as what has arrived is already missing from the free
    // space: a 100 MB file with 30 MB received reserves 70 MB.
    for (const auto &other : m_transfers)
        if (other.incoming && other.state == State::moving)
            reserved += other.size - other.moved;
    QString error;
    const qint64 free = m_freeSpace ? m_freeSpace() : availableBytes(m_folder);
    if (free - reserved < transfer->size) {
        error = QStringLiteral("磁盘空间不足");
    } else if (auto file = IncomingFile::create(m_folder, transfer->name, &error)) {
        // The file and the state must be in place before the accept goes out, because data may
        // follow at once and receivedAsReceiver() looks the file up by key.
        m_files[key] = std::move(file);
        setState(*transfer, State::moving);
        transfer->accepted = true;
        write(FileLine::answer(FileLine::Kind::accept, transfer->id));
        emit changed();
        return;
    }
    // Reached for lack of space and for a file that could not be created. The peer learns only
    // that it failed; the reason stays in this side's row.
    write(FileLine::answer(FileLine::Kind::failed, transfer->id));
    finish(*transfer, State::failed, error, false);
    emit changed();
}

void FileTransfers::decline(int key)
{
    Transfer *transfer = find(key);
    if (m_ended || !transfer || !transfer->incoming || transfer->state != State::asking)
        return;
    // The row ends as ours, not the peer's, so whatever still arrives for this ID is dropped
    // quietly.
    write(FileLine::answer(FileLine::Kind::decline, transfer->id));
    finish(*transfer, State::declined, QString(), false);
    emit changed();
}

void FileTransfers::cancel(int key)
{
    Transfer *transfer = find(key);
    if (m_ended || !transfer || transfer->finished())
        return;
    if (transfer->incoming && transfer->state == State::asking)
        return decline(key);
    // A receiver stops a running file with the same decline that refuses an offer; the sender
    // tells them apart by whether it was accepted before. A sender stops with an abort.
    write(FileLine::answer(transfer->incoming ? FileLine::Kind::decline : FileLine::Kind::abort, transfer->id));
    finish(*transfer, State::cancelled, QString(), false);
    // Ending an outgoing file gives back its window and perhaps the reader, so the next queued
    // file can start.
    pump();
    emit changed();
}

void FileTransfers::end(bool byUs)
{
    if (m_ended)
        return;
    // Set before the rows are ended, so that no line goes out and pump() cannot start another
    // file.
    m_ended = true;
    m_sending.reset();
    // The person who ended the session knows the connection was not lost.
    const QString cut = byUs ? kEndedText : kLostText;
    for (auto &transfer : m_transfers) {
        if (transfer.finished())
            continue;
        // Files that never began to move are merely cancelled. One that was moving, or sent whole
        // but not yet confirmed, counts as failed, since nobody knows that it was saved.
        if (transfer.state == State::asking || transfer.state == State::waiting || transfer.state == State::queued)
            finish(transfer, State::cancelled, kEndedText, false);
        else
            finish(transfer, State::failed, transfer.incoming ? cut + QStringLiteral("，未收完的文件已删除") : cut, false);
    }
    emit changed();
}

void FileTransfers::received(const FileLine &line, const QByteArray &block)
{
    // Cleared for each line, so the signal at the end reflects only what this line did.
    m_shapeChanged = false;
    if (m_ended)
        return;
    using Kind = FileLine::Kind;
    // These four kinds come from the sender of a file and so concern an incoming one; the others
    // are answers to our own offers.
    const bool fromSender = line.kind == Kind::offer || line.kind == Kind::data || line.kind == Kind::end
        || line.kind == Kind::abort;
    if (fromSender) {
        if (line.kind == Kind::offer) {
            // IDs must rise, though they may skip. A repeated offer could otherwise give two rows
            // the same ID.
            if (line.id <= m_lastIncomingId)
                throw FormatError("File offer out of order");
            m_lastIncomingId = line.id;
            int open = 0, all = 0;
            for (const auto &transfer : m_transfers) {
                open += transfer.incoming && !transfer.finished();
                all += transfer.incoming;
            }
            // One limit is for files not yet finished, the other for all rows of the session,
            // finished ones included.
            if (open >= kMaxOpenIncoming || all >= kMaxIncoming) {
                if (int(m_unseen.size()) >= kMaxUnseen)
                    throw FormatError("Too many file offers");
                // Remembered because the sender may abort the offer before it reads our decline.
                // That abort finds no row and is accepted only through this set.
                m_unseen.insert(line.id);
                write(FileLine::answer(Kind::decline, line.id));
                return;
            }
            // The peer's name is made fit for saving before it is stored, so the row shows and
            // accept() uses the same cleaned name.
            add(true, line.id, safeFileName(line.name), line.number, State::asking);
        } else {
            if (line.id > m_lastIncomingId)
                throw FormatError("File line for no offer");
            // None: an offer declined without asking, whose sender may not have heard yet, or
            // an ID never offered.
            if (Transfer *transfer = find(true, line.id))
                receivedAsReceiver(*transfer, line, block);
            else if (line.kind == Kind::data || line.kind == Kind::end)
                throw FormatError("File data that was not accepted");
            else if (!m_unseen.contains(line.id))
                throw FormatError("File line for no offer");
        }
    } else {
        Transfer *transfer = line.id <= m_lastOutgoingId ? find(false, line.id) : nullptr;
        if (!transfer)
            throw FormatError("File answer for no offer");
        receivedAsSender(*transfer, line);
    }
    // Bytes that moved are shown at the list's pace; a new row or a new state at once.
    if (m_shapeChanged)
        emit changed();
    else
        emit progressed();
}

void FileTransfers::receivedAsReceiver(Transfer &transfer, const FileLine &line, const QByteArray &block)
{
    using Kind = FileLine::Kind;
    // Declined or cancelled here: what the sender had sent before it heard is dropped.
    if (transfer.finished() && !transfer.byPeer && transfer.state != State::done)
        return;
    // An abort can cross our "done" on its way. The file is then already saved and stays so.
    if (line.kind == Kind::abort) {
        if (!transfer.finished())
            finish(transfer, State::cancelled, QString(), true);
        return;
    }
    if (transfer.state != State::moving)
        throw FormatError("File data that was not accepted");
    auto &file = m_files.at(transfer.key);
    if (line.kind == Kind::data) {
        // Checked before writing, so nothing beyond the offered size reaches the disk: with 60 of
        // 100 bytes received, a block of 41 is refused.
        if (block.size() != line.number || transfer.moved + block.size() > transfer.size)
            throw FormatError("File data beyond its size");
        if (!file->write(block)) {
            write(FileLine::answer(Kind::failed, transfer.id));
            finish(transfer, State::failed, QStringLiteral("无法写入文件，可能磁盘已满"), false);
            return;
        }
        transfer.moved += block.size();
        // Acknowledges the total so far, not the block: blocks of 10 and then 20 bytes are
        // answered with 10 and 30.
        write(FileLine::answer(Kind::ack, transfer.id, transfer.moved));
        return;
    }
    // The end: all of it, or the sender broke the conversation.
    if (transfer.moved != transfer.size)
        throw FormatError("File ended before its size");
    QString error;
    // commit() compares the hash and renames the file. The path it returns may carry a number when
    // the name was taken.
    if (const auto path = file->commit(line.sha256, &error)) {
        transfer.path = *path;
        setState(transfer, State::done);
        // Dropping the object leaves the saved file alone, as commit() has turned its automatic
        // removal off.
        m_files.erase(transfer.key);
        write(FileLine::answer(Kind::done, transfer.id));
    } else {
        write(FileLine::answer(Kind::failed, transfer.id));
        finish(transfer, State::failed, error, false);
    }
}

// An outgoing file goes from waiting through queued, moving and checking to done. Accept only
// queues it; pump() makes the steps to moving and checking, and the peer's "done" the last one.
void FileTransfers::receivedAsSender(Transfer &transfer, const FileLine &line)
{
    using Kind = FileLine::Kind;
    // Ended here (cancelled, unreadable): the receiver's answers to it no longer matter.
    if (transfer.finished() && !transfer.byPeer && transfer.state != State::done)
        return;
    switch (line.kind) {
    case Kind::accept:
        if (transfer.state != State::waiting)
            throw FormatError("File accepted twice");
        setState(transfer, State::queued);
        transfer.accepted = true;
        pump();
        return;
    case Kind::decline:
        if (transfer.finished())
            throw FormatError("File declined after its end");
        // The same line means a refusal before the accept and a cancellation after it.
        finish(transfer, transfer.accepted ? State::cancelled : State::declined, QString(), true);
        pump();
        return;
    case Kind::failed:
        if (transfer.finished())
            throw FormatError("File failed after its end");
        finish(transfer, State::failed, QStringLiteral("对方无法保存这个文件"), true);
        pump();
        return;
    case Kind::ack:
        // Totals must rise and stay within what was sent: with 300 bytes sent and 100
        // acknowledged, 101 to 300 are accepted. Checking is allowed too, since the last
        // acknowledgements arrive after the end line was written.
        if ((transfer.state != State::moving && transfer.state != State::checking) || line.number <= transfer.moved
            || line.number > transfer.sent)
            throw FormatError("File acknowledgement out of order");
        // The window counts bytes, so it gets the difference to the last total. That must be taken
        // before `moved` is overwritten.
        m_window.acked(line.number - transfer.moved, nowUs());
        transfer.moved = line.number;
        pump();
        return;
    case Kind::done:
        // Every byte must be acknowledged first. An empty file meets this at once, with 0 of 0,
        // and needs no data line.
        if (transfer.state != State::checking || transfer.moved != transfer.size)
            throw FormatError("File done before its end");
        setState(transfer, State::done);
        return;
    default:
        throw FormatError("Unexpected file line");
    }
}

// Sends as much as is allowed now and returns without waiting. Each round picks the next file,
// ends the current one or sends one block of it. Between calls m_sending keeps the open file, its
// running hash and its version, so the next call carries on where this one stopped.
void FileTransfers::pump()
{
    // Sending writes, and a writer may answer at once: one pump at a time.
    if (m_ended || m_pumping)
        return;
    m_pumping = true;
    for (;;) {
        if (!m_sending) {
            Transfer *next = nullptr;
            // Files go in the order of the list among those accepted. The next one may start while
            // the one before is still being checked.
            for (auto &transfer : m_transfers)
                if (!transfer.incoming && transfer.state == State::queued) {
                    next = &transfer;
                    break;
                }
            if (!next)
                break;
            m_sending = std::make_unique<Sending>();
            m_sending->key = next->key;
            m_sending->file.setFileName(next->path);
            setState(*next, State::moving);
            if (!m_sending->file.open(QIODevice::ReadOnly)) {
                write(FileLine::answer(FileLine::Kind::abort, next->id));
                // finish() also drops m_sending, so the next round looks for another file.
                finish(*next, State::failed, QStringLiteral("无法读取这个文件"), false);
                continue;
            }
            m_sending->version = fileVersion(m_sending->file);
            // The receiver holds the sender to the offered size, so a file that has grown or
            // shrunk since cannot be sent under that offer.
            if (!m_sending->version || m_sending->version->size != next->size) {
                write(FileLine::answer(FileLine::Kind::abort, next->id));
                finish(*next, State::failed, kChangedText, false);
                continue;
            }
        }
        Transfer &transfer = *find(m_sending->key);
        const qint64 remaining = transfer.size - transfer.sent;
        if (remaining == 0) {
            // Bytes read from a file that was written meanwhile match neither version, and the
            // hash of what was read would still check out at the other end.
            if (fileVersion(m_sending->file) != m_sending->version) {
                write(FileLine::answer(FileLine::Kind::abort, transfer.id));
                finish(transfer, State::failed, kChangedText, false);
                continue;
            }
            // The hash covers the bytes as they were read and sent; the receiver compares it with
            // its own before it keeps the file.
            write(FileLine::end(transfer.id, m_sending->hash.result()));
            setState(transfer, State::checking);
            m_sending.reset();
            continue;
        }
        // The last block is what is left: one byte more than kBlock goes as a full block and a
        // block of 1.
        const qint64 block = std::min(SendWindow::kBlock, remaining);
        // A receiver may acknowledge what it never read: the connection's own queue decides too.
        if (!m_window.allows(block) || (m_room && !m_room()))
            break;
        // Read only once the block may go out, so no bytes have to be held back for a later call.
        const QByteArray bytes = m_sending->file.read(block);
        // A short read means that the file was cut or cannot be read further; its offered size can
        // no longer be reached.
        if (bytes.size() != block) {
            write(FileLine::answer(FileLine::Kind::abort, transfer.id));
            finish(transfer, State::failed, kChangedText, false);
            continue;
        }
        m_sending->hash.addData(bytes);
        write(FileLine::answer(FileLine::Kind::data, transfer.id, block), bytes);
        transfer.sent += block;
        m_window.sent(block, nowUs());
    }
    m_pumping = false;
}

// Units are steps of 1000, not 1024: 999 gives "999 B" and 1500 gives "1.5 KB".
QString fileSizeText(qint64 bytes)
{
    if (bytes < 1000)
        return QStringLiteral("%1 B").arg(bytes);
    const char *units[] = {"KB", "MB", "GB", "TB"};
    double value = double(bytes);
    int unit = -1;
    // Stops at the last unit, so 5000000000000000 bytes read "5000 TB".
    while (value >= 1000 && unit < 3) {
        value /= 1000;
        ++unit;
    }
    // One decimal below 100, none from there on: 250000000 gives "250 MB".
    return QStringLiteral("%1 %2").arg(value < 100 ? QString::number(value, 'f', 1) : QString::number(value, 'f', 0),
                                       QLatin1String(units[unit]));
}

} // namespace quelto
