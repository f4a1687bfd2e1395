// The desktop channel on a headless GNOME Wayland desktop (scripts/wayland-session runs this
// program): the portal's own dialog answered as a person would, frames through PipeWire, input
// through the portal, seen by a Wayland client of our own.
#include "runner/channel_call.h"
#include "runner/desktop_channel.h"
#include "runner/desktop_texts.h"
#include "runner/input_mapping.h"
#include "runner/pipewire_stream.h"
#include "runner/portal_capture.h"
#include "parts/desktop/stream_picture.h"
#include "runner/portal_session.h"
#include "runner/wayland_desktop.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QStringDecoder>
#include <QStandardPaths>
#include <fcntl.h>
#include <gtest/gtest.h>

using namespace quelto;
using namespace quelto::testkit;
using namespace std::chrono_literals;

namespace {

QString sourceDir()
{
    return QStringLiteral(QUELTO_SOURCE_DIR);
}

bool near(QRgb a, QRgb b, int tolerance = 24)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance
        && std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

class WaylandDesktopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qEnvironmentVariableIsSet("WAYLAND_DISPLAY")) << "runs inside scripts/wayland-session";
        probe.start(QCoreApplication::applicationDirPath() + "/wayland_probe", {});
        ASSERT_TRUE(spinUntil([&] { return probe.canReadLine(); }, 10000ms)) << probe.readAllStandardError().constData();
        const QList<QByteArray> ready = probe.readLine().trimmed().split(' ');
        ASSERT_EQ(ready.value(0), "ready");
        screen = QSize(ready.value(1).toInt(), ready.value(2).toInt());
        runner::QLDesktopChannel::install(&messenger);
    }
    void TearDown() override
    {
        // The channel goes with the messenger's handler: the portal session ends with it.
        engine::setMethodCallHandler(messenger, kDesktopChannel, nullptr);
        probe.closeWriteChannel();
        probe.waitForFinished(3000);
        if (dialog) {
            dialog->kill();
            dialog->waitForFinished(3000);
            if (HasFailure())
                std::fprintf(stderr, "dialog helper said: %s\n", dialog->readAll().constData());
        }
    }

    ChannelReply call(const QString &method, const QVariant &argument) { return callChannel(messenger, method, argument); }

    // Answers the next portal dialog as a person would.
    void answer(const QStringList &how)
    {
        dialog = std::make_unique<QProcess>();
        dialog->start("/usr/bin/python3", QStringList{sourceDir() + "/tests/system/portal_dialog.py"} + how);
        ASSERT_TRUE(dialog->waitForStarted());
    }
    bool answered()
    {
        if (!dialog)
            return false;
        if (dialog->state() != QProcess::NotRunning)
            dialog->waitForFinished(10000);
        return dialog->readAllStandardOutput().contains("answered");
    }

    // The probe's next report, or an empty line after `limit`.
    QByteArray report(core::Millis limit = 5000ms)
    {
        if (!spinUntil([&] { return probe.canReadLine(); }, limit))
            return {};
        return probe.readLine().trimmed();
    }
    // The next report but button and modifier releases.
    QByteArray next(core::Millis limit = 5000ms)
    {
        QByteArray line;
        do
            line = report(limit);
        while (line.startsWith("release ") || line.startsWith("keyup "));
        return line;
    }

    // The next `count` presses the desktop saw (fewer when it stops seeing any).
    QList<QByteArray> presses(qsizetype count)
    {
        QList<QByteArray> seen;
        while (seen.size() < count) {
            const QByteArray line = next(10000ms);
            if (line.isEmpty())
                break;
            if (line.startsWith("press "))
                seen.append(line);
        }
        return seen;
    }

    // A capture of a portal session of its own (the user shares in the dialog), with its first
    // picture; none when that fails.
    std::unique_ptr<runner::PortalCapture> ownCapture(runner::PortalSession &session)
    {
        answer({"share"});
        const auto started = core::runToEnd(session.start(false, QString()), 30000ms);
        auto stream = runner::PipeWireStream::open(fcntl(started.remote.fileDescriptor(), F_DUPFD_CLOEXEC, 3), started.node);
        if (!stream)
            return nullptr;
        auto capture = std::make_unique<runner::PortalCapture>(std::move(stream));
        if (!capture->waitForFirstFrame(12000ms))
            return nullptr;
        return capture;
    }

    QImage capture(int edge)
    {
        const ChannelReply reply = call("capture", edge);
        EXPECT_TRUE(reply.ok) << reply.error.toStdString();
        return QImage::fromData(reply.value.toByteArray(), "JPEG");
    }

    engine::Messenger messenger;
    QProcess probe;
    QSize screen;
    std::unique_ptr<QProcess> dialog;
};

