/*
 * Negotiates a screen-sharing session with the desktop portal over D-Bus and then sends it pointer
 * and keyboard events. Opening is a chain of coroutine steps in a fixed order: create the session,
 * select devices if control is wanted, select the monitor, start, and fetch the PipeWire
 * descriptor. The first four go through a helper that waits for a separate Response signal, while
 * the last reads the direct reply. Closing sets a flag and then wakes waiting steps, which check
 * the flag and the object's own life before they touch members. The end reported by the system is
 * a separate signal and does not close the object.
 */
#include "runner/portal_session.h"

#include "runner/desktop_texts.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>

namespace quelto::runner {

namespace {

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kDesktopPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kScreenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString kRemoteDesktop = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");
// Applies to property reads, so a silent portal delays the offer by seconds at most; other calls
// pass -1, the D-Bus library's default.
constexpr int kPropertyLimitMs = 5000;

// Source and device types are bit sets: keyboard with pointer is 1 | 2 = 3. An embedded cursor is
// drawn into the picture itself.
constexpr uint kMonitor = 1;
constexpr uint kCursorEmbedded = 2;
constexpr uint kKeyboard = 1, kPointer = 2;
constexpr uint kPersistUntilRevoked = 2;

// The one value of a method's reply, or none when the call failed.
template<typename T>
QCoro::Task<std::optional<T>> replyOf(QDBusMessage call, int timeoutMs = -1)
{
    // The lambda completes its own copy while the coroutine awaits this one, so the code relies on
    // copies sharing one result. The message is taken by value because the coroutine may outlive
    // the caller's argument.
    core::Completion<std::optional<T>> done;
    auto take = [done](const QDBusPendingCall &pending) mutable {
        const QDBusPendingReply<T> reply = pending;
        done.complete(reply.isError() ? std::nullopt : std::optional<T>(reply.value()));
    };
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, timeoutMs));
    // Without a bus the call has failed already, and no signal would say so.
    if (watcher->isFinished()) {
        take(*watcher);
        delete watcher;
    } else {
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [take](QDBusPendingCallWatcher *w) mutable {
            take(*w);
            // Deleted later because the watcher is still emitting this very signal.
            w->deleteLater();
        });
    }
    co_return co_await done;
}

// A property of the portal, or none when there is no portal or it lacks the interface.
QCoro::Task<std::optional<uint>> portalProperty(QString interface, QString name)
{
    QDBusMessage get = QDBusMessage::createMethodCall(kPortal, kDesktopPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get.setArguments({interface, name});
    // Get wraps its answer in a variant, so it is unwrapped twice. A value that is no number
    // becomes 0, which reads as no capability at all.
    const auto value = co_await replyOf<QDBusVariant>(get, kPropertyLimitMs);
    co_return value ? std::optional<uint>(value->variant().toUInt()) : std::nullopt;
}

// The first stream of a Start response: its node and its size.
std::optional<std::pair<quint32, QSize>> firstStream(const QVariant &streams)
{
    // A nested D-Bus type reaches us still packed inside the variant; any other content counts as
    // no stream.
    if (!streams.canConvert<QDBusArgument>())
        return std::nullopt;
    const QDBusArgument argument = streams.value<QDBusArgument>();
    std::optional<std::pair<quint32, QSize>> first;
    argument.beginArray();
    // The loop runs through every element even after the first was taken, so that the array is
    // read to its end before it is closed.
    while (!argument.atEnd()) {
        uint node = 0;
        QVariantMap properties;
        argument.beginStructure();
        argument >> node >> properties;
        argument.endStructure();
        if (first)
            continue;
        // Stays invalid (-1 by -1) when the portal sends no size; the stream is accepted all the
        // same.
        QSize size;
        if (properties.value(QStringLiteral("size")).canConvert<QDBusArgument>()) {
            const QDBusArgument pair = properties.value(QStringLiteral("size")).value<QDBusArgument>();
            int w = 0, h = 0;
            pair.beginStructure();
            pair >> w >> h;
            pair.endStructure();
            size = QSize(w, h);
        }
        first = std::pair{quint32(node), size};
    }
    argument.endArray();
    return first;
}

} // namespace

