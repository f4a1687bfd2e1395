#include "ui/desktop_view.h"

#include "core/errors.h"
#include "core/jpeg_scans.h"
#include "protocol/session.h"

#include <QQuickWindow>
#include <QHash>
#include <QKeyEvent>
#include <QSGImageNode>
#include <QCoreApplication>
#include <QThreadPool>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>
#include <libyuv/scale_argb.h>
#include <turbojpeg.h>

namespace quelto::ui {

namespace {

std::atomic<int> g_liveImages{0};

// Pixel buffers of decoded frames, kept for the next frames when given back. Frames of the same
// size follow each other several times a second: megabytes taken from the heap and given back for
// each one are faulted in afresh every time and scatter the heap. What is kept goes once no
// decoded image is left (the session is over).
class PixelBuffers {
public:
    static PixelBuffers &instance()
    {
        static PixelBuffers buffers;
        return buffers;
    }
    // Room for `bytes`, 64-byte aligned; null when memory is short.
    uchar *take(size_t bytes)
    {
        {
            const std::lock_guard lock(m_mutex);
            for (auto it = m_spare.begin(); it != m_spare.end(); ++it) {
                // Not one much larger than asked: it would sit idle under a small picture.
                if (capacity(*it) >= bytes && capacity(*it) / 2 <= bytes) {
                    uchar *base = *it;
                    m_spare.erase(it);
                    return base + kHeader;
                }
            }
        }
        auto *base = static_cast<uchar *>(std::aligned_alloc(kHeader, kHeader + (bytes + kHeader - 1) / kHeader * kHeader));
        if (!base)
            return nullptr;
        std::memcpy(base, &bytes, sizeof bytes);
        return base + kHeader;
    }
    void give(uchar *pixels)
    {
        if (!pixels)
            return;
        uchar *base = pixels - kHeader;
        const std::lock_guard lock(m_mutex);
        if (m_spare.size() < kKept)
            m_spare.push_back(base);
        else
            std::free(base);
    }
    // Called when the last decoded image went.
    void release()
    {
        const std::lock_guard lock(m_mutex);
        for (uchar *base : std::exchange(m_spare, {}))
            std::free(base);
    }

private:
    static constexpr size_t kHeader = 64;
    // The shown picture, the one being decoded and the decoder's larger one before scaling.
    static constexpr size_t kKept = 3;
    static size_t capacity(const uchar *base)
    {
        size_t bytes = 0;
        std::memcpy(&bytes, base, sizeof bytes);
        return bytes;
    }
    std::mutex m_mutex;
    std::vector<uchar *> m_spare;
};

void releaseDecoded(void *pixels)
{
    PixelBuffers::instance().give(static_cast<uchar *>(pixels));
    if (--g_liveImages == 0)
        PixelBuffers::instance().release();
}

} // namespace

int toUnits(qreal position, qreal extent, int frameExtent, qreal pixelRatio)
{
    // The centre of the screen pixel under the pointer, not its corner: a corner sits at the
    // edge of the host pixels that this pixel shows, and a host that rounds lands outside them.
    const qreal centre = (std::floor(position * pixelRatio) + 0.5) / pixelRatio;
    if (frameExtent > 1) {
        // The frame's pixel under that centre, in the units that a host of the frame's size
        // rounds back to exactly that pixel (0 the first, 10000 the last).
        const double pixel = std::clamp(std::floor(centre * frameExtent / extent), 0.0, double(frameExtent - 1));
        return int(std::lround(pixel * 10000.0 / (frameExtent - 1)));
    }
    return int(std::clamp(std::round(centre * 10000.0 / extent), 0.0, 10000.0));
}

QRectF fitBox(const QSizeF &area, const QSize &frame)
{
    if (frame.isEmpty() || area.isEmpty())
        return {};
    const QSizeF box = QSizeF(frame).scaled(area, Qt::KeepAspectRatio);
    return QRectF(QPointF((area.width() - box.width()) / 2, (area.height() - box.height()) / 2), box);
}

std::optional<QString> tapCommand(const QPointF &position, const QSizeF &box, const QSize &frame, qreal pixelRatio)
{
    if (!(box.width() > 0) || !(box.height() > 0))
        return std::nullopt;
    return QStringLiteral("click %1 %2")
        .arg(toUnits(position.x(), box.width(), frame.width(), pixelRatio))
        .arg(toUnits(position.y(), box.height(), frame.height(), pixelRatio));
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

std::optional<QString> combinationCommand(int key, Qt::KeyboardModifiers modifiers)
{
    static const QHash<int, QString> base{
        {Qt::Key_Return, "enter"}, {Qt::Key_Enter, "enter"}, {Qt::Key_Tab, "tab"}, {Qt::Key_Backtab, "tab"},
        {Qt::Key_Backspace, "backspace"}, {Qt::Key_Escape, "escape"}, {Qt::Key_Left, "left"}, {Qt::Key_Right, "right"},
        {Qt::Key_Up, "up"}, {Qt::Key_Down, "down"}};
    static const QHash<int, QString> wider = [] {
        QHash<int, QString> table{{Qt::Key_Delete, "delete"}, {Qt::Key_Insert, "insert"}, {Qt::Key_Home, "home"},
                                  {Qt::Key_End, "end"}, {Qt::Key_PageUp, "pageup"}, {Qt::Key_PageDown, "pagedown"}};
        for (int f = 1; f <= 12; ++f)
            table.insert(Qt::Key_F1 + f - 1, QStringLiteral("f%1").arg(f));
        return table;
    }();
    QString name;
    const bool held = modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (const auto found = wider.constFind(key); found != wider.cend())
        name = *found;
    else if (const auto found = base.constFind(key); found != base.cend() && (held || (modifiers & Qt::ShiftModifier)))
        name = *found;
    else if (held && key >= Qt::Key_A && key <= Qt::Key_Z)
        name = QString(QLatin1Char(char('a' + (key - Qt::Key_A))));
    else if (held && key >= Qt::Key_0 && key <= Qt::Key_9)
        name = QString(QLatin1Char(char('0' + (key - Qt::Key_0))));
    else if (held && key == Qt::Key_Space)
        name = QStringLiteral("space");
    if (name.isEmpty())
        return std::nullopt;
    QString command = QStringLiteral("press ");
    if (modifiers & Qt::ControlModifier)
        command += QLatin1String("ctrl+");
    if (modifiers & Qt::AltModifier)
        command += QLatin1String("alt+");
    if (modifiers & Qt::ShiftModifier)
        command += QLatin1String("shift+");
    if (modifiers & Qt::MetaModifier)
        command += QLatin1String("super+");
    return command + name;
}

QPoint takeScrollNotches(QPointF &accumulated)
{
    constexpr qreal kNotch = 120;  // eighths of a degree in one wheel notch
    // A wheel spun far beyond what one command carries does not pile up.
    const qreal bound = kNotch * kMaxScrollNotches;
    accumulated = QPointF(std::clamp(accumulated.x(), -bound, bound), std::clamp(accumulated.y(), -bound, bound));
    const int nx = int(accumulated.x() / kNotch), ny = int(accumulated.y() / kNotch);
    accumulated -= QPointF(nx * kNotch, ny * kNotch);
    // Forward (away from the user) and left are positive here; the command counts down and right.
    return {-nx, -ny};
}

QImage decodeJpeg(const QByteArray &jpeg, QSize size)
{
    if (core::jpegScanCount(jpeg) > core::kMaxJpegScans)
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
        QSize target(width, height);
        QSize decoded = target;
        if (size.isValid() && !size.isEmpty() && size.width() < width && size.height() < height) {
            target = size;
            // Only the decoder's halving scales have fast transforms; its others (7/8, 3/4, 5/8…)
            // cost more than decoding every pixel. The smallest halving that still covers the
            // target leaves less than 2:1 to the bilinear step, so every decoded pixel counts.
            for (const int denominator : {2, 4, 8}) {
                const tjscalingfactor factor{1, denominator};
                const QSize smaller(TJSCALED(width, factor), TJSCALED(height, factor));
                if (smaller.width() < size.width() || smaller.height() < size.height())
                    break;
                decoded = smaller;
            }
        }
        PixelBuffers &buffers = PixelBuffers::instance();
        const int stride = decoded.width() * 4;
        const int targetStride = target.width() * 4;
        const bool scaling = decoded != target;
        uchar *pixels = buffers.take(size_t(targetStride) * size_t(target.height()));
        uchar *whole = scaling ? buffers.take(size_t(stride) * size_t(decoded.height())) : pixels;
        if (pixels && whole
            && tjDecompress2(handle, data, jpeg.size(), whole, decoded.width(), stride, decoded.height(), TJPF_BGRX,
                             TJFLAG_FASTDCT | TJFLAG_LIMITSCANS)
                   == 0
            && (!scaling
                || libyuv::ARGBScale(whole, stride, decoded.width(), decoded.height(), pixels, targetStride, target.width(),
                                     target.height(), libyuv::kFilterBilinear)
                       == 0)) {
            ++g_liveImages;
            image = QImage(pixels, target.width(), target.height(), targetStride, QImage::Format_RGB32, releaseDecoded,
                           pixels);
        } else {
            buffers.give(pixels);
            pixels = nullptr;
        }
        if (scaling)
            buffers.give(whole);
        // A frame that failed while nothing is shown keeps nothing in reserve.
        if (image.isNull() && g_liveImages.load() == 0)
            buffers.release();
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
    m_extended = extended;
    setAcceptedMouseButtons(extended ? Qt::LeftButton | Qt::MiddleButton | Qt::RightButton : Qt::LeftButton);
    setAcceptHoverEvents(extended);
    emit extendedChanged();
}

void DesktopView::setShortcuts(bool shortcuts)
{
    if (shortcuts == m_shortcuts)
        return;
    m_shortcuts = shortcuts;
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
        // The shown frame again at the new size: an unchanged screen sends no other.
        if (!m_lastJpeg.isEmpty() && !m_pending) {
            m_pending = m_lastJpeg;
            decodeNext();
        }
    }
}

namespace {

QString buttonName(Qt::MouseButton button)
{
    switch (button) {
    case Qt::LeftButton:
        return QStringLiteral("left");
    case Qt::MiddleButton:
        return QStringLiteral("middle");
    case Qt::RightButton:
        return QStringLiteral("right");
    default:
        return {};
    }
}

} // namespace

std::optional<QPoint> DesktopView::units(const QPointF &position) const
{
    const QRectF box = imageBox();
    if (!(box.width() > 0) || !(box.height() > 0))
        return std::nullopt;
    const QPointF inside = position - box.topLeft();
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    return QPoint(toUnits(inside.x(), box.width(), m_frameSize.width(), ratio),
                  toUnits(inside.y(), box.height(), m_frameSize.height(), ratio));
}

void DesktopView::queueMove(const QPointF &position)
{
    const auto point = units(position);
    // Hovering in the margins moves nothing; a drag that leaves the picture follows its edge.
    if (!point || *point == m_lastPoint || (m_heldButtons.isEmpty() && !imageBox().contains(position)))
        return;
    m_pendingMove = point;
    if (!m_moveTimer.isActive())
        sendPendingMove();
}

void DesktopView::sendPendingMove()
{
    if (!m_pendingMove)
        return;
    m_lastPoint = *std::exchange(m_pendingMove, std::nullopt);
    m_moveTimer.start();
    emit input(QStringLiteral("move %1 %2").arg(m_lastPoint.x()).arg(m_lastPoint.y()));
}

void DesktopView::releaseButtons()
{
    for (const QString &button : std::exchange(m_heldButtons, {}))
        emit input(QStringLiteral("up %1 %2 %3").arg(button).arg(m_lastPoint.x()).arg(m_lastPoint.y()));
}

void DesktopView::mousePressEvent(QMouseEvent *event)
{
    // Without control the view is read-only: taps pass on.
    event->setAccepted(m_interactive);
    if (!m_interactive || !m_extended)
        return;
    const QString button = buttonName(event->button());
    const auto point = units(event->position());
    // A press in the margins around the picture is no press on the remote screen.
    if (button.isEmpty() || !point || !imageBox().contains(event->position()))
        return;
    forceActiveFocus(Qt::MouseFocusReason);
    // The button's own position replaces a motion still waiting.
    m_pendingMove.reset();
    m_lastPoint = *point;
    if (!m_heldButtons.contains(button))
        m_heldButtons.append(button);
    emit input(QStringLiteral("down %1 %2 %3").arg(button).arg(point->x()).arg(point->y()));
}

void DesktopView::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_interactive || !m_extended) {
        event->ignore();
        return;
    }
    queueMove(event->position());
}

