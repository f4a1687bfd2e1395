#include "desktop/native_desktop.h"
#include "lan/controller.h"
#include "lan/host.h"
#include "runner/desktop_channel.h"
#include "support/support.h"
#include "support/xvfb.h"

#include <QImage>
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

// An X client on the test's display: paints the root window and watches a full-screen window
// for clicks and keys.
class XClient {
public:
    XClient()
    {
        m_x = XOpenDisplay(nullptr);
        if (!m_x)
            return;
        const int screen = DefaultScreen(m_x);
        m_root = RootWindow(m_x, screen);
        m_width = DisplayWidth(m_x, screen);
        m_height = DisplayHeight(m_x, screen);
    }
    ~XClient()
    {
        if (m_x)
            XCloseDisplay(m_x);
    }
    bool ok() const { return m_x != nullptr; }
    int width() const { return m_width; }
    int height() const { return m_height; }

    void fill(int x, int y, int w, int h, unsigned long rgb)
    {
        GC gc = XCreateGC(m_x, m_root, 0, nullptr);
        XSetForeground(m_x, gc, rgb);
        XFillRectangle(m_x, m_root, gc, x, y, unsigned(w), unsigned(h));
        XFreeGC(m_x, gc);
        XSync(m_x, False);
    }

    void noise()
    {
        QRandomGenerator random(11);
        XImage *image = XCreateImage(m_x, DefaultVisual(m_x, 0), 24, ZPixmap, 0, nullptr, unsigned(m_width),
                                     unsigned(m_height), 32, 0);
        image->data = static_cast<char *>(malloc(size_t(image->bytes_per_line) * size_t(m_height)));
        auto *words = reinterpret_cast<quint32 *>(image->data);
        for (qsizetype i = 0; i < qsizetype(image->bytes_per_line / 4) * m_height; ++i)
            words[i] = random.generate();
        GC gc = XCreateGC(m_x, m_root, 0, nullptr);
        XPutImage(m_x, m_root, gc, image, 0, 0, 0, 0, unsigned(m_width), unsigned(m_height));
        XFreeGC(m_x, gc);
        XDestroyImage(image);
        XSync(m_x, False);
    }

    // Puts a picture on the root window at (x, y).
    void put(const QImage &picture, int x = 0, int y = 0)
    {
        QImage image = picture.convertToFormat(QImage::Format_RGB32);
        XImage *xi = XCreateImage(m_x, DefaultVisual(m_x, 0), 24, ZPixmap, 0, reinterpret_cast<char *>(image.bits()),
                                  unsigned(image.width()), unsigned(image.height()), 32, int(image.bytesPerLine()));
        GC gc = XCreateGC(m_x, m_root, 0, nullptr);
        XPutImage(m_x, m_root, gc, xi, 0, 0, x, y, unsigned(image.width()), unsigned(image.height()));
        XFreeGC(m_x, gc);
        xi->data = nullptr;
        XDestroyImage(xi);
        XSync(m_x, False);
    }

