/*
 * Presents file transfers as a list model with ready-made display text. refresh copies the
 * transfers of the attached FileTransfers into m_rows, and data, line, offerLine and openFolder
 * read those copies, so the rows stay readable after the source is detached. Sending, accepting,
 * declining and cancelling are passed on to the source, and their outcome shows once refresh
 * copies it. clearFinished and refresh share m_cleared, the keys of removed rows, which keeps rows
 * and transfers matched by position.
 */
#include "ui/file_list.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <cmath>

namespace quelto::ui {

using State = FileTransfers::State;

namespace {
// How often moving bytes are shown anew; answers and ends are shown at once.
constexpr int kRefreshMs = 250;
// How often the rate takes a new measurement.
constexpr qint64 kRateSampleMs = 500;
} // namespace

FileTransferList::FileTransferList(QString peer, QObject *parent) : QAbstractListModel(parent), m_peer(std::move(peer))
{
    m_clock.start();
    m_refresh.setSingleShot(true);
    connect(&m_refresh, &QTimer::timeout, this, &FileTransferList::refresh);
}

void FileTransferList::attach(FileTransfers *files)
{
    if (files == m_files)
        return;
    if (m_files)
        disconnect(m_files, nullptr, this, nullptr);
    // Runs while m_files is still the old source, so the rows take over its last state before it
    // is let go. With no old source it only announces availability.
    refresh();
    m_files = files;
    if (m_files) {
        // A new row or a new state shows at once (and an ended session while its transfers can
        // still be read), bytes at the refresh's pace.
        connect(m_files, &FileTransfers::changed, this, &FileTransferList::refresh);
        connect(m_files, &FileTransfers::progressed, this, [this] {
            if (!m_refresh.isActive())
                m_refresh.start(kRefreshMs);
        });
        // The rows are left as they are, holding the last copied state; what changes for the view
        // is whether they can still be acted on.
        connect(m_files, &QObject::destroyed, this, [this] { emit availableChanged(); });
    }
    refresh();
    emit availableChanged();
}

bool FileTransferList::anyFinished() const
{
    return std::any_of(m_rows.begin(), m_rows.end(), [](const Row &row) { return row.transfer.finished(); });
}

QString FileTransferList::folderLine() const
{
    const QString folder = m_files ? m_files->folder() : defaultReceiveFolder();
    QString shown = QDir::toNativeSeparators(folder);
    const QString home = QDir::homePath();
    // The slash is part of the test so that a sibling folder is not shortened: with the home
    // /home/u, /home/u/in becomes ~/in, but /home/u2/in stays whole.
    if (shown.startsWith(home + u'/'))
        shown = u'~' + shown.mid(home.size());
    return QStringLiteral("收到的文件保存在 %1").arg(shown);
}

QUrl FileTransferList::startFolder() const
{
    return QUrl::fromLocalFile(QDir::homePath());
}

QString FileTransferList::offerLine() const
{
    const Row *first = nullptr;
    int asking = 0;
    // Counts every offer but remembers just the first, which is named in the text. With three
    // offers the line names the first and gives 3 as the total, the named one included.
    for (const Row &row : m_rows)
        if (row.transfer.state == State::asking && ++asking == 1)
            first = &row;
    if (!first)
        return {};
    const QString one = QStringLiteral("「%1」（%2）").arg(first->transfer.name, fileSizeText(first->transfer.size));
    return asking == 1 ? one : QStringLiteral("%1等 %2 个文件").arg(one).arg(asking);
}

void FileTransferList::refresh()
{
    // A refresh may come straight from a signal while the timer is still waiting; this one already
    // does that work.
    m_refresh.stop();
    if (!m_files) {
        emit availableChanged();
        return;
    }
    const qint64 now = m_clock.elapsed();
    const size_t before = m_rows.size();
    // The disk's free space, asked once per refresh, and only while an offer waits for it.
    const bool asking = std::any_of(m_files->transfers().begin(), m_files->transfers().end(),
                                    [](const auto &t) { return t.state == State::asking; });
    // With no offer waiting, the last known figure is kept, so freeChanged stays false and the
    // disk is not asked.
    const qint64 free = asking ? availableBytes(m_files->folder()) : m_free;
    const bool freeChanged = free != m_free;
    m_free = free;
    // Only rows that changed are told: a thousand rows cost a thousand only when all change.
    int firstChanged = -1, lastChanged = -1;
    // Rows are visited in ascending order, so the first and last calls bound one range. If rows 2
    // and 5 change, dataChanged covers 2 to 5, with the unchanged rows between them.
    const auto changedAt = [&](int i) {
        if (firstChanged < 0)
            firstChanged = i;
        lastChanged = i;
    };
    size_t at = 0;
    for (const auto &transfer : m_files->transfers()) {
        // A cleared transfer does not advance `at`. With A, B and C in the source and A cleared, B
        // meets row 0 and C row 1. This relies on the source keeping its order and adding new
        // transfers at the end.
        if (m_cleared.count(transfer.key))
            continue;
        if (at == m_rows.size()) {
            beginInsertRows({}, int(at), int(at));
            m_rows.push_back(Row{transfer});
            endInsertRows();
        }
        Row &row = m_rows[at++];
        const auto &was = row.transfer;
        // Must be compared before the row is overwritten below, as `was` refers to the row's own
        // copy. A moving row counts as changed even with the same bytes, because its rate may
        // differ, and an offer does when the free space changed, because its text and canAccept
        // depend on it.
        if (was.state != transfer.state || was.moved != transfer.moved || was.note != transfer.note
            || was.path != transfer.path || transfer.state == State::moving || (freeChanged && transfer.state == State::asking))
            changedAt(int(at - 1));
        if (transfer.state == State::moving) {
            // The first sight of a moving transfer only sets the starting point; a rate needs two
            // samples.
            if (row.sampledAt < 0 || row.transfer.state != State::moving) {
                row.sampledAt = now;
                row.sampledMoved = transfer.moved;
            } else if (now - row.sampledAt >= kRateSampleMs) {
                const double rate = double(transfer.moved - row.sampledMoved) * 1000.0 / double(now - row.sampledAt);
                // Smooths the rate so the time left does not jump. 300000 bytes in 600 ms measure
                // 500000 per second; with an earlier rate of 400000 the result is 0.6 * 400000 +
                // 0.4 * 500000 = 440000. A rate of 0 means none yet, so the measurement is taken
                // whole.
                row.rate = row.rate == 0 ? rate : 0.6 * row.rate + 0.4 * rate;
                row.sampledAt = now;
                row.sampledMoved = transfer.moved;
            }
        }
        row.transfer = transfer;
    }
    if (firstChanged >= 0)
        emit dataChanged(index(firstChanged), index(lastChanged));
    if (m_rows.size() != before)
        emit countChanged();
    emit rowsChanged();
    // Moving bytes are shown anew even when no acknowledgement came (a stalled link shows it).
    const bool moving = std::any_of(m_rows.begin(), m_rows.end(), [](const Row &row) { return row.transfer.state == State::moving; });
    if (moving && !m_refresh.isActive())
        m_refresh.start(1000);
    if (m_files->isEnded())
        emit availableChanged();
}

int FileTransferList::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QHash<int, QByteArray> FileTransferList::roleNames() const
{
    return {{KeyRole, "key"},           {IncomingRole, "incoming"},   {NameRole, "name"},
            {StateRole, "state"},       {LineRole, "line"},           {ProgressRole, "progress"},
            {MovingRole, "moving"},     {CanAnswerRole, "canAnswer"}, {CanAcceptRole, "canAccept"},
            {CanCancelRole, "canCancel"}, {CanOpenRole, "canOpen"}};
}

QVariant FileTransferList::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_rows.size()))
        return {};
    const Row &row = m_rows[size_t(index.row())];
    const auto &t = row.transfer;
    const bool live = available();
    switch (role) {
    case KeyRole:
        return t.key;
    case IncomingRole:
        return t.incoming;
    case NameRole:
        return t.name;
    case StateRole: {
        // Indexed by the numeric value of the state, so the names must follow the order of the
        // State enumeration and cover all of it.
        static const char *names[] = {"asking", "waiting", "queued", "moving", "checking", "done", "declined", "cancelled", "failed"};
        return QString::fromLatin1(names[int(t.state)]);
    }
    case LineRole:
        return line(row);
    case ProgressRole:
        // An empty file has no fraction to compute: it stands at 0 until it is done, then at 1.
        return t.size > 0 ? double(t.moved) / double(t.size) : (t.state == State::done ? 1.0 : 0.0);
    case MovingRole:
        return t.state == State::moving || t.state == State::checking;
    case CanAnswerRole:
        return live && t.state == State::asking;
    case CanAcceptRole:
        // An offer that does not fit can still be declined through canAnswer; one exactly as large
        // as the free space can be accepted.
        return live && t.state == State::asking && m_free >= t.size;
    case CanCancelRole:
        return live && !t.finished() && t.state != State::asking;
    case CanOpenRole:
        return t.incoming && t.state == State::done;
    }
    return {};
}

