/*
 * Gives the desktop tests a hand on an X display, pictures to show there and measures to compare
 * images with. XClient opens the display in its constructor, and its drawing methods end with
 * XSync, so the server has carried out the drawing when they return. watch() has to run before
 * drain() or waitFor() can see clicks and keys, because it creates the window whose event mask
 * asks for them; drain() then sorts the events into the public lists. The free functions work on
 * QImage alone: a repeatable busy desktop, an exact downscale as reference, and two ways to say
 * how close two images are.
 */
#pragma once

#include "support/support.h"

#include <gtest/gtest.h>  // before Xlib, whose macros clash with it

#include <QImage>
#include <QList>
#include <QStringList>
#include <algorithm>
#include <QPoint>
#include <QRandomGenerator>
#include <cmath>
#include <functional>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace quelto::testkit {

// An X client on the test's display: paints the root window and watches a full-screen window
// for clicks and keys.
class XClient {
public:
    XClient()
    {
        // A null name makes Xlib take the display from the DISPLAY variable. If it can't be
        // opened, m_x stays null and the size 0 x 0, so ok() has to be asked before anything is
        // drawn.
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
        // Closing the connection also makes the server destroy the windows created over it, so
        // window() and watch() leave theirs to this call.
        if (m_x)
            XCloseDisplay(m_x);
    }
    bool ok() const { return m_x != nullptr; }
    int width() const { return m_width; }
    int height() const { return m_height; }

    // The colour goes to the server as a raw pixel value, so 0xRRGGBB means that colour on a
    // 24-bit TrueColor screen. Mapped windows clip the drawing: what lies under them doesn't show.
    void fill(int x, int y, int w, int h, unsigned long rgb)
    {
        GC gc = XCreateGC(m_x, m_root, 0, nullptr);
        XSetForeground(m_x, gc, rgb);
        XFillRectangle(m_x, m_root, gc, x, y, unsigned(w), unsigned(h));
        XFreeGC(m_x, gc);
        XSync(m_x, False);
    }

    // The fixed seed gives the same noise on every run, and random pixels are about the hardest
    // content there is for an image encoder.
    void noise()
    {
        QRandomGenerator random(11);
        XImage *image = XCreateImage(m_x, DefaultVisual(m_x, 0), 24, ZPixmap, 0, nullptr, unsigned(m_width),
                                     unsigned(m_height), 32, 0);
        // The buffer has to come from malloc, as XDestroyImage below releases it with the image.
        // Xlib worked out bytes_per_line itself from the 0 passed above, for example 5120 for 1280
        // pixels of four bytes.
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
        // RGB32 has the four-byte pixels that the 24-bit ZPixmap expects. bits() detaches, so the
        // caller's picture stays untouched even when no conversion was needed.
        QImage image = picture.convertToFormat(QImage::Format_RGB32);
        XImage *xi = XCreateImage(m_x, DefaultVisual(m_x, 0), 24, ZPixmap, 0, reinterpret_cast<char *>(image.bits()),
                                  unsigned(image.width()), unsigned(image.height()), 32, int(image.bytesPerLine()));
        GC gc = XCreateGC(m_x, m_root, 0, nullptr);
        XPutImage(m_x, m_root, gc, xi, 0, 0, x, y, unsigned(image.width()), unsigned(image.height()));
        XFreeGC(m_x, gc);
        // The pixels belong to the QImage. Without this, XDestroyImage would free them and the
        // QImage would free them again.
        xi->data = nullptr;
        XDestroyImage(xi);
        XSync(m_x, False);
    }