QCoro::Task<PortalSession::Offer> PortalSession::offered()
{
    Offer offer;
    // A failed read gives none, and the second property is then not asked for.
    const auto sources = co_await portalProperty(kScreenCast, QStringLiteral("AvailableSourceTypes"));
    offer.screenCast = sources && (*sources & kMonitor);
    if (offer.screenCast) {
        const auto devices = co_await portalProperty(kRemoteDesktop, QStringLiteral("AvailableDeviceTypes"));
        // Both bits must be set: 1 (keyboard alone) & 3 is 1 and fails, 7 & 3 is 3 and passes.
        offer.remoteDesktop = devices && (*devices & (kKeyboard | kPointer)) == (kKeyboard | kPointer);
    }
    co_return offer;
}

PortalSession::PortalSession() = default;

PortalSession::~PortalSession()
{
    // A coroutine still waiting in request() is woken by this and then finds the closed flag set
    // or its QPointer null.
    close();
}

// Sends one portal method and waits for its Response signal, which comes from a request object
// whose path is worked out beforehand. Code 0 is success, 1 the user's cancel, and 2 any other
// end, which is also what a failed call or our own close yields. Throws Refused when the session
// was closed or destroyed meanwhile.
QCoro::Task<PortalSession::Response> PortalSession::request(QString interface, QString method, QVariantList arguments,
                                                            QVariantMap options)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Process id and counter keep the token unique on this connection: process 4321 with counter 7
    // gives quelto4321_7.
    const QString token = QStringLiteral("quelto%1_%2").arg(QCoreApplication::applicationPid()).arg(++s_counter);
    options.insert(QStringLiteral("handle_token"), token);
    // The portal builds the path from our bus name without its colon and with underscores for
    // dots: :1.42 becomes 1_42, so the path ends in 1_42/quelto4321_7.
    QString sender = bus.baseService().mid(1);
    sender.replace(u'.', u'_');
    // Listening before the call: the answer may come before the call's own reply.
    const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    // Held by the coroutine frame, so it lives until the answer is in, even if the session object
    // does not.
    auto catcher = std::make_shared<detail::ResponseCatcher>();
    bus.connect(kPortal, path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"), catcher.get(),
                SLOT(response(uint, QVariantMap)));
    QDBusMessage call = QDBusMessage::createMethodCall(kPortal, kDesktopPath, interface, method);
    call.setArguments(arguments << options);
    auto done = catcher->done;
    // Lets close() find the request and take its dialog away.
    m_pending.insert(path);
    // The catcher is the parent and deletes the watcher with itself.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), catcher.get());
    // A call that failed at once emits no finished signal later, so the wait is ended here.
    if (watcher->isFinished() && watcher->isError())
        done.complete({2u, {}});
    // Only an error ends the wait. A good reply merely says that the request exists; the user's
    // answer comes with Response.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [done](QDBusPendingCallWatcher *w) mutable {
        if (w->isError())
            done.complete({2u, {}});
    });
    // Without this, a wait for the user would last past our own close.
    const quint64 closing = m_closing.subscribe([done]() mutable { done.complete({2u, {}}); });
    // The object can be destroyed while the coroutine is suspended, so this is tested before any
    // member is read.
    QPointer<PortalSession> self(this);
    const auto [code, results] = co_await done;
    // Uses locals alone and is therefore valid even when the session object is gone.
    bus.disconnect(kPortal, path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"), catcher.get(),
                   SLOT(response(uint, QVariantMap)));
    if (!self || m_closed)
        throw Refused{kPortalClosedText};
    // Reached only while still open; close() empties the set itself.
    m_pending.remove(path);
    m_closing.unsubscribe(closing);
    co_return Response{code, results};
}