    void watch()
    {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = ButtonPressMask | KeyPressMask | StructureNotifyMask;
        m_window = XCreateWindow(m_x, m_root, 0, 0, unsigned(m_width), unsigned(m_height), 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(m_x, m_window);
        XSync(m_x, False);
        XEvent event;
        do {
            XNextEvent(m_x, &event);
        } while (event.type != MapNotify);
        XSetInputFocus(m_x, m_window, RevertToParent, CurrentTime);
        XSync(m_x, False);
    }

    // Makes the first output the primary one: the main display changes.
    bool makeFirstOutputPrimary()
    {
        XRRScreenResources *resources = XRRGetScreenResourcesCurrent(m_x, m_root);
        if (!resources || resources->noutput == 0)
            return false;
        XRRSetOutputPrimary(m_x, m_root, resources->outputs[0]);
        XRRFreeScreenResources(resources);
        XSync(m_x, False);
        return XRRGetOutputPrimary(m_x, m_root) != None;
    }

    // Collects what arrived: clicks as root positions, keys as keysyms.
    void drain()
    {
        XSync(m_x, False);
        while (XPending(m_x)) {
            XEvent event;
            XNextEvent(m_x, &event);
            if (event.type == ButtonPress && event.xbutton.button == 1)
                clicks.append(QPoint(event.xbutton.x_root, event.xbutton.y_root));
            if (event.type == KeyPress) {
                if (event.xkey.keycode != 0)
                    keys.append(XLookupKeysym(&event.xkey, 0));
            }
            if (event.type == MappingNotify)
                XRefreshKeyboardMapping(&event.xmapping);
        }
    }

    bool waitFor(const std::function<bool()> &done)
    {
        return spinUntil([&] {
            drain();
            return done();
        });
    }

    QList<QPoint> clicks;
    QList<KeySym> keys;

private:
    Display *m_x = nullptr;
    Window m_root = 0;
    Window m_window = 0;
    int m_width = 0;
    int m_height = 0;
};

struct Reply {
    bool ok = false;
    QVariant value;
    QString error;
};

class DesktopChannelTest : public ::testing::Test {
protected:
    void start(int width, int height, const QByteArray &display = QByteArray())
    {
        xvfb = std::make_unique<XvfbServer>(width, height, display);
        ASSERT_TRUE(xvfb->isRunning());
        client = std::make_unique<XClient>();
        ASSERT_TRUE(client->ok());
        runner::QLDesktopChannel::install(&messenger);
    }

    Reply call(const QString &method, const QVariant &argument)
    {
        Reply reply;
        try {
            reply.value = core::runToEnd(invokeMethod(&messenger, kDesktopChannel, method, argument), 30000ms);
            reply.ok = true;
        } catch (const DesktopChannelError &error) {
            EXPECT_EQ(error.code(), "desktop");
            EXPECT_FALSE(error.details().isValid());
            reply.error = error.message();
        } catch (const NotImplementedError &) {
            reply.error = "<not implemented>";
        }
        return reply;
    }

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
    qsizetype lastJpegBytes = 0;
};

bool near(QRgb a, QRgb b, int tolerance = 24)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance
        && std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// A desktop as people have it: a photo-like wallpaper with fine grain, and windows of dense text.
QImage desktopPicture(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator random(5);
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const int n = int(random.bounded(20));
            line[x] = qRgb(std::min(255, 30 + x * 140 / w + n), std::min(255, 80 + y * 110 / h + n),
                           std::min(255, 170 - y * 70 / h + n));
        }
    }
    // Text-like strokes: one-pixel stems and bars in short words, line after line.
    const QRect window(w / 8, h / 8, w / 2, h / 2);
    for (int y = window.top(); y < window.bottom(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = window.left(); x < window.right(); ++x)
            line[x] = qRgb(255, 255, 255);
    }
    for (int row = window.top() + 8; row + 12 < window.bottom(); row += 20) {
        for (int x = window.left() + 10; x + 8 < window.right(); x += 2 + int(random.bounded(4))) {
            if (random.bounded(7) == 0) {
                x += 6; // a space between words
                continue;
            }
            const int top = row + int(random.bounded(4)), bottom = row + 8 + int(random.bounded(5));
            for (int y = top; y < bottom; ++y)
                image.setPixel(x, y, qRgb(20, 20, 20));
            if (random.bounded(3) == 0)
                for (int u = x; u < x + 4; ++u)
                    image.setPixel(u, top + int(random.bounded(8)), qRgb(20, 20, 20));
        }
    }
    return image;
}