QString timeLeftText(double seconds)
{
    // Seconds and minutes are rounded up, so 0.2 gives 1 second and 61 gives 2 minutes. Hours keep
    // one decimal, 5400 giving 1.5, and are never cast to int, so a very slow link cannot overflow
    // it.
    if (seconds < 60)
        return QStringLiteral("还剩 %1 秒").arg(std::max(1, int(std::ceil(seconds))));
    if (seconds < 3600)
        return QStringLiteral("还剩 %1 分钟").arg(int(std::ceil(seconds / 60)));
    return QStringLiteral("还剩 %1 小时").arg(QString::number(seconds / 3600, 'f', 1));
}

QString FileTransferList::line(const Row &row) const
{
    const auto &t = row.transfer;
    const QString size = fileSizeText(t.size);
    switch (t.state) {
    case State::asking: {
        QString text = QStringLiteral("%1发来的文件 · %2").arg(m_peer, size);
        if (m_files && m_free < t.size)
            text += QStringLiteral(" · 磁盘空间不足（可用 %1）").arg(fileSizeText(std::max<qint64>(0, m_free)));
        return text;
    }
    case State::waiting:
        return QStringLiteral("等待%1接收 · %2").arg(m_peer, size);
    case State::queued:
        return QStringLiteral("排队中 · %1").arg(size);
    case State::moving: {
        QString text = QStringLiteral("%1 / %2").arg(fileSizeText(t.moved), size);
        // Without a measured rate there is no time left to tell, and the division below would be
        // by zero. With 6000000 bytes to go at 500000 per second it gives 12 seconds.
        if (row.rate > 0) {
            text += QStringLiteral(" · %1/秒").arg(fileSizeText(qint64(row.rate)));
            text += QStringLiteral(" · ") + timeLeftText(double(t.size - t.moved) / row.rate);
        }
        return text;
    }
    case State::checking:
        return QStringLiteral("%1 · 等待%2确认").arg(size, m_peer);
    case State::done:
        return t.incoming ? QStringLiteral("已保存为 %1").arg(QFileInfo(t.path).fileName()) : QStringLiteral("已发送 · %1").arg(size);
    case State::declined:
        return t.incoming ? QStringLiteral("已拒绝") : QStringLiteral("%1已拒绝接收").arg(m_peer);
    case State::cancelled:
        if (!t.note.isEmpty())
            return t.note;
        // The peer is the sender of an incoming file and the receiver of an outgoing one, which
        // decides the wording.
        if (t.byPeer)
            return t.incoming ? QStringLiteral("%1已取消发送").arg(m_peer) : QStringLiteral("%1已取消接收").arg(m_peer);
        return QStringLiteral("已取消");
    case State::failed:
        return t.note.isEmpty() ? QStringLiteral("传输失败") : t.note;
    }
    return {};
}