// Whether mutter still streams the monitor to anyone.
bool monitorStreamed()
{
    QProcess list;
    list.start("pw-cli", {"ls", "Node"});
    list.waitForFinished(10000);
    return list.readAllStandardOutput().contains("node.name = \"mutter\"");
}

void expectQuadrants(const QImage &image)
{
    ASSERT_FALSE(image.isNull());
    const int w = image.width(), h = image.height();
    EXPECT_TRUE(near(image.pixel(w / 4, h / 4), qRgb(220, 30, 30)));
    EXPECT_TRUE(near(image.pixel(3 * w / 4, h / 4), qRgb(30, 200, 40)));
    EXPECT_TRUE(near(image.pixel(w / 4, 3 * h / 4), qRgb(30, 40, 220)));
    EXPECT_TRUE(near(image.pixel(3 * w / 4, 3 * h / 4), qRgb(240, 240, 240)));
}

} // namespace

TEST_F(WaylandDesktopTest, ACancelledDialogGivesTheRefusal)
{
    answer({"cancel"});
    EXPECT_EQ(call("prepare", "control").error, runner::kPortalCancelledText);
    EXPECT_TRUE(answered());
    EXPECT_EQ(call("capture", 1440).error, runner::kChangedText);
    EXPECT_EQ(call("input", "key tab").error, runner::kPortalInputFailedText);
    // The request is still open: allowing again brings the system's dialog again, and sharing
    // there shares. (With control: a view-only choice would be remembered for the tests after.)
    answer({"share", "--allow-input"});
    const ChannelReply retried = call("prepare", "control");
    EXPECT_TRUE(retried.ok) << retried.error.toStdString();
    EXPECT_TRUE(answered());
    EXPECT_FALSE(capture(1440).isNull());
}

TEST_F(WaylandDesktopTest, ControlAllowedInTheDialogShowsTheScreenAndTakesClicksAndKeys)
{
    answer({"share", "--allow-input"});
    const ChannelReply prepared = call("prepare", "control");
    ASSERT_TRUE(prepared.ok) << prepared.error.toStdString();
    EXPECT_TRUE(answered());

    const QImage full = capture(2560);
    EXPECT_EQ(full.size(), screen);
    expectQuadrants(full);
    const QImage small = capture(1440);
    EXPECT_EQ(small.size(), QSize(1440, 1440 * screen.height() / screen.width()));
    expectQuadrants(small);

    // Clicks land where the guest's numbers say, corners included.
    struct Click {
        int x, y;
    } clicks[] = {{2500, 2500}, {0, 0}, {10000, 10000}, {7500, 6000}};
    for (const Click &c : clicks) {
        ASSERT_TRUE(call("input", QStringLiteral("click %1 %2").arg(c.x).arg(c.y)).ok);
        const QPoint expected(runner::clickPoint(QRect(QPoint(0, 0), screen), c.x, c.y));
        EXPECT_EQ(next(), QStringLiteral("press %1 %2").arg(expected.x()).arg(expected.y()).toLatin1());
    }

    // Every key of the table and characters from three planes, the very first one included.
    struct Key {
        const char *command;
        const char *seen;
    } keys[] = {{"key enter", "key 16777220 000d"},  {"key tab", "key 16777217 0009"},
                {"key backspace", "key 16777219 0008"}, {"key escape", "key 16777216 001b"},
                {"key left", "key 16777234 -"},        {"key right", "key 16777236 -"},
                {"key down", "key 16777237 -"},        {"key up", "key 16777235 -"},
                {"char 61", "key 65 0061"},            {"char 7e", "key 126 007e"},
                {"char 5a", "key 90 005a"},            {"char 20", "key 32 0020"}};
    for (const Key &k : keys) {
        ASSERT_TRUE(call("input", QString::fromLatin1(k.command)).ok) << k.command;
        // A character that needs Shift on this layout comes after the Shift key's own press.
        QByteArray seen = next();
        if (seen == "key 16777248 -")
            seen = next();
        EXPECT_EQ(seen, QByteArray(k.seen)) << k.command;
    }
    EXPECT_EQ(call("input", "key home").error, runner::kPortalInputFailedText);
}