// The exact area average of `source` at the given size: every source pixel weighs by the part of
// it that a destination pixel covers.
QImage areaAverage(const QImage &source, int tw, int th)
{
    const double sx = double(source.width()) / tw, sy = double(source.height()) / th;
    QImage out(tw, th, QImage::Format_RGB32);
    for (int y = 0; y < th; ++y) {
        const double y0 = y * sy, y1 = y0 + sy;
        for (int x = 0; x < tw; ++x) {
            const double x0 = x * sx, x1 = x0 + sx;
            double r = 0, g = 0, b = 0;
            for (int v = int(y0); v < std::min(source.height(), int(std::ceil(y1))); ++v) {
                const double wy = std::min(y1, v + 1.0) - std::max(y0, double(v));
                const auto *line = reinterpret_cast<const QRgb *>(source.constScanLine(v));
                for (int u = int(x0); u < std::min(source.width(), int(std::ceil(x1))); ++u) {
                    const double weight = wy * (std::min(x1, u + 1.0) - std::max(x0, double(u)));
                    r += weight * qRed(line[u]);
                    g += weight * qGreen(line[u]);
                    b += weight * qBlue(line[u]);
                }
            }
            const double area = sx * sy;
            out.setPixel(x, y, qRgb(int(std::lround(r / area)), int(std::lround(g / area)), int(std::lround(b / area))));
        }
    }
    return out;
}

double psnr(const QImage &a, const QImage &b)
{
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            for (const int d : {qRed(p) - qRed(q), qGreen(p) - qGreen(q), qBlue(p) - qBlue(q)})
                sum += double(d) * d;
        }
    }
    const double mse = sum / (3.0 * a.width() * a.height());
    return 10 * std::log10(255.0 * 255.0 / mse);
}

} // namespace

TEST_F(DesktopChannelTest, CapturesTheScreenAsItIs)
{
    start(1920, 1080);
    client->fill(0, 0, 960, 540, 0xFF0000);
    client->fill(960, 0, 960, 540, 0x00FF00);
    client->fill(0, 540, 960, 540, 0x0000FF);
    client->fill(960, 540, 960, 540, 0xFFFFFF);
    ASSERT_TRUE(call("prepare", "view").ok);
    const QImage image = capture(2560);
    ASSERT_EQ(image.size(), QSize(1920, 1080)) << "never upscaled";
    EXPECT_TRUE(near(image.pixel(480, 270), qRgb(255, 0, 0)));
    EXPECT_TRUE(near(image.pixel(1440, 270), qRgb(0, 255, 0)));
    EXPECT_TRUE(near(image.pixel(480, 810), qRgb(0, 0, 255)));
    EXPECT_TRUE(near(image.pixel(1440, 810), qRgb(255, 255, 255)));
    EXPECT_LE(lastJpegBytes, 1572864);
}

TEST_F(DesktopChannelTest, EdgeRuleAndScaling)
{
    start(2880, 1800);
    client->fill(0, 0, 1440, 1800, 0xFF8000);
    client->fill(1440, 0, 1440, 1800, 0x0080FF);
    ASSERT_TRUE(call("prepare", "view").ok);
    const QImage large = capture(2560);
    EXPECT_EQ(large.size(), QSize(2560, 1600));
    EXPECT_TRUE(near(large.pixel(600, 800), qRgb(255, 128, 0)));
    EXPECT_TRUE(near(large.pixel(2000, 800), qRgb(0, 128, 255)));
    for (const QVariant &other : {QVariant(1440), QVariant(3000), QVariant("2560"), QVariant(2560.5), QVariant()}) {
        const QImage small = capture(other);
        EXPECT_EQ(small.size(), QSize(1440, 900)) << other.toString().toStdString();
        EXPECT_LE(lastJpegBytes, 786432);
    }
}

TEST_F(DesktopChannelTest, ScaledPicturesStayCloseToAnExactReference)
{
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
        const QImage image = capture(c.edge).convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(image.size(), c.size);
        const double quality = psnr(image, areaAverage(picture, c.size.width(), c.size.height()));
        RecordProperty(("psnr_" + std::to_string(c.edge)).c_str(), std::to_string(quality));
        EXPECT_GT(quality, c.floor) << "edge " << c.edge;
        std::printf("edge %d: %.2f dB\n", c.edge, quality);
    }
}

