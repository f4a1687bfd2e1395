#include "ui/desktop_view.h"

#include "core/errors.h"
#include "protocol/session.h"

#include <QQuickWindow>
#include <QSGImageNode>
#include <QCoreApplication>
#include <QThreadPool>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <turbojpeg.h>

namespace quelto::ui {

namespace {

std::atomic<int> g_liveImages{0};

void releaseDecoded(void *pixels)
{
    std::free(pixels);
    --g_liveImages;
}

int toUnits(qreal position, qreal extent)
{
    const double value = std::round(position / extent * 10000.0);
    return int(std::clamp(value, 0.0, 10000.0));
}

} // namespace

QRectF fitBox(const QSizeF &area, const QSize &frame)
{
    if (frame.isEmpty() || area.isEmpty())
        return {};
    const QSizeF box = QSizeF(frame).scaled(area, Qt::KeepAspectRatio);
    return QRectF(QPointF((area.width() - box.width()) / 2, (area.height() - box.height()) / 2), box);
}

std::optional<QString> tapCommand(const QPointF &position, const QSizeF &box)
{
    if (!(box.width() > 0) || !(box.height() > 0))
        return std::nullopt;
    return QStringLiteral("click %1 %2").arg(toUnits(position.x(), box.width())).arg(toUnits(position.y(), box.height()));
}

std::optional<QString> keyCommand(int key, Qt::KeyboardModifiers modifiers, const QString &text)
{
    // Shortcuts of the guest's own system keep working.
    if (modifiers & (Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier))
        return std::nullopt;
    static const QHash<int, QString> keys{
        {Qt::Key_Return, QStringLiteral("enter")}, {Qt::Key_Enter, QStringLiteral("enter")},
        {Qt::Key_Tab, QStringLiteral("tab")},       {Qt::Key_Backspace, QStringLiteral("backspace")},
        {Qt::Key_Escape, QStringLiteral("escape")}, {Qt::Key_Left, QStringLiteral("left")},
        {Qt::Key_Right, QStringLiteral("right")},   {Qt::Key_Up, QStringLiteral("up")},
        {Qt::Key_Down, QStringLiteral("down")},
    };
    QString command;
    if (const auto found = keys.constFind(key); found != keys.cend()) {
        command = QStringLiteral("key ") + *found;
    } else {
        const QList<uint> points = text.toUcs4();
        if (points.size() != 1 || points[0] <= 31)
            return std::nullopt;
        command = QStringLiteral("char ") + QString::number(points[0], 16);
    }
    try {
        return DesktopInput::parse(command).command();
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

namespace {

// Scans one frame may have. A picture needs one (baseline) or about ten (progressive); every
// further scan costs a pass over all of it, so a frame of many small scans could take a core for
// a minute while the picture stays dark.
constexpr int kMaxScans = 32;

// The scans of a JPEG: start-of-scan markers, which entropy-coded data cannot contain (a 0xFF
// byte there is always followed by 0x00 or a restart marker).
int scanCount(const QByteArray &jpeg)
{
    int count = 0;
    for (qsizetype at = jpeg.indexOf("\xFF\xDA"); at >= 0 && count <= kMaxScans; at = jpeg.indexOf("\xFF\xDA", at + 2))
        ++count;
    return count;
}

} // namespace

QImage decodeJpeg(const QByteArray &jpeg, QSize atLeast)
{
    if (scanCount(jpeg) > kMaxScans)
        return {};
    tjhandle handle = tjInitDecompress();
    if (!handle)
        return {};
    QImage image;
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    const auto *data = reinterpret_cast<const unsigned char *>(jpeg.constData());
    if (tjDecompressHeader3(handle, data, jpeg.size(), &width, &height, &subsampling, &colorspace) == 0 && width > 0
        && height > 0 && width <= 16384 && height <= 16384) {
        if (atLeast.isValid() && !atLeast.isEmpty()) {
            int count = 0;
            const tjscalingfactor *factors = tjGetScalingFactors(&count);
            int bestWidth = width;
            int bestHeight = height;
            for (int i = 0; factors && i < count; ++i) {
                const int w = TJSCALED(width, factors[i]);
                const int h = TJSCALED(height, factors[i]);
                if (w <= width && w >= atLeast.width() && h >= atLeast.height() && w < bestWidth) {
                    bestWidth = w;
                    bestHeight = h;
                }
            }
            width = bestWidth;
            height = bestHeight;
        }
        const int stride = width * 4;
        auto *pixels = static_cast<uchar *>(std::malloc(size_t(stride) * size_t(height)));
        if (pixels) {
            if (tjDecompress2(handle, data, jpeg.size(), pixels, width, stride, height, TJPF_BGRX, TJFLAG_FASTDCT | TJFLAG_LIMITSCANS) == 0) {
                ++g_liveImages;
                image = QImage(pixels, width, height, stride, QImage::Format_RGB32, releaseDecoded, pixels);
            } else {
                std::free(pixels);
            }
        }
    }
    tjDestroy(handle);
    return image;
}

int liveDecodedImages()
{
    return g_liveImages.load();
}

DesktopView::DesktopView(QQuickItem *parent) : QQuickItem(parent)
{
    setFlag(ItemHasContents);
    setAcceptedMouseButtons(Qt::LeftButton);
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
}

void DesktopView::setInteractive(bool interactive)
{
    if (interactive == m_interactive)
        return;
    m_interactive = interactive;
    emit interactiveChanged();
}

QRectF DesktopView::imageBox() const
{
    if (m_image.isNull() || m_frameSize.isEmpty())
        return {};
    // The inset keeps the image's edges inside the item, so a tap on the last row or column
    // of the picture still lands on the view.
    const QSizeF area(std::max(0.0, width() - 2 * kInset), std::max(0.0, height() - 2 * kInset));
    return fitBox(area, m_frameSize).translated(kInset, kInset);
}

void DesktopView::frameChanged()
{
    if (!m_feed || !m_feed->frame()) {
        m_pending.reset();
        if (!m_image.isNull()) {
            m_image = QImage();
            m_imageChanged = true;
            emit imageBoxChanged();
            update();
        }
        return;
    }
    // Frames that arrive while one is decoding replace each other: only the newest is shown.
    m_pending = m_feed->frame()->jpeg();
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
    if (!image.isNull() && m_feed && m_feed->frame()) {
        const bool resized = frameSize != m_frameSize;
        m_frameSize = frameSize;
        m_image = std::move(image);  // the previous image is released here
        m_imageChanged = true;
        ++m_shownFrames;
        if (resized)
            emit imageBoxChanged();
        emit frameShown();
        update();
    }
    decodeNext();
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
        node->setFiltering(QSGTexture::Linear);
        m_imageChanged = true;
    }
    if (m_imageChanged) {
        // The node owns its texture and deletes the previous one when it is replaced.
        node->setTexture(window()->createTextureFromImage(m_image));
        m_imageChanged = false;
    }
    node->setRect(imageBox());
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
    }
}

void DesktopView::mousePressEvent(QMouseEvent *event)
{
    // Without control the view is read-only: taps pass on.
    event->setAccepted(m_interactive);
}

void DesktopView::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_interactive) {
        event->ignore();
        return;
    }
    const QRectF box = imageBox();
    if (!(box.width() > 0) || !(box.height() > 0))
        return;
    forceActiveFocus(Qt::MouseFocusReason);
    if (const auto command = tapCommand(event->position() - box.topLeft(), box.size()))
        emit input(*command);
}

void DesktopView::keyPressEvent(QKeyEvent *event)
{
    if (!m_interactive) {
        event->ignore();
        return;
    }
    const auto command = keyCommand(event->key(), event->modifiers(), event->text());
    if (!command) {
        event->ignore();
        return;
    }
    event->accept();
    emit input(*command);
}

} // namespace quelto::ui
