/*
 * Paints a repeatable desktop scene in memory and copies finished pictures to an X drawable. A
 * fixed seed per variant makes equal arguments give equal noise, so runs can be compared. The
 * painted 32-bit rows later go to the X server as they lie in memory.
 */
#include "bench/desktop_picture.h"

#include <QPainter>
#include <QRandomGenerator>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>

QImage desktopImage(int w, int h, int variant)
{
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator random(3 + quint32(variant));
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const int n = int(random.bounded(24));
            // One noise value serves all three channels, so the grain changes brightness, not hue:
            // halfway across, red is 40 + 60 plus 0 to 23.
            line[x] = qRgb(std::min(255, 40 + x * 120 / w + n), std::min(255, 90 + y * 100 / h + n),
                           std::min(255, 160 - y * 60 / h + n));
        }
    }
    QPainter p(&image);
    QFont font("Noto Sans CJK SC");
    font.setPixelSize(18);
    p.setFont(font);
    const QPoint shift = variant ? QPoint(w / 17, h / 13) : QPoint();
    const QRect windows[] = {QRect(w / 10, h / 10, w / 2, h / 2).translated(shift), QRect(w / 2, h / 3, w / 3, h / 2).translated(-shift)};
    for (const QRect &r : windows) {
        p.fillRect(r, Qt::white);
        p.setPen(Qt::black);
        // Lines are 24 pixels apart, so the 11 pixels that variant 1 adds put its text between the
        // first variant's lines.
        for (int y = r.top() + 30 + 11 * variant; y < r.bottom(); y += 24)
            p.drawText(r.left() + 12, y, QStringLiteral("远程协助 Quelto — the quick brown fox jumps over the lazy dog 0123456789"));
    }
    QRect terminal = QRect(w / 20, h * 2 / 3, w / 2, h / 4).translated(shift.x(), -shift.y());
    p.fillRect(terminal, QColor(20, 20, 20));
    p.setPen(QColor(0, 220, 0));
    for (int y = terminal.top() + 24; y < terminal.bottom(); y += 22)
        p.drawText(terminal.left() + 10, y, QStringLiteral("$ make -j2 && ctest --output-on-failure   [ 42%] Building CXX object"));
    p.end();
    return image;
}

void putImage(_XDisplay *x, unsigned long target, QImage &image)
{
    XImage *xi = XCreateImage(x, DefaultVisual(x, 0), 24, ZPixmap, 0, reinterpret_cast<char *>(image.bits()),
                              unsigned(image.width()), unsigned(image.height()), 32, int(image.bytesPerLine()));
    GC gc = XCreateGC(x, target, 0, nullptr);
    XPutImage(x, target, gc, xi, 0, 0, 0, 0, unsigned(image.width()), unsigned(image.height()));
    XSync(x, False);
    // XDestroyImage would also free the pixels, which belong to the QImage.
    xi->data = nullptr;
    XDestroyImage(xi);
    XFreeGC(x, gc);
}

