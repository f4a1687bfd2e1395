#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include "ui/desktop_view.h"

class QQuickWindow;
struct wl_display;
struct wl_event_queue;
struct wl_seat;
struct zwp_keyboard_shortcuts_inhibit_manager_v1;
struct zwp_keyboard_shortcuts_inhibitor_v1;

namespace quelto::runner {

// On a Wayland desktop the compositor takes its own shortcuts (Alt+Tab, Super) before any
// program sees them. While the remote view has the keyboard focus and sends key combinations to
// the host, this asks the compositor to pass them on, and
// lets go as soon as it stops saying so, loses the focus or the window goes. Elsewhere (X11, a
// compositor without the protocol) it does nothing.
class ShortcutInhibitor : public QObject {
public:
    explicit ShortcutInhibitor(QQuickWindow *window);
    ~ShortcutInhibitor() override;

    // Whether the compositor offers the protocol at all.
    bool available() const { return m_manager != nullptr; }
    // Whether an inhibition is asked for now.
    bool requested() const { return m_inhibitor != nullptr; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void follow(QQuickItem *item);
    void update();
    void inhibit();
    void release();
    void dispatch();

    QQuickWindow *m_window;
    QPointer<ui::DesktopView> m_view;
    QMetaObject::Connection m_itemChanged;
    wl_display *m_display = nullptr;
    wl_event_queue *m_queue = nullptr;
    wl_seat *m_seat = nullptr;
    zwp_keyboard_shortcuts_inhibit_manager_v1 *m_manager = nullptr;
    zwp_keyboard_shortcuts_inhibitor_v1 *m_inhibitor = nullptr;
    // The window's surface is gone (hidden): nothing may refer to it until it is back.
    bool m_surfaceGone = false;
};

} // namespace quelto::runner
