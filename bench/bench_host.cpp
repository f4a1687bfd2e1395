/*
 * Plays the host end of a session on loopback and reads CPU time from /proc, so a guest's cost can
 * be set against a display that costs almost nothing. `runHost` draws its pictures first, binds
 * the host, prints the invitation, then waits for one request, approves it for viewing and stays
 * until the session closes. The two CPU functions share one parser and return running totals, so
 * the cost of a stretch of work is the difference between two readings.
 */
#include "bench_host.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>

#include <cstdio>
#include <optional>
#include <unistd.h>

namespace quelto::bench {

using namespace std::chrono_literals;

namespace {

// Answers every capture with the next of its pictures, in turn; one picture is a screen that
// does not change. Each answer is bytes of its own, as a real capture's are.
class FixedDesktop : public DesktopSource {
public:
    // The list must hold at least one picture, because `capture` takes a remainder by its size.
    explicit FixedDesktop(QList<QByteArray> jpegs) : m_jpegs(std::move(jpegs)) {}
    QCoro::Task<void> prepare(AccessMode) override { co_return; }
    QCoro::Task<QByteArray> capture(int) override
    {
        const QByteArray &next = m_jpegs[m_next++ % m_jpegs.size()];
        // Returning `next` itself would only share its buffer through Qt's implicit sharing;
        // building from pointer and size copies the bytes.
        co_return QByteArray(next.constData(), next.size());
    }
    QCoro::Task<void> input(DesktopInput) override { co_return; }
    void endSharing() override {}

private:
    QList<QByteArray> m_jpegs;
    qsizetype m_next = 0;
};

} // namespace

QByteArray desktopJpeg(quint32 seed)
{
    // Noise in blocks gives a JPEG of about 1 MB at 2560×1600.
    QImage image(2560, 1600, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    QPainter painter(&image);
    for (int y = 0; y < 1600; y += 8)
        for (int x = 0; x < 2560; x += 8)
            painter.fillRect(x, y, 8, 8, QColor::fromRgb(random.generate() & 0xFFFFFF));
    painter.end();
    // Tries qualities 95, 90 and so on down to 15 and keeps the first result within 1,100,000
    // bytes; if none fits, the caller gets an empty array.
    for (int quality = 95; quality > 10; quality -= 5) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPEG", quality);
        if (bytes.size() <= 1100000)
            return bytes;
    }
    return {};
}

namespace {

struct TaskCpu {
    QString name;
    double seconds = 0;
};

// A process's or thread's name and user plus system CPU seconds from its /proc stat file (the
// name may hold blanks and parentheses: it ends at the last ')').
std::optional<TaskCpu> readStat(const QString &path)
{
    QFile stat(path);
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QString text = QString::fromLatin1(stat.readAll());
    const qsizetype open = text.indexOf(u'('), close = text.lastIndexOf(u')');
    if (open < 0 || close < open)
        return std::nullopt;
    // Counting restarts after the name, so index 0 is the process state and indexes 11 and 12 are
    // user and system time in clock ticks. At 100 ticks a second, 200 + 50 ticks give 2.5 s.
    const auto fields = text.mid(close + 1).split(u' ', Qt::SkipEmptyParts);
    if (fields.size() < 13)
        return std::nullopt;
    return TaskCpu{text.mid(open + 1, close - open - 1),
                   (fields[11].toDouble() + fields[12].toDouble()) / double(sysconf(_SC_CLK_TCK))};
}

} // namespace

double processCpuSeconds(qint64 pid)
{
    const auto task = readStat(QStringLiteral("/proc/%1/stat").arg(pid));
    // An unreadable stat file, as after the process is gone, also reads as 0.
    return task ? task->seconds : 0;
}

QMap<QString, double> threadCpuSeconds(qint64 pid)
{
    QMap<QString, double> seconds;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &id : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // A thread can end between the listing and this read; it is then left out of the sums.
        auto task = readStat(tasks + u'/' + id + QStringLiteral("/stat"));
        if (!task)
            continue;
        // "pool-12" loses "2", "1" and "-" in turn and becomes "pool"; the size check keeps at
        // least one character of an all-digit name.
        while (task->name.size() > 1 && (task->name.back().isDigit() || task->name.back() == u'-'))
            task->name.chop(1);
        seconds[task->name] += task->seconds;
    }
    return seconds;
}

int runHost(bool paced, bool changing)
{
    QList<QByteArray> jpegs{desktopJpeg()};
    // Seeds 8, 9 and 10 join the default 7, making a cycle of four pictures.
    for (quint32 seed = 8; changing && seed < 11; ++seed)
        jpegs.append(desktopJpeg(seed));
    // Declared before the host, which holds its address, so it is destroyed after it.
    FixedDesktop desktop(jpegs);
    SessionTimings timings;
    if (!paced)
        timings.framePacing = 0ms;
    auto identity = core::runToEnd(LanIdentity::create());
    auto host = core::runToEnd(LanHost::bind(identity, QHostAddress(QHostAddress::LocalHost), &desktop, std::nullopt, timings));
    std::printf("%s\n", host->invitation().encode().toUtf8().constData());
    // Piped output is buffered in full: without the flush the reader would wait for the invitation
    // while this process waits for a request.
    std::fflush(stdout);
    auto request = core::runToEnd([](LanHost *h) -> QCoro::Task<std::optional<SessionRequest>> { co_return co_await h->request(); }(host.get()), 60000ms);
    if (!request)
        return 1;
    host->approve(AccessMode::view);
    core::runToEnd([](LanHost *h) -> QCoro::Task<void> { co_await h->closed(); }(host.get()), 600000ms);
    return 0;
}


void followToEnd(LanController *guest, core::Millis limit)
{
    try {
        // The states are read and dropped until an empty one ends the loop.
        core::runToEnd([](LanController *c) -> QCoro::Task<void> {
            while (co_await c->nextState()) {
            }
        }(guest), limit);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "session failed: %s\n", error.what());
    }
}

} // namespace quelto::bench