    // Maps a plain window of one colour over the root window, as an application would.
    void window(int x, int y, int w, int h, unsigned long rgb)
    {
        XSetWindowAttributes attributes{};
        // A window manager leaves such a window alone, so it appears at exactly (x, y), without a
        // frame. The server paints the background pixel itself, so no expose event needs an
        // answer.
        attributes.override_redirect = True;
        attributes.background_pixel = rgb;
        const Window window = XCreateWindow(m_x, m_root, x, y, unsigned(w), unsigned(h), 0, CopyFromParent, InputOutput,
                                            CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(m_x, window);
        XSync(m_x, False);
    }

    // Moves a part of the root window by (dx, dy), as a scrolling document does.
    void scroll(const QRect &area, int dx, int dy)
    {
        GC gc = XCreateGC(m_x, m_root, 0, nullptr);
        // The server copes with overlapping areas. The strip that the move uncovers keeps its old
        // pixels: with dy = -40 the lowest 40 rows of the area stay as they were until something
        // repaints them.
        XCopyArea(m_x, m_root, m_root, gc, area.x(), area.y(), unsigned(area.width()), unsigned(area.height()),
                  area.x() + dx, area.y() + dy);
        XFreeGC(m_x, gc);
        XSync(m_x, False);
    }

    // Lays a screen-sized window over everything to receive the input. It has no background, so
    // mapping it leaves the picture already on the screen in place.
    void watch()
    {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask | StructureNotifyMask;
        m_window = XCreateWindow(m_x, m_root, 0, 0, unsigned(m_width), unsigned(m_height), 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(m_x, m_window);
        XSync(m_x, False);
        XEvent event;
        // The focus may be set only on a viewable window, otherwise the server answers with
        // BadMatch, so the loop waits for the map to be reported. Events that come before it are
        // thrown away.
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
        // Reading the setting back shows whether it took effect; None means that no output is
        // primary.
        return XRRGetOutputPrimary(m_x, m_root) != None;
    }

    // Collects what arrived: clicks as root positions, keys as keysyms.
    void drain()
    {
        // The round trip brings in the events that the server has already produced for this
        // client, so the loop below doesn't stop short of them.
        XSync(m_x, False);
        while (XPending(m_x)) {
            XEvent event;
            XNextEvent(m_x, &event);
            if (event.type == ButtonPress && event.xbutton.button == 1)
                clicks.append(QPoint(event.xbutton.x_root, event.xbutton.y_root));
            // A left click goes into both lists. Wheel turns are buttons 4 to 7 in X, so one notch
            // shows up here as a press and a release, such as "press 4 100 200".
            if (event.type == ButtonPress || event.type == ButtonRelease)
                pointer.append(QStringLiteral("%1 %2 %3 %4")
                                   .arg(event.type == ButtonPress ? "press" : "release")
                                   .arg(event.xbutton.button)
                                   .arg(event.xbutton.x_root)
                                   .arg(event.xbutton.y_root));
            if (event.type == MotionNotify && (event.xmotion.state & (Button1Mask | Button2Mask | Button3Mask)))
                pointer.append(QStringLiteral("drag %1 %2").arg(event.xmotion.x_root).arg(event.xmotion.y_root));
            if (event.type == KeyPress) {
                if (event.xkey.keycode != 0) {
                    // Index 0 is the keysym without Shift: Shift+A is recorded as a lower-case a
                    // with ShiftMask in `held`. Both lists grow together, so the same index
                    // belongs to the same key.
                    keys.append(XLookupKeysym(&event.xkey, 0));
                    // Caps Lock and Num Lock are masked out, so their state doesn't disturb a
                    // comparison. The state is the one before the event: pressing Ctrl alone
                    // records 0.
                    held.append(event.xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask));
                }
            }
            // Xlib caches the keyboard mapping. Without the refresh, keys pressed after a change
            // of the mapping would be looked up in the old one.
            if (event.type == MappingNotify)
                XRefreshKeyboardMapping(&event.xmapping);
        }
    }

    // Drains before each check, so `done` can look at the lists directly.
    bool waitFor(const std::function<bool()> &done)
    {
        return spinUntil([&] {
            drain();
            return done();
        });
    }

    // Whether any key or button is down on the display now.
    bool anythingPressed()
    {
        char keymap[32] = {};
        XQueryKeymap(m_x, keymap);
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        XQueryPointer(m_x, m_root, &root, &child, &rx, &ry, &wx, &wy, &mask);
        // The key map has one bit for each of 256 key codes. The mask adds the buttons, and
        // modifiers that are in force without a key down. Lock keys don't count there, so Caps
        // Lock left on is no pressed key.
        return std::any_of(std::begin(keymap), std::end(keymap), [](char bits) { return bits != 0; })
            || (mask & (Button1Mask | Button2Mask | Button3Mask | ShiftMask | ControlMask | Mod1Mask | Mod4Mask));
    }

    // drain() only appends to these lists; a test that wants to count from zero clears them
    // itself.
    QList<QPoint> clicks;
    QList<KeySym> keys;
    QList<unsigned int> held;  // the modifiers held at each key in `keys`
    QStringList pointer;        // button presses and releases, and motion with a button held

private:
    Display *m_x = nullptr;
    Window m_root = 0;
    Window m_window = 0;
    int m_width = 0;
    int m_height = 0;
};

// A desktop as people have it: a photo-like wallpaper with fine grain, and windows of dense text.
inline QImage desktopPicture(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    // A fixed seed makes the picture the same on every run.
    QRandomGenerator random(5);
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            // One grain value of 0 to 19 goes to all three channels, so the noise is in
            // brightness, not in hue. Red, for example, ends at 30 + 139 + 19 = 188 at most.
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
    // A stroke ends at row + 11 at the lowest, so the condition keeps it inside the window.
    for (int row = window.top() + 8; row + 12 < window.bottom(); row += 20) {
        for (int x = window.left() + 10; x + 8 < window.right(); x += 2 + int(random.bounded(4))) {
            if (random.bounded(7) == 0) {
                // With the loop's own step of 2 to 5 the gap becomes 8 to 11 pixels.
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
inline QImage areaAverage(const QImage &source, int tw, int th)
{
    // From 1920 to 1280 pixels sx is 1.5: destination pixel 1 covers 1.5 to 3.0 and takes half of
    // source column 1 and all of column 2. Dividing by sx * sy turns the weighted sum into the
    // mean.
    const double sx = double(source.width()) / tw, sy = double(source.height()) / th;
    QImage out(tw, th, QImage::Format_RGB32);
    for (int y = 0; y < th; ++y) {
        const double y0 = y * sy, y1 = y0 + sy;
        for (int x = 0; x < tw; ++x) {
            const double x0 = x * sx, x1 = x0 + sx;
            double r = 0, g = 0, b = 0;
            // The bound on the source size catches a y1 that rounding has pushed just past the
            // last row.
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

// Takes the mean squared error over all three channels, in decibels below the peak of 255. An
// error of 5 everywhere gives 10 * log10(65025 / 25), about 34.2; equal images give infinity. `b`
// must be at least as large as `a`, whose size sets the loops.
inline double psnr(const QImage &a, const QImage &b)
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

// The tolerance holds for each channel by itself: 24 off in all three passes, 25 off in one fails.
// Alpha is ignored.
inline bool near(QRgb a, QRgb b, int tolerance = 24)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance
        && std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

} // namespace quelto::testkit
