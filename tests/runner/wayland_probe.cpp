// A Wayland client for the desktop tests: fills the screen with a known picture and reports the
// pointer and keyboard events it gets, one line each on standard output.
//   ready W H            shown, at that size
//   press X Y            left button pressed at (X, Y)
//   button B X Y         another button B (Qt's button value) pressed at (X, Y)
//   release B X Y        button B released at (X, Y)
//   wheel DX DY          a wheel turn, in eighths of a degree
//   key K T              key K (Qt key code) pressed, with the text T as hexadecimal UTF-16
//   combo K M            key K pressed with Ctrl, Alt or Super held (M: Qt's modifier bits)
//   keyup K              modifier key K released
//   clipboard T          (with --clipboard) the clipboard's text as hexadecimal UTF-16, once the
//                        desktop offers it: a small window that takes the focus, as the
//                        desktop hands the clipboard only to the focused client
//   offered              (with --offer T) the text T is the desktop's clipboard, set from a small
//                        window while it had the focus; the window is gone then, and the
//                        probe serves the clipboard until its standard input closes
// With --window it is an ordinary window of another program, not the whole screen.
// A line "fill RRGGBB" on standard input paints the whole window in one colour; "desk N" paints
// a busy desktop (a photo-like gradient with grain, windows of dense text), different for each N.
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QFont>
#include <QImage>
#include <QSocketNotifier>
#include <cstdio>
#include <unistd.h>

QByteArray hex(const QString &text);

class Probe : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const int w = width(), h = height();
        if (m_desk >= 0) {
            painter.drawImage(0, 0, desk(w, h, m_desk));
        } else if (m_fill.isValid()) {
            painter.fillRect(QRect(0, 0, w, h), m_fill);
        } else {
            painter.fillRect(0, 0, w / 2, h / 2, QColor(220, 30, 30));
            painter.fillRect(w / 2, 0, w - w / 2, h / 2, QColor(30, 200, 40));
            painter.fillRect(0, h / 2, w / 2, h - h / 2, QColor(30, 40, 220));
            painter.fillRect(w / 2, h / 2, w - w / 2, h - h / 2, QColor(240, 240, 240));
        }
        if (!m_ready) {
            m_ready = true;
            std::printf("ready %d %d\n", w, h);
            std::fflush(stdout);
        }
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton)
            std::printf("press %d %d\n", int(event->position().x()), int(event->position().y()));
        else
            std::printf("button %d %d %d\n", int(event->button()), int(event->position().x()), int(event->position().y()));
        std::fflush(stdout);
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        std::printf("release %d %d %d\n", int(event->button()), int(event->position().x()), int(event->position().y()));
        std::fflush(stdout);
    }
    void wheelEvent(QWheelEvent *event) override
    {
        std::printf("wheel %d %d\n", event->angleDelta().x(), event->angleDelta().y());
        std::fflush(stdout);
    }
    static inline const QList<int> kModifierKeys{Qt::Key_Control, Qt::Key_Alt, Qt::Key_Meta, Qt::Key_Super_L,
                                                 Qt::Key_Shift};
    void keyPressEvent(QKeyEvent *event) override
    {
        const auto held = event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
        const QByteArray text = hex(event->text());
        if (held && !kModifierKeys.contains(event->key()))
            std::printf("combo %d %d\n", event->key(), int(event->modifiers()));
        else
            std::printf("key %d %s\n", event->key(), text.isEmpty() ? "-" : text.constData());
        std::fflush(stdout);
    }
    void keyReleaseEvent(QKeyEvent *event) override
    {
        if (kModifierKeys.contains(event->key()) && !event->isAutoRepeat()) {
            std::printf("keyup %d\n", event->key());
            std::fflush(stdout);
        }
    }

public:
    void fill(const QColor &colour)
    {
        m_fill = colour;
        m_desk = -1;
        update();
    }
    void showDesk(int n)
    {
        m_desk = n;
        update();
    }

