#include "runner/capture_worker.h"

#include "runner/desktop_texts.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

namespace quelto::runner {

namespace {

// More damaged rectangles than this are read as their bounding box.
constexpr int kMaxParts = 32;

} // namespace

// `bytes` is the size asked for, which lets grabParts keep a scratch segment that is already large
// enough.
struct CaptureWorker::Segment {
    XShmSegmentInfo info{};
    size_t bytes = 0;
};

CaptureWorker::CaptureWorker(QByteArray displayName) : m_displayName(std::move(displayName)) {}

CaptureWorker::~CaptureWorker()
{
    // Both releases come before XCloseDisplay, since detaching sends a request over the
    // connection.
    releaseImage();
    detach(m_scratch);
    if (m_x && !*m_lost) {
        if (m_damage)
            XDamageDestroy(m_x, m_damage);
        if (m_region)
            XFixesDestroyRegion(m_x, m_region);
        XCloseDisplay(m_x);
    }
}

void CaptureWorker::reset()
{
    m_frameValid = false;
    m_lastJpeg.clear();
    m_stream.invalidate();
}

void CaptureWorker::rest()
{
    releaseImage();
    detach(m_scratch);
    m_encoder.clear();
    m_stream.clear();
    reset();
    m_lastJpeg.squeeze();
    if (m_x && !*m_lost)
        XFlush(m_x);
}

bool CaptureWorker::refresh(const CaptureTarget &target, std::optional<QList<QRect>> &changed,
                            const std::function<bool(const std::optional<QList<QRect>> &)> &unchanged)
{
    bool grabbed = false;
    // A connection that died under this capture (the X server restarted) gets one retry on a new
    // connection, so the first capture after a new prepare is a real one.
    for (int attempt = 0; attempt < 2 && !grabbed; ++attempt) {
        if (attempt > 0 && !(m_x && *m_lost))
            break;
        if (!connect())
            continue;
        // Damage is taken before the pixels are read: whatever is drawn in between is read now
        // and reported again for the next capture, never missed.
        changed = takeDamage(target);
        const bool sameFrame = m_frameValid && target == m_frameTarget;
        if (!sameFrame)
            changed.reset();
        if (sameFrame && changed && changed->isEmpty() && unchanged(changed))
            return true;
        m_frameValid = false;
        grabbed = grab(target, changed);
    }
    if (!grabbed) {
        reset();
        return false;
    }
    m_frameValid = true;
    m_frameTarget = target;
    return true;
}

CaptureWorker::Reply CaptureWorker::capture(const CaptureTarget &target, int edge)
{
    std::optional<QList<QRect>> changed;
    bool reused = false;
    const bool read = refresh(target, changed, [&](const auto &) {
        reused = edge == m_lastEdge && !m_lastJpeg.isEmpty();
        return reused;
    });
    if (!read)
        return {{}, kCaptureStoppedText};
    // What changed now is known to this path only: the stream's planes start afresh.
    m_stream.invalidate();
    if (reused) {
        ++m_counts.reused;
        return {m_lastJpeg, {}};
    }
    const auto jpeg = m_encoder.encode(reinterpret_cast<const uchar *>(m_image->data), m_image->width, m_image->height,
                                       m_image->bytes_per_line, edge, changed);
    if (!jpeg) {
        m_lastJpeg.clear();
        return {{}, kEncodeFailedText};
    }
    m_lastJpeg = *jpeg;
    m_lastEdge = edge;
    return {*jpeg, {}};
}

CaptureWorker::StreamReply CaptureWorker::stream(const CaptureTarget &target, const StreamEncoder::Ask &ask)
{
    std::optional<QList<QRect>> changed;
    bool idle = false;
    const QSize source = target.bounds.size();
    const bool read = refresh(target, changed, [&](const auto &) {
        idle = !m_stream.hasWork(source, ask);
        // Tiles to sharpen need no new pixels: the kept frame has them.
        return true;
    });
    if (!read)
        return {{}, kCaptureStoppedText};
    // The base path's reuse of its last JPEG no longer matches what damage says.
    m_lastJpeg.clear();
    m_encoder.invalidate();
    if (idle) {
        ++m_counts.reused;
        return {{StreamEncoder::pictureSize(source, ask.view, ask.edge), {}, true}, {}};
    }
    auto frame = m_stream.encode(reinterpret_cast<const uchar *>(m_image->data), m_image->width, m_image->height,
                                 m_image->bytes_per_line, ask, changed);
    if (!frame.ok)
        return {{}, kEncodeFailedText};
    return {std::move(frame), {}};
}

bool CaptureWorker::connect()
{
    if (m_x && *m_lost)
        forgetLostConnection();
    if (!m_x) {
        m_x = openDisplay(m_displayName.constData(), m_lost.get());
        if (!m_x)
            return false;
        m_useShm = XShmQueryExtension(m_x);
        startDamage();
        // The new connection's damage starts now and knows nothing of what was drawn earlier, so
        // an older frame must not be patched from it.
        reset();
    }
    return !*m_lost;
}

void CaptureWorker::startDamage()
{
    int damageError = 0, fixesEvent = 0, fixesError = 0;
    if (!XDamageQueryExtension(m_x, &m_damageEvent, &damageError) || !XFixesQueryExtension(m_x, &fixesEvent, &fixesError))
        return;
    // X errors arrive later than the requests that cause them. Hence the pattern used throughout:
    // clear the last error, send, XSync, then look.
    lastXError() = 0;
    // Reports of the root window cover every window drawn on it.
    m_damage = XDamageCreate(m_x, DefaultRootWindow(m_x), XDamageReportNonEmpty);
    m_region = XFixesCreateRegion(m_x, nullptr, 0);
    XSync(m_x, False);
    if (lastXError() != 0 || *m_lost) {
        m_damage = 0;
        m_region = 0;
    }
}

// The rectangles of `target` (in its own pixels) drawn since the last call; none when that is
// not known.
std::optional<QList<QRect>> CaptureWorker::takeDamage(const CaptureTarget &target)
{
    if (!m_damage)
        return std::nullopt;
    // With None as the repair region, all damage gathered so far moves into `m_region` and the
    // record is emptied, so each rectangle is handed out once.
    XDamageSubtract(m_x, m_damage, None, m_region);
    int count = 0;
    XRectangle *rects = XFixesFetchRegion(m_x, m_region, &count);
    // The notices only say that damage appeared; the region says where.
    XEvent event;
    while (XCheckTypedEvent(m_x, m_damageEvent + XDamageNotify, &event)) {
    }
    if (*m_lost) {
        if (rects)
            XFree(rects);
        return std::nullopt;
    }
    QList<QRect> parts;
    QRect bounding;
    for (int i = 0; i < count; ++i) {
        // For a 1920 wide target at x 1920, damage at (1900, 10) sized 100×20 is clipped to 80×20
        // and becomes (0, 10) in the target's pixels.
        const QRect part = QRect(rects[i].x, rects[i].y, rects[i].width, rects[i].height) & target.bounds;
        if (part.isEmpty())
            continue;
        parts.append(part.translated(-target.bounds.topLeft()));
        bounding |= parts.last();
    }
    if (rects)
        XFree(rects);
    if (parts.size() > kMaxParts)
        parts = {bounding};
    return parts;
}

bool CaptureWorker::grab(const CaptureTarget &target, const std::optional<QList<QRect>> &parts)
{
    const int screen = DefaultScreen(m_x);
    // The copies count four bytes per pixel. Depth 24 can also be packed tighter, so each read
    // checks `bits_per_pixel` as well.
    if (DefaultDepth(m_x, screen) != 24 && DefaultDepth(m_x, screen) != 32)
        return false;
    qint64 area = 0;
    if (parts) {
        for (const QRect &part : *parts)
            area += qint64(part.width()) * part.height();
    }
    // Reading most of the screen in pieces costs more than reading it at once.
    const bool inParts = parts && m_useShm && m_image && area * 2 < qint64(target.bounds.width()) * target.bounds.height();
    // For 1920×1080, damage of 960×1080 is exactly half and is read whole; 959×1080 is read in
    // parts.
    return inParts ? grabParts(target, *parts) : grabAll(target);
}

bool CaptureWorker::grabAll(const CaptureTarget &target)
{
    const Window root = DefaultRootWindow(m_x);
    lastXError() = 0;
    auto *image = m_image;
    if (m_useShm) {
        // A kept image of the right size is filled again. If making one fails, shared memory stays
        // off until connect opens a new connection.
        if (!image || image->width != target.bounds.width() || image->height != target.bounds.height()) {
            releaseImage();
            if (!createShmImage(target.bounds.width(), target.bounds.height()))
                m_useShm = false;
            image = m_image;
        }
    }
    ++m_counts.fullGrabs;
    if (m_useShm) {
        const bool ok = XShmGetImage(m_x, root, image, target.bounds.x(), target.bounds.y(), AllPlanes);
        XSync(m_x, False);
        return ok && lastXError() == 0 && !*m_lost && image->bits_per_pixel == 32;
    }
    releaseImage();
    image = XGetImage(m_x, root, target.bounds.x(), target.bounds.y(), unsigned(target.bounds.width()),
                      unsigned(target.bounds.height()), AllPlanes, ZPixmap);
    // Stored before it is judged, so that an image with an unsuitable pixel size is still freed by
    // a later releaseImage.
    m_image = image;
    return image && lastXError() == 0 && image->bits_per_pixel == 32;
}

// Reads the damaged rectangles into the scratch segment and copies them into the kept frame.
bool CaptureWorker::grabParts(const CaptureTarget &target, const QList<QRect> &parts)
{
    auto *frame = m_image;
    const size_t bytes = size_t(frame->bytes_per_line) * size_t(frame->height);
    // As large as the whole frame, so that any part fits, since parts are clipped to the target.
    // Without a scratch segment the whole target is read instead.
    if (!m_scratch || m_scratch->bytes < bytes) {
        detach(m_scratch);
        m_scratch = attachSegment(bytes);
        if (!m_scratch)
            return grabAll(target);
    }
    ++m_counts.partialGrabs;
    const Window root = DefaultRootWindow(m_x);
    const int screen = DefaultScreen(m_x);
    for (const QRect &part : parts) {
        // Every piece is laid over the start of the same scratch memory, so it must be copied out
        // before the next is read.
        XImage *piece = XShmCreateImage(m_x, DefaultVisual(m_x, screen), unsigned(DefaultDepth(m_x, screen)), ZPixmap,
                                        m_scratch->info.shmaddr, &m_scratch->info, unsigned(part.width()),
                                        unsigned(part.height()));
        if (!piece)
            return false;
        lastXError() = 0;
        const bool ok = XShmGetImage(m_x, root, piece, target.bounds.x() + part.x(), target.bounds.y() + part.y(), AllPlanes);
        XSync(m_x, False);
        const bool read = ok && lastXError() == 0 && !*m_lost && piece->bits_per_pixel == 32;
        if (read) {
            for (int row = 0; row < part.height(); ++row) {
                // The two images have their own line lengths. A part at (10, 5) in a frame with
                // 7680 bytes per line starts at 5 × 7680 + 10 × 4 = 38440.
                std::memcpy(frame->data + size_t(part.y() + row) * size_t(frame->bytes_per_line) + size_t(part.x()) * 4,
                            piece->data + size_t(row) * size_t(piece->bytes_per_line), size_t(part.width()) * 4);
            }
        }
        // The pixels belong to the segment, not to this image, so the pointer is dropped before
        // the image is destroyed.
        piece->data = nullptr;
        XDestroyImage(piece);
        if (!read)
            return false;
    }
    return true;
}

std::unique_ptr<CaptureWorker::Segment> CaptureWorker::attachSegment(size_t bytes)
{
    auto segment = std::make_unique<Segment>();
    segment->bytes = bytes;
    segment->info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (segment->info.shmid < 0)
        return nullptr;
    segment->info.shmaddr = static_cast<char *>(shmat(segment->info.shmid, nullptr, 0));
    segment->info.readOnly = False;
    if (segment->info.shmaddr == reinterpret_cast<char *>(-1)) {
        shmctl(segment->info.shmid, IPC_RMID, nullptr);
        return nullptr;
    }
    lastXError() = 0;
    const bool attached = XShmAttach(m_x, &segment->info);
    // Waits until the server has attached or refused. The removal must come after, as not every
    // system lets a segment marked for removal be attached anew.
    XSync(m_x, False);
    // Removed now, freed by the kernel once both sides detach.
    shmctl(segment->info.shmid, IPC_RMID, nullptr);
    if (!attached || lastXError() != 0 || *m_lost) {
        shmdt(segment->info.shmaddr);
        return nullptr;
    }
    return segment;
}

void CaptureWorker::detach(std::unique_ptr<Segment> &segment)
{
    if (!segment)
        return;
    // Only the server's side depends on the connection; the local mapping is undone either way.
    if (m_x && !*m_lost)
        XShmDetach(m_x, &segment->info);
    shmdt(segment->info.shmaddr);
    segment.reset();
}

bool CaptureWorker::createShmImage(int width, int height)
{
    const int screen = DefaultScreen(m_x);
    auto segment = attachSegment(size_t(width) * 4 * size_t(height));
    if (!segment)
        return false;
    XImage *image = XShmCreateImage(m_x, DefaultVisual(m_x, screen), unsigned(DefaultDepth(m_x, screen)), ZPixmap,
                                    segment->info.shmaddr, &segment->info, unsigned(width), unsigned(height));
    // The image keeps a pointer to the segment's `info`. Moving the unique_ptr leaves the Segment
    // at its address, so that pointer stays good as long as `m_shm` holds it.
    m_shm = std::move(segment);
    if (!image || size_t(image->bytes_per_line) * size_t(height) > m_shm->bytes) {
        if (image) {
            image->data = nullptr;
            XDestroyImage(image);
        }
        detach(m_shm);
        return false;
    }
    m_image = image;
    return true;
}

void CaptureWorker::releaseImage()
{
    auto *image = m_image;
    if (!image)
        return;
    // Pixels in shared memory go with the segment; those from XGetImage belong to the image and
    // are freed by XDestroyImage.
    if (m_shm) {
        detach(m_shm);
        image->data = nullptr;
    }
    XDestroyImage(image);
    m_image = nullptr;
}

// A connection that died is dropped once (its memory stays with Xlib) together with everything
// that belonged to it; the next capture opens one new connection, and keeps it.
void CaptureWorker::forgetLostConnection()
{
    releaseImage();  // detaching skips the dead server and only unmaps
    detach(m_scratch);
    m_damage = 0;
    m_region = 0;
    m_x = nullptr;
    // Replaced only after the releases above, which read the old flag to keep away from the dead
    // server.
    m_lost = std::make_shared<bool>(false);
    reset();
}

} // namespace quelto::runner
