#include "ui/desktop_view.h"

#include <QCoreApplication>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QThreadPool>
#include <cmath>
#include <utility>

namespace quelto::ui {

DesktopView::DesktopView(QQuickItem *parent) : QQuickItem(parent)
{
    setFlag(ItemHasContents);
    setAcceptedMouseButtons(Qt::LeftButton);
    m_moveTimer.setSingleShot(true);
    m_moveTimer.setInterval(kMoveIntervalMs);
    connect(&m_moveTimer, &QTimer::timeout, this, &DesktopView::sendPendingMove);
    m_wheelTimer.setSingleShot(true);
    m_wheelTimer.setInterval(kMoveIntervalMs);
    connect(&m_wheelTimer, &QTimer::timeout, this, &DesktopView::sendWheel);
}

void DesktopView::setExtended(bool extended)
{
    if (extended == m_extended)
        return;
    changingCombinations([&] { m_extended = extended; });
    setAcceptedMouseButtons(extended ? Qt::LeftButton | Qt::MiddleButton | Qt::RightButton : Qt::LeftButton);
    setAcceptHoverEvents(extended);
    emit extendedChanged();
}

void DesktopView::setShortcuts(bool shortcuts)
{
    if (shortcuts == m_shortcuts)
        return;
    changingCombinations([&] { m_shortcuts = shortcuts; });
    emit extendedChanged();
}

void DesktopView::setTaps(bool taps)
{
    if (taps == m_taps)
        return;
    m_taps = taps;
    m_loneModifier.interrupt();
    emit extendedChanged();
}

DesktopView::~DesktopView()
{
    m_image = QImage();
}

void DesktopView::setFeed(QObject *feed)
{
    auto *frames = qobject_cast<FrameFeed *>(feed);
    if (frames == m_feed)
        return;
    if (m_feed)
        disconnect(m_feed, nullptr, this, nullptr);
    m_feed = frames;
    if (m_feed)
        connect(m_feed, &FrameFeed::frameChanged, this, &DesktopView::frameChanged);
    emit feedChanged();
    frameChanged();
    reportViewArea();
}

void DesktopView::setInteractive(bool interactive)
{
    if (interactive == m_interactive)
        return;
    changingCombinations([&] { m_interactive = interactive; });
    emit interactiveChanged();
}

QRectF DesktopView::imageBox() const
{
    if (m_image.isNull() || m_frameSize.isEmpty())
        return {};
    // The inset keeps the image's edges inside the item, so a tap on the last row or column
    // of the picture still lands on the view.
    const QSizeF area(std::max(0.0, width() - 2 * kInset), std::max(0.0, height() - 2 * kInset));
    const QRectF fit = fitBox(area, m_frameSize).translated(kInset, kInset);
    if (m_picture) {
        // A streamed picture is made for this area, in device pixels: where the largest box is
        // its own size but for rounding, it is shown one pixel per screen pixel, centred. A
        // smaller one (a host screen smaller than the view, a link that asked for less) fills the
        // box like any frame.
        const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
        const QSizeF own = QSizeF(m_frameSize) / ratio;
        if (std::abs(fit.width() - own.width()) * ratio <= 1.0 && std::abs(fit.height() - own.height()) * ratio <= 1.0)
            return QRectF(QPointF(kInset + (area.width() - own.width()) / 2, kInset + (area.height() - own.height()) / 2), own);
    }
    return fit;
}

QSize DesktopView::viewArea() const
{
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    const QSizeF area(std::max(0.0, width() - 2 * kInset), std::max(0.0, height() - 2 * kInset));
    return QSize(int(std::floor(area.width() * ratio)), int(std::floor(area.height() * ratio)));
}

void DesktopView::reportViewArea()
{
    if (m_feed && window() && !viewArea().isEmpty())
        m_feed->setViewSize(viewArea());
}

void DesktopView::itemChange(ItemChange change, const ItemChangeData &data)
{
    QQuickItem::itemChange(change, data);
    if (change == ItemSceneChange || change == ItemDevicePixelRatioHasChanged)
        reportViewArea();
}

void DesktopView::frameChanged()
{
    if (m_feed && !m_feed->picture().isNull()) {
        // A streamed picture is already composed at the size it is shown: nothing to decode.
        ++m_receivedFrames;
        m_pending.reset();
        m_lastJpeg = QByteArray();
        const bool wasPicture = std::exchange(m_picture, true);
        show(m_feed->picture(), m_feed->picture().size(), !wasPicture);
        return;
    }
    m_picture = false;
    if (!m_feed || !m_feed->frame()) {
        m_pending.reset();
        m_lastJpeg = QByteArray();
        if (!m_image.isNull()) {
            m_image = QImage();
            m_imageChanged = true;
            emit imageBoxChanged();
            update();
        }
        return;
    }
    ++m_receivedFrames;
    // An unchanged screen comes as the same bytes again: what is shown (or on its way) stays,
    // with no decoding, no upload and no painting.
    const QByteArray &jpeg = m_feed->frame()->jpeg();
    if (jpeg.size() == m_lastJpeg.size() && (jpeg.constData() == m_lastJpeg.constData() || jpeg == m_lastJpeg))
        return;
    m_lastJpeg = jpeg;
    // Frames that arrive while one is decoding replace each other: only the newest is shown.
    m_pending = jpeg;
    decodeNext();
}

void DesktopView::decodeNext()
{
    if (m_decoding || !m_pending)
        return;
    QByteArray jpeg = std::move(*m_pending);
    m_pending.reset();
    m_decoding = true;
    // Decode to the size the box shows in device pixels, assuming the last frame's shape.
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    const QSizeF area(std::max(0.0, width() - 2 * kInset), std::max(0.0, height() - 2 * kInset));
    const QSize frame = m_feed && m_feed->frame() ? QSize(m_feed->frame()->width(), m_feed->frame()->height()) : QSize();
    const QSize target = (fitBox(area, frame).size() * ratio).toSize();
    // The result comes back on the GUI thread, and is dropped there if the view has gone.
    QPointer<DesktopView> self(this);
    QThreadPool::globalInstance()->start([self, jpeg, target, frame] {
        QImage image = decodeJpeg(jpeg, target);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, image = std::move(image), frame]() mutable {
                if (self)
                    self->decoded(std::move(image), frame);
            },
            Qt::QueuedConnection);
    });
}

