// Input lag on a Wayland host: a guest at its full rate (60 commands a second: the pointer swept
// across the screen, a click every fifth command, a typed letter every seventh) through the
// desktop channel's Wayland backend (the portal, our queue and its settles), from the moment a
// command is handed to the backend to the moment the desktop's client reports the press or the
// key. The same work through mutter's own remote-desktop interface, as GNOME's own remote
// desktop service drives it (no portal, no queue, nothing kept apart), is the reference.
// Runs inside scripts/wayland-session; answers the system's dialog itself.
//
//   scripts/wayland-session build/bin/wayland_input_bench [SECONDS]
#include "engine/messenger.h"
#include "runner/input_mapping.h"
#include "runner/wayland_desktop.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <vector>

using namespace quelto;

namespace {

// One command of the workload: a click or a key is reported by the desktop's client.
struct Command {
    QString text;
    enum { motion, click, key } kind = motion;
};

std::vector<Command> workload(int seconds)
{
    std::vector<Command> commands;
    for (int i = 0; i < seconds * 60; ++i) {
        const int x = 500 + (i * 97) % 9000, y = 500 + (i * 53) % 9000;
        if (i % 5 == 4)
            commands.push_back({QStringLiteral("click %1 %2").arg(x).arg(y), Command::click});
        else if (i % 7 == 6)
            commands.push_back({QStringLiteral("char 61"), Command::key});
        else
            commands.push_back({QStringLiteral("move %1 %2").arg(x).arg(y), Command::motion});
    }
    return commands;
}

// The client's reports, each with the moment it was read.
class Reports {
public:
    // Read as they come (the clock is read then), not at the workload's ticks.
    explicit Reports(QProcess &probe) : m_probe(probe) { QObject::connect(&probe, &QProcess::readyReadStandardOutput, [this] { read(); }); }
    void read()
    {
        while (m_probe.canReadLine()) {
            const QByteArray line = m_probe.readLine().trimmed();
            if (line.startsWith("press ")) {
                clicks.push_back(m_clock.nsecsElapsed());
                const QList<QByteArray> parts = line.split(' ');
                places.push_back(QPoint(parts.value(1).toInt(), parts.value(2).toInt()));
            }
            else if (line.startsWith("key 65 "))
                keys.push_back(m_clock.nsecsElapsed());
        }
    }
    qint64 now() const { return m_clock.nsecsElapsed(); }
    void start() { m_clock.start(); clicks.clear(); keys.clear(); places.clear(); }
    std::vector<qint64> clicks, keys;
    std::vector<QPoint> places;  // where each press landed

private:
    QProcess &m_probe;
    QElapsedTimer m_clock;
};

bool spin(const std::function<bool()> &done, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

struct Lags {
    std::vector<double> clicks, keys;
    int refused = 0;
    int misplaced = 0;  // presses that landed elsewhere than their command said
};

// Sends the workload at 60 commands a second through `send` and pairs each click and key with
// the report that answers it, in order.
Lags run(const std::vector<Command> &commands, QSize screen, Reports &reports,
         const std::function<bool(const Command &)> &send)
{
    Lags lags;
    std::vector<qint64> sentClicks, sentKeys;
    std::vector<QPoint> targets;
    reports.read();
    reports.start();
    QElapsedTimer clock;
    clock.start();
    for (size_t i = 0; i < commands.size(); ++i) {
        spin([&] { return clock.nsecsElapsed() >= qint64(i) * 1000000000 / 60; }, 1000);
        const qint64 at = reports.now();
        if (!send(commands[i])) {
            ++lags.refused;
            continue;
        }
        if (commands[i].kind == Command::click) {
            sentClicks.push_back(at);
            const QStringList parts = commands[i].text.split(u' ');
            targets.push_back(runner::clickPoint(QRect(QPoint(0, 0), screen), parts[1].toLongLong(), parts[2].toLongLong()));
        }
        else if (commands[i].kind == Command::key)
            sentKeys.push_back(at);
        reports.read();
    }
    spin([&] {
        reports.read();
        return reports.clicks.size() >= sentClicks.size() && reports.keys.size() >= sentKeys.size();
    }, 10000);
    for (size_t i = 0; i < std::min(sentClicks.size(), reports.clicks.size()); ++i) {
        lags.clicks.push_back(double(reports.clicks[i] - sentClicks[i]) / 1e6);
        lags.misplaced += reports.places[i] != targets[i];
    }
    for (size_t i = 0; i < std::min(sentKeys.size(), reports.keys.size()); ++i)
        lags.keys.push_back(double(reports.keys[i] - sentKeys[i]) / 1e6);
    lags.refused += int(sentClicks.size() - std::min(sentClicks.size(), reports.clicks.size()));
    return lags;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

void print(const char *path, const Lags &lags, size_t clicks, size_t keys)
{
    std::printf("%-34s clicks %3zu/%-3zu median %6.1f p90 %6.1f max %6.1f ms | keys %3zu/%-3zu median %6.1f p90 %6.1f "
                "max %6.1f ms | refused %d, misplaced %d\n",
                path, lags.clicks.size(), clicks, percentile(lags.clicks, 0.5), percentile(lags.clicks, 0.9),
                percentile(lags.clicks, 1.0), lags.keys.size(), keys, percentile(lags.keys, 0.5),
                percentile(lags.keys, 0.9), percentile(lags.keys, 1.0), lags.refused, lags.misplaced);
}

// Mutter's own remote-desktop session, with the monitor's screencast that absolute motion needs.
class MutterDevices {
public:
    bool start()
    {
        auto bus = QDBusConnection::sessionBus();
        const auto created = bus.call(QDBusMessage::createMethodCall(
            "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession"));
        if (created.type() != QDBusMessage::ReplyMessage)
            return false;
        m_session = created.arguments().value(0).value<QDBusObjectPath>().path();
        auto get = QDBusMessage::createMethodCall("org.gnome.Mutter.RemoteDesktop", m_session, "org.freedesktop.DBus.Properties", "Get");
        get << QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session") << QStringLiteral("SessionId");
        const QString id = bus.call(get).arguments().value(0).value<QDBusVariant>().variant().toString();
        auto cast = QDBusMessage::createMethodCall("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast",
                                                   "org.gnome.Mutter.ScreenCast", "CreateSession");
        cast << QVariantMap{{"remote-desktop-session-id", id}};
        const QString castSession = bus.call(cast).arguments().value(0).value<QDBusObjectPath>().path();
        auto record = QDBusMessage::createMethodCall("org.gnome.Mutter.ScreenCast", castSession,
                                                     "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor");
        record << QString() << QVariantMap();
        m_stream = bus.call(record).arguments().value(0).value<QDBusObjectPath>().path();
        // A fresh seat's first key and motion are lost or late: they go before the work, as the
        // backend's do.
        return !m_stream.isEmpty() && notify("Start", {}) && notify("NotifyKeyboardKeysym", {0xffe1u, true})
            && notify("NotifyKeyboardKeysym", {0xffe1u, false}) && notify("NotifyPointerMotion", {0.0, 0.0});
    }
    bool send(const Command &command, QSize screen)
    {
        if (command.kind == Command::key)
            return notify("NotifyKeyboardKeysym", {0x61u, true}) && notify("NotifyKeyboardKeysym", {0x61u, false});
        const QStringList parts = command.text.split(u' ');
        const QPoint p = runner::clickPoint(QRect(QPoint(0, 0), screen), parts[1].toLongLong(), parts[2].toLongLong());
        if (!notify("NotifyPointerMotionAbsolute", {m_stream, double(p.x()), double(p.y())}))
            return false;
        return command.kind != Command::click
            || (notify("NotifyPointerButton", {0x110, true}) && notify("NotifyPointerButton", {0x110, false}));
    }

private:
    bool notify(const QString &method, const QVariantList &arguments)
    {
        auto call = QDBusMessage::createMethodCall("org.gnome.Mutter.RemoteDesktop", m_session,
                                                   "org.gnome.Mutter.RemoteDesktop.Session", method);
        call.setArguments(arguments);
        // As the service does: the calls go out without waiting for their answers.
        return QDBusConnection::sessionBus().send(call);
    }
    QString m_session, m_stream;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    QProcess probe;
    probe.start(QCoreApplication::applicationDirPath() + "/wayland_probe", {});
    if (!spin([&] { return probe.canReadLine(); }, 15000)) {
        std::fprintf(stderr, "the desktop's client did not show\n");
        return 1;
    }
    const QList<QByteArray> ready = probe.readLine().trimmed().split(' ');
    const QSize screen(ready.value(1).toInt(), ready.value(2).toInt());
    const std::vector<Command> commands = workload(seconds);
    const size_t clicks = size_t(std::count_if(commands.begin(), commands.end(), [](const Command &c) { return c.kind == Command::click; }));
    const size_t keys = size_t(std::count_if(commands.begin(), commands.end(), [](const Command &c) { return c.kind == Command::key; }));
    Reports reports(probe);
    std::printf("%d s at 60 commands a second on a %dx%d screen: %zu clicks, %zu keys\n", seconds, screen.width(),
                screen.height(), clicks, keys);

    {
        runner::WaylandDesktop desktop;
        QProcess dialog;
        dialog.start("/usr/bin/python3", {QStringLiteral(QUELTO_SOURCE_DIR) + "/tests/system/portal_dialog.py", "share",
                                          "--allow-input"});
        bool prepared = false;
        desktop.prepare(true, std::make_shared<engine::MethodResult>([&](const QByteArray &) { prepared = true; }));
        if (!spin([&] { return prepared; }, 60000) || !desktop.input(QStringLiteral("move 5000 5000"))) {
            std::fprintf(stderr, "the portal did not grant control: %s\n", dialog.readAll().constData());
            return 1;
        }
        // The session's own first keys and motion are over before the work starts.
        spin([] { return false; }, 500);
        print("portal and queue (this program)", run(commands, screen, reports, [&](const Command &c) { return desktop.input(c.text); }),
              clicks, keys);
        desktop.stop();
        dialog.waitForFinished(5000);
    }
    MutterDevices mutter;
    if (!mutter.start()) {
        std::fprintf(stderr, "mutter's remote desktop did not start\n");
        return 1;
    }
    spin([] { return false; }, 500);
    print("mutter directly (reference)", run(commands, screen, reports, [&](const Command &c) { return mutter.send(c, screen); }),
          clicks, keys);
    probe.closeWriteChannel();
    probe.waitForFinished(3000);
    return 0;
}
