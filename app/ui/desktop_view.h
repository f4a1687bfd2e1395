#pragma once

#include "ui/frame_feed.h"
#include "ui/input_mapping.h"
#include "ui/jpeg_decode.h"

#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QStringList>
#include <QTimer>
#include <optional>

namespace quelto::ui {

// The remote screen: shows the feed's current frame in the largest box of its aspect ratio and,
// when interactive, turns taps and key presses into input commands. JPEG decoding runs on a
// worker thread; only the newest decoded image is kept.
class DesktopView : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(QObject *feed READ feed WRITE setFeed NOTIFY feedChanged)
    Q_PROPERTY(bool interactive READ interactive WRITE setInteractive NOTIFY interactiveChanged)
    Q_PROPERTY(QRectF imageBox READ imageBox NOTIFY imageBoxChanged)
    Q_PROPERTY(int shownFrames READ shownFrames NOTIFY frameShown)
    // The session has the input extension: every button, drags, hover, wheel, combinations.
    Q_PROPERTY(bool extended READ extended WRITE setExtended NOTIFY extendedChanged)
    // With the extension, key combinations go to the host (off: they stay the program's own).
    Q_PROPERTY(bool shortcuts READ shortcuts WRITE setShortcuts NOTIFY extendedChanged)
    // The session has the key-tap extension: a modifier pressed alone goes too, with combinations.
    Q_PROPERTY(bool taps READ taps WRITE setTaps NOTIFY extendedChanged)
    // Key combinations go to the host now (interactive, extended, shortcuts on): the desktop's
    // own shortcuts are better held back while the view has the focus.
    Q_PROPERTY(bool holdsShortcuts READ holdsShortcuts NOTIFY holdsShortcutsChanged)

public:
    static constexpr qreal kInset = 8;

    explicit DesktopView(QQuickItem *parent = nullptr);
    ~DesktopView() override;

    QObject *feed() const { return m_feed; }
    void setFeed(QObject *feed);
    bool interactive() const { return m_interactive; }
    void setInteractive(bool interactive);
    bool extended() const { return m_extended; }
    void setExtended(bool extended);
    bool shortcuts() const { return m_shortcuts; }
    void setShortcuts(bool shortcuts);
    bool taps() const { return m_taps; }
    void setTaps(bool taps);
    bool holdsShortcuts() const { return sendsCombinations(); }
    // At most one pointer motion per this many milliseconds, always the newest position; and at
    // most one wheel command, with every notch since the last.
    static constexpr int kMoveIntervalMs = 50;
    QRectF imageBox() const;
    int shownFrames() const { return m_shownFrames; }
    // Frames handed to the view, shown or not (an unchanged one is not decoded again).
    int receivedFrames() const { return m_receivedFrames; }
    bool hasImage() const { return !m_image.isNull(); }
    // The decoded picture in pixels: the box's size on the screen, or the frame's when smaller.
    QSize imageSize() const { return m_image.size(); }

signals:
    void feedChanged();
    void interactiveChanged();
    void extendedChanged();
    void holdsShortcutsChanged();
    void imageBoxChanged();
    // A decoded frame became the view's image (the scene graph paints it next).
    void frameShown();
    // A command that passed the input parser, for the session to send.
    void input(const QString &command);

protected:
    QSGNode *updatePaintNode(QSGNode *old, UpdatePaintNodeData *) override;
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void hoverMoveEvent(QHoverEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    bool event(QEvent *event) override;
    void releaseResources() override;
    void itemChange(ItemChange change, const ItemChangeData &data) override;

private:
    // The area the picture may take, in device pixels, and telling the feed of it.
    QSize viewArea() const;
    void reportViewArea();
    void frameChanged();
    void decodeNext();
    void decoded(QImage image, QSize frameSize);
    // `image` becomes the shown picture (`reshaped`: its box changes whatever its size).
    void show(QImage image, QSize frameSize, bool reshaped = false);
    // The point in ten-thousandths of the picture, clamped to it; none before the picture is laid out.
    std::optional<QPoint> units(const QPointF &position) const;
    void queueMove(const QPointF &position);
    void sendPendingMove();
    void sendWheel();
    void releaseButtons();
    bool sendsCombinations() const { return m_interactive && m_extended && m_shortcuts; }
    // Runs `change` and says when it changed whether combinations go to the host.
    template <typename Change> void changingCombinations(Change change)
    {
        const bool before = sendsCombinations();
        change();
        if (before != sendsCombinations())
            emit holdsShortcutsChanged();
    }

    QPointer<FrameFeed> m_feed;
    bool m_interactive = false;
    QImage m_image;
    // The frame's own size: the image may be decoded smaller, the picture's shape is the frame's.
    QSize m_frameSize;
    bool m_imageChanged = false;
    bool m_picture = false;  // the image is the feed's streamed picture, not a decoded frame
    std::optional<QByteArray> m_pending;
    bool m_decoding = false;
    int m_shownFrames = 0;
    int m_receivedFrames = 0;
    QByteArray m_lastJpeg;  // the newest frame handed to the view
    bool m_extended = false;
    bool m_shortcuts = true;
    bool m_taps = false;
    LoneModifier m_loneModifier;
    QTimer m_moveTimer;
    std::optional<QPoint> m_pendingMove;
    QPoint m_lastPoint;
    QStringList m_heldButtons;
    QPointF m_wheel;
    QTimer m_wheelTimer;
};

} // namespace quelto::ui
