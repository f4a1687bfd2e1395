/*
 * Answers desktop method calls by routing each to the Wayland object while one exists, otherwise
 * along an X11 path. A prepare has to succeed first on X11: it opens the connection, records the
 * target in `_filter` and `_display`, and starts the capture thread. Captures and streams then
 * check that the prepared display is still the main one and post their work to the worker, whose
 * answer returns through `ReplyOnMain`. X11 input stays on the calling thread and uses the
 * channel's own connection. Once the shared `m_lost` flag is true, that connection is no longer
 * used.
 */
#include "runner/desktop_channel.h"
#include "runner/input_mapping.h"

#include "runner/capture_worker.h"
#include "runner/wayland_desktop.h"

#include <QCoreApplication>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quelto::runner {

// The call is queued even when made on the main thread, so the reply comes after the caller has
// returned. An empty `error` means success, so a failure must carry some text. The lambda holds
// its own copies and does not depend on the caller's locals.
void ReplyOnMain(std::shared_ptr<engine::MethodResult> result, QVariant value, QString error)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), [result, value, error] {
        if (error.isEmpty())
            result->success(value);
        else
            result->error(QStringLiteral("desktop"), error);
    }, Qt::QueuedConnection);
}

void QLDesktopChannel::install(engine::Messenger *messenger)
{
    auto channel = std::make_shared<QLDesktopChannel>();
    engine::setMethodCallHandler(*messenger, kChannelName,
                                 [channel](const QString &method, const QVariant &argument,
                                           std::shared_ptr<engine::MethodResult> result) {
                                     channel->handle(method, argument, std::move(result));
                                 });
}

// The flag exists from the start because `displayUsable` and the destructor dereference it without
// a null check.
QLDesktopChannel::QLDesktopChannel() : m_lost(std::make_shared<bool>(false)) {}

QLDesktopChannel::~QLDesktopChannel()
{
    // The order matters: buttons and spare keys are given back while the input helper is still
    // attached, and the helper is detached before the connection closes.
    m_wayland.reset();
    m_input.releaseButtons();
    m_input.restoreSpareKeys();
    m_input.attach(nullptr, m_lost);
    // The worker lives on this thread, so its event loop has to end, and `wait` has to return,
    // before the worker is deleted from here.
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
        // Only the integer 2560 selects the large size. Any other value or type falls back: 1920,
        // a string or no argument all give 1440.
        const bool large = (argument.typeId() == QMetaType::LongLong || argument.typeId() == QMetaType::Int)
            && argument.toLongLong() == 2560;
        captureWithMaxEdge(large ? 2560 : 1440, result);
    } else if (method == QLatin1String("stream")) {
        stream(argument, std::move(result));
    } else if (method == QLatin1String("input") && m_wayland) {
        if (argument.typeId() == QMetaType::QString && m_wayland->input(argument.toString()))
            result->success();
        else
            result->error(QStringLiteral("desktop"), m_wayland->sharingEnded() ? kSourceEndedText : kPortalInputFailedText);
    } else if (method == QLatin1String("input")) {
        bool ok = false;
        if (argument.typeId() == QMetaType::QString && displayUsable() && m_xtest) {
            const auto target = currentTarget();
            // Input is refused once the main display is no longer the prepared one, since its
            // coordinates were meant for that display.
            if (target && target->id == _display) {
                const QString command = argument.toString();
                // The prefixes include the space, so a bare "click" is not taken here and goes on
                // to the later tests. Whatever matches none of them is tried as a key.
                if (command.startsWith(QLatin1String("click ")))
                    ok = PostClick(command);
                else if (command.startsWith(QLatin1String("press ")) || command.startsWith(QLatin1String("tap ")))
                    ok = m_input.combination(command);
                else if (pointerCommand(command))
                    ok = m_input.pointer(target->bounds, command);
                else
                    ok = PostKey(command);
            }
        }
        if (ok)
            result->success();
        else
            result->error(QStringLiteral("desktop"), kInputFailedText);
    } else if (method == QLatin1String("release")) {
        release();
        result->success();
    } else {
        result->notImplemented();
    }
}

void QLDesktopChannel::release()
{
    // The Wayland object is kept after the stop, so later calls are still routed to it until a
    // prepare decides otherwise.
    if (m_wayland) {
        m_wayland->stop();
        return;
    }
    m_input.releaseButtons();
    // Posted rather than called, because the buffers belong to the worker's thread; captures
    // queued earlier finish first.
    if (m_worker)
        QMetaObject::invokeMethod(m_worker, [worker = m_worker] { worker->rest(); }, Qt::QueuedConnection);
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
    // Checked again because the connection can be lost during the query itself, and then its
    // answer must not be used.
    if (*m_lost)
        return std::nullopt;
    return target;
}