void DesktopView::hoverMoveEvent(QHoverEvent *event)
{
    // Hover only while the remote screen has the keyboard focus, as the user's pointer is "in" it.
    if (m_interactive && m_extended && hasActiveFocus())
        queueMove(event->position());
    QQuickItem::hoverMoveEvent(event);
}

void DesktopView::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_interactive) {
        event->ignore();
        return;
    }
    if (m_extended) {
        const QString button = buttonName(event->button());
        if (!m_heldButtons.removeOne(button))
            return;
        m_pendingMove.reset();
        if (const auto point = units(event->position()))
            m_lastPoint = *point;
        emit input(QStringLiteral("up %1 %2 %3").arg(button).arg(m_lastPoint.x()).arg(m_lastPoint.y()));
        return;
    }
    const QRectF box = imageBox();
    if (!(box.width() > 0) || !(box.height() > 0))
        return;
    // A tap in the margins around the picture is no tap on the remote screen.
    if (!box.contains(event->position()))
        return;
    forceActiveFocus(Qt::MouseFocusReason);
    if (const auto command = tapCommand(event->position() - box.topLeft(), box.size(), m_frameSize,
                                        window() ? window()->effectiveDevicePixelRatio() : 1.0))
        emit input(*command);
}

void DesktopView::wheelEvent(QWheelEvent *event)
{
    if (!m_interactive || !m_extended) {
        event->ignore();
        return;
    }
    m_wheel += QPointF(event->angleDelta());
    // Like motion, at most one wheel command per interval, carrying every notch since the last.
    if (!m_wheelTimer.isActive())
        sendWheel();
}

