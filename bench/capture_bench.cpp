// Capture + scale + encode per frame of the desktop channel on a realistic desktop picture,
// against ffmpeg's x11grab + MJPEG on the same Xvfb screen: host CPU per frame and the ratio.
// Needs ffmpeg (bench/setup installs it).
#include "core/async.h"
#include "desktop/native_desktop.h"
#include "runner/desktop_channel.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quelto;
using namespace std::chrono_literals;

namespace {

struct Xvfb {
    pid_t pid = -1;
    QByteArray name;
    Xvfb(int w, int h)
    {
        int fds[2];
        pipe(fds);
        const QByteArray screen = QByteArray::number(w) + "x" + QByteArray::number(h) + "x24";
        const QByteArray fd = QByteArray::number(fds[1]);
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.constData(), "-screen", "0", screen.constData(), "-nolisten", "tcp", "-noreset",
                   static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            name.append(c);
        close(fds[0]);
        name.prepend(':');
        qputenv("DISPLAY", name);
    }
    ~Xvfb()
    {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

// A photo-like wallpaper with a terminal and two text windows, painted onto the root window.
void paintDesktop(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator random(3);
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const int n = int(random.bounded(24));
            line[x] = qRgb(std::min(255, 40 + x * 120 / w + n), std::min(255, 90 + y * 100 / h + n),
                           std::min(255, 160 - y * 60 / h + n));
        }
    }
    QPainter p(&image);
    QFont font("Noto Sans CJK SC");
    font.setPixelSize(18);
    p.setFont(font);
    const QRect windows[] = {QRect(w / 10, h / 10, w / 2, h / 2), QRect(w / 2, h / 3, w / 3, h / 2)};
    for (const QRect &r : windows) {
        p.fillRect(r, Qt::white);
        p.setPen(Qt::black);
        for (int y = r.top() + 30; y < r.bottom(); y += 24)
            p.drawText(r.left() + 12, y, QStringLiteral("远程协助 Quelto — the quick brown fox jumps over the lazy dog 0123456789"));
    }
    QRect terminal(w / 20, h * 2 / 3, w / 2, h / 4);
    p.fillRect(terminal, QColor(20, 20, 20));
    p.setPen(QColor(0, 220, 0));
    for (int y = terminal.top() + 24; y < terminal.bottom(); y += 22)
        p.drawText(terminal.left() + 10, y, QStringLiteral("$ make -j2 && ctest --output-on-failure   [ 42%] Building CXX object"));
    p.end();

    Display *x = XOpenDisplay(nullptr);
    XImage *xi = XCreateImage(x, DefaultVisual(x, 0), 24, ZPixmap, 0, reinterpret_cast<char *>(image.bits()), unsigned(w),
                              unsigned(h), 32, int(image.bytesPerLine()));
    GC gc = XCreateGC(x, DefaultRootWindow(x), 0, nullptr);
    XPutImage(x, DefaultRootWindow(x), gc, xi, 0, 0, 0, 0, unsigned(w), unsigned(h));
    XSync(x, False);
    xi->data = nullptr;
    XDestroyImage(xi);
    XFreeGC(x, gc);
    XCloseDisplay(x);
}

double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

constexpr int kFrames = 40;

double channelCpuPerFrame(engine::Messenger &messenger, int edge, qsizetype &bytes)
{
    NativeDesktop desktop(&messenger);
    const QByteArray first = core::runToEnd(desktop.capture(edge)); // warm up buffers
    if (!qEnvironmentVariableIsEmpty("QUELTO_BENCH_SAVE")) {
        QFile out(qEnvironmentVariable("QUELTO_BENCH_SAVE") + QStringLiteral("-%1.jpg").arg(edge));
        out.open(QIODevice::WriteOnly);
        out.write(first);
    }
    const double start = cpuSeconds(RUSAGE_SELF);
    for (int i = 0; i < kFrames; ++i)
        bytes = core::runToEnd(desktop.capture(edge)).size();
    return (cpuSeconds(RUSAGE_SELF) - start) * 1000 / kFrames;
}

double ffmpegCpuPerFrame(int w, int h)
{
    const double start = cpuSeconds(RUSAGE_CHILDREN);
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-loglevel", "error", "-f", "x11grab", "-video_size", QStringLiteral("%1x%2").arg(w).arg(h),
                            "-framerate", "5", "-i", QString::fromLatin1(qgetenv("DISPLAY")), "-frames:v",
                            QString::number(kFrames), "-c:v", "mjpeg", "-q:v", "2", "-f", "null", "-"});
    ffmpeg.waitForFinished(120000);
    return (cpuSeconds(RUSAGE_CHILDREN) - start) * 1000 / kFrames;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    struct Case {
        int w, h, edge;
    } cases[] = {{2560, 1600, 2560}, {2880, 1800, 2560}, {2880, 1800, 1440}};
    for (const auto &c : cases) {
        Xvfb server(c.w, c.h);
        paintDesktop(c.w, c.h);
        engine::Messenger messenger;
        runner::QLDesktopChannel::install(&messenger);
        NativeDesktop desktop(&messenger);
        core::runToEnd(desktop.prepare(AccessMode::view));
        qsizetype bytes = 0;
        const double ours = channelCpuPerFrame(messenger, c.edge, bytes);
        const double theirs = ffmpegCpuPerFrame(c.w, c.h);
        std::printf("%dx%d edge %d: channel %.1f ms/frame (%lld bytes), ffmpeg %.1f ms/frame, ratio %.2f\n", c.w, c.h,
                    c.edge, ours, static_cast<long long>(bytes), theirs, ours / theirs);
    }
    return 0;
}