// Clicks sent as fast as a guest may send them each land where they say, in order: the
// compositor takes a motion in before the press that follows it.
TEST_F(WaylandDesktopTest, ClicksInQuickSuccessionLandInOrderWhereTheySay)
{
    answer({"share", "--allow-input"});
    ASSERT_TRUE(call("prepare", "control").ok);
    EXPECT_TRUE(answered());
    QList<QByteArray> expected;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 30; ++i) {
        const int x = 500 + (i * 2917) % 9000, y = 500 + (i * 4561) % 9000;
        ASSERT_TRUE(call("input", QStringLiteral("click %1 %2").arg(x).arg(y)).ok);
        const QPoint point(runner::clickPoint(QRect(QPoint(0, 0), screen), x, y));
        expected.append(QStringLiteral("press %1 %2").arg(point.x()).arg(point.y()).toLatin1());
    }
    EXPECT_EQ(presses(expected.size()).join('|').toStdString(), expected.join('|').toStdString());
    std::printf("30 clicks applied in %lld ms\n", qint64(clock.elapsed()));
}

// A guest at its full rate for seconds (60 commands a second: sweeps of the pointer, a click
// every fifth command, keys) is never turned away, and every click lands, in order.
TEST_F(WaylandDesktopTest, AGuestAtItsFullRateIsNeverTurnedAway)
{
    answer({"share", "--allow-input"});
    ASSERT_TRUE(call("prepare", "control").ok);
    EXPECT_TRUE(answered());
    QList<QByteArray> expected;
    for (int i = 0; i < 180; ++i) {
        const int x = 300 + (i * 53) % 9400, y = 300 + (i * 97) % 9400;
        QString command = QStringLiteral("move %1 %2").arg(x).arg(y);
        if (i % 5 == 4) {
            command = QStringLiteral("click %1 %2").arg(x).arg(y);
            const QPoint point(runner::clickPoint(QRect(QPoint(0, 0), screen), x, y));
            expected.append(QStringLiteral("press %1 %2").arg(point.x()).arg(point.y()).toLatin1());
        } else if (i % 5 == 2) {
            command = QStringLiteral("press right");
        }
        const ChannelReply reply = call("input", command);
        ASSERT_TRUE(reply.ok) << "command " << i << ": " << reply.error.toStdString();
        spinUntil([] { return false; }, 16ms);
    }
    EXPECT_EQ(presses(expected.size()).join('|').toStdString(), expected.join('|').toStdString());
}