QCoro::Task<PortalSession::Started> PortalSession::start(bool control, QString restoreToken)
{
    m_control = control;
    QPointer<PortalSession> self(this);
    // A control session is created and started through RemoteDesktop, yet its monitor is selected
    // through ScreenCast on the same handle.
    const QString sessionInterface = control ? kRemoteDesktop : kScreenCast;
    Response created = co_await request(sessionInterface, QStringLiteral("CreateSession"), {},
                                        {{QStringLiteral("session_handle_token"), QStringLiteral("quelto%1").arg(++s_counter)}});
    if (created.code != 0)
        throw Refused{kPortalFailedText};
    // From here isOpen() is true and close() has a session to end on the portal.
    m_handle = created.results.value(QStringLiteral("session_handle")).toString();
    watchDesktop();
    QDBusConnection::sessionBus().connect(kPortal, m_handle, kSession, QStringLiteral("Closed"), this,
                                          SLOT(sessionClosed(QVariantMap)));
    // The handle arrives as a string, but the methods below take an object path, a different D-Bus
    // type.
    const QDBusObjectPath session(m_handle);

    if (control) {
        const Response devices = co_await request(kRemoteDesktop, QStringLiteral("SelectDevices"), {QVariant::fromValue(session)},
                                                  {{QStringLiteral("types"), kKeyboard | kPointer}});
        // Code 1 gets its own text, since the user declining is not a failure.
        if (devices.code != 0)
            throw Refused{devices.code == 1 ? kPortalCancelledText : kPortalFailedText};
    }
    // With multiple off one stream is expected, which is why the first one is taken below.
    QVariantMap sources{{QStringLiteral("types"), kMonitor},
                        {QStringLiteral("multiple"), false},
                        {QStringLiteral("cursor_mode"), kCursorEmbedded}};
    if (!control) {
        // Remembered until the user takes it back: later view-only sharings need no dialog.
        sources.insert(QStringLiteral("persist_mode"), kPersistUntilRevoked);
        if (!restoreToken.isEmpty())
            sources.insert(QStringLiteral("restore_token"), restoreToken);
    }
    const Response selected = co_await request(kScreenCast, QStringLiteral("SelectSources"), {QVariant::fromValue(session)}, sources);
    if (selected.code != 0)
        throw Refused{selected.code == 1 ? kPortalCancelledText : kPortalFailedText};
    // The empty string is the parent window, so the dialog is tied to none.
    const Response started = co_await request(sessionInterface, QStringLiteral("Start"), {QVariant::fromValue(session), QString()}, {});
    if (started.code != 0)
        throw Refused{started.code == 1 ? kPortalCancelledText : kPortalFailedText};
    // Empty when the response carries none, which replaces any token kept before.
    m_restoreToken = started.results.value(QStringLiteral("restore_token")).toString();
    const auto stream = firstStream(started.results.value(QStringLiteral("streams")));
    if (!stream)
        throw Refused{kNoMainDisplayText};
    Started result;
    result.node = stream->first;
    result.size = stream->second;
    // The user may grant less than was asked for. A control session with only one of the two
    // devices is refused below rather than started half usable.
    result.input = control && (started.results.value(QStringLiteral("devices")).toUInt() & (kKeyboard | kPointer)) == (kKeyboard | kPointer);
    if (control && !result.input)
        throw Refused{kPortalNoInputText};

    // This method answers in its own reply, without a request object, so it bypasses request() and
    // the check for a close must be repeated after the wait.
    QDBusMessage open = QDBusMessage::createMethodCall(kPortal, kDesktopPath, kScreenCast, QStringLiteral("OpenPipeWireRemote"));
    open.setArguments({QVariant::fromValue(session), QVariantMap()});
    const auto fd = co_await replyOf<QDBusUnixFileDescriptor>(open);
    if (!self || m_closed)
        throw Refused{kPortalClosedText};
    if (!fd || !fd->isValid())
        throw Refused{kPortalFailedText};
    // The descriptor stays open as long as a copy of this object holds it.
    result.remote = *fd;
    co_return result;
}