void QLDesktopChannel::prepare(bool control, std::shared_ptr<engine::MethodResult> result)
{
    // Cleared before anything can fail, so that after a failed prepare `onWorker` refuses captures
    // instead of using the earlier target.
    _filter.reset();
    // X11 cannot see the desktop of a Wayland session: the desktop portal serves it.
    if (waylandSession()) {
        if (!m_wayland)
            m_wayland = std::make_unique<WaylandDesktop>();
        m_wayland->prepare(control, std::move(result));
        return;
    }
    // The other methods choose their path by testing this pointer, so it must be null for the X11
    // path to be taken.
    m_wayland.reset();
    if (!displayUsable()) {
        if (m_x && *m_lost) {
            // The old connection is dead; its memory stays with Xlib.
            m_x = nullptr;
            // A fresh flag, not the old one cleared: whoever still shares the old one goes on
            // seeing its connection as lost.
            m_lost = std::make_shared<bool>(false);
        }
        // A failed open leaves `m_x` null, so the next prepare tries again.
        if (!qEnvironmentVariableIsSet("DISPLAY") || !(m_x = openDisplay(nullptr, m_lost.get()))) {
            ReplyOnMain(result, {}, kNoMainDisplayText);
            return;
        }
        int event = 0, error = 0, major = 0, minor = 0;
        m_xtest = XTestQueryExtension(m_x, &event, &error, &major, &minor);
        m_input.attach(m_x, m_lost);
    }
    // Only control needs XTest. The connection stays open after this refusal, so a following
    // view-only prepare reuses it.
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
        // Created without a parent, since Qt does not move an object that has one to another
        // thread. Later prepares keep this worker and only reset it.
        m_worker = new CaptureWorker(QByteArray(DisplayString(m_x)));
        m_worker->moveToThread(&m_thread);
        m_thread.start();
    }
    // Queued before any capture that follows this prepare, so that capture is a real one.
    QMetaObject::invokeMethod(m_worker, [worker = m_worker] { worker->reset(); }, Qt::QueuedConnection);
    ReplyOnMain(result, {});
}

void QLDesktopChannel::onWorker(std::shared_ptr<engine::MethodResult> result,
                                std::function<std::pair<QVariant, QString>(CaptureWorker *, const CaptureTarget &)> work)
{
    // Looked up afresh for each request and compared by id alone, so the work receives the current
    // bounds, not those stored by prepare.
    const auto target = currentTarget();
    if (!_filter || !target || target->id != _display || !m_worker) {
        ReplyOnMain(result, {}, kChangedText);
        return;
    }
    if (target->bounds.width() <= 0 || target->bounds.height() <= 0) {
        ReplyOnMain(result, {}, kSizeUnreadableText);
        return;
    }
    QMetaObject::invokeMethod(m_worker, [worker = m_worker, bounds = *target, work = std::move(work), result] {
        const auto [value, error] = work(worker, bounds);
        ReplyOnMain(result, value, error);
    }, Qt::QueuedConnection);
}

void QLDesktopChannel::captureWithMaxEdge(int edge, std::shared_ptr<engine::MethodResult> result)
{
    if (m_wayland) {
        m_wayland->capture(edge, std::move(result));
        return;
    }
    onWorker(std::move(result), [edge](CaptureWorker *worker, const CaptureTarget &target) {
        const CaptureWorker::Reply reply = worker->capture(target, edge);
        return std::pair<QVariant, QString>(reply.error.isEmpty() ? QVariant(reply.jpeg) : QVariant(), reply.error);
    });
}

std::optional<StreamEncoder::Ask> StreamAskFromArgument(const QVariant &argument)
{
    if (argument.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap map = argument.toMap();
    // The range is tested on the 64-bit value before narrowing: 4294967297 would become 1 as an
    // int, but here it exceeds `high` and is refused. A missing key fails the conversion and is
    // refused too.
    const auto integer = [&map](const char *key, int low, int high) -> std::optional<int> {
        bool ok = false;
        const qlonglong value = map.value(QLatin1String(key)).toLongLong(&ok);
        if (!ok || value < low || value > high)
            return std::nullopt;
        return int(value);
    };
    const auto width = integer("width", 1, 16384), height = integer("height", 1, 16384);
    const auto edge = integer("edge", 1, 2560), quality = integer("quality", 1, 100);
    const auto refineQuality = integer("refineQuality", 1, 100), refineAfter = integer("refineAfter", 0, 600000);
    // These tests ask whether a value is present, not whether it is zero, so a `refineAfter` of 0
    // passes.
    if (!width || !height || !edge || !quality || !refineQuality || !refineAfter)
        return std::nullopt;
    StreamEncoder::Ask ask;
    ask.view = QSize(*width, *height);
    ask.edge = *edge;
    ask.quality = *quality;
    ask.full = map.value(QStringLiteral("full")).toBool();
    ask.refine = map.value(QStringLiteral("refine")).toBool();
    ask.refineQuality = *refineQuality;
    ask.refineAfterMs = *refineAfter;
    return ask;
}

QVariant StreamReplyValue(const StreamEncoder::Result &frame)
{
    return QVariantMap{{QStringLiteral("width"), frame.picture.width()},
                       {QStringLiteral("height"), frame.picture.height()},
                       {QStringLiteral("tiles"), frame.tiles}};
}

void QLDesktopChannel::stream(const QVariant &argument, std::shared_ptr<engine::MethodResult> result)
{
    const auto ask = StreamAskFromArgument(argument);
    if (!ask) {
        result->error(QStringLiteral("desktop"), kChangedText);
        return;
    }
    if (m_wayland) {
        m_wayland->stream(*ask, std::move(result));
        return;
    }
    onWorker(std::move(result), [ask = *ask](CaptureWorker *worker, const CaptureTarget &target) {
        const CaptureWorker::StreamReply reply = worker->stream(target, ask);
        return std::pair(reply.error.isEmpty() ? StreamReplyValue(reply.frame) : QVariant(), reply.error);
    });
}

bool QLDesktopChannel::PostClick(const QString &command)
{
    // "click 120 45" gives three parts and passes on 120 and 45. Empty parts are kept, so a
    // doubled space makes four and the command is refused.
    const QStringList parts = command.split(u' ');
    if (parts.size() != 3)
        return false;
    const auto target = currentTarget();
    if (!target)
        return false;
    return m_input.click(target->bounds, parts[1].toLongLong(), parts[2].toLongLong());
}

bool QLDesktopChannel::PostKey(const QString &command)
{
    return m_input.key(command);
}

} // namespace quelto::runner