TEST_F(WaylandDesktopTest, TheInputExtensionsButtonsDragsWheelAndCombinations)
{
    answer({"share", "--allow-input"});
    const ChannelReply prepared = call("prepare", "control");
    ASSERT_TRUE(prepared.ok) << prepared.error.toStdString();
    EXPECT_TRUE(answered());
    const auto at = [&](int x, int y) {
        const QPoint p = runner::clickPoint(QRect(QPoint(0, 0), screen), x, y);
        return QStringLiteral("%1 %2").arg(p.x()).arg(p.y()).toLatin1();
    };
    // Reports other than these (a Shift of the session's start, motion) are not counted.
    const auto nextOf = [&](const QList<QByteArray> &kinds) {
        for (QByteArray line = report(); !line.isEmpty(); line = report())
            for (const QByteArray &kind : kinds)
                if (line.startsWith(kind + ' '))
                    return line;
        return QByteArray();
    };
    const QList<QByteArray> pointer{"press", "button", "release", "wheel"};
    for (const char *command : {"down right 2500 2500", "up right 2500 2500", "down left 1000 1000", "move 3000 2000",
                                "up left 6000 7000", "scroll 0 2", "scroll -1 0", "down middle 9000 9000",
                                "up middle 9000 9000"})
        ASSERT_TRUE(call("input", QString::fromLatin1(command)).ok) << command;
    EXPECT_EQ(nextOf(pointer), "button 2 " + at(2500, 2500));
    EXPECT_EQ(nextOf(pointer), "release 2 " + at(2500, 2500));
    EXPECT_EQ(nextOf(pointer), "press " + at(1000, 1000));
    EXPECT_EQ(nextOf(pointer), "release 1 " + at(6000, 7000)) << "the drag ended where the guest let go";
    // One wheel event a notch.
    EXPECT_EQ(nextOf(pointer), "wheel 0 -120");
    EXPECT_EQ(nextOf(pointer), "wheel 0 -120");
    EXPECT_EQ(nextOf(pointer), "wheel 120 0");
    EXPECT_EQ(nextOf(pointer), "button 4 " + at(9000, 9000));
    EXPECT_EQ(nextOf(pointer), "release 4 " + at(9000, 9000));

    const QList<QByteArray> keys{"key", "combo"};
    // (Alt with function keys belongs to the window manager.)
    for (const char *command : {"press ctrl+s", "press ctrl+shift+f5", "press delete", "press home"})
        ASSERT_TRUE(call("input", QString::fromLatin1(command)).ok) << command;
    EXPECT_EQ(nextOf({"combo"}), QByteArray("combo ") + QByteArray::number(Qt::Key_S) + ' ' + QByteArray::number(int(Qt::ControlModifier)));
    EXPECT_EQ(nextOf({"combo"}), QByteArray("combo ") + QByteArray::number(Qt::Key_F5) + ' '
                                     + QByteArray::number(int(Qt::ControlModifier | Qt::ShiftModifier)));
    EXPECT_EQ(nextOf({"key 16777223"}), "key 16777223 007f");
    EXPECT_EQ(nextOf({"key 16777232"}), "key 16777232 -");

    // A modifier alone goes down and up again by itself; the key after it has nothing held.
    // Super alone is mutter's own (its overlay key, the Activities view on a GNOME desktop): no
    // client sees it, and it is not left held either.
    for (const char *command : {"tap shift", "tap ctrl", "tap super", "press a"})
        ASSERT_TRUE(call("input", QString::fromLatin1(command)).ok) << command;
    QList<QByteArray> seen;
    for (QByteArray line = report(); !line.isEmpty(); line = report()) {
        if (line.startsWith("key ") || line.startsWith("keyup ") || line.startsWith("combo "))
            seen << line;
        if (line.startsWith("key 65 ") || line.startsWith("combo 65 "))
            break;
    }
    const QByteArray shift = QByteArray::number(Qt::Key_Shift), ctrl = QByteArray::number(Qt::Key_Control);
    EXPECT_EQ(seen, (QList<QByteArray>{"key " + shift + " -", "keyup " + shift, "key " + ctrl + " -", "keyup " + ctrl,
                                       "key 65 0061"}));
}

// GNOME 43 drops a keysym that no key of its layout has: é, 中 and 😀 go by their code, which a
// GTK program takes (as every program does that uses IBus), in order with what the layout types.
TEST_F(WaylandDesktopTest, CharactersTheLayoutLacksArriveByTheirCode)
{
    answer({"share", "--allow-input"});
    const ChannelReply prepared = call("prepare", "control");
    ASSERT_TRUE(prepared.ok) << prepared.error.toStdString();
    QProcess entry;
    entry.start("/usr/bin/python3", {sourceDir() + "/tests/runner/gtk_entry.py"});
    QString text;
    bool focused = false;
    const auto follow = [&] {
        while (entry.canReadLine()) {
            const QByteArray line = entry.readLine().trimmed();
            focused = focused || line == "focused";
            if (line.startsWith("text")) {
                text = QStringDecoder(QStringConverter::Utf16BE).decode(QByteArray::fromHex(line.mid(5)));
            }
        }
    };
    // Keys go to the window that has the keyboard: the field's, once the compositor gave it.
    ASSERT_TRUE(spinUntil([&] { follow(); return focused; }, 20000ms)) << entry.readAllStandardError().toStdString();
    for (const char *command : {"char 61", "char e9", "char 4e2d", "char 62", "char 1f600", "char 63"})
        ASSERT_TRUE(call("input", QString::fromLatin1(command)).ok) << command;
    const QString expected = QStringLiteral("aé中b😀c");
    EXPECT_TRUE(spinUntil([&] { follow(); return text == expected; }, 10000ms)) << text.toStdString();

    // A guest types its clipboard's Chinese text at its typing pace, faster than the desktop
    // takes characters by code: they wait, none is refused or lost.
    const QString chinese = QStringLiteral("远程协助让人们跨越网络互相帮助机主可以随时结束共享访客看到主显示器并在允许时点击和输入");
    for (const QChar c : chinese) {
        ASSERT_TRUE(call("input", QStringLiteral("char %1").arg(c.unicode(), 0, 16)).ok) << "character " << text.size();
        spinUntil([] { return false; }, 40ms);
    }
    EXPECT_TRUE(spinUntil([&] { follow(); return text == expected + chinese; }, 30000ms)) << text.toStdString();
    entry.kill();
    entry.waitForFinished();
}

