// Input latency over loopback TLS: from the guest's sendInput to the host's X server delivering
// the motion to a recording client, while frames stream at the host's pace (5 a second), with
// frames answered beside the input (now) and in the reading loop (as before). Then the CPU that
// 60 pointer moves a second cost each side. Runs on the display in DISPLAY (Xvfb); the host is a
// child process serving the real desktop channel.
#include "bench_host.h"
#include "desktop/native_desktop.h"
#include "guest/controller.h"
#include "host/host.h"
#include "runner/desktop_channel.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <poll.h>
#include <unistd.h>

#include <X11/Xlib.h>

using namespace quelto;
using namespace std::chrono_literals;
using quelto::bench::processCpuSeconds;

namespace {

using Clock = std::chrono::steady_clock;
// The timer takes whole milliseconds: 1000 / 58 gives 17, about 58.8 moves a second and under the
// limit of 60, whereas 1000 / 60 would give 16, or 62.5 a second.
constexpr int kMovesPerSecond = 58;

// The child process's side: prints its invitation for the parent, approves one session with
// control and serves it until it closes or ten minutes pass. `beside` picks which of the two ways
// of answering frames is measured.
int runHost(bool beside)
{
    engine::Messenger messenger;
    runner::QLDesktopChannel::install(&messenger);
    NativeDesktop desktop(&messenger);
    SessionTimings timings;
    timings.framesBesideInput = beside;
    auto identity = core::runToEnd(LanIdentity::create());
    auto host = core::runToEnd(LanHost::bind(identity, QHostAddress(QHostAddress::LocalHost), &desktop, std::nullopt, timings));
    std::printf("%s\n", host->invitation().encode().toUtf8().constData());
    // The parent reads this line through a pipe, where stdout is buffered in full; without the
    // flush it would wait while this process waits for its request.
    std::fflush(stdout);
    auto request = core::runToEnd([](LanHost *h) -> QCoro::Task<std::optional<SessionRequest>> { co_return co_await h->request(); }(host.get()), 60000ms);
    if (!request)
        return 1;
    core::runToEnd(desktop.prepare(AccessMode::control), 10000ms);
    host->approve(AccessMode::control);
    core::runToEnd([](LanHost *h) -> QCoro::Task<void> { co_await h->closed(); }(host.get()), 600000ms);
    return 0;
}

// A full-screen X client that notes when each pointer position reaches it.
class Recorder {
public:
    // The window is InputOnly, so it receives the pointer's motion without covering anything in
    // the captured frames. Override-redirect keeps a window manager from placing or framing it.
    Recorder()
    {
        m_x = XOpenDisplay(nullptr);
        const int screen = DefaultScreen(m_x);
        m_width = DisplayWidth(m_x, screen);
        m_height = DisplayHeight(m_x, screen);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = PointerMotionMask;
        const Window window = XCreateWindow(m_x, RootWindow(m_x, screen), 0, 0, unsigned(m_width), unsigned(m_height), 0,
                                            CopyFromParent, InputOnly, CopyFromParent, CWOverrideRedirect | CWEventMask,
                                            &attributes);
        XMapRaised(m_x, window);
        // The server has handled the window's requests before the thread starts. From then until
        // the join in the destructor, the connection belongs to that thread alone.
        XSync(m_x, False);
        m_thread = std::thread([this] {
            while (!m_stop) {
                // Xlib may already hold events in its own queue, which poll on the socket would
                // not report, so the queue is emptied before each wait.
                while (XPending(m_x)) {
                    XEvent event;
                    XNextEvent(m_x, &event);
                    if (event.type == MotionNotify) {
                        std::lock_guard lock(m_mutex);
                        m_seen.push_back({event.xmotion.x_root, event.xmotion.y_root, Clock::now()});
                    }
                }
                pollfd connection{ConnectionNumber(m_x), POLLIN, 0};
                // The 50 ms limit lets the thread notice `m_stop` when no events come.
                poll(&connection, 1, 50);
            }
        });
    }
    ~Recorder()
    {
        // The thread must have ended before the display is closed, as it still uses the
        // connection.
        m_stop = true;
        m_thread.join();
        XCloseDisplay(m_x);
    }
    int width() const { return m_width; }
    int height() const { return m_height; }
    // When (x, y) arrived after `since`, if it did.
    std::optional<Clock::time_point> arrival(int x, int y, Clock::time_point since)
    {
        std::lock_guard lock(m_mutex);
        // Sightings lie in order of arrival, so the first match is the earliest. Both measurements
        // share one recorder and send the same positions; `since` keeps a sighting from the first
        // run from answering for the second.
        for (const auto &seen : m_seen)
            if (seen.x == x && seen.y == y && seen.at >= since)
                return seen.at;
        return std::nullopt;
    }

private:
    struct Seen {
        int x, y;
        Clock::time_point at;
    };
    Display *m_x = nullptr;
    int m_width = 0, m_height = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    // Guards `m_seen`, which the recording thread fills while the main thread searches it.
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
};

// Waits while the Qt event loop keeps running, so the guest goes on receiving frames and sending
// input; a plain sleep would stall both.
void spin(core::Millis time)
{
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}

// The CPU figures are milliseconds of CPU per second of wall time, so 10 means one percent of a
// core. Lost moves are counted apart and do not enter the median or p99.
struct Figures {
    double medianMs = 0, p99Ms = 0;
    int lost = 0;
    double hostIdleMsPerS = 0, hostMovesMsPerS = 0, guestIdleMsPerS = 0, guestMovesMsPerS = 0;
};

// Starts this program again as the host, connects to it as the guest, and measures latency first,
// then CPU. Each call has a host process of its own, which is given time to exit before the
// results are returned.
Figures measure(bool beside, Recorder &recorder, int samples)
{
    QProcess hostProcess;
    hostProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    hostProcess.start(QCoreApplication::applicationFilePath(), {beside ? "host-beside" : "host-serial"});
    hostProcess.waitForReadyRead(30000);
    const auto invitation = LanInvitation::parse(QString::fromUtf8(hostProcess.readLine()).trimmed());
    auto guest = core::runToEnd(LanController::connect(invitation, AccessMode::control, {}));
    int frames = 0;
    guest->onFrame = [&](const DesktopFrame &) { ++frames; };
    // Keeps taking the session's states until there are none or an error ends it. The controller
    // is passed as a parameter because the coroutine outlives the lambda object, and with it
    // anything the lambda had captured.
    core::spawn([](LanController *c) -> QCoro::Task<void> {
        try {
            while (co_await c->nextState()) {
            }
        } catch (const std::exception &) {
        }
    }(guest.get()));
    // Three received frames show that the stream is running before the first move is timed.
    while (frames < 3)
        spin(50ms);

    // A move every 97 ms, so that moves fall on every phase of the 200 ms frame cycle.
    Figures figures;
    std::vector<double> latencies;
    for (int i = 0; i < samples; ++i) {
        // Positions are in ten-thousandths of the screen, from 1000 to 8999. As 37 shares no
        // factor with 8000, `ux` repeats only after 8000 samples, so a late move is not taken for
        // a newer one.
        const int ux = 1000 + (i * 37) % 8000, uy = 1000 + (i * 53) % 8000;
        // This has to give the same pixel as the host does, or the move counts as lost. On a
        // screen 1920 wide, `ux` 1037 becomes 1919 * 1037 / 10000 = 199.
        const int x = int(qint64(recorder.width() - 1) * ux / 10000), y = int(qint64(recorder.height() - 1) * uy / 10000);
        const auto sent = Clock::now();
        guest->sendInput(DesktopInput::parse(QStringLiteral("move %1 %2").arg(ux).arg(uy), true));
        std::optional<Clock::time_point> arrived;
        // The 1 ms polling does not blur the result, as the recorder stamps the arrival on its own
        // thread. A move not seen within two seconds is lost.
        while (!(arrived = recorder.arrival(x, y, sent)) && Clock::now() - sent < 2s)
            spin(1ms);
        if (arrived)
            latencies.push_back(std::chrono::duration<double, std::milli>(*arrived - sent).count());
        else
            ++figures.lost;
        // Waits for what is left of the 97 ms: 67 ms after a move that took 30, nothing after one
        // that took longer.
        spin(core::Millis(std::max<qint64>(0, 97 - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count())));
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        // With 200 arrivals these are the sorted values at index 100 and index 198. If every move
        // was lost, both stay 0.
        figures.medianMs = latencies[latencies.size() / 2];
        figures.p99Ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }

    // CPU: five seconds of frames alone, then five of frames and moves as fast as the host's limit
    // lets a guest send them evenly (60 in a window of one second ends the session at the 61st,
    // which evenly spaced moves at exactly 60 a second can reach).
    const auto cpu = [&](bool moving) {
        // The guest's share is read from this process's own pid, so it includes the recorder and
        // the timers here as well as the controller.
        const double host0 = processCpuSeconds(hostProcess.processId()), guest0 = processCpuSeconds(getpid());
        QElapsedTimer clock;
        clock.start();
        int sent = 0;
        QTimer mover;
        // Qt's default coarse timer may shift its ticks to save wakeups; precise ticks keep the
        // moves evenly spaced, close under the host's limit.
        mover.setTimerType(Qt::PreciseTimer);
        QObject::connect(&mover, &QTimer::timeout, [&] {
            guest->sendInput(DesktopInput::parse(QStringLiteral("move %1 %2").arg(2000 + sent % 500).arg(3000), true));
            ++sent;
        });
        if (moving)
            mover.start(1000 / kMovesPerSecond);
        spin(5000ms);
        mover.stop();
        // Divides by the time that really passed, since the event loop can return later than the
        // five seconds asked for.
        const double seconds = clock.elapsed() / 1000.0;
        return std::pair{(processCpuSeconds(hostProcess.processId()) - host0) * 1000 / seconds,
                         (processCpuSeconds(getpid()) - guest0) * 1000 / seconds};
    };
    std::tie(figures.hostIdleMsPerS, figures.guestIdleMsPerS) = cpu(false);
    std::tie(figures.hostMovesMsPerS, figures.guestMovesMsPerS) = cpu(true);
    guest->close();
    hostProcess.waitForFinished(10000);
    return figures;
}

} // namespace

