// A Wayland client for the desktop tests: fills the screen with a known picture and reports the
// pointer and keyboard events it gets, one line each on standard output.
//   ready W H            shown, at that size
//   press X Y            left button pressed at (X, Y)
//   key K T              key K (Qt key code) pressed, with the text T as hexadecimal UTF-16
// A line "fill RRGGBB" on standard input paints the whole window in one colour.
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QSocketNotifier>
#include <cstdio>
#include <unistd.h>

class Probe : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const int w = width(), h = height();
        if (m_fill.isValid()) {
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
        if (event->button() == Qt::LeftButton) {
            std::printf("press %d %d\n", int(event->position().x()), int(event->position().y()));
            std::fflush(stdout);
        }
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        QByteArray text;
        for (const QChar c : event->text())
            text += QByteArray::number(c.unicode(), 16).rightJustified(4, '0');
        std::printf("key %d %s\n", event->key(), text.isEmpty() ? "-" : text.constData());
        std::fflush(stdout);
    }

public:
    void fill(const QColor &colour)
    {
        m_fill = colour;
        update();
    }

private:
    bool m_ready = false;
    QColor m_fill;
};

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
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
    });
    probe.showFullScreen();
    return app.exec();
}