private:
    static QImage desk(int w, int h, int n)
    {
        QImage image(w, h, QImage::Format_RGB32);
        quint32 grain = 2463534242u + quint32(n) * 7919u;
        for (int y = 0; y < h; ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = 0; x < w; ++x) {
                grain ^= grain << 13;
                grain ^= grain >> 17;
                grain ^= grain << 5;
                const int g = int(grain % 24);
                line[x] = qRgb((40 + (x + n * 37) * 150 / w + g) % 256, (70 + y * 120 / h + g) % 256, (160 - y * 60 / h + g) % 256);
            }
        }
        QPainter painter(&image);
        painter.setFont(QFont(QStringLiteral("Noto Sans CJK SC"), 11));
        for (int window = 0; window < 3; ++window) {
            const QRect r(w / 10 + window * w / 4 + (n % 7) * 9, h / 8 + window * h / 6, w / 3, h / 2);
            painter.fillRect(r, QColor(250, 250, 250));
            painter.setPen(QColor(25, 25, 25));
            for (int row = 0; row * 18 + 24 < r.height(); ++row)
                painter.drawText(r.x() + 8, r.y() + 20 + row * 18,
                                 QStringLiteral("第%1行 远程协助 the quick brown fox %2 共享屏幕 %3").arg(row).arg(n).arg(row * n));
        }
        return image;
    }

    bool m_ready = false;
    QColor m_fill;
    int m_desk = -1;
};

QByteArray hex(const QString &text)
{
    QByteArray out;
    for (const QChar c : text)
        out += QByteArray::number(c.unicode(), 16).rightJustified(4, '0');
    return out;
}

int readClipboard(QGuiApplication &app)
{
    QRasterWindow window;
    window.resize(200, 100);
    window.show();
    auto report = [&] {
        const QString text = QGuiApplication::clipboard()->text();
        if (text.isEmpty())
            return;
        std::printf("clipboard %s\n", hex(text).constData());
        std::fflush(stdout);
        app.quit();
    };
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, &app, report);
    QObject::connect(&app, &QGuiApplication::focusWindowChanged, &app, report);
    return app.exec();
}

int offerClipboard(QGuiApplication &app, const QString &text)
{
    auto *window = new QRasterWindow;
    window->resize(200, 100);
    window->show();
    bool offered = false;
    QObject::connect(&app, &QGuiApplication::focusWindowChanged, &app, [&offered, window, text](QWindow *focused) {
        if (offered || focused != window)
            return;
        offered = true;
        QGuiApplication::clipboard()->setText(text);
        // Gone, so that the desktop gives the focus back to the window that pastes.
        window->deleteLater();
        std::printf("offered\n");
        std::fflush(stdout);
    });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[64];
        if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            app.quit();
    });
    return app.exec();
}

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (app.arguments().contains(QStringLiteral("--clipboard")))
        return readClipboard(app);
    if (const qsizetype at = app.arguments().indexOf(QStringLiteral("--offer")); at >= 0 && at + 1 < app.arguments().size())
        return offerClipboard(app, app.arguments().at(at + 1));
    Probe probe;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char line[64] = {};
        const ssize_t n = read(STDIN_FILENO, line, sizeof line - 1);
        if (n <= 0) {
            app.quit();
            return;
        }
        const QByteArray command = QByteArray(line, n).trimmed();
        if (command.startsWith("fill "))
            probe.fill(QColor(QStringLiteral("#") + QString::fromLatin1(command.mid(5))));
        else if (command.startsWith("desk "))
            probe.showDesk(command.mid(5).toInt());
    });
    // --window: an ordinary window of another program instead of the whole screen.
    if (app.arguments().contains(QStringLiteral("--window"))) {
        probe.resize(400, 300);
        probe.show();
    } else {
        probe.showFullScreen();
    }
    return app.exec();
}