// Puts the session path and an empty option map before the arguments, as each Notify method
// expects. True means that the message was queued on the bus, not that the portal accepted it.
bool PortalSession::notify(const QString &method, const QVariantList &arguments)
{
    if (!isOpen() || !m_control)
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(kPortal, kDesktopPath, kRemoteDesktop, method);
    call.setArguments(QVariantList{QVariant::fromValue(QDBusObjectPath(m_handle)), QVariantMap()} + arguments);
    // The portal answers nothing useful; the call goes out in order with the ones before it.
    return QDBusConnection::sessionBus().send(call);
}

bool PortalSession::pointerMotion(quint32 node, double x, double y)
{
    // The variants' C++ types become the D-Bus signature, so the node must stay unsigned and the
    // position double.
    return notify(QStringLiteral("NotifyPointerMotionAbsolute"), {node, x, y});
}

bool PortalSession::pointerNudge()
{
    // Written as 0.0 because a plain 0 would go out as an integer and not match the signature.
    return notify(QStringLiteral("NotifyPointerMotion"), {0.0, 0.0});
}

bool PortalSession::pointerAxisDiscrete(int axis, int steps)
{
    return notify(QStringLiteral("NotifyPointerAxisDiscrete"), {uint(axis), steps});
}

bool PortalSession::pointerButton(int button, bool pressed)
{
    return notify(QStringLiteral("NotifyPointerButton"), {button, uint(pressed ? 1 : 0)});
}

bool PortalSession::keysym(int keysym, bool pressed)
{
    return notify(QStringLiteral("NotifyKeyboardKeysym"), {keysym, uint(pressed ? 1 : 0)});
}

bool PortalSession::keycode(int code, bool pressed)
{
    return notify(QStringLiteral("NotifyKeyboardKeycode"), {code, uint(pressed ? 1 : 0)});
}

void PortalSession::watchDesktop()
{
    // The portal and the compositor behind it: a session outlives neither, whatever its last
    // picture or the portal's silence about input would suggest.
    QDBusConnection bus = QDBusConnection::sessionBus();
    QStringList services{kPortal};
    // Only a compositor on the bus at this moment is added to the watch.
    for (const char *compositor : {"org.gnome.Mutter.ScreenCast", "org.kde.KWin"})
        if (bus.interface() && bus.interface()->isServiceRegistered(QString::fromLatin1(compositor)))
            services.append(QString::fromLatin1(compositor));
    m_watcher = new QDBusServiceWatcher(this);
    m_watcher->setConnection(bus);
    m_watcher->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    m_watcher->setWatchedServices(services);
    // Reports the end without setting the closed flag: isOpen() stays true until the owner calls
    // close().
    connect(m_watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] { m_ended.complete(); });
}

void PortalSession::sessionClosed(const QVariantMap &)
{
    m_ended.complete();
}

void PortalSession::close()
{
    if (m_closed)
        return;
    // Set before the waits are woken below, so that a resumed step sees it and throws.
    m_closed = true;
    // A request still waiting for the person is a system dialog still on the screen: closing it
    // takes the dialog away, so that nobody can press Share for a sharing that has ended and
    // start a screen cast nothing would ever stop.
    for (const QString &path : std::exchange(m_pending, {}))
        QDBusConnection::sessionBus().send(
            QDBusMessage::createMethodCall(kPortal, path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Close")));
    m_closing.complete();
    // Closed before a session was created: there is nothing to end on the portal.
    if (m_handle.isEmpty())
        return;
    // Disconnected first, so that our own Close is not reported as an end by the system.
    QDBusConnection::sessionBus().disconnect(kPortal, m_handle, kSession, QStringLiteral("Closed"), this,
                                             SLOT(sessionClosed(QVariantMap)));
    QDBusConnection::sessionBus().send(QDBusMessage::createMethodCall(kPortal, m_handle, kSession, QStringLiteral("Close")));
}

} // namespace quelto::runner
