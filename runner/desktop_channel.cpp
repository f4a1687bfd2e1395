#include "runner/desktop_channel.h"

#include <QCoreApplication>
#include <QPointer>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <pixman.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <turbojpeg.h>

#include <cmath>
#include <vector>

namespace quelto::runner {

namespace {

constexpr qsizetype kLargeBudget = 1572864;
constexpr qsizetype kSmallBudget = 786432;

// Protocol errors (a capture rectangle that no longer fits, a vanished window) must not end
// the program; the thread that made the request reads them here.
thread_local int t_lastError = 0;

int recordError(Display *, XErrorEvent *event)
{
    t_lastError = event->error_code;
    return 0;
}

int quietIoError(Display *)
{
    return 0;
}

// Called when the connection to the X server is lost: mark it, and let the program go on.
void markLost(Display *, void *data)
{
    *static_cast<bool *>(data) = true;
}

Display *openDisplay(const char *name, bool *lost)
{
    Display *display = XOpenDisplay(name);
    if (!display)
        return nullptr;
    XSetErrorHandler(recordError);
    XSetIOErrorHandler(quietIoError);
    XSetIOErrorExitHandler(display, markLost, lost);
    return display;
}

std::optional<CaptureTarget> primaryTarget(Display *display)
{
    const Window root = DefaultRootWindow(display);
    int eventBase = 0, errorBase = 0;
    if (XRRQueryExtension(display, &eventBase, &errorBase)) {
        const RROutput primary = XRRGetOutputPrimary(display, root);
        if (primary != None) {
            std::optional<CaptureTarget> target;
            if (XRRScreenResources *resources = XRRGetScreenResourcesCurrent(display, root)) {
                if (XRROutputInfo *output = XRRGetOutputInfo(display, resources, primary)) {
                    if (output->crtc != None) {
                        if (XRRCrtcInfo *crtc = XRRGetCrtcInfo(display, resources, output->crtc)) {
                            target = CaptureTarget{quint32(primary), QRect(crtc->x, crtc->y, int(crtc->width), int(crtc->height))};
                            XRRFreeCrtcInfo(crtc);
                        }
                    }
                    XRRFreeOutputInfo(output);
                }
                XRRFreeScreenResources(resources);
            }
            if (target)
                return target;
        }
    }
    const int screen = DefaultScreen(display);
    return CaptureTarget{quint32(root), QRect(0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen))};
}

// Scales a BGRX image into `out` (tightly packed); bilinear up to 2:1, a box filter beyond.
void scaleImage(const uchar *source, int width, int height, int stride, std::vector<uint32_t> &out, int toWidth,
                int toHeight)
{
    out.resize(size_t(toWidth) * size_t(toHeight));
    pixman_image_t *src = pixman_image_create_bits(PIXMAN_x8r8g8b8, width, height,
                                                   reinterpret_cast<uint32_t *>(const_cast<uchar *>(source)), stride);
    pixman_image_t *dst = pixman_image_create_bits(PIXMAN_x8r8g8b8, toWidth, toHeight, out.data(), toWidth * 4);
    const double sx = double(width) / toWidth;
    const double sy = double(height) / toHeight;
    pixman_transform_t transform;
    pixman_transform_init_scale(&transform, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy));
    pixman_image_set_transform(src, &transform);
    if (sx > 2.0 || sy > 2.0) {
        int count = 0;
        pixman_fixed_t *params = pixman_filter_create_separable_convolution(
            &count, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy), PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_IMPULSE,
            PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX, 1, 1);
        pixman_image_set_filter(src, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, count);
        free(params);
    } else {
        pixman_image_set_filter(src, PIXMAN_FILTER_BILINEAR, nullptr, 0);
    }
    pixman_image_set_repeat(src, PIXMAN_REPEAT_PAD);
    pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, toWidth, toHeight);
    pixman_image_unref(src);
    pixman_image_unref(dst);
}

// The size whose longer edge is at most `edge`, keeping the aspect; never larger than the source.
QSize fitted(int width, int height, int edge)
{
    const double f = std::min(1.0, double(edge) / std::max(width, height));
    const int w = std::max(1, int(std::lround(width * f)));
    const int h = std::max(1, int(std::lround(height * f)));
    return {w, h};
}

struct Encoder {
    tjhandle handle = nullptr;
    unsigned char *buffer = nullptr;
    unsigned long capacity = 0;
    std::vector<uint32_t> scaled;
    std::vector<uint32_t> smaller;

