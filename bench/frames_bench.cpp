// Frames over loopback TLS: sustained frame rate under the host's pacing, time from "frame?"
// to the guest's onFrame without pacing, and host CPU per frame (the host runs in a child
// process; its source returns a fixed JPEG, so capture costs nothing).
#include "lan/controller.h"
#include "lan/host.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>

#include <cstdio>
#include <unistd.h>

using namespace quelto;
using namespace std::chrono_literals;

namespace {

class FixedDesktop : public DesktopSource {
public:
    explicit FixedDesktop(QByteArray jpeg) : m_jpeg(std::move(jpeg)) {}
    QCoro::Task<void> prepare(AccessMode) override { co_return; }
    // A copy: QCoro 0.8 moves from an lvalue given to co_return.
    QCoro::Task<QByteArray> capture(int) override { co_return QByteArray(m_jpeg); }
    QCoro::Task<void> input(DesktopInput) override { co_return; }

private:
    QByteArray m_jpeg;
};

QByteArray desktopJpeg()
{
    // Noise in blocks gives a JPEG of about 1 MB at 2560×1600.
    QImage image(2560, 1600, QImage::Format_RGB32);
    QRandomGenerator random(7);
    QPainter painter(&image);
    for (int y = 0; y < 1600; y += 8)
        for (int x = 0; x < 2560; x += 8)
            painter.fillRect(x, y, 8, 8, QColor::fromRgb(random.generate() & 0xFFFFFF));
    painter.end();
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

double processCpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const auto fields = QString::fromLatin1(stat.readAll()).section(u')', 1).split(u' ', Qt::SkipEmptyParts);
    return (fields[11].toDouble() + fields[12].toDouble()) / double(sysconf(_SC_CLK_TCK));
}

int runHost(bool paced)
{
    FixedDesktop desktop(desktopJpeg());
    SessionTimings timings;
    if (!paced)
        timings.framePacing = 0ms;
    auto identity = core::runToEnd(LanIdentity::create());
    auto host = core::runToEnd(LanHost::bind(identity, QHostAddress(QHostAddress::LocalHost), &desktop, std::nullopt, timings));
    std::printf("%s\n", host->invitation().encode().toUtf8().constData());
    std::fflush(stdout);
    auto request = core::runToEnd([](LanHost *h) -> QCoro::Task<std::optional<SessionRequest>> { co_return co_await h->request(); }(host.get()), 60000ms);
    if (!request)
        return 1;
    host->approve(AccessMode::view);
    core::runToEnd([](LanHost *h) -> QCoro::Task<void> { co_await h->closed(); }(host.get()), 600000ms);
    return 0;
}

struct Figures {
    double fps = 0;
    double meanLatencyMs = 0;
    double hostCpuMsPerFrame = 0;
    int frames = 0;
    qint64 jpegBytes = 0;
};

Figures runGuest(bool paced, int frameCount)
{
    QProcess hostProcess;
    hostProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    hostProcess.start(QCoreApplication::applicationFilePath(), {paced ? "host-paced" : "host-unpaced"});
    hostProcess.waitForReadyRead(30000);
    const auto invitation = LanInvitation::parse(QString::fromUtf8(hostProcess.readLine()).trimmed());
    auto guest = core::runToEnd(LanController::connect(invitation, AccessMode::view, {}));

    Figures figures;
    QElapsedTimer clock;
    QList<qint64> arrivals;
    double cpuStart = 0;
    guest->onFrame = [&](const DesktopFrame &frame) {
        arrivals.append(clock.nsecsElapsed());
        figures.jpegBytes = frame.jpeg().size();
        if (arrivals.size() == 1)
            cpuStart = processCpuSeconds(hostProcess.processId());
        if (arrivals.size() == frameCount + 1)
            guest->close();
    };
    clock.start();
    try {
        core::runToEnd([](LanController *c) -> QCoro::Task<void> {
            while (co_await c->nextState()) {
            }
        }(guest.get()), 600000ms);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "session failed: %s\n", error.what());
    }
    const double cpuEnd = processCpuSeconds(hostProcess.processId());
    if (arrivals.size() < 2) {
        std::fprintf(stderr, "session ended after %lld frames\n", static_cast<long long>(arrivals.size()));
        return figures;
    }
    hostProcess.waitForFinished(10000);

    // Between two arrivals the guest wrote "frame?" at the first one: the gap is one round.
    const double seconds = double(arrivals.last() - arrivals.first()) / 1e9;
    figures.frames = frameCount;
    figures.fps = frameCount / seconds;
    figures.meanLatencyMs = seconds * 1000 / frameCount;
    figures.hostCpuMsPerFrame = (cpuEnd - cpuStart) * 1000 / frameCount;
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLatin1(argv[1]) : QString();
    if (mode == "host-paced")
        return runHost(true);
    if (mode == "host-unpaced")
        return runHost(false);

    const auto paced = runGuest(true, 50);
    const auto unpaced = runGuest(false, 100);
    std::printf("JPEG size per frame:                 %lld bytes\n", static_cast<long long>(paced.jpegBytes));
    std::printf("sustained rate with pacing:          %.2f frames/s (%d frames)\n", paced.fps, paced.frames);
    std::printf("frame? to onFrame without pacing:    %.2f ms\n", unpaced.meanLatencyMs);
    std::printf("host CPU per frame (paced):          %.2f ms\n", paced.hostCpuMsPerFrame);
    std::printf("host CPU per frame (unpaced):        %.2f ms\n", unpaced.hostCpuMsPerFrame);
    return 0;
}
