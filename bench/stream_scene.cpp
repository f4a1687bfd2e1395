// The two ends of stream_bench's measurements, each on one machine's X display.
//
//   stream_scene paint SCENE SECONDS LOG   on the host: a realistic desktop in a window over the
//       whole screen, where one thing changes (SCENE: typing, scrolling, video, idle). Every change
//       also redraws a stamp (the change's number in black and white blocks) in the same flush, and
//       is logged as "change N TIME"; a button press on the window is logged as "click TIME".
//   stream_scene watch BX BY BW BH W H SECONDS LOG   on the guest: reads the stamp where the remote
//       view (the box BX BY BW BH on the guest's screen, showing a W×H host screen) shows it, every
//       few milliseconds, and logs each new number as "seen N TIME".
//   stream_scene click X Y COUNT INTERVAL LOG   on the guest: clicks at (X, Y) COUNT times,
//       INTERVAL ms apart, each logged as "click TIME" just before the press.
//
// TIME is CLOCK_MONOTONIC in nanoseconds, the same clock in every network namespace.
#include "bench/desktop_picture.h"

#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kBits = 12;
constexpr int kBlock = 40;  // host pixels: at 0.4 of the size still 16 guest pixels

long long now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

void sleepUntil(long long at)
{
    const long long wait = at - now();
    if (wait > 0)
        std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
}

// Where the stamp lies on the host: two rows of blocks, the number and its complement.
QRect stampRect(int h)
{
    return QRect(64, h - 64 - 2 * kBlock, kBits * kBlock, 2 * kBlock);
}

void drawStamp(QImage &image, int number)
{
    QPainter p(&image);
    const QRect r = stampRect(image.height());
    for (int bit = 0; bit < kBits; ++bit) {
        const bool one = (number >> bit) & 1;
        p.fillRect(r.x() + bit * kBlock, r.y(), kBlock, kBlock, one ? Qt::white : Qt::black);
        p.fillRect(r.x() + bit * kBlock, r.y() + kBlock, kBlock, kBlock, one ? Qt::black : Qt::white);
    }
}

void put(Display *x, Window window, GC gc, QImage &image, const QRect &r)
{
    XImage *xi = XCreateImage(x, DefaultVisual(x, 0), 24, ZPixmap, 0, reinterpret_cast<char *>(image.bits()),
                              unsigned(image.width()), unsigned(image.height()), 32, int(image.bytesPerLine()));
    XPutImage(x, window, gc, xi, r.x(), r.y(), r.x(), r.y(), unsigned(r.width()), unsigned(r.height()));
    xi->data = nullptr;
    XDestroyImage(xi);
}

// A video-like area: soft moving gradients and shapes with a little grain, different every frame.
std::vector<QImage> videoFrames(int w, int h, int count)
{
    std::vector<QImage> frames;
    QRandomGenerator random(7);
    for (int f = 0; f < count; ++f) {
        QImage image(w, h, QImage::Format_RGB32);
        for (int y = 0; y < h; ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = 0; x < w; ++x) {
                const double t = f * 0.25;
                const int r = int(127 + 100 * std::sin(x * 0.021 + t) * std::cos(y * 0.017 - t * 0.7));
                const int g = int(127 + 90 * std::sin((x + y) * 0.013 + t * 1.3));
                const int b = int(127 + 80 * std::cos(y * 0.025 + t * 0.5));
                const int n = int(random.bounded(12));
                line[x] = qRgb(std::clamp(r + n, 0, 255), std::clamp(g + n, 0, 255), std::clamp(b + n, 0, 255));
            }
        }
        QPainter p(&image);
        p.setBrush(QColor(240, 200, 60));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPoint(int(w / 2 + w / 3 * std::sin(f * 0.3)), int(h / 2 + h / 4 * std::cos(f * 0.2))), 50, 50);
        frames.push_back(std::move(image));
    }
    return frames;
}

