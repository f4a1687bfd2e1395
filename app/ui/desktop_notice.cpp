/*
 * Shows a notification over the session bus and finds out whether a tray host is registered.
 * Notify is sent without waiting, and the number in its reply is what later closing and the
 * service's signals are matched against. A withdraw that comes before the reply only clears
 * m_wanted; the reply handler then closes the notice.
 */
#include "ui/desktop_notice.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPointer>
#include <QVariantMap>

namespace quelto::ui {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kDefaultAction = QStringLiteral("default");

QDBusMessage call(const QString &method)
{
    return QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
}

} // namespace

DesktopNotice::DesktopNotice(QObject *parent) : QObject(parent) {}

DesktopNotice::~DesktopNotice()
{
    if (m_id)
        closeOnService(*m_id);
}

void DesktopNotice::show(const QString &summary, const QString &body)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(kService))
        return;
    // Subscribed before the first Notify goes out, so a click or a closing that follows it is
    // heard.
    if (!m_listening) {
        bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this, SLOT(actionInvoked(uint, QString)));
        bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                    SLOT(notificationClosed(uint, uint)));
        m_listening = true;
    }
    QDBusMessage message = call(QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QGuiApplication::desktopFileName());
    hints.insert(QStringLiteral("category"), QStringLiteral("im.received"));
    // The notification specification wants a byte here; a plain 1 would travel as a 32-bit
    // integer.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(1));
    // Replaces our notice on screen; it stays until it is answered or withdrawn (0: no expiry).
    message << QStringLiteral("Quelto远控") << uint(m_id.value_or(0)) << QStringLiteral("cn.quelto.remote") << summary
            << body << QStringList{kDefaultAction, QStringLiteral("查看")} << hints << 0;
    m_wanted = true;
    m_pending = true;
    // The watcher is a child of this object, so a reply that comes after the notice object is gone
    // runs no handler.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *finished) {
        finished->deleteLater();
        // Cleared before the error check: otherwise a failed Notify would leave withdraw waiting
        // for a reply, and the withdraw call below would return early.
        m_pending = false;
        QDBusPendingReply<uint> reply = *finished;
        if (reply.isError())
            return;
        m_id = reply.value();
        // Withdrawn while the service was still answering.
        if (!m_wanted)
            withdraw();
    });
}

void DesktopNotice::withdraw()
{
    m_wanted = false;
    if (m_pending || !m_id)
        return;
    // The number is forgotten as the request goes out, so a second withdraw does nothing and the
    // closing signal for it no longer matches.
    closeOnService(*std::exchange(m_id, std::nullopt));
}

void DesktopNotice::closeOnService(uint id)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage message = call(QStringLiteral("CloseNotification"));
    message << id;
    // No reply is waited for, so a slow service does not hold up the caller, which may be the
    // destructor.
    bus.call(message, QDBus::NoBlock);
}

void DesktopNotice::actionInvoked(uint id, const QString &action)
{
    // The service's signals can concern other programs' notices. An empty m_id equals no number,
    // so without a notice nothing is emitted.
    if (m_id == id && action == kDefaultAction)
        emit activated();
}

void DesktopNotice::notificationClosed(uint id, uint)
{
    if (m_id == id)
        m_id.reset();
}

bool TrayHost::present()
{
    // The first call may block for up to a second on the query below; later calls return the
    // stored answer, even if a tray has started since.
    static const bool found = [] {
        const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(watcher))
            return false;
        QDBusMessage get = QDBusMessage::createMethodCall(watcher, QStringLiteral("/StatusNotifierWatcher"),
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << watcher << QStringLiteral("IsStatusNotifierHostRegistered");
        const QDBusMessage reply = bus.call(get, QDBus::Block, 1000);
        // Properties.Get wraps its value in a variant, which is unpacked before the bool is read.
        // An error or a timeout is no ReplyMessage and counts as no tray.
        return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
            && reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
    }();
    return found;
}

} // namespace quelto::ui