    ~Encoder()
    {
        if (buffer)
            tjFree(buffer);
        if (handle)
            tjDestroy(handle);
    }

    std::optional<QByteArray> encode(const uchar *bgrx, int width, int height, int stride, int quality, qsizetype budget)
    {
        if (!handle)
            handle = tjInitCompress();
        if (!handle)
            return std::nullopt;
        const unsigned long needed = tjBufSize(width, height, TJSAMP_420);
        if (needed > capacity) {
            if (buffer)
                tjFree(buffer);
            buffer = tjAlloc(int(needed));
            capacity = buffer ? needed : 0;
        }
        if (!buffer)
            return std::nullopt;
        unsigned long size = capacity;
        if (tjCompress2(handle, bgrx, width, stride, height, TJPF_BGRX, &buffer, &size, TJSAMP_420, quality,
                        TJFLAG_NOREALLOC)
            != 0)
            return std::nullopt;
        if (qsizetype(size) > budget)
            return QByteArray();
        return QByteArray(reinterpret_cast<const char *>(buffer), qsizetype(size));
    }
};

thread_local Encoder t_encoder;

} // namespace

std::optional<QByteArray> EncodeDesktopImage(const uchar *bgrx, int width, int height, int stride, int edge)
{
    const qsizetype budget = edge == 2560 ? kLargeBudget : kSmallBudget;
    struct Attempt {
        int quality;
        int maxEdge;
    };
    const Attempt attempts[] = {{90, edge}, {74, edge}, {70, std::min(edge, 1600)}, {52, std::min(edge, 960)}};
    Encoder &encoder = t_encoder;
    for (const auto &attempt : attempts) {
        const QSize size = fitted(width, height, attempt.maxEdge);
        std::optional<QByteArray> jpeg;
        if (size == QSize(width, height)) {
            jpeg = encoder.encode(bgrx, width, height, stride, attempt.quality, budget);
        } else {
            scaleImage(bgrx, width, height, stride, encoder.smaller, size.width(), size.height());
            jpeg = encoder.encode(reinterpret_cast<const uchar *>(encoder.smaller.data()), size.width(), size.height(),
                                  size.width() * 4, attempt.quality, budget);
        }
        if (!jpeg)
            return std::nullopt;
        if (!jpeg->isEmpty())
            return jpeg;
    }
    return std::nullopt;
}

void ReplyOnMain(std::shared_ptr<engine::MethodResult> result, QVariant value, QString error)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), [result, value, error] {
        if (error.isEmpty())
            result->success(value);
        else
            result->error(QStringLiteral("desktop"), error);
    }, Qt::QueuedConnection);
}

// Captures on its own thread with its own X connection, into a reused shared-memory image.
class CaptureWorker : public QObject {
public:
    explicit CaptureWorker(QByteArray displayName) : m_displayName(std::move(displayName)) {}
    ~CaptureWorker() override
    {
        releaseImage();
        if (m_x && !*m_lost)
            XCloseDisplay(m_x);
    }

    void capture(CaptureTarget target, int edge, std::shared_ptr<engine::MethodResult> result)
    {
        bool grabbed = grab(target);
        // A connection that died under this capture (the X server restarted) gets one retry on
        // a new connection, so the first capture after a new prepare is a real one.
        if (!grabbed && m_x && *m_lost)
            grabbed = grab(target);
        if (!grabbed) {
            ReplyOnMain(result, {}, kCaptureStoppedText);
            return;
        }
        const QSize size = fitted(target.bounds.width(), target.bounds.height(), edge);
        const uchar *pixels = reinterpret_cast<const uchar *>(m_image->data);
        int width = m_image->width;
        int height = m_image->height;
        int stride = m_image->bytes_per_line;
        if (size != QSize(width, height)) {
            scaleImage(pixels, width, height, stride, t_encoder.scaled, size.width(), size.height());
            pixels = reinterpret_cast<const uchar *>(t_encoder.scaled.data());
            width = size.width();
            height = size.height();
            stride = width * 4;
        }
        const auto jpeg = EncodeDesktopImage(pixels, width, height, stride, edge);
        if (jpeg)
            ReplyOnMain(result, *jpeg);
        else
            ReplyOnMain(result, {}, kEncodeFailedText);
    }

private:
    bool grab(const CaptureTarget &target)
    {
        if (m_x && *m_lost)
            forgetLostConnection();
        if (!m_x) {
            m_x = openDisplay(m_displayName.constData(), m_lost.get());
            m_useShm = m_x && XShmQueryExtension(m_x);
        }
        if (!m_x || *m_lost)
            return false;
        const int screen = DefaultScreen(m_x);
        if (DefaultDepth(m_x, screen) != 24 && DefaultDepth(m_x, screen) != 32)
            return false;
        const Window root = RootWindow(m_x, screen);
        t_lastError = 0;
        if (m_useShm) {
            if (!m_image || m_image->width != target.bounds.width() || m_image->height != target.bounds.height()) {
                releaseImage();
                if (!createShmImage(target.bounds.width(), target.bounds.height()))
                    m_useShm = false;
            }
        }
        if (m_useShm) {
            const bool ok = XShmGetImage(m_x, root, m_image, target.bounds.x(), target.bounds.y(), AllPlanes);
            XSync(m_x, False);
            return ok && t_lastError == 0 && !*m_lost && m_image->bits_per_pixel == 32;
        }
        releaseImage();
        m_image = XGetImage(m_x, root, target.bounds.x(), target.bounds.y(), unsigned(target.bounds.width()),
                            unsigned(target.bounds.height()), AllPlanes, ZPixmap);
        return m_image && t_lastError == 0 && m_image->bits_per_pixel == 32;
    }

