/*
 * Exercises the desktop channel from the outside: commands go in through a messenger, and the
 * effects are checked on a real X server started for the test. A separate X client draws what
 * captures should show and records the clicks, keys and drags that injected input produces. Most
 * cases follow the order start, prepare, then capture, stream or input, since a capture or input
 * without a valid prepare is refused. X events reach the client asynchronously, so tests wait for
 * them before looking at its lists. The later cases run a LAN host and guest over the same channel
 * and launch the program itself without a display.
 */
#include "desktop/native_desktop.h"
#include "guest/controller.h"
#include "host/host.h"
#include "parts/desktop/stream_picture.h"
#include "runner/channel_call.h"
#include "runner/desktop_channel.h"
#include "support/support.h"
#include "support/xvfb.h"
#include "runner/x_client.h"

#include <QCoreApplication>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QRandomGenerator>
#include <gtest/gtest.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

using namespace quelto;
using namespace quelto::testkit;
using namespace std::chrono_literals;

namespace {

using Reply = ChannelReply;

// The client is declared after the server, so it is destroyed first, while the server it talks to
// still exists.
class DesktopChannelTest : public ::testing::Test {
protected:
    // The order matters: neither the client nor install() is handed a display, so the server has
    // to be up before both. An empty display leaves the choice of number to XvfbServer.
    void start(int width, int height, const QByteArray &display = QByteArray())
    {
        xvfb = std::make_unique<XvfbServer>(width, height, display);
        ASSERT_TRUE(xvfb->isRunning());
        client = std::make_unique<XClient>();
        ASSERT_TRUE(client->ok());
        runner::QLDesktopChannel::install(&messenger);
    }

    Reply call(const QString &method, const QVariant &argument) { return callChannel(messenger, method, argument); }

    // Uses EXPECT rather than ASSERT because gtest's fatal checks need a function returning void.
    // Bytes that do not decode give a null image, which then fails the caller's size check.
    QImage capture(const QVariant &edge)
    {
        const Reply reply = call("capture", edge);
        EXPECT_TRUE(reply.ok) << reply.error.toStdString();
        lastJpegBytes = reply.value.toByteArray().size();
        return QImage::fromData(reply.value.toByteArray(), "JPEG");
    }

    engine::Messenger messenger;
    std::unique_ptr<XvfbServer> xvfb;
    std::unique_ptr<XClient> client;
    // Encoded size of the last picture taken through capture(), for the budget checks; a direct
    // call("capture", ...) leaves it unchanged.
    qsizetype lastJpegBytes = 0;
};


} // namespace

TEST_F(DesktopChannelTest, CapturesTheScreenAsItIs)
{
    start(1920, 1080);
    // Four quadrants of 960×540, each a different colour, so that a swapped channel, a flip or an
    // offset shows up in at least one sample.
    client->fill(0, 0, 960, 540, 0xFF0000);
    client->fill(960, 0, 960, 540, 0x00FF00);
    client->fill(0, 540, 960, 540, 0x0000FF);
    client->fill(960, 540, 960, 540, 0xFFFFFF);
    ASSERT_TRUE(call("prepare", "view").ok);
    const QImage image = capture(2560);
    ASSERT_EQ(image.size(), QSize(1920, 1080)) << "never upscaled";
    // The samples sit at the quadrant centres, for example 960 + 480 = 1440 and 540 + 270 = 810,
    // away from the borders where JPEG mixes colours. near() allows for the lossy encoding.
    EXPECT_TRUE(near(image.pixel(480, 270), qRgb(255, 0, 0)));
    EXPECT_TRUE(near(image.pixel(1440, 270), qRgb(0, 255, 0)));
    EXPECT_TRUE(near(image.pixel(480, 810), qRgb(0, 0, 255)));
    EXPECT_TRUE(near(image.pixel(1440, 810), qRgb(255, 255, 255)));
    // The budget at edge 2560 is 1.5 MiB, 1.5 × 1024 × 1024 bytes.
    EXPECT_LE(lastJpegBytes, 1572864);
}

