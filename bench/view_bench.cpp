// The guest's remote view under a stream of 2560×1600 desktop frames from a host process over
// loopback TLS, shown at 1600×1000: with a screen that does not change (the same bytes every
// frame), the whole guest program's CPU per second; with a picture that changes every frame,
// frame age from "frame?" to the image painted, guest CPU per frame for receiving, decoding and
// painting, and resident memory after many frames.
#include "bench_host.h"
#include "guest/controller.h"
#include "main.h"
#include "ui/desktop_view.h"
#include "ui/frame_feed.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickWindow>
#include <QThreadPool>
#include <algorithm>
#include <ctime>
#include <turbojpeg.h>
#include <vector>
#include <cstdio>

using namespace quelto;
using namespace quelto::bench;
using namespace std::chrono_literals;

namespace {

double residentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

double percentile(QList<double> values, double p)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[qsizetype(p * double(values.size() - 1))];
}

struct Run {
    QList<double> agesMs;
    double cpuMsPerFrame = 0;
    double cpuMsPerSecond = 0;
    double fps = 0;
    double rssAfter100 = 0;
    double rssAtEnd = 0;
    int frames = 0;
    QMap<QString, double> threadMsPerFrame;
};

Run watch(bool paced, bool changing, int frameCount)
{
    QProcess hostProcess;
    hostProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    hostProcess.start(QCoreApplication::applicationFilePath(),
                      {QString(paced ? "host-paced" : "host-unpaced") + (changing ? "-changing" : "")});
    hostProcess.waitForReadyRead(30000);
    const auto invitation = LanInvitation::parse(QString::fromUtf8(hostProcess.readLine()).trimmed());

    QQuickWindow window;
    window.resize(1600, 1000);
    prepareWindow(&window);
    ui::FrameFeed feed;
    auto *view = new ui::DesktopView(window.contentItem());
    view->setSize(QSizeF(1600, 1000));
    view->setFeed(&feed);
    window.show();

    auto guest = core::runToEnd(LanController::connect(invitation, AccessMode::view, {}));
    Run run;
    QElapsedTimer clock;
    clock.start();
    // The guest writes "frame?" right after each image reaches onFrame; the next image's age
    // runs from there until the window has painted it.
    qint64 requestedAt = -1;
    qint64 shownRequestedAt = -1;
    int received = 0;
    int painted = 0;
    double cpuStart = 0;
    QMap<QString, double> threadsStart;
    qint64 clockStart = 0;
    QObject::connect(view, &ui::DesktopView::frameShown, [&] { shownRequestedAt = requestedAt; });
    QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&] {
        if (shownRequestedAt < 0)
            return;
        ++painted;
        run.agesMs.append(double(clock.nsecsElapsed() - shownRequestedAt) / 1e6);
        shownRequestedAt = -1;
    }, Qt::DirectConnection);
    guest->onFrame = [&](const DesktopFrame &frame) {
        feed.setFrame(frame);
        ++received;
        if (received == 10) {
            clockStart = clock.nsecsElapsed();
            cpuStart = processCpuSeconds(QCoreApplication::applicationPid());
            threadsStart = threadCpuSeconds(QCoreApplication::applicationPid());
        }
        if (received == 110)
            run.rssAfter100 = residentMiB();
        if (received == frameCount + 10) {
            const double cpuMs = (processCpuSeconds(QCoreApplication::applicationPid()) - cpuStart) * 1000;
            const double seconds = double(clock.nsecsElapsed() - clockStart) / 1e9;
            run.cpuMsPerFrame = cpuMs / frameCount;
            run.cpuMsPerSecond = cpuMs / seconds;
            run.fps = frameCount / seconds;
            run.rssAtEnd = residentMiB();
            const auto threadsEnd = threadCpuSeconds(QCoreApplication::applicationPid());
            for (auto it = threadsEnd.cbegin(); it != threadsEnd.cend(); ++it)
                run.threadMsPerFrame[it.key()] = (it.value() - threadsStart.value(it.key())) * 1000 / frameCount;
            guest->close();
        }
        requestedAt = clock.nsecsElapsed();
    };
    followToEnd(guest.get(), 1800000ms);
    hostProcess.waitForFinished(10000);
    run.frames = frameCount;
    // The first frames include start-up.
    run.agesMs = run.agesMs.mid(std::min<qsizetype>(10, run.agesMs.size()));
    delete view;
    QThreadPool::globalInstance()->waitForDone();
    return run;
}

