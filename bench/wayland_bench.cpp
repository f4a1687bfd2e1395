// The desktop channel's capture on a Wayland desktop, through the portal and PipeWire, against
// GStreamer's `pipewiresrc ! videoconvert ! jpegenc` on the same stream: CPU per capture of the
// capturing process plus mutter's and PipeWire's share, on a still screen and on a busy desktop
// (photo-like background, windows of dense text) that changes completely between captures; and
// the time from the client's repaint to the JPEG being ready.
// Runs inside scripts/wayland-session (--monitor WxH); answers the system's dialog itself.
// Needs gst-launch-1.0 with the PipeWire and JPEG elements (bench/setup installs them).
#include "core/async.h"
#include "runner/pipewire_stream.h"
#include "runner/portal_capture.h"
#include "runner/portal_session.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace quelto;
using namespace std::chrono_literals;

namespace {

// CPU seconds of a process so far (user + system), from /proc.
double processCpu(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

pid_t newest(const char *name)
{
    QProcess pgrep;
    pgrep.start("pgrep", {"-n", "-x", name});
    pgrep.waitForFinished();
    return pid_t(pgrep.readAllStandardOutput().trimmed().toInt());
}

// The compositor's and PipeWire's CPU: what a capture costs the rest of the desktop.
struct Desktop {
    pid_t mutter = newest("mutter"), pipewire = newest("pipewire");
    double cpu() const { return processCpu(mutter) + processCpu(pipewire); }
};

double selfCpu()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void pause(core::Millis ms)
{
    core::spin(ms);
}

struct Figures {
    double ours = 0, desktop = 0;  // ms of CPU per capture
    double latency = 0;            // ms, median
};

// A PipeWire remote of its own for another consumer of the session's stream: two clients on one
// connection would trip over each other.
int openRemote(const QString &session)
{
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                       "org.freedesktop.portal.ScreenCast", "OpenPipeWireRemote");
    call.setArguments({QVariant::fromValue(QDBusObjectPath(session)), QVariantMap()});
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return -1;
    return fcntl(reply.arguments().first().value<QDBusUnixFileDescriptor>().fileDescriptor(), F_DUPFD_CLOEXEC, 3);
}

// gst-launch on the same PipeWire node while `repaint` changes the screen five times a second
// (or nothing changes): its CPU and the desktop's per 200 ms step, measured after a warm-up so
// that starting GStreamer does not count.
Figures gstreamer(const QString &session, quint32 node, int steps, const std::function<void()> &repaint)
{
    const int fd = openRemote(session);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 3);
        const QByteArray path = "path=" + QByteArray::number(node);
        execlp("gst-launch-1.0", "gst-launch-1.0", "-q", "pipewiresrc", "fd=3", path.constData(), "always-copy=true", "!",
               "videoconvert", "!", "jpegenc", "quality=90", "!", "fakesink", static_cast<char *>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 10; ++i) {
        repaint();
        pause(200ms);
    }
    const Desktop desktop;
    const double desktopBefore = desktop.cpu(), before = processCpu(pid);
    for (int i = 0; i < steps; ++i) {
        repaint();
        pause(200ms);
    }
    Figures f;
    f.ours = (processCpu(pid) - before) * 1000 / steps;
    f.desktop = (desktop.cpu() - desktopBefore) * 1000 / steps;
    kill(pid, SIGINT);
    waitpid(pid, nullptr, 0);
    close(fd);
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int captures = argc > 1 ? atoi(argv[1]) : 40;
    QProcess probe;
    probe.start(QCoreApplication::applicationDirPath() + "/wayland_probe", {});
    if (!probe.waitForReadyRead(10000)) {
        std::fprintf(stderr, "the probe did not show\n");
        return 1;
    }
    const QByteArray ready = probe.readLine().trimmed();
    probe.write("desk 0\n");
    QProcess dialog;
    dialog.start("/usr/bin/python3", {QStringLiteral(QUELTO_SOURCE_DIR) + "/tests/system/portal_dialog.py", "share"});
    runner::PortalSession session;
    const auto started = core::runToEnd(session.start(false, QString()), core::Millis(60000));
    auto stream = runner::PipeWireStream::open(fcntl(started.remote.fileDescriptor(), F_DUPFD_CLOEXEC, 3), started.node);
    if (!stream) {
        std::fprintf(stderr, "no stream\n");
        return 1;
    }
    runner::PortalCapture capture(std::move(stream));
    capture.waitForFirstFrame(12000ms);
    const int edge = started.size.width() > 1440 ? 2560 : 1440;
    std::printf("%s, monitor %dx%d, edge %d, %d captures a case, 5 captures a second\n", ready.constData(),
                started.size.width(), started.size.height(), edge, captures);

    // Still screen: the guest asks five times a second and nothing changes.
    {
        capture.capture(edge);
        const Desktop desktop;
        const double ours = selfCpu(), theirs = desktop.cpu();
        for (int i = 0; i < captures; ++i) {
            capture.capture(edge);
            pause(200ms);
        }
        const Figures gst = gstreamer(session.handle(), started.node, captures, [] {});
        std::printf("still screen     ours %6.2f ms + desktop %6.2f ms | gst %6.2f ms + desktop %6.2f ms (CPU a capture)\n",
                    (selfCpu() - ours) * 1000 / captures, 0.0 + (desktop.cpu() - theirs) * 1000 / captures, gst.ours, gst.desktop);
    }
    // Busy desktop changing completely before every capture.
    {
        std::vector<double> latencies;
        const Desktop desktop;
        const double ours = selfCpu(), theirs = desktop.cpu();
        QByteArray last = capture.capture(edge).jpeg;
        for (int i = 1; i <= captures; ++i) {
            QElapsedTimer clock;
            clock.start();
            probe.write("desk " + QByteArray::number(i) + "\n");
            QByteArray jpeg;
            while (clock.elapsed() < 5000) {
                jpeg = capture.capture(edge).jpeg;
                if (jpeg != last)
                    break;
                pause(2ms);
            }
            latencies.push_back(double(clock.nsecsElapsed()) / 1e6);
            last = jpeg;
            pause(std::chrono::milliseconds(std::max<qint64>(0, 200 - clock.elapsed())));
        }
        const double oursMs = (selfCpu() - ours) * 1000 / captures, theirsMs = (desktop.cpu() - theirs) * 1000 / captures;
        std::sort(latencies.begin(), latencies.end());
        int n = 0;
        const Figures gst = gstreamer(session.handle(), started.node, captures,
                                      [&] { probe.write("desk " + QByteArray::number(1000 + n++) + "\n"); });
        std::printf("changing screen  ours %6.2f ms + desktop %6.2f ms | gst %6.2f ms + desktop %6.2f ms (CPU a capture)\n",
                    oursMs, theirsMs, gst.ours, gst.desktop);
        std::printf("ratio (ours / gst, own process): %.2f; repaint to JPEG ready: median %.1f ms, 90th %.1f ms\n",
                    oursMs / std::max(0.01, gst.ours), latencies[latencies.size() / 2], latencies[latencies.size() * 9 / 10]);
    }
    session.close();
    probe.closeWriteChannel();
    probe.waitForFinished(3000);
    dialog.kill();
    dialog.waitForFinished();
    return 0;
}