    bool createShmImage(int width, int height)
    {
        const int screen = DefaultScreen(m_x);
        m_image = XShmCreateImage(m_x, DefaultVisual(m_x, screen), unsigned(DefaultDepth(m_x, screen)), ZPixmap, nullptr,
                                  &m_shm, unsigned(width), unsigned(height));
        if (!m_image)
            return false;
        m_shm.shmid = shmget(IPC_PRIVATE, size_t(m_image->bytes_per_line) * size_t(height), IPC_CREAT | 0600);
        if (m_shm.shmid < 0) {
            XDestroyImage(m_image);
            m_image = nullptr;
            return false;
        }
        m_shm.shmaddr = m_image->data = static_cast<char *>(shmat(m_shm.shmid, nullptr, 0));
        m_shm.readOnly = False;
        t_lastError = 0;
        const bool attached = XShmAttach(m_x, &m_shm);
        XSync(m_x, False);
        // Removed now, freed by the kernel once both sides detach.
        shmctl(m_shm.shmid, IPC_RMID, nullptr);
        if (!attached || t_lastError != 0) {
            shmdt(m_shm.shmaddr);
            m_image->data = nullptr;
            XDestroyImage(m_image);
            m_image = nullptr;
            return false;
        }
        m_attached = true;
        return true;
    }

    void releaseImage()
    {
        if (!m_image)
            return;
        if (m_attached) {
            if (!*m_lost)
                XShmDetach(m_x, &m_shm);
            shmdt(m_shm.shmaddr);
            m_image->data = nullptr;
            m_attached = false;
        }
        XDestroyImage(m_image);
        m_image = nullptr;
    }

    // A connection that died is dropped once (its memory stays with Xlib) together with the image
    // that belonged to it; the next capture opens one new connection, and keeps it.
    void forgetLostConnection()
    {
        if (m_image) {
            if (m_attached) {
                shmdt(m_shm.shmaddr);
                m_image->data = nullptr;
                m_attached = false;
            }
            XDestroyImage(m_image);
            m_image = nullptr;
        }
        m_x = nullptr;
        m_lost = std::make_shared<bool>(false);
    }

    QByteArray m_displayName;
    Display *m_x = nullptr;
    std::shared_ptr<bool> m_lost = std::make_shared<bool>(false);
    bool m_useShm = false;
    bool m_attached = false;
    XImage *m_image = nullptr;
    XShmSegmentInfo m_shm{};
};

void QLDesktopChannel::install(engine::Messenger *messenger)
{
    auto channel = std::make_shared<QLDesktopChannel>();
    engine::setMethodCallHandler(*messenger, kChannelName,
                                 [channel](const QString &method, const QVariant &argument,
                                           std::shared_ptr<engine::MethodResult> result) {
                                     channel->handle(method, argument, std::move(result));
                                 });
}

namespace {
// How long typed characters keep their keycodes after the last one, and how many at most.
constexpr int kSpareKeyQuietMs = 5000;
constexpr int kSpareKeyLimit = 64;
} // namespace