TEST_F(DesktopChannelTest, NoiseDescendsTheQualityLadderAndFitsTheBudget)
{
    start(2560, 1600);
    client->noise();
    ASSERT_TRUE(call("prepare", "view").ok);
    const QImage image = capture(2560);
    EXPECT_LE(lastJpegBytes, 1572864);
    EXPECT_LT(image.width(), 2560) << "noise cannot fit at full size; the smaller steps are used";
    EXPECT_EQ(image.width() * 10 / image.height(), 16) << "the aspect is kept";
    const QImage small = capture(1440);
    EXPECT_LE(lastJpegBytes, 786432);
    EXPECT_LE(small.width(), 1440);
}

TEST_F(DesktopChannelTest, UnpreparedAndUnknownCalls)
{
    start(1920, 1080);
    EXPECT_EQ(call("capture", 2560).error, runner::kChangedText);
    EXPECT_EQ(call("input", "click 1 1").error, runner::kInputFailedText);
    EXPECT_EQ(call("stop", {}).error, "<not implemented>");
    ASSERT_TRUE(call("prepare", "control").ok);
    EXPECT_TRUE(call("capture", 1440).ok);
}

TEST_F(DesktopChannelTest, WithoutDisplayOrUnderWayland)
{
    const QByteArray saved = qgetenv("DISPLAY");
    qunsetenv("DISPLAY");
    runner::QLDesktopChannel::install(&messenger);
    EXPECT_EQ(call("prepare", "view").error, runner::kNoMainDisplayText);
    qputenv("DISPLAY", ":987");
    runner::QLDesktopChannel::install(&messenger);
    EXPECT_EQ(call("prepare", "view").error, runner::kNoMainDisplayText) << "a display that cannot be opened";
    qputenv("DISPLAY", saved);
    xvfb = std::make_unique<XvfbServer>(640, 480);
    runner::QLDesktopChannel::install(&messenger);
    qputenv("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_EQ(call("prepare", "view").error, runner::kWaylandText);
    qunsetenv("WAYLAND_DISPLAY");
    EXPECT_TRUE(call("prepare", "view").ok);
}

TEST_F(DesktopChannelTest, ChangedMainDisplayNeedsANewPrepare)
{
    start(1280, 800);
    ASSERT_TRUE(call("prepare", "control").ok);
    ASSERT_TRUE(call("capture", 1440).ok);
    ASSERT_TRUE(client->makeFirstOutputPrimary());
    EXPECT_EQ(call("capture", 1440).error, runner::kChangedText);
    EXPECT_EQ(call("input", "key tab").error, runner::kInputFailedText);
    ASSERT_TRUE(call("prepare", "view").ok);
    EXPECT_EQ(capture(1440).size(), QSize(1280, 800));
}

TEST_F(DesktopChannelTest, ClicksLandOnTheMappedPoints)
{
    start(1920, 1080);
    client->watch();
    ASSERT_TRUE(call("prepare", "control").ok);
    EXPECT_TRUE(call("input", "click 0 0").ok);
    EXPECT_TRUE(call("input", "click 10000 10000").ok);
    EXPECT_TRUE(call("input", "click 5000 5000").ok);
    ASSERT_TRUE(client->waitFor([&] { return client->clicks.size() >= 3; }));
    EXPECT_EQ(client->clicks[0], QPoint(0, 0));
    EXPECT_EQ(client->clicks[1], QPoint(1919, 1079));
    EXPECT_EQ(client->clicks[2], QPoint(959, 539));
    for (const char *bad : {"click 5000", "click 5000 5000 1"})
        EXPECT_EQ(call("input", bad).error, runner::kInputFailedText) << bad;
}

TEST_F(DesktopChannelTest, KeysAndCharactersArrive)
{
    start(1280, 800);
    client->watch();
    ASSERT_TRUE(call("prepare", "control").ok);
    EXPECT_TRUE(call("input", "key enter").ok);
    EXPECT_TRUE(call("input", "char 4e2d").ok);
    EXPECT_TRUE(call("input", "char 1f600").ok);
    EXPECT_TRUE(call("input", "char 41").ok);
    EXPECT_TRUE(call("input", "key backspace").ok);
    ASSERT_TRUE(client->waitFor([&] { return client->keys.size() >= 5; }));
    EXPECT_EQ(client->keys, (QList<KeySym>{XK_Return, 0x1004e2d, 0x101f600, 'A', XK_BackSpace}));
    for (const char *bad : {"key home", "char zz", "char d800", "hello", "click 5000"})
        EXPECT_EQ(call("input", bad).error, runner::kInputFailedText) << bad;
    EXPECT_EQ(call("input", 42).error, runner::kInputFailedText);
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
    client.reset();
    xvfb.reset();
    EXPECT_FALSE(call("capture", 1440).ok);
    xvfb = std::make_unique<XvfbServer>(640, 480, display);
    ASSERT_TRUE(xvfb->isRunning());
    ASSERT_EQ(xvfb->name(), display);
    EXPECT_FALSE(call("capture", 1440).ok) << "a capture needs a new prepare first";
    ASSERT_TRUE(call("prepare", "view").ok);
    // The worker takes one new connection and keeps it: many captures, all real.
    for (int i = 0; i < 20; ++i) {
        const QImage image = capture(1440);
        ASSERT_EQ(image.size(), QSize(640, 480)) << "capture " << i;
    }
}

TEST(DesktopChannelTexts, NameWhatIsTrueOnLinux)
{
    // No macOS settings, permissions or menus on an X11 desktop.
    for (const QString &text : {runner::kAccessibilityText, runner::kNoMainDisplayText, runner::kWaylandText,
                                runner::kChangedText, runner::kSizeUnreadableText, runner::kCaptureStoppedText,
                                runner::kEncodeFailedText, runner::kInputFailedText}) {
        for (const char *macOnly : {"系统设置", "隐私与安全性", "录屏授权", "录屏权限", "辅助功能权限", "屏幕与系统录音"})
            EXPECT_FALSE(text.contains(QString::fromUtf8(macOnly))) << text.toStdString();
    }
}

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
    spinUntil([] { return false; }, 800ms);
    ASSERT_TRUE(client->waitFor([&] { return client->keys.size() >= sent.size(); }));
    EXPECT_EQ(client->keys, sent);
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
    QList<QSize> frames;
    guest->onFrame = [&](const DesktopFrame &frame) { frames.append(QSize(frame.width(), frame.height())); };
    auto states = core::spawn([](LanController *c) -> QCoro::Task<void> {
        while (co_await c->nextState()) {
        }
    }(guest.get()));
    ASSERT_TRUE(spinUntil([&] { return host->request().isCompleted(); }));
    core::runToEnd(desktop.prepare(AccessMode::control));
    host->approve(AccessMode::control);
    ASSERT_TRUE(spinUntil([&] { return frames.size() >= 2; }, 20000ms));
    EXPECT_EQ(frames.first(), QSize(1600, 1000));

    guest->sendInput(DesktopInput::parse("click 10000 0"));
    guest->sendInput(DesktopInput::parse("char 4e2d"));
    guest->sendInput(DesktopInput::parse("key tab"));
    ASSERT_TRUE(client->waitFor([&] { return !client->clicks.isEmpty() && client->keys.size() >= 2; }));
    EXPECT_EQ(client->clicks.first(), QPoint(1599, 0));
    EXPECT_EQ(client->keys, (QList<KeySym>{0x1004e2d, XK_Tab}));
    EXPECT_FALSE(host->isClosed());
    guest->close();
    ASSERT_TRUE(spinUntil([&] { return host->closed().isCompleted() && states.isCompleted(); }));
}
