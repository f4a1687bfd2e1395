// Frames over loopback TLS: sustained frame rate under the host's pacing, time from "frame?"
// to the guest's onFrame without pacing, and host CPU per frame (the host runs in a child
// process; its source returns a fixed JPEG, so capture costs nothing).
#include "bench_host.h"
#include "guest/controller.h"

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
using namespace quelto::bench;

namespace {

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
    followToEnd(guest.get(), 600000ms);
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