// Where a frame's CPU goes, by thread: the GUI thread receives, the pool decodes, the render
// thread uploads, llvmpipe's threads rasterize.
void printThreads(const Run &run)
{
    QString line;
    for (auto it = run.threadMsPerFrame.cbegin(); it != run.threadMsPerFrame.cend(); ++it) {
        if (it.value() >= 0.05)
            line += QStringLiteral("  %1 %2").arg(it.key()).arg(it.value(), 0, 'f', 1);
    }
    std::printf("  ms a frame by thread:%s\n", line.toUtf8().constData());
}

// This machine's speed drifts by a third between minutes; one full-size decode of a frame by
// libjpeg-turbo, timed next to each case, lets runs be compared.
double referenceDecodeMs()
{
    const QByteArray jpeg = desktopJpeg(8);
    tjhandle handle = tjInitDecompress();
    std::vector<unsigned char> pixels(size_t(2560) * 1600 * 4);
    QList<double> times;
    for (int i = 0; i < 12; ++i) {
        timespec start{}, end{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        tjDecompress2(handle, reinterpret_cast<const unsigned char *>(jpeg.constData()), jpeg.size(), pixels.data(), 2560,
                      2560 * 4, 1600, TJPF_BGRX, TJFLAG_FASTDCT);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
        times.append(double(end.tv_sec - start.tv_sec) * 1e3 + double(end.tv_nsec - start.tv_nsec) / 1e6);
    }
    tjDestroy(handle);
    return percentile(times, 0.5);
}

} // namespace

int main(int argc, char **argv)
{
    const QString mode = argc > 1 ? QString::fromLatin1(argv[1]) : QString();
    if (mode.startsWith("host-")) {
        QCoreApplication app(argc, argv);
        return runHost(mode.startsWith("host-paced"), mode.endsWith("-changing"));
    }
    QGuiApplication app(argc, argv);
    prepareInterface();
    const int many = argc > 1 ? QString::fromLatin1(argv[1]).toInt() : 3000;
    // One case alone, for a profiler: "unchanged" or "changing" (5 frames a second, N frames).
    const QString only = argc > 2 ? QString::fromLatin1(argv[2]) : QString();
    if (!only.isEmpty()) {
        const Run run = watch(true, only == QLatin1String("changing"), many);
        std::printf("%s, 5 frames/s: %.1f ms CPU per second, %.2f ms a frame\n", argv[2], run.cpuMsPerSecond, run.cpuMsPerFrame);
        printThreads(run);
        std::printf("reference: one full-size decode of a frame %.1f ms\n", referenceDecodeMs());
        return 0;
    }

    std::printf("reference: one full-size decode of a frame %.1f ms (this machine's speed now)\n", referenceDecodeMs());
    const Run still = watch(true, false, 50);
    std::printf("unchanged screen, 5 frames/s: whole guest CPU %.1f ms per second (%.2f ms a frame)\n",
                still.cpuMsPerSecond, still.cpuMsPerFrame);
    const Run paced = watch(true, true, 100);
    std::printf("changing picture, 5 frames/s: frame? to painted  median %.1f ms, p90 %.1f ms; %.2f frames/s\n",
                percentile(paced.agesMs, 0.5), percentile(paced.agesMs, 0.9), paced.fps);
    std::printf("changing picture, 5 frames/s: guest CPU per frame (receive + decode + paint): %.1f ms\n",
                paced.cpuMsPerFrame);
    const Run unpaced = watch(false, true, many);
    printThreads(paced);
    std::printf("changing picture, unpaced: frame? to painted  median %.1f ms, p90 %.1f ms; %.2f frames/s; CPU %.1f ms/frame\n",
                percentile(unpaced.agesMs, 0.5), percentile(unpaced.agesMs, 0.9), unpaced.fps, unpaced.cpuMsPerFrame);
    std::printf("reference: one full-size decode of a frame %.1f ms\n", referenceDecodeMs());
    std::printf("resident memory: after 100 frames %.1f MiB, after %d frames %.1f MiB (growth %.1f MiB)\n",
                unpaced.rssAfter100, many, unpaced.rssAtEnd, unpaced.rssAtEnd - unpaced.rssAfter100);
    return 0;
}