QLDesktopChannel::QLDesktopChannel() : m_lost(std::make_shared<bool>(false))
{
    m_restoreTimer.setSingleShot(true);
    m_restoreTimer.setInterval(kSpareKeyQuietMs);
    connect(&m_restoreTimer, &QTimer::timeout, this, &QLDesktopChannel::restoreSpareKeys);
}

QLDesktopChannel::~QLDesktopChannel()
{
    restoreSpareKeys();
    m_thread.quit();
    m_thread.wait();
    delete m_worker;
    if (m_x && !*m_lost)
        XCloseDisplay(m_x);
}

void QLDesktopChannel::handle(const QString &method, const QVariant &argument,
                              std::shared_ptr<engine::MethodResult> result)
{
    if (method == QLatin1String("prepare")) {
        prepare(argument.typeId() == QMetaType::QString && argument.toString() == QLatin1String("control"), result);
    } else if (method == QLatin1String("capture")) {
        const bool large = (argument.typeId() == QMetaType::LongLong || argument.typeId() == QMetaType::Int)
            && argument.toLongLong() == 2560;
        captureWithMaxEdge(large ? 2560 : 1440, result);
    } else if (method == QLatin1String("input")) {
        bool ok = false;
        if (argument.typeId() == QMetaType::QString && displayUsable() && m_xtest) {
            const auto target = currentTarget();
            if (target && target->id == _display) {
                const QString command = argument.toString();
                ok = command.startsWith(QLatin1String("click ")) ? PostClick(command) : PostKey(command);
            }
        }
        if (ok)
            result->success();
        else
            result->error(QStringLiteral("desktop"), kInputFailedText);
    } else {
        result->notImplemented();
    }
}

bool QLDesktopChannel::displayUsable() const
{
    return m_x && !*m_lost;
}

std::optional<CaptureTarget> QLDesktopChannel::currentTarget() const
{
    if (!displayUsable())
        return std::nullopt;
    auto target = primaryTarget(m_x);
    if (*m_lost)
        return std::nullopt;
    return target;
}

void QLDesktopChannel::prepare(bool control, std::shared_ptr<engine::MethodResult> result)
{
    _filter.reset();
    // Capturing the real desktop of a Wayland session is not possible through X11.
    if (qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY")) {
        ReplyOnMain(result, {}, kWaylandText);
        return;
    }
    if (!displayUsable()) {
        if (m_x && *m_lost) {
            // The old connection is dead; its memory stays with Xlib.
            m_x = nullptr;
            m_lost = std::make_shared<bool>(false);
        }
        if (!qEnvironmentVariableIsSet("DISPLAY") || !(m_x = openDisplay(nullptr, m_lost.get()))) {
            ReplyOnMain(result, {}, kNoMainDisplayText);
            return;
        }
        int event = 0, error = 0, major = 0, minor = 0;
        m_xtest = XTestQueryExtension(m_x, &event, &error, &major, &minor);
        m_spareKeys.clear();
    }
    if (control && !m_xtest) {
        ReplyOnMain(result, {}, kAccessibilityText);
        return;
    }
    const auto target = currentTarget();
    if (!target || target->bounds.isEmpty()) {
        ReplyOnMain(result, {}, kNoMainDisplayText);
        return;
    }
    _display = target->id;
    _filter = target;
    if (!m_worker) {
        m_worker = new CaptureWorker(QByteArray(DisplayString(m_x)));
        m_worker->moveToThread(&m_thread);
        m_thread.start();
    }
    ReplyOnMain(result, {});
}

void QLDesktopChannel::captureWithMaxEdge(int edge, std::shared_ptr<engine::MethodResult> result)
{
    const auto target = currentTarget();
    if (!_filter || !target || target->id != _display || !m_worker) {
        ReplyOnMain(result, {}, kChangedText);
        return;
    }
    if (target->bounds.width() <= 0 || target->bounds.height() <= 0) {
        ReplyOnMain(result, {}, kSizeUnreadableText);
        return;
    }
    QMetaObject::invokeMethod(m_worker, [worker = m_worker, bounds = *target, edge, result] {
        worker->capture(bounds, edge, result);
    }, Qt::QueuedConnection);
}