void FileTransferList::send(const QList<QUrl> &urls)
{
    if (!available())
        return;
    QStringList paths;
    // An address that is not a local file is handed on as its full text instead of being dropped
    // here.
    for (const QUrl &url : urls)
        paths.append(url.isLocalFile() ? url.toLocalFile() : url.toString());
    m_files->send(paths);
}

void FileTransferList::accept(int key)
{
    if (available())
        m_files->accept(key);
}

void FileTransferList::decline(int key)
{
    if (available())
        m_files->decline(key);
}

void FileTransferList::cancel(int key)
{
    if (available())
        m_files->cancel(key);
}

void FileTransferList::openFolder(int key)
{
    // Works from the copied path, so it needs no live session; a row without a path opens nothing.
    for (const Row &row : m_rows)
        if (row.transfer.key == key && !row.transfer.path.isEmpty())
            QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(row.transfer.path).absolutePath()));
}

void FileTransferList::clearFinished()
{
    bool any = false;
    // Goes from the last row to the first, so an erased row does not shift those still to be
    // visited.
    for (size_t i = m_rows.size(); i-- > 0;) {
        if (!m_rows[i].transfer.finished())
            continue;
        beginRemoveRows({}, int(i), int(i));
        // Without the remembered key, the next refresh would find the transfer in the source again
        // and bring its row back.
        m_cleared.insert(m_rows[i].transfer.key);
        m_rows.erase(m_rows.begin() + qsizetype(i));
        endRemoveRows();
        any = true;
    }
    if (any) {
        emit countChanged();
        emit rowsChanged();
    }
}

} // namespace quelto::ui
