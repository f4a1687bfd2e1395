// Capture + scale + encode per frame of the desktop channel on a realistic desktop picture, on a
// screen left unchanged, on one that changes between every two captures (a document scrolls, a
// terminal types) and on one that changes everywhere between every two captures (two different
// desktops swapped: another window, a maximised page scrolled), against ffmpeg's x11grab + MJPEG
// on the same Xvfb screen and the same changes: CPU per frame of the capturing process plus the
// X server's, and the ratios.
// Needs ffmpeg (bench/setup installs it). `capture_bench [runs]`, 3 runs by default.
#include "core/async.h"
#include "desktop/native_desktop.h"
#include "runner/desktop_channel.h"
#include "bench/desktop_picture.h"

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
#include <algorithm>
#include <csignal>
#include <vector>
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

// The first desktop, painted onto the root window.
void paintDesktop(int w, int h)
{
    QImage image = desktopImage(w, h);
    Display *x = XOpenDisplay(nullptr);
    putImage(x, DefaultRootWindow(x), image);
    XCloseDisplay(x);
}

double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU time of another process so far (the X server), from /proc.
double processCpuSeconds(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

// A process of its own that changes the screen as people do: the document window scrolls by a
// line and gets a new one, the terminal gets a few more characters. Stepped: one change per
// byte read from `steps`, acknowledged on `done`; free-running: one change every `periodMs`.
class Painter {
public:
    enum Change { Partial, Whole };
    Painter(int w, int h, int periodMs, Change change = Partial)
    {
        // Drawn here, before the fork: the child only hands them to the X server.
        QList<QImage> desktops;
        if (change == Whole)
            desktops = {desktopImage(w, h, 0), desktopImage(w, h, 1)};
        int commands[2], acks[2];
        pipe(commands);
        pipe(acks);
        m_pid = fork();
        if (m_pid == 0) {
            close(commands[1]);
            close(acks[0]);
            if (change == Whole)
                swap(desktops, commands[0], acks[1], periodMs);
            else
                run(w, h, commands[0], acks[1], periodMs);
            _exit(0);
        }
        close(commands[0]);
        close(acks[1]);
        m_steps = commands[1];
        m_done = acks[0];
        // Its setup (the two desktops uploaded into the server) is over before anything is
        // measured: the X server's work for it belongs to neither side.
        char ready = 0;
        read(m_done, &ready, 1);
    }
    ~Painter()
    {
        close(m_steps);
        close(m_done);
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    void step()
    {
        char c = 's';
        write(m_steps, &c, 1);
        read(m_done, &c, 1);
    }

private:
    static void run(int w, int h, int steps, int done, int periodMs)
    {
        Display *x = XOpenDisplay(nullptr);
        const Window root = DefaultRootWindow(x);
        GC gc = XCreateGC(x, root, 0, nullptr);
        XSync(x, False);
        write(done, "r", 1);
        const int docX = w / 10, docY = h / 10, docW = w / 2, docH = h / 2;
        const int termX = w / 20 + 10, termY = h * 2 / 3 + 24, termW = w / 2 - 20;
        const char text[] = "the quick brown fox jumps over the lazy dog 0123456789 remote assistance ";
        for (int n = 0;; ++n) {
            char c;
            if (periodMs > 0)
                usleep(useconds_t(periodMs) * 1000);
            else if (read(steps, &c, 1) != 1)
                break;
            XCopyArea(x, root, root, gc, docX, docY + 24, unsigned(docW), unsigned(docH - 24), docX, docY);
            XSetForeground(x, gc, 0xFFFFFF);
            XFillRectangle(x, root, gc, docX, docY + docH - 24, unsigned(docW), 24);
            XSetForeground(x, gc, 0x000000);
            const int offset = n % 20;
            XDrawString(x, root, gc, docX + 12, docY + docH - 8, text + offset, int(sizeof text) - 1 - offset);
            XSetForeground(x, gc, 0x00DC00);
            const int column = (n * 4) % (termW / 6 - 4);
            XDrawString(x, root, gc, termX + column * 6, termY + (n * 4 / (termW / 6 - 4)) % 8 * 22, text + n % 60, 4);
            XSync(x, False);
            if (periodMs <= 0)
                write(done, &c, 1);
        }
        XCloseDisplay(x);
    }

    // The whole screen changes: the two desktops, kept in the server, take turns on the root
    // window (a copy inside the X server, alike for both sides of the comparison).
    static void swap(QList<QImage> &images, int steps, int done, int periodMs)
    {
        Display *x = XOpenDisplay(nullptr);
        const Window root = DefaultRootWindow(x);
        GC gc = XCreateGC(x, root, 0, nullptr);
        const unsigned w = unsigned(images[0].width()), h = unsigned(images[0].height());
        Pixmap desktops[2];
        for (int variant = 0; variant < 2; ++variant) {
            desktops[variant] = XCreatePixmap(x, root, w, h, 24);
            putImage(x, desktops[variant], images[variant]);
        }
        write(done, "r", 1);
        for (int n = 1;; ++n) {
            char c;
            if (periodMs > 0)
                usleep(useconds_t(periodMs) * 1000);
            else if (read(steps, &c, 1) != 1)
                break;
            XCopyArea(x, desktops[n % 2], root, gc, 0, 0, w, h, 0, 0);
            XSync(x, False);
            if (periodMs <= 0)
                write(done, &c, 1);
        }
        XCloseDisplay(x);
    }

    pid_t m_pid = -1;
    int m_steps = -1;
    int m_done = -1;
};

constexpr int kFrames = 40;

struct Figures {
    double unchanged = 0, changing = 0, ffmpeg = 0, ffmpeg420 = 0;
    double whole = 0, ffmpegWhole = 0;
};

// The channel's CPU per capture, its own plus the X server's.
double channelCpuPerFrame(NativeDesktop &desktop, pid_t server, int edge, Painter *painter)
{
    core::runToEnd(desktop.capture(edge)); // warm up buffers
    const double start = cpuSeconds(RUSAGE_SELF), serverStart = processCpuSeconds(server);
    for (int i = 0; i < kFrames; ++i) {
        if (painter)
            painter->step();
        const QByteArray jpeg = core::runToEnd(desktop.capture(edge));
        if (jpeg.isEmpty())
            std::abort();
    }
    const double self = cpuSeconds(RUSAGE_SELF) - start, x = processCpuSeconds(server) - serverStart;
    if (qEnvironmentVariableIsSet("QUELTO_BENCH_DETAIL"))
        std::printf("    channel %.1f ms + X server %.1f ms per frame\n", self * 1000 / kFrames, x * 1000 / kFrames);
    return (self + x) * 1000 / kFrames;
}

double ffmpegCpuPerFrame(int w, int h, int edge, pid_t server, bool yuv420, Painter::Change change = Painter::Partial)
{
    Painter painter(w, h, 100, change);
    QStringList arguments = {"-loglevel", "error", "-f", "x11grab", "-video_size", QStringLiteral("%1x%2").arg(w).arg(h),
                             "-framerate", "10", "-i", QString::fromLatin1(qgetenv("DISPLAY")), "-frames:v",
                             QString::number(kFrames)};
    if (std::max(w, h) > edge) // the same output size as ours
        arguments << "-vf" << (w >= h ? QStringLiteral("scale=%1:-2").arg(edge) : QStringLiteral("scale=-2:%1").arg(edge));
    // Every grabbed frame encoded once, none dropped or repeated, stamped to the microsecond.
    arguments << "-fps_mode" << "passthrough" << "-enc_time_base" << "-1";
    arguments << "-c:v" << "mjpeg" << "-q:v" << "2";
    if (yuv420)
        arguments << "-pix_fmt" << "yuvj420p";
    arguments << "-f" << "null" << "-";
    // Now and then x11grab stamps two slow grabs alike and the encoder or the muxer gives up
    // ("Invalid pts", "non monotonically increasing dts"): that run is measured again.
    for (int attempt = 1;; ++attempt) {
        const double start = cpuSeconds(RUSAGE_CHILDREN), serverStart = processCpuSeconds(server);
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg", arguments);
        ffmpeg.waitForFinished(120000);
        if (ffmpeg.exitStatus() == QProcess::NormalExit && ffmpeg.exitCode() == 0)
            return (cpuSeconds(RUSAGE_CHILDREN) - start + processCpuSeconds(server) - serverStart) * 1000 / kFrames;
        const QByteArray error = ffmpeg.readAllStandardError();
        if (attempt == 3 || !(error.contains("non monotonically increasing dts") || error.contains("Invalid pts"))) {
            std::fprintf(stderr, "ffmpeg failed: %s\n", error.constData());
            std::exit(2);
        }
    }
}

Figures measure(int w, int h, int edge)
{
    Xvfb server(w, h);
    paintDesktop(w, h);
    engine::Messenger messenger;
    runner::QLDesktopChannel::install(&messenger);
    NativeDesktop desktop(&messenger);
    core::runToEnd(desktop.prepare(AccessMode::view));
    Figures f;
    f.unchanged = channelCpuPerFrame(desktop, server.pid, edge, nullptr);
    {
        Painter painter(w, h, 0);
        f.changing = channelCpuPerFrame(desktop, server.pid, edge, &painter);
    }
    f.ffmpeg = ffmpegCpuPerFrame(w, h, edge, server.pid, false);
    f.ffmpeg420 = ffmpegCpuPerFrame(w, h, edge, server.pid, true);
    {
        Painter painter(w, h, 0, Painter::Whole);
        f.whole = channelCpuPerFrame(desktop, server.pid, edge, &painter);
    }
    f.ffmpegWhole = ffmpegCpuPerFrame(w, h, edge, server.pid, false, Painter::Whole);
    return f;
}

QString spread(const std::vector<double> &values, int decimals = 2)
{
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return QStringLiteral("%1–%2").arg(*low, 0, 'f', decimals).arg(*high, 0, 'f', decimals);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    struct Case {
        int w, h, edge;
    } cases[] = {{1920, 1080, 2560}, {2560, 1600, 2560}, {2880, 1800, 2560}, {2880, 1800, 1440}};
    const int only = qEnvironmentVariableIntValue("QUELTO_BENCH_CASE");
    bool met = true;
    for (const auto &c : cases) {
        // QUELTO_BENCH_CASE=n measures only the n-th case (1-based).
        if (only > 0 && &c - cases != only - 1)
            continue;
        std::vector<double> unchanged, changing, ratio, ratio420, ffmpeg, ffmpeg420, whole, ffmpegWhole, ratioWhole;
        for (int run = 0; run < runs; ++run) {
            const Figures f = measure(c.w, c.h, c.edge);
            whole.push_back(f.whole);
            ffmpegWhole.push_back(f.ffmpegWhole);
            ratioWhole.push_back(f.whole / f.ffmpegWhole);
            unchanged.push_back(f.unchanged);
            changing.push_back(f.changing);
            ffmpeg.push_back(f.ffmpeg);
            ffmpeg420.push_back(f.ffmpeg420);
            ratio.push_back(f.changing / f.ffmpeg);
            ratio420.push_back(f.changing / f.ffmpeg420);
        }
        const bool ok = *std::max_element(unchanged.begin(), unchanged.end()) <= 1.0
            && *std::max_element(ratio.begin(), ratio.end()) <= 0.25
            && *std::max_element(ratio420.begin(), ratio420.end()) <= 0.35
            && *std::max_element(ratioWhole.begin(), ratioWhole.end()) <= 0.25;
        met = met && ok;
        std::printf("%dx%d edge %d, %d runs (ms of CPU per frame incl. the X server):\n"
                    "  unchanged %s (target ≤ 1)\n  changing %s; ffmpeg %s, ratio %s (target ≤ 0.25); "
                    "ffmpeg yuvj420p %s, ratio %s (target ≤ 0.35)\n"
                    "  whole screen changing %s; ffmpeg %s, ratio %s (target ≤ 0.25)  %s\n",
                    c.w, c.h, c.edge, runs, qPrintable(spread(unchanged)), qPrintable(spread(changing, 1)),
                    qPrintable(spread(ffmpeg, 1)), qPrintable(spread(ratio)), qPrintable(spread(ffmpeg420, 1)),
                    qPrintable(spread(ratio420)), qPrintable(spread(whole, 1)), qPrintable(spread(ffmpegWhole, 1)),
                    qPrintable(spread(ratioWhole)), ok ? "met" : "MISSED");
        std::fflush(stdout);
    }
    return met ? 0 : 1;
}