void DesktopView::sendWheel()
{
    const QPoint notches = takeScrollNotches(m_wheel);
    if (notches.isNull())
        return;
    m_wheelTimer.start();
    emit input(QStringLiteral("scroll %1 %2").arg(notches.x()).arg(notches.y()));
}

void DesktopView::focusOutEvent(QFocusEvent *event)
{
    // Nothing stays pressed on the host while the user is elsewhere.
    releaseButtons();
    m_wheel = {};
    m_wheelTimer.stop();
    QQuickItem::focusOutEvent(event);
}

bool DesktopView::event(QEvent *event)
{
    // Combinations that the program would take as its own shortcuts go to the host instead
    // while the user lets them; quitting and closing (Ctrl+Q, Ctrl+W) always stay the program's.
    if (event->type() == QEvent::ShortcutOverride && sendsCombinations()) {
        const auto *key = static_cast<QKeyEvent *>(event);
        const auto command = combinationCommand(key->key(), key->modifiers());
        if ((key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) && command
            && *command != QLatin1String("press ctrl+q") && *command != QLatin1String("press ctrl+w")) {
            event->accept();
            return true;
        }
    }
    return QQuickItem::event(event);
}

void DesktopView::keyPressEvent(QKeyEvent *event)
{
    if (!m_interactive) {
        event->ignore();
        return;
    }
    auto command = sendsCombinations() ? combinationCommand(event->key(), event->modifiers()) : std::nullopt;
    if (!command)
        command = keyCommand(event->key(), event->modifiers(), event->text());
    if (!command) {
        event->ignore();
        return;
    }
    event->accept();
    emit input(*command);
}

} // namespace quelto::ui