TEST_F(DesktopChannelTest, EdgeRuleAndScaling)
{
    start(2880, 1800);
    client->fill(0, 0, 1440, 1800, 0xFF8000);
    client->fill(1440, 0, 1440, 1800, 0x0080FF);
    ASSERT_TRUE(call("prepare", "view").ok);
    // The long side shrinks from 2880 to 2560 and the height follows: 1800 × 2560 / 2880 = 1600.
    // The colour border at 1440 lands on 1280, so x = 600 and x = 2000 lie well to either side.
    const QImage large = capture(2560);
    EXPECT_EQ(large.size(), QSize(2560, 1600));
    EXPECT_TRUE(near(large.pixel(600, 800), qRgb(255, 128, 0)));
    EXPECT_TRUE(near(large.pixel(2000, 800), qRgb(0, 128, 255)));
    // Only the integer 2560 selects the large picture. A bigger number, the same digits as a
    // string, a fraction and an invalid variant are not errors; they fall back to 1440, which
    // halves 2880×1800 to 1440×900 and has half the byte budget.
    for (const QVariant &other : {QVariant(1440), QVariant(3000), QVariant("2560"), QVariant(2560.5), QVariant()}) {
        const QImage small = capture(other);
        EXPECT_EQ(small.size(), QSize(1440, 900)) << other.toString().toStdString();
        EXPECT_LE(lastJpegBytes, 786432);
    }
}

TEST_F(DesktopChannelTest, ScaledPicturesStayCloseToAnExactReference)
{
    // The two edges test different scaling: 2880 to 2560 is a ratio of 1.125, while 2880 to 1440
    // is exactly 2:1.
    start(2880, 1800);
    const QImage picture = desktopPicture(2880, 1800);
    client->put(picture);
    ASSERT_TRUE(call("prepare", "view").ok);
    // Floors a little under what the earlier scaler (bilinear to 2:1, box beyond) reached here:
    // 38.4 dB at 2560 and 39.5 dB at 1440.
    struct Case {
        int edge;
        QSize size;
        double floor;
    } cases[] = {{2560, {2560, 1600}, 38.0}, {1440, {1440, 900}, 39.0}};
    for (const Case &c : cases) {
        // Both sides of the comparison should have a known pixel layout, whatever format the
        // decoder chose.
        const QImage image = capture(c.edge).convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(image.size(), c.size);
        const double quality = psnr(image, areaAverage(picture, c.size.width(), c.size.height()));
        // Written to the test report even when the check passes, so a slow drift towards the floor
        // can be seen.
        RecordProperty(("psnr_" + std::to_string(c.edge)).c_str(), std::to_string(quality));
        EXPECT_GT(quality, c.floor) << "edge " << c.edge;
    }
}

TEST_F(DesktopChannelTest, NoiseDescendsTheQualityLadderAndFitsTheBudget)
{
    start(2560, 1600);
    // Random pixels barely compress, which forces the encoder past lowering the quality and on to
    // smaller dimensions.
    client->noise();
    ASSERT_TRUE(call("prepare", "view").ok);
    const QImage image = capture(2560);
    EXPECT_LE(lastJpegBytes, 1572864);
    EXPECT_LT(image.width(), 2560) << "noise cannot fit at full size; the smaller steps are used";
    // Integer division makes this a tolerant check: 1600×1000 gives 16000 / 1000 = 16, and ratios
    // from 1.6 up to just under 1.7 pass, leaving room for a rounded height.
    EXPECT_EQ(image.width() * 10 / image.height(), 16) << "the aspect is kept";
    const QImage small = capture(1440);
    EXPECT_LE(lastJpegBytes, 786432);
    EXPECT_LE(small.width(), 1440);
}