int paint(const std::string &scene, double seconds, FILE *log)
{
    Display *x = XOpenDisplay(nullptr);
    if (!x)
        return 1;
    const int w = DisplayWidth(x, 0), h = DisplayHeight(x, 0);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = ButtonPressMask | StructureNotifyMask;
    const Window window = XCreateWindow(x, DefaultRootWindow(x), 0, 0, unsigned(w), unsigned(h), 0, CopyFromParent,
                                        InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(x, window);
    XEvent event;
    do {
        XNextEvent(x, &event);
    } while (event.type != MapNotify);
    GC gc = XCreateGC(x, window, 0, nullptr);

    QImage image = desktopImage(w, h);
    int number = 0;
    drawStamp(image, number);
    put(x, window, gc, image, image.rect());
    XSync(x, False);

    // The places of the scenes: the typing in the first window, the panel that scrolls in the
    // second, the video in the top right.
    const QRect typingArea(w / 10 + 12, h / 10 + 30 + 24 * 12, w / 2 - 24, 24 * 6);
    const QRect panel(w / 2 + 10, h / 3 + 10, w / 3 - 20, h / 2 - 20);
    const QRect video(w - 640 - 80, 80, 640, 360);
    QImage panelText(panel.width(), panel.height() + 8 * 2000, QImage::Format_RGB32);
    std::vector<QImage> frames;
    QFont font("Noto Sans CJK SC");
    font.setPixelSize(18);
    if (scene == "scrolling") {
        panelText.fill(Qt::white);
        QPainter p(&panelText);
        p.setFont(font);
        p.setPen(Qt::black);
        for (int y = 20, line = 0; y < panelText.height(); y += 24, ++line)
            p.drawText(8, y, QStringLiteral("%1  远程协助日志 — connection established, frames flowing, input applied %2").arg(line).arg(line * 37));
    } else if (scene == "video") {
        frames = videoFrames(video.width(), video.height(), 50);
    }
    const QString typed = QStringLiteral("The quick brown fox jumps over the lazy dog. 远程协助让帮助跨越网络。 0123456789 ");
    int cursor = 0;
    QPoint pen(typingArea.left(), typingArea.top() + 20);

    const int interval = scene == "video" ? 40 : 150;
    const long long start = now();
    long long next = start;
    int step = 0;
    while (now() - start < (long long)(seconds * 1e9)) {
        while (XPending(x)) {
            XNextEvent(x, &event);
            if (event.type == ButtonPress)
                fprintf(log, "click %lld\n", now());
        }
        sleepUntil(std::min(next, now() + 2000000LL));
        if (now() < next)
            continue;
        next += interval * 1000000LL;
        if (scene == "idle")
            continue;
        QRect changed;
        {
            QPainter p(&image);
            if (scene == "typing") {
                p.setFont(font);
                p.setPen(Qt::black);
                const QString c = typed.mid(cursor++ % typed.size(), 1);
                const int advance = QFontMetrics(font).horizontalAdvance(c);
                if (pen.x() + advance > typingArea.right()) {
                    pen = QPoint(typingArea.left(), pen.y() + 24);
                    if (pen.y() > typingArea.bottom()) {
                        pen.setY(typingArea.top() + 20);
                        p.fillRect(typingArea, Qt::white);
                        changed = typingArea;
                    }
                }
                p.drawText(pen, c);
                changed |= QRect(pen.x(), pen.y() - 20, advance + 2, 26);
                pen.rx() += advance;
            } else if (scene == "scrolling") {
                p.drawImage(panel.topLeft(), panelText, QRect(0, 8 * (step % 2000), panel.width(), panel.height()));
                changed = panel;
            } else if (scene == "video") {
                p.drawImage(video.topLeft(), frames[size_t(step) % frames.size()]);
                changed = video;
            }
        }
        ++step;
        drawStamp(image, ++number % (1 << kBits));
        put(x, window, gc, image, changed);
        put(x, window, gc, image, stampRect(h));
        XSync(x, False);
        fprintf(log, "change %d %lld\n", number % (1 << kBits), now());
    }
    fflush(log);
    XFreeGC(x, gc);
    XCloseDisplay(x);
    return 0;
}

int watch(double bx, double by, double bw, double bh, int w, int h, double seconds, FILE *log)
{
    Display *x = XOpenDisplay(nullptr);
    if (!x)
        return 1;
    const QRect stamp = stampRect(h);
    // Each block's centre on the guest's screen.
    std::vector<QPoint> ones, complements;
    for (int bit = 0; bit < kBits; ++bit) {
        const double hx = stamp.x() + (bit + 0.5) * kBlock;
        ones.emplace_back(int(bx + hx * bw / w), int(by + (stamp.y() + 0.5 * kBlock) * bh / h));
        complements.emplace_back(int(bx + hx * bw / w), int(by + (stamp.y() + 1.5 * kBlock) * bh / h));
    }
    const QRect area = QRect(ones.front(), complements.back()).adjusted(-1, -1, 1, 1);
    const long long start = now();
    int last = -1;
    while (now() - start < (long long)(seconds * 1e9)) {
        XImage *image = XGetImage(x, DefaultRootWindow(x), area.x(), area.y(), unsigned(area.width()),
                                  unsigned(area.height()), AllPlanes, ZPixmap);
        const long long seen = now();
        if (image) {
            int number = 0;
            bool valid = true;
            for (int bit = 0; bit < kBits && valid; ++bit) {
                const auto bright = [&](QPoint point) {
                    const unsigned long pixel = XGetPixel(image, point.x() - area.x(), point.y() - area.y());
                    return ((pixel >> 16 & 0xFF) + (pixel >> 8 & 0xFF) + (pixel & 0xFF)) > 3 * 128;
                };
                const bool one = bright(ones[size_t(bit)]);
                valid = one != bright(complements[size_t(bit)]);
                number |= int(one) << bit;
            }
            XDestroyImage(image);
            if (valid && number != last) {
                fprintf(log, "seen %d %lld\n", number, seen);
                last = number;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    fflush(log);
    XCloseDisplay(x);
    return 0;
}

int click(int px, int py, int count, int interval, FILE *log)
{
    Display *x = XOpenDisplay(nullptr);
    if (!x)
        return 1;
    for (int i = 0; i < count; ++i) {
        XTestFakeMotionEvent(x, -1, px, py, 0);
        XSync(x, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        fprintf(log, "click %lld\n", now());
        XTestFakeButtonEvent(x, 1, True, 0);
        XTestFakeButtonEvent(x, 1, False, 0);
        XSync(x, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(interval));
    }
    fflush(log);
    XCloseDisplay(x);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Fonts and painting only; no window of Qt's own.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const std::string mode = argc > 1 ? argv[1] : "";
    FILE *log = argc > 2 ? fopen(argv[argc - 1], "w") : nullptr;
    if (!log)
        return 2;
    setvbuf(log, nullptr, _IOLBF, 0);
    if (mode == "paint" && argc == 5)
        return paint(argv[2], atof(argv[3]), log);
    if (mode == "watch" && argc == 10)
        return watch(atof(argv[2]), atof(argv[3]), atof(argv[4]), atof(argv[5]), atoi(argv[6]), atoi(argv[7]),
                     atof(argv[8]), log);
    if (mode == "click" && argc == 7)
        return click(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), log);
    return 2;
}