void DesktopView::decoded(QImage image, QSize frameSize)
{
    m_decoding = false;
    // A frame withdrawn meanwhile (the session ended) is not shown.
    if (!image.isNull() && m_feed && m_feed->frame())
        show(std::move(image), frameSize);
    decodeNext();
}

void DesktopView::show(QImage image, QSize frameSize, bool reshaped)
{
    const bool resized = reshaped || frameSize != m_frameSize;
    m_frameSize = frameSize;
    m_image = std::move(image);  // the previous image is released here
    m_imageChanged = true;
    ++m_shownFrames;
    if (resized)
        emit imageBoxChanged();
    emit frameShown();
    update();
}

QSGNode *DesktopView::updatePaintNode(QSGNode *old, UpdatePaintNodeData *)
{
    auto *node = static_cast<QSGImageNode *>(old);
    if (m_image.isNull()) {
        delete node;
        return nullptr;
    }
    if (!node) {
        node = window()->createImageNode();
        node->setOwnsTexture(true);
        m_imageChanged = true;
    }
    if (m_imageChanged) {
        // The node owns its texture and deletes the previous one when it is replaced.
        node->setTexture(window()->createTextureFromImage(m_image));
        m_imageChanged = false;
    }
    QRectF rect = imageBox();
    const qreal ratio = window()->effectiveDevicePixelRatio();
    if (m_image.size() == (rect.size() * ratio).toSize()) {
        // Decoded at the box's own size: placed on whole screen pixels, one texel per pixel,
        // the picture is copied as it is instead of being filtered again.
        const QPointF corner = mapToScene(rect.topLeft()) * ratio;
        rect = QRectF(mapFromScene(QPointF(std::round(corner.x()), std::round(corner.y())) / ratio),
                      QSizeF(m_image.size()) / ratio);
        node->setFiltering(QSGTexture::Nearest);
    } else {
        // Until a frame of the new size arrives (a resize, a frame smaller than the box).
        node->setFiltering(QSGTexture::Linear);
    }
    node->setRect(rect);
    return node;
}

void DesktopView::releaseResources()
{
    m_imageChanged = true;
}

void DesktopView::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size()) {
        emit imageBoxChanged();
        update();
        reportViewArea();
        // The shown frame again at the new size: an unchanged screen sends no other.
        if (!m_lastJpeg.isEmpty() && !m_pending) {
            m_pending = m_lastJpeg;
            decodeNext();
        }
    }
}

} // namespace quelto::ui