// A guest's pointer at its full rate: motions and wheel turns that wait behind each other join
// into one, so a fast wheel and a pointer swept across the screen never fill the queue, no notch
// is lost, and the click after them lands where the pointer ended.
TEST_F(WaylandDesktopTest, MotionsAndWheelTurnsThatWaitJoinWithoutLosingANotch)
{
    answer({"share", "--allow-input"});
    const ChannelReply prepared = call("prepare", "control");
    ASSERT_TRUE(prepared.ok) << prepared.error.toStdString();
    EXPECT_TRUE(answered());
    constexpr int kTurns = 300;
    for (int i = 0; i < kTurns; ++i) {
        ASSERT_TRUE(call("input", QStringLiteral("move %1 %2").arg(i * 30).arg(5000)).ok) << "move " << i;
        ASSERT_TRUE(call("input", QStringLiteral("scroll 0 1")).ok) << "scroll " << i;
    }
    ASSERT_TRUE(call("input", "down left 7000 3000").ok);
    ASSERT_TRUE(call("input", "up left 7000 3000").ok);
    const QPoint p = runner::clickPoint(QRect(QPoint(0, 0), screen), 7000, 3000);
    int notches = 0;
    QByteArray line;
    for (line = report(); !line.isEmpty() && !line.startsWith("release "); line = report())
        notches += line == "wheel 0 -120";
    EXPECT_EQ(notches, kTurns) << "notches were lost or made up";
    EXPECT_EQ(line, QByteArray("release 1 %1 %2").replace("%1", QByteArray::number(p.x())).replace("%2", QByteArray::number(p.y())));
}

// A held combination repeats faster than the compositor settles modifiers (Ctrl+Right at a
// keyboard's repeat rate, and more): every repeat is taken (with Ctrl going down and up for each,
// the queue filled and the session ended), arrives with Ctrl held, and Ctrl is up afterwards.
TEST_F(WaylandDesktopTest, ARepeatedCombinationKeepsItsModifiersDownAndKeepsUp)
{
    answer({"share", "--allow-input"});
    const ChannelReply prepared = call("prepare", "control");
    ASSERT_TRUE(prepared.ok) << prepared.error.toStdString();
    EXPECT_TRUE(answered());
    const QByteArray combo = QByteArray("combo ") + QByteArray::number(Qt::Key_Right) + ' '
        + QByteArray::number(int(Qt::ControlModifier));
    constexpr int kRepeats = 70;
    for (int i = 0; i < kRepeats; ++i)
        ASSERT_TRUE(call("input", "press ctrl+right").ok) << "repeat " << i;
    int seen = 0;
    for (QByteArray line = report(); !line.isEmpty() && seen < kRepeats; line = report()) {
        EXPECT_NE(line, "key " + QByteArray::number(Qt::Key_Right) + " -") << "a repeat without Ctrl";
        if (line == combo)
            ++seen;
    }
    EXPECT_EQ(seen, kRepeats);
    ASSERT_TRUE(call("input", "press a").ok);
    QByteArray line;
    do
        line = report();
    while (!line.isEmpty() && !line.startsWith("key 65") && !line.startsWith("combo 65"));
    EXPECT_EQ(line, "key 65 0061") << "Ctrl went up again";
}

TEST_F(WaylandDesktopTest, ViewOnlyIsAskedOnceThenRemembered)
{
    answer({"share"});
    const ChannelReply first = call("prepare", "view");
    ASSERT_TRUE(first.ok) << first.error.toStdString();
    EXPECT_TRUE(answered());
    expectQuadrants(capture(1440));

    // Nobody answers now: the system remembered the choice.
    runner::QLDesktopChannel::install(&messenger);
    QElapsedTimer clock;
    clock.start();
    const ChannelReply again = call("prepare", "view");
    ASSERT_TRUE(again.ok) << again.error.toStdString();
    EXPECT_LT(clock.elapsed(), 5000);
    expectQuadrants(capture(2560));
}