bool QLDesktopChannel::PostClick(const QString &command)
{
    const QStringList parts = command.split(u' ');
    if (parts.size() != 3)
        return false;
    const auto target = currentTarget();
    if (!target)
        return false;
    const QRect b = target->bounds;
    const qint64 x = parts[1].toLongLong();
    const qint64 y = parts[2].toLongLong();
    const int px = int(b.x() + (qint64(b.width()) - 1) * x / 10000);
    const int py = int(b.y() + (qint64(b.height()) - 1) * y / 10000);
    const bool ok = XTestFakeMotionEvent(m_x, DefaultScreen(m_x), px, py, CurrentTime)
        && XTestFakeButtonEvent(m_x, 1, True, CurrentTime) && XTestFakeButtonEvent(m_x, 1, False, CurrentTime);
    XFlush(m_x);
    return ok && !*m_lost;
}

bool QLDesktopChannel::PostKey(const QString &command)
{
    static const QHash<QString, KeySym> keys = {
        {"key enter", XK_Return}, {"key tab", XK_Tab},   {"key backspace", XK_BackSpace}, {"key escape", XK_Escape},
        {"key left", XK_Left},    {"key right", XK_Right}, {"key down", XK_Down},        {"key up", XK_Up},
    };
    KeySym keysym = NoSymbol;
    bool typed = false;
    if (keys.contains(command)) {
        keysym = keys.value(command);
    } else if (command.startsWith(QLatin1String("char "))) {
        QString digits = command.mid(5);
        if (digits.startsWith(QLatin1String("0x")) || digits.startsWith(QLatin1String("0X")))
            digits = digits.mid(2);
        qsizetype n = 0;
        while (n < digits.size() && n < 8 && isxdigit(digits[n].toLatin1()))
            ++n;
        if (n == 0)
            return false;
        const uint code = digits.left(n).toUInt(nullptr, 16);
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0)
            return false;
        // Latin-1 characters are their own keysyms; every other one is 0x1000000 + code point.
        keysym = (code >= 0x20 && code <= 0x7E) || (code >= 0xA0 && code <= 0xFF) ? KeySym(code) : KeySym(0x1000000 + code);
        typed = true;
    } else {
        return false;
    }

    KeyCode keycode = 0;
    if (!typed) {
        keycode = XKeysymToKeycode(m_x, keysym);
    } else {
        keycode = KeyCode(spareKeycodeFor(keysym));
        m_restoreTimer.start();
    }
    if (keycode == 0)
        return false;
    const bool ok = XTestFakeKeyEvent(m_x, keycode, True, CurrentTime) && XTestFakeKeyEvent(m_x, keycode, False, CurrentTime);
    XFlush(m_x);
    return ok && !*m_lost;
}

int QLDesktopChannel::spareKeycodeFor(unsigned long keysym)
{
    if (m_spareKeys.isEmpty()) {
        int min = 0, max = 0, perKeycode = 0;
        XDisplayKeycodes(m_x, &min, &max);
        KeySym *map = XGetKeyboardMapping(m_x, KeyCode(min), max - min + 1, &perKeycode);
        for (int code = max; map && code >= min && m_spareKeys.size() < kSpareKeyLimit; --code) {
            bool empty = true;
            for (int i = 0; i < perKeycode; ++i)
                empty = empty && map[(code - min) * perKeycode + i] == NoSymbol;
            if (empty)
                m_spareKeys.append(SpareKey{code, NoSymbol, 0});
        }
        if (map)
            XFree(map);
    }
    if (m_spareKeys.isEmpty())
        return 0;
    ++m_typedCount;
    SpareKey *slot = nullptr;
    for (SpareKey &key : m_spareKeys) {
        if (key.keysym == keysym) {
            key.lastUse = m_typedCount;
            return key.keycode;  // already there: no mapping change at all
        }
        if (!slot || key.lastUse < slot->lastUse)
            slot = &key;
    }
    slot->keysym = keysym;
    slot->lastUse = m_typedCount;
    KeySym mapping[2] = {keysym, keysym};
    XChangeKeyboardMapping(m_x, slot->keycode, 2, mapping, 1);
    XSync(m_x, False);
    return slot->keycode;
}

void QLDesktopChannel::restoreSpareKeys()
{
    if (!displayUsable() || m_spareKeys.isEmpty())
        return;
    KeySym none[2] = {NoSymbol, NoSymbol};
    for (SpareKey &key : m_spareKeys) {
        if (key.keysym == NoSymbol)
            continue;
        XChangeKeyboardMapping(m_x, key.keycode, 2, none, 1);
        key.keysym = NoSymbol;
        key.lastUse = 0;
    }
    XFlush(m_x);
}

} // namespace quelto::runner