TEST_F(DesktopChannelTest, UnpreparedAndUnknownCalls)
{
    start(1920, 1080);
    // Before any prepare, capture and input are refused with different texts, so callers can tell
    // the two apart.
    EXPECT_EQ(call("capture", 2560).error, runner::kChangedText);
    EXPECT_EQ(call("input", "click 1 1").error, runner::kInputFailedText);
    EXPECT_EQ(call("stop", {}).error, "<not implemented>");
    // Preparing for control covers viewing too: the capture that follows must succeed.
    ASSERT_TRUE(call("prepare", "control").ok);
    EXPECT_TRUE(call("capture", 1440).ok);
}

TEST_F(DesktopChannelTest, WithoutDisplayOrUnderWayland)
{
    const QByteArray saved = qgetenv("DISPLAY");
    qunsetenv("DISPLAY");
    // The channel is installed again after each change of DISPLAY, so that every check starts from
    // a fresh handler.
    runner::QLDesktopChannel::install(&messenger);
    EXPECT_EQ(call("prepare", "view").error, runner::kNoMainDisplayText);
    qputenv("DISPLAY", ":987");
    runner::QLDesktopChannel::install(&messenger);
    EXPECT_EQ(call("prepare", "view").error, runner::kNoMainDisplayText) << "a display that cannot be opened";
    qputenv("DISPLAY", saved);
    xvfb = std::make_unique<XvfbServer>(640, 480);
    runner::QLDesktopChannel::install(&messenger);
    // A Wayland session whose desktop offers no screen-sharing portal.
    const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    // A socket path that does not exist keeps the test away from the session bus of the machine it
    // runs on, where a portal might answer.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    // No install() follows here: the channel already in place has to notice the Wayland session
    // when prepare is called, and go back to X11 once the variable is gone.
    qputenv("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_EQ(call("prepare", "view").error, runner::kNoPortalText);
    // qgetenv() returns an empty array for an unset variable, so an empty value is restored by
    // unsetting rather than by leaving an empty string for later tests.
    if (bus.isEmpty())
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
    qunsetenv("WAYLAND_DISPLAY");
    EXPECT_TRUE(call("prepare", "view").ok);
}

TEST_F(DesktopChannelTest, ChangedMainDisplayNeedsANewPrepare)
{
    start(1280, 800);
    ASSERT_TRUE(call("prepare", "control").ok);
    ASSERT_TRUE(call("capture", 1440).ok);
    // Only the primary output changes; the size stays 1280×800, as the last check shows. Comparing
    // sizes alone would therefore miss this change.
    ASSERT_TRUE(client->makeFirstOutputPrimary());
    EXPECT_EQ(call("capture", 1440).error, runner::kChangedText);
    EXPECT_EQ(call("input", "key tab").error, runner::kInputFailedText);
    // A new prepare accepts the display as it now is, and captures work again.
    ASSERT_TRUE(call("prepare", "view").ok);
    EXPECT_EQ(capture(1440).size(), QSize(1280, 800));
}

TEST_F(DesktopChannelTest, ClicksLandOnTheMappedPoints)
{
    start(1920, 1080);
    client->watch();
    ASSERT_TRUE(call("prepare", "control").ok);
    // Positions run from 0 to 10000 on both axes and map onto 0 to size - 1, so 10000 is the last
    // pixel, 1919, and not 1920, which would be off the screen.
    EXPECT_TRUE(call("input", "click 0 0").ok);
    EXPECT_TRUE(call("input", "click 10000 10000").ok);
    EXPECT_TRUE(call("input", "click 5000 5000").ok);
    // The replies do not prove that the events have arrived; indexing the list before three clicks
    // are in could read past its end.
    ASSERT_TRUE(client->waitFor([&] { return client->clicks.size() >= 3; }));
    EXPECT_EQ(client->clicks[0], QPoint(0, 0));
    EXPECT_EQ(client->clicks[1], QPoint(1919, 1079));
    EXPECT_EQ(client->clicks[2], QPoint(960, 540)) << "959.5 and 539.5, to the nearest";
    for (const char *bad : {"click 5000", "click 5000 5000 1"})
        EXPECT_EQ(call("input", bad).error, runner::kInputFailedText) << bad;
}

TEST_F(DesktopChannelTest, KeysAndCharactersArrive)
{
    start(1280, 800);
    client->watch();
    ASSERT_TRUE(call("prepare", "control").ok);
    EXPECT_TRUE(call("input", "key enter").ok);
    // "char" takes a code point in hex without a prefix. Beyond Latin-1 the X keysym is 0x1000000
    // plus the code point, so 4e2d arrives as 0x1004e2d, while 41 is simply 'A'.
    EXPECT_TRUE(call("input", "char 4e2d").ok);
    EXPECT_TRUE(call("input", "char 1f600").ok);
    EXPECT_TRUE(call("input", "char 41").ok);
    EXPECT_TRUE(call("input", "key backspace").ok);
    ASSERT_TRUE(client->waitFor([&] { return client->keys.size() >= 5; }));
    EXPECT_EQ(client->keys, (QList<KeySym>{XK_Return, 0x1004e2d, 0x101f600, 'A', XK_BackSpace}));
    // Refused here: a key name that "key" does not take, although "press" accepts home, then
    // digits that are not hex, a lone surrogate, an unknown verb and a click with one coordinate.
    for (const char *bad : {"key home", "char zz", "char d800", "hello", "click 5000"})
        EXPECT_EQ(call("input", bad).error, runner::kInputFailedText) << bad;
    // The argument has to be a string; a number is refused with the same text.
    EXPECT_EQ(call("input", 42).error, runner::kInputFailedText);
}

TEST_F(DesktopChannelTest, TheInputExtensionsButtonsDragsScrollsAndCombinationsArrive)
{
    start(1280, 800);
    client->watch();
    ASSERT_TRUE(call("prepare", "control").ok);
    for (const char *command : {"down right 5000 5000", "up right 5000 5000", "down left 1000 1000", "move 2000 1500",
                                "up left 3000 2000", "scroll 0 2", "scroll -1 0", "down middle 0 0", "up middle 0 0"})
        EXPECT_TRUE(call("input", command).ok) << command;
    // Every button command first puts the pointer on its point (a motion even where it already is).
    ASSERT_TRUE(client->waitFor([&] { return client->pointer.contains("release 2 0 0"); }));
    // Positions map as for clicks: 2000 1500 gives 255.8 and 119.85, so 256 120. The wheel arrives
    // as X buttons: two steps down are two clicks of button 5, one step left is one click of
    // button 6. Motions show up here only while a button is held.
    EXPECT_EQ(client->pointer.join(", "), "press 3 640 400, drag 640 400, release 3 640 400, press 1 128 80, drag 256 120, "
                                          "drag 384 160, release 1 384 160, press 5 384 160, release 5 384 160, "
                                          "press 5 384 160, release 5 384 160, press 6 384 160, release 6 384 160, "
                                          "press 2 0 0, drag 0 0, release 2 0 0");

    for (const char *command : {"press ctrl+s", "press alt+tab", "press ctrl+alt+shift+super+f12", "press delete",
                                "press shift+home", "press pagedown", "press space", "press 7"})
        EXPECT_TRUE(call("input", command).ok) << command;
    // wanted and mods are read by the same index: the second entries say that Tab arrives with
    // Mod1, which is alt, and the third that F12 arrives with all four modifiers down.
    const QList<KeySym> wanted{'s', XK_Tab, XK_F12, XK_Delete, XK_Home, XK_Page_Down, ' ', '7'};
    const QList<unsigned int> mods{ControlMask, Mod1Mask, ControlMask | Mod1Mask | ShiftMask | Mod4Mask, 0, ShiftMask, 0, 0, 0};
    // '7' belongs to the last command and events arrive in order, so once it is there the earlier
    // combinations are too.
    ASSERT_TRUE(client->waitFor([&] { return client->keys.contains('7'); }));
    QList<KeySym> seen;
    QList<unsigned int> seenMods;
    for (qsizetype i = 0; i < client->keys.size(); ++i) {
        // The modifiers' own presses are in the list as well. They are skipped, but i still counts
        // them, which keeps keys and held aligned.
        if (IsModifierKey(client->keys[i]))
            continue;
        seen.append(client->keys[i]);
        seenMods.append(client->held[i]);
    }
    EXPECT_EQ(seen, wanted);
    EXPECT_EQ(seenMods, mods);
    EXPECT_FALSE(client->anythingPressed()) << "every modifier went up again";

    // A modifier alone: its own key down and up, nothing else held.
    client->keys.clear();
    // Emptied together with keys, because the two lists are matched by index.
    client->held.clear();
    for (const char *command : {"tap super", "tap shift", "tap ctrl", "tap alt"})
        EXPECT_TRUE(call("input", command).ok) << command;
    ASSERT_TRUE(client->waitFor([&] { return client->keys.size() >= 4; }));
    EXPECT_EQ(client->keys, (QList<KeySym>{XK_Super_L, XK_Shift_L, XK_Control_L, XK_Alt_L}));
    // An X key event carries the modifier state from just before it, so a modifier pressed alone
    // shows 0.
    EXPECT_EQ(client->held, (QList<unsigned int>{0, 0, 0, 0}));
    EXPECT_FALSE(client->anythingPressed());
    // Each entry breaks one rule: a missing coordinate, too many wheel steps, an unknown button,
    // no key after the plus, an unknown modifier, a function key past f12, and a tap of something
    // other than a single known modifier.
    for (const char *bad : {"move 1", "scroll 0 11", "down back 1 2", "press ctrl+", "press hyper+s", "press f13",
                            "tap hyper", "tap super+a"})
        EXPECT_EQ(call("input", bad).error, runner::kInputFailedText) << bad;
}

TEST_F(DesktopChannelTest, AChannelThatGoesMidDragLeavesNoButtonDown)
{
    start(1280, 800);
    client->watch();
    ASSERT_TRUE(call("prepare", "control").ok);
    ASSERT_TRUE(call("input", "down left 5000 5000").ok);
    ASSERT_TRUE(call("input", "move 6000 6000").ok);
    // 6000 maps to 767.4 and 479.4, which round down to 767 479.
    ASSERT_TRUE(client->waitFor([&] { return client->pointer.contains("drag 767 479"); }));
    // Proves that the button really is down; otherwise the final wait would pass without testing
    // anything.
    EXPECT_TRUE(client->anythingPressed());
    // Replacing the handler with none is how the channel goes away here. No "up" or "release" is
    // sent, so letting go of the button has to happen as part of that removal.
    engine::setMethodCallHandler(messenger, kDesktopChannel, nullptr);
    EXPECT_TRUE(client->waitFor([&] { return !client->anythingPressed(); }));
}

// The sharing ends with buttons down: one call lets go of all of them, and the display can be
// prepared and captured again afterwards.
TEST_F(DesktopChannelTest, ReleaseLetsGoOfEveryButtonTheGuestHeld)
{
    start(1280, 800);
    client->watch();
    ASSERT_TRUE(call("prepare", "control").ok);
    EXPECT_TRUE(call("capture", 1440).ok);
    for (const char *command : {"down left 5000 5000", "down middle 5000 5000", "down right 5000 5000"})
        ASSERT_TRUE(call("input", command).ok) << command;
    ASSERT_TRUE(client->waitFor([&] { return client->anythingPressed(); }));
    // Takes no list of buttons: the channel itself has to remember which ones it pressed.
    EXPECT_TRUE(call("release", {}).ok);
    EXPECT_TRUE(client->waitFor([&] { return !client->anythingPressed(); }));
    EXPECT_TRUE(call("release", {}).ok) << "twice changes nothing";
    ASSERT_TRUE(call("prepare", "view").ok);
    EXPECT_FALSE(capture(1440).isNull());
}

TEST_F(DesktopChannelTest, CapturesAgainAfterTheXServerCameBack)
{
    // A display number of its own, above those that servers started in parallel pick first,
    // so that nobody else takes it while it is free.
    start(640, 480, ":" + QByteArray::number(400 + getpid() % 400));
    ASSERT_TRUE(call("prepare", "view").ok);
    ASSERT_FALSE(capture(1440).isNull());
    // The X server goes away and comes back on the same display.
    const QByteArray display = xvfb->name();
    // The client goes before its server, because Xlib by default ends the process when a
    // connection breaks under it.
    client.reset();
    xvfb.reset();
    // With the server gone, the capture must come back as a failed reply and must not take the
    // process down.
    EXPECT_FALSE(call("capture", 1440).ok);
    xvfb = std::make_unique<XvfbServer>(640, 480, display);
    ASSERT_TRUE(xvfb->isRunning());
    // The test means something only if the new server has the old name; on another display the
    // channel would not be reconnecting to the same place.
    ASSERT_EQ(xvfb->name(), display);
    EXPECT_FALSE(call("capture", 1440).ok) << "a capture needs a new prepare first";
    ASSERT_TRUE(call("prepare", "view").ok);
    // The worker takes one new connection and keeps it: many captures, all of the new screen.
    client = std::make_unique<XClient>();
    // Blue on even rounds and red on odd ones, so a picture left over from the round before, or
    // from the old server, fails the colour check.
    for (int i = 0; i < 20; ++i) {
        const unsigned long colour = i % 2 ? 0xFF0000 : 0x0000FF;
        client->fill(0, 0, 640, 480, colour);
        const QImage image = capture(1440);
        ASSERT_EQ(image.size(), QSize(640, 480)) << "capture " << i;
        // The drawing colour has no alpha, while the decoded pixel is opaque, so the top byte is
        // added before comparing.
        EXPECT_TRUE(near(image.pixel(320, 240), QRgb(0xFF000000 | colour))) << "capture " << i;
    }
}

// The list is kept by hand: a new text is checked only once it has been added here.
TEST(DesktopChannelTexts, NameWhatIsTrueOnLinux)
{
    // No macOS settings, permissions or menus on an X11 desktop.
    for (const QString &text : {runner::kAccessibilityText, runner::kNoMainDisplayText, runner::kNoPortalText,
                                runner::kNoRemoteDesktopText, runner::kPortalCancelledText, runner::kPortalNoInputText,
                                runner::kPortalFailedText, runner::kSourceEndedText, runner::kPortalInputFailedText,
                                runner::kChangedText, runner::kSizeUnreadableText, runner::kCaptureStoppedText,
                                runner::kEncodeFailedText, runner::kInputFailedText}) {
        for (const char *macOnly : {"系统设置", "隐私与安全性", "录屏授权", "录屏权限", "辅助功能权限", "屏幕与系统录音"})
            EXPECT_FALSE(text.contains(QString::fromUtf8(macOnly))) << text.toStdString();
    }
}

// X sends key codes, and the receiving client looks up their meaning when it gets to them. If a
// key were given a new character too early, a late reader would see the newer one in place of the
// one typed.
TEST_F(DesktopChannelTest, CharactersSurviveAClientThatReadsLate)
{
    start(1280, 800);
    client->watch();
    ASSERT_TRUE(call("prepare", "control").ok);
    // A burst of distinct characters (more than the eight keys that once carried them), read
    // only after a pause longer than a busy client's lag: each key still names its character.
    QList<KeySym> sent;
    for (uint code = 0x4e00; code < 0x4e00 + 12; ++code) {
        EXPECT_TRUE(call("input", QStringLiteral("char %1").arg(code, 0, 16)).ok);
        sent.append(0x1000000 + code);
    }
    EXPECT_TRUE(call("input", "char 4e00").ok);  // a repeat reuses its key
    sent.append(0x1004e00);
    // The condition never holds, so this just lets 800 ms pass before the client reads its events.
    spinUntil([] { return false; }, 800ms);
    ASSERT_TRUE(client->waitFor([&] { return client->keys.size() >= sent.size(); }));
    EXPECT_EQ(client->keys, sent);
}

// The "stream" method: a picture for the view, then only what changed, nothing for a still screen;
// an argument out of range is refused.
TEST_F(DesktopChannelTest, StreamSendsThePictureForTheViewThenOnlyChanges)
{
    start(1600, 1000);
    client->fill(0, 0, 1600, 1000, 0x204080);
    ASSERT_TRUE(call("prepare", "view").ok);
    // The view is 800×800 and the screen 1600×1000, so the picture is fitted by width to 800×500,
    // half size.
    QVariantMap ask{{"width", 800},   {"height", 800},        {"edge", 2560},      {"quality", 85},
                    {"full", true},   {"refine", false},      {"refineQuality", 85}, {"refineAfter", 300}};
    Reply reply = call("stream", ask);
    ASSERT_TRUE(reply.ok) << reply.error.toStdString();
    QVariantMap frame = reply.value.toMap();
    EXPECT_EQ(frame.value("width").toInt(), 800);
    EXPECT_EQ(frame.value("height").toInt(), 500);
    StreamPicture picture;
    // The picture is kept across replies: tiles are drawn over what earlier ones left, so each
    // reply has to be applied in order.
    picture.apply(QSize(800, 500), frame.value("tiles").toByteArray());
    EXPECT_TRUE(near(picture.image().pixel(400, 250), qRgb(0x20, 0x40, 0x80)));

    ask["full"] = false;
    reply = call("stream", ask);
    ASSERT_TRUE(reply.ok);
    // A still screen is a successful reply with no tiles, not an error.
    EXPECT_TRUE(reply.value.toMap().value("tiles").toByteArray().isEmpty());
    // At half size this rectangle covers 400 to 500 by 250 to 300, so 450, 275 is its centre.
    client->fill(800, 500, 200, 100, 0xF0F000);
    reply = call("stream", ask);
    ASSERT_TRUE(reply.ok);
    frame = reply.value.toMap();
    const QByteArray tiles = frame.value("tiles").toByteArray();
    ASSERT_FALSE(tiles.isEmpty());
    picture.apply(QSize(800, 500), tiles);
    EXPECT_TRUE(near(picture.image().pixel(450, 275), qRgb(0xF0, 0xF0, 0)));
    // This point lies outside the change and keeps its colour from the first reply, which shows
    // that applying the new tiles left the rest alone.
    EXPECT_TRUE(near(picture.image().pixel(100, 100), qRgb(0x20, 0x40, 0x80)));

    for (const char *key : {"width", "quality", "edge"}) {
        // Works on a copy, so that each round spoils one value and leaves the others valid.
        QVariantMap bad = ask;
        bad[key] = 0;
        EXPECT_FALSE(call("stream", bad).ok) << key;
    }
    // The bare number that "capture" accepts is not enough for "stream", which needs the map.
    EXPECT_FALSE(call("stream", 2560).ok);
}

TEST_F(DesktopChannelTest, WholeLanSessionOnARealDisplay)
{
    start(1600, 1000);
    client->fill(0, 0, 1600, 1000, 0x204080);
    client->watch();
    NativeDesktop desktop(&messenger);
    const auto identity = core::runToEnd(LanIdentity::create());
    auto host = core::runToEnd(LanHost::bind(identity, QHostAddress(QHostAddress::LocalHost), &desktop));
    auto guest = core::runToEnd(LanController::connect(host->invitation(), AccessMode::control, {}));
    QList<QImage> pictures;
    // copy() makes a deep copy, so each stored picture stays as it was on arrival even if the
    // guest goes on drawing into its own.
    guest->onPicture = [&](const QImage &picture) { pictures.append(picture.copy()); };
    guest->setViewSize(QSize(800, 800));
    // Reads the guest's states until they end, which lets the test see the shutdown. The
    // controller is passed as a parameter because the lambda object is gone after this statement:
    // a capture would dangle, whereas parameters live in the coroutine's frame.
    auto states = core::spawn([](LanController *c) -> QCoro::Task<void> {
        while (co_await c->nextState()) {
        }
    }(guest.get()));
    ASSERT_TRUE(spinUntil([&] { return host->request().isCompleted(); }));
    // The desktop is prepared before the approval, since streaming may start as soon as the host
    // approves and a picture needs a prepared display.
    core::runToEnd(desktop.prepare(AccessMode::control));
    host->approve(AccessMode::control);
    // The picture streams at the view's size, and what is drawn on the display follows.
    ASSERT_TRUE(spinUntil([&] { return !pictures.isEmpty(); }, 20000ms));
    EXPECT_EQ(pictures.first().size(), QSize(800, 500));
    // The watching window covers the root; a window drawn over it is what changes.
    client->window(800, 500, 200, 100, 0xF0F000);
    ASSERT_TRUE(spinUntil([&] { return pictures.size() >= 2 && near(pictures.last().pixel(450, 275), qRgb(0xF0, 0xF0, 0)); },
                          10000ms))
        << pictures.size() << " pictures, " << host->transfer()->streamStats().sent << " sent, "
        << host->transfer()->streamStats().acked << " acknowledged";
    // Compared exactly rather than with near(): outside the drawn window the picture must not
    // change at all.
    EXPECT_EQ(pictures.last().pixel(100, 100), pictures.first().pixel(100, 100));

    guest->sendInput(DesktopInput::parse("click 10000 0"));
    guest->sendInput(DesktopInput::parse("char 4e2d"));
    guest->sendInput(DesktopInput::parse("key tab"));
    ASSERT_TRUE(client->waitFor([&] { return !client->clicks.isEmpty() && client->keys.size() >= 2; }));
    // 10000 across is the last column, 1599, and 0 down is the top row.
    EXPECT_EQ(client->clicks.first(), QPoint(1599, 0));
    EXPECT_EQ(client->keys, (QList<KeySym>{0x1004e2d, XK_Tab}));
    EXPECT_FALSE(host->isClosed());
    guest->close();
    // Closing the guest has to reach both ends: the host reports that it is closed, and the loop
    // over the states finishes.
    ASSERT_TRUE(spinUntil([&] { return host->closed().isCompleted() && states.isCompleted(); }));
}

// Started where there is no desktop (a user over ssh): one clear line and status 1, where Qt
// alone would blame the installation and abort; --help and --version need no display at all.
TEST(ProgramWithoutDisplay, SaysWhatIsMissingAndHelpAndVersionWork)
{
    const QString program = QCoreApplication::applicationDirPath() + "/quelto-remote";
    const auto run = [&](const QStringList &arguments, const QString &display) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Removed so that the desktop the tests run on cannot leak into the program; DISPLAY is
        // then set only if the case asks for it.
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(name);
        if (!display.isEmpty())
            environment.insert("DISPLAY", display);
        process.setProcessEnvironment(environment);
        process.start(program, arguments);
        EXPECT_TRUE(process.waitForFinished(30000));
        // The exit code means something only after a normal exit, so a crash is reported
        // separately.
        struct {
            int status;
            bool crashed;
            QString out, err;
        } result{process.exitCode(), process.exitStatus() == QProcess::CrashExit,
                 QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
        return result;
    };
    // Two ways to have no desktop: DISPLAY not set at all, and DISPLAY naming a server that is not
    // expected to be there.
    for (const QString &display : {QString(), QStringLiteral(":4242")}) {
        SCOPED_TRACE(display.toStdString());
        const auto alone = run({}, display);
        EXPECT_FALSE(alone.crashed);
        EXPECT_EQ(alone.status, 1);
        EXPECT_TRUE(alone.err.startsWith("quelto-remote: 没有可用的图形桌面")) << alone.err.toStdString();
        // Exactly one line break means that Qt's own messages did not get in beside the program's
        // line.
        EXPECT_EQ(alone.err.count('\n'), 1) << alone.err.toStdString();
        EXPECT_FALSE(alone.err.contains("Reinstalling"));
    }
    const auto help = run({"--help"}, {});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.startsWith("Usage: quelto-remote")) << help.out.toStdString();
    const auto version = run({"--version"}, {});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(QRegularExpression("^quelto-remote [0-9]+\\.[0-9]+\\.[0-9]+\n$").match(version.out).hasMatch())
        << version.out.toStdString();
}