TEST_F(WaylandDesktopTest, AnUnchangedScreenReusesTheLastPictureAndAChangeIsSeen)
{
    // The capture on its own stream, so that its counts can be read.
    runner::PortalSession session;
    const auto own = ownCapture(session);
    ASSERT_TRUE(own);
    runner::PortalCapture &capture = *own;
    const auto first = capture.capture(1440);
    ASSERT_TRUE(first.error.isEmpty()) << first.error.toStdString();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(capture.capture(1440).jpeg, first.jpeg);
    EXPECT_EQ(capture.counts().reused, 3);
    EXPECT_EQ(capture.counts().fullGrabs, 1);

    probe.write("fill 2040a0\n");
    QByteArray changed;
    ASSERT_TRUE(spinUntil([&] {
        const auto reply = capture.capture(1440);
        changed = reply.jpeg;
        return reply.jpeg != first.jpeg;
    }, 5000ms));
    const QImage image = QImage::fromData(changed, "JPEG");
    EXPECT_TRUE(near(image.pixel(image.width() / 4, image.height() / 4), qRgb(0x20, 0x40, 0xa0)));
    EXPECT_EQ(capture.counts().partialGrabs, 1) << "the frame was built from its changed tiles";
    session.close();
}

// Streaming from the portal's buffers: the picture for the view, nothing while mutter's buffers
// show the same screen, and a change drawn over the guest's picture.
TEST_F(WaylandDesktopTest, TheStreamSendsOnlyWhatChangedInTheBuffers)
{
    runner::PortalSession session;
    const auto own = ownCapture(session);
    ASSERT_TRUE(own);
    runner::PortalCapture &capture = *own;
    runner::StreamEncoder::Ask ask;
    ask.view = QSize(640, 640);
    ask.full = true;
    const auto first = capture.stream(ask);
    ASSERT_TRUE(first.error.isEmpty()) << first.error.toStdString();
    StreamPicture picture;
    picture.apply(first.frame.picture, first.frame.tiles);
    EXPECT_EQ(first.frame.picture.width(), 640);
    ask.full = false;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(capture.stream(ask).frame.tiles.isEmpty());

    probe.write("fill 2040a0\n");
    ASSERT_TRUE(spinUntil([&] {
        const auto reply = capture.stream(ask);
        if (!reply.frame.tiles.isEmpty())
            picture.apply(reply.frame.picture, reply.frame.tiles);
        return near(picture.image().pixel(picture.image().width() / 4, picture.image().height() / 4), qRgb(0x20, 0x40, 0xa0));
    }, 5000ms));
    session.close();
}

TEST_F(WaylandDesktopTest, ASharingThatNoLongerAsksForFramesIsClosed)
{
    // The channel is not told when a sharing ends; the guest just stops asking for frames.
    auto desktop = std::make_shared<runner::WaylandDesktop>(1500);
    engine::setMethodCallHandler(messenger, kDesktopChannel,
                                 [desktop](const QString &method, const QVariant &argument,
                                           std::shared_ptr<engine::MethodResult> result) {
                                     if (method == QLatin1String("prepare"))
                                         desktop->prepare(argument.toString() == QLatin1String("control"), result);
                                     else
                                         desktop->capture(argument.toInt(), result);
                                 });
    answer({"share"});  // unless the choice was remembered already
    ASSERT_TRUE(call("prepare", "view").ok);
    for (int i = 0; i < 4; ++i) {
        const ChannelReply reply = call("capture", 1440);
        EXPECT_TRUE(reply.ok) << reply.error.toStdString();
        spinUntil([] { return false; }, 500ms);
    }
    EXPECT_TRUE(monitorStreamed()) << "captures keep it open";
    EXPECT_TRUE(spinUntil([] { return !monitorStreamed(); }, 5000ms)) << "the portal session was left open";
    EXPECT_EQ(call("capture", 1440).error, runner::kChangedText);
}

// The host's session ends (whichever way): the channel is told, and the system stops streaming
// the monitor at once, not after the idle limit.
TEST_F(WaylandDesktopTest, ReleaseEndsTheSharingAtOnce)
{
    answer({"share"});  // unless the choice was remembered already
    ASSERT_TRUE(call("prepare", "view").ok);
    EXPECT_FALSE(capture(1440).isNull());
    ASSERT_TRUE(monitorStreamed());
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(call("release", {}).ok);
    EXPECT_TRUE(spinUntil([] { return !monitorStreamed(); }, 5000ms)) << "the portal session was left open";
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_EQ(call("capture", 1440).error, runner::kChangedText);
}