// One binary plays both parts. The host modes are handled first, so a child never opens a recorder
// or starts children of its own.
int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLatin1(argv[1]) : QString();
    if (mode == "host-beside")
        return runHost(true);
    if (mode == "host-serial")
        return runHost(false);
    if (!qEnvironmentVariableIsSet("DISPLAY")) {
        std::fprintf(stderr, "input_bench needs an X display (DISPLAY), for example Xvfb\n");
        return 2;
    }
    // Without an argument 200 moves are timed; anything below 20, or text that is not a number and
    // so reads as 0, becomes 20.
    const int samples = argc > 1 ? std::max(20, QString::fromLatin1(argv[1]).toInt()) : 200;
    Recorder recorder;
    const Figures before = measure(false, recorder, samples);
    const Figures after = measure(true, recorder, samples);
    std::printf("pointer move, guest sendInput -> host X server, frames streaming at 5/s (%d moves)\n", samples);
    std::printf("  frames in the reading loop (before): median %6.1f ms   p99 %6.1f ms   lost %d\n", before.medianMs,
                before.p99Ms, before.lost);
    std::printf("  frames beside the input (now):       median %6.1f ms   p99 %6.1f ms   lost %d\n", after.medianMs,
                after.p99Ms, after.lost);
    std::printf("CPU, ms per second (now)                  host      guest\n");
    std::printf("  frames only                          %7.1f   %7.1f\n", after.hostIdleMsPerS, after.guestIdleMsPerS);
    std::printf("  frames and %d moves a second         %7.1f   %7.1f\n", kMovesPerSecond, after.hostMovesMsPerS,
                after.guestMovesMsPerS);
    return 0;
}
