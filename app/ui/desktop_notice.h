#pragma once

#include <QObject>
#include <QString>
#include <optional>

namespace quelto::ui {

// One desktop notification at a time, through the freedesktop notification service on the
// session bus. Clicking it (its default action) only brings the program forward: nothing that
// happens outside the window answers for the user. Without a bus or a service nothing is shown.
class DesktopNotice : public QObject {
    Q_OBJECT
public:
    explicit DesktopNotice(QObject *parent = nullptr);
    ~DesktopNotice() override;

    // Replaces the notice on screen, if any.
    Q_INVOKABLE void show(const QString &summary, const QString &body);
    // Takes the notice off the screen.
    Q_INVOKABLE void withdraw();

signals:
    // The user clicked the notice.
    void activated();

private slots:
    void actionInvoked(uint id, const QString &action);
    void notificationClosed(uint id, uint reason);

private:
    void closeOnService(uint id);

    std::optional<uint> m_id;  // the notice on screen, once the service said its number
    bool m_pending = false;    // a Notify call has not answered yet
    bool m_wanted = false;     // whether the last call was show (not withdraw)
    bool m_listening = false;
};

// Whether the desktop has a system tray that takes StatusNotifierItems, the only kind Qt offers
// without widgets. Asked once: Qt itself decides it once per process.
class TrayHost : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool present READ present CONSTANT)
public:
    using QObject::QObject;
    static bool present();
};

} // namespace quelto::ui