// The sharing ends as soon as the system streams the monitor, while the prepare may still wait
// for the first picture (mutter sends none for seconds on some still screens): the end takes no
// time and the prepare is answered at once, whichever step it was at.
TEST_F(WaylandDesktopTest, ReleaseDuringAPrepareAnswersItAtOnce)
{
    answer({"share"});  // unless the choice was remembered already
    auto prepared = core::spawn(invokeMethod(&messenger, kDesktopChannel, "prepare", "view"));
    ASSERT_TRUE(spinUntil([] { return monitorStreamed(); }, 20000ms));
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(call("release", {}).ok);
    EXPECT_LT(clock.elapsed(), 500) << "ending the sharing waited for the picture";
    EXPECT_TRUE(spinUntil([&] { return prepared.isCompleted(); }, 1000ms)) << "the prepare was never answered";
    EXPECT_TRUE(spinUntil([] { return !monitorStreamed(); }, 5000ms)) << "the portal session was left open";
}

// A sharing that ends while the system's dialog is still up takes the dialog away: nobody can
// press Share afterwards for a sharing that is over (the screen cast would run with nothing to
// stop it).
TEST_F(WaylandDesktopTest, ReleaseWhileTheSystemsDialogIsUpTakesTheDialogAway)
{
    const auto helper = [&](const QString &mode) {
        QProcess process;
        process.start("/usr/bin/python3", {sourceDir() + "/tests/system/portal_dialog.py", mode, "--timeout", "20"});
        spinUntil([&] { return process.state() == QProcess::NotRunning; }, 30000ms);
        return process.readAllStandardOutput().trimmed();
    };
    // Control always asks in the dialog: no remembered choice skips it.
    auto prepared = core::spawn(invokeMethod(&messenger, kDesktopChannel, "prepare", "control"));
    ASSERT_EQ(helper("shown"), "shown");
    EXPECT_TRUE(call("release", {}).ok);
    EXPECT_EQ(helper("gone"), "gone") << "the system's dialog stayed on the screen after the sharing ended";
    EXPECT_TRUE(spinUntil([&] { return prepared.isCompleted(); }, 3000ms)) << "the prepare was never answered";
    EXPECT_FALSE(spinUntil([] { return monitorStreamed(); }, 2000ms)) << "a screen cast started after the end";
}

// The portal going away ends the sharing: captures and input say so instead of the last
// picture and input that goes nowhere but reports success.
TEST_F(WaylandDesktopTest, APortalThatGoesAwayEndsTheSharing)
{
    answer({"share", "--allow-input"});
    ASSERT_TRUE(call("prepare", "control").ok);
    ASSERT_FALSE(capture(1440).isNull());
    ASSERT_TRUE(call("input", "click 5000 5000").ok);
    QProcess kill;
    kill.start("pkill", {"-x", "xdg-desktop-por"});  // the frontend's name, as the kernel cuts it
    ASSERT_TRUE(kill.waitForFinished(5000));
    ASSERT_EQ(kill.exitCode(), 0) << "no portal to end";
    QString error;
    EXPECT_TRUE(spinUntil([&] {
        error = call("input", "click 5000 5000").error;
        return !error.isEmpty();
    }, 3000ms)) << "input still reported success";
    EXPECT_EQ(error, runner::kSourceEndedText);
    EXPECT_EQ(call("capture", 1440).error, runner::kSourceEndedText);
    EXPECT_TRUE(call("release", {}).ok);
}

// Last: mutter does not stream again once its node was taken away.
TEST_F(WaylandDesktopTest, ASourceThatTheSystemEndsEndsTheCaptures)
{
    answer({"share"});
    ASSERT_TRUE(call("prepare", "view").ok);
    ASSERT_FALSE(capture(1440).isNull());
    // The system takes the monitor's stream away, as when the user stops sharing from the
    // system's own indicator.
    QProcess stop;
    stop.start("bash", {"-c", "for id in $(pw-cli ls Node | awk '$1 == \"id\" {id = $2} /node.name = \"mutter\"/{print id}' | tr -d ,); "
                              "do pw-cli destroy $id && echo stopped; done"});
    ASSERT_TRUE(stop.waitForFinished(10000));
    ASSERT_TRUE(stop.readAllStandardOutput().contains("stopped")) << stop.readAllStandardError().constData();
    QString error;
    EXPECT_TRUE(spinUntil([&] {
        error = call("capture", 1440).error;
        return !error.isEmpty();
    }, 5000ms));
    EXPECT_EQ(error, runner::kSourceEndedText);
}
