#pragma once

#include "core/async.h"

#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QSize>
#include <QSet>
#include <QString>
#include <QVariantMap>
#include <optional>

namespace quelto::runner {

// One screen-sharing session of the desktop portal (org.freedesktop.portal.ScreenCast, and
// RemoteDesktop when the guest may control): the system asks the user in its own dialog, then
// hands out a PipeWire stream of the primary monitor and, for control, takes pointer and
// keyboard events. The session belongs to our bus connection, so the system ends it when we go.
class PortalSession : public QObject {
    Q_OBJECT
public:
    struct Started {
        quint32 node = 0;        // the PipeWire node of the monitor
        QSize size;              // the monitor in stream coordinates (pointer positions)
        QDBusUnixFileDescriptor remote;  // the PipeWire remote that shows only our stream
        bool input = false;      // keyboard and pointer were granted
    };
    // Why a session could not start: the text for the host, in Chinese.
    struct Refused {
        QString text;
    };

    // Whether a portal that can share the screen answers on the session bus, and whether it can
    // also take input.
    struct Offer {
        bool screenCast = false;
        bool remoteDesktop = false;
    };
    static QCoro::Task<Offer> offered();

    PortalSession();
    ~PortalSession() override;

    // Asks for the primary monitor (and input when `control`); throws `Refused`. `restoreToken`
    // skips the dialog for view-only sharing that the user allowed before; the token to keep
    // for next time is in `restoreToken()` afterwards.
    QCoro::Task<Started> start(bool control, QString restoreToken);
    QString restoreToken() const { return m_restoreToken; }
    QString handle() const { return m_handle; }

    // Input in stream coordinates; false when the portal refused or the session is gone.
    bool pointerMotion(quint32 node, double x, double y);
    bool pointerNudge();  // a motion by nothing
    bool pointerButton(int button, bool pressed);
    // Whole notches on the vertical (0) or horizontal (1) axis; positive is down or right.
    bool pointerAxisDiscrete(int axis, int steps);
    bool keysym(int keysym, bool pressed);
    // A key by its evdev code, whatever the layout makes of it.
    bool keycode(int code, bool pressed);

    // Ends the session; idempotent. `ended` reports a session that the system ended.
    void close();
    bool isOpen() const { return !m_handle.isEmpty() && !m_closed; }
    const core::CancelSignal &ended() const { return m_ended; }

private slots:
    void sessionClosed(const QVariantMap &details);

private:
    struct Response {
        uint code = 2;
        QVariantMap results;
    };
    QCoro::Task<Response> request(QString interface, QString method, QVariantList arguments, QVariantMap options);
    bool notify(const QString &method, const QVariantList &arguments);
    void watchDesktop();

    QString m_handle;  // the session's object path
    QSet<QString> m_pending;  // requests sent and not yet answered, by object path
    QDBusServiceWatcher *m_watcher = nullptr;  // the portal and the compositor, going away
    QString m_restoreToken;
    bool m_control = false;
    bool m_closed = false;
    core::CancelSignal m_closing;  // our own close, which ends waits for the user
    core::CancelSignal m_ended;
    static inline int s_counter = 0;
};

} // namespace quelto::runner

namespace quelto::runner::detail {

// Receives one portal request's Response signal.
class ResponseCatcher : public QObject {
    Q_OBJECT
public:
    core::Completion<std::pair<uint, QVariantMap>> done;
public slots:
    void response(uint code, const QVariantMap &results) { done.complete({code, results}); }
};

} // namespace quelto::runner::detail
