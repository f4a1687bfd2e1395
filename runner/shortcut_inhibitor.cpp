/*
 * Asks a Wayland compositor to leave its shortcuts to the window while a focused remote view wants
 * them. The constructor binds the protocol's manager on a private event queue; if that fails, no
 * signal is connected and the object stays idle. Afterwards changes of focus, window activity,
 * view state and surface all lead to one update, which compares what is wanted with what is held
 * and creates or destroys the inhibitor.
 */
#include "runner/shortcut_inhibitor.h"
#include "ui/desktop_view.h"

#include "keyboard-shortcuts-inhibit-unstable-v1-client-protocol.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPlatformSurfaceEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <cstring>
#include <qpa/qplatformnativeinterface.h>
#include <wayland-client.h>

namespace quelto::runner {

namespace {

struct Globals {
    zwp_keyboard_shortcuts_inhibit_manager_v1 *manager = nullptr;
};

// Called during the roundtrip for each global the compositor announces; binds the first match at
// version 1 and ignores the rest.
void onGlobal(void *data, wl_registry *registry, uint32_t name, const char *interface, uint32_t)
{
    auto *globals = static_cast<Globals *>(data);
    if (!globals->manager && std::strcmp(interface, zwp_keyboard_shortcuts_inhibit_manager_v1_interface.name) == 0)
        globals->manager = static_cast<zwp_keyboard_shortcuts_inhibit_manager_v1 *>(
            wl_registry_bind(registry, name, &zwp_keyboard_shortcuts_inhibit_manager_v1_interface, 1));
}

// Must exist although it does nothing, because a listener needs a handler for each event.
void onGlobalRemoved(void *, wl_registry *, uint32_t) {}

const wl_registry_listener kRegistryListener{onGlobal, onGlobalRemoved};

} // namespace

ShortcutInhibitor::ShortcutInhibitor(QQuickWindow *window) : m_window(window)
{
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        return;
    QPlatformNativeInterface *native = QGuiApplication::platformNativeInterface();
    m_display = native ? static_cast<wl_display *>(native->nativeResourceForIntegration("wl_display")) : nullptr;
    m_seat = native ? static_cast<wl_seat *>(native->nativeResourceForIntegration("wl_seat")) : nullptr;
    if (!m_display || !m_seat)
        return;
    // Our own queue: the toolkit dispatches its own, and nothing of ours may run inside it.
    m_queue = wl_display_create_queue(m_display);
    // Objects made through the wrapper start out on our queue. Moving the registry there after its
    // creation would leave a moment in which its events could land on the toolkit's queue.
    auto *display = static_cast<wl_display *>(wl_proxy_create_wrapper(m_display));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy *>(display), m_queue);
    wl_registry *registry = wl_display_get_registry(display);
    Globals globals;
    wl_registry_add_listener(registry, &kRegistryListener, &globals);
    // Blocks until the compositor has announced its globals, so the manager is known on return.
    // The listener's data is on this stack, hence the registry is destroyed before the constructor
    // ends.
    wl_display_roundtrip_queue(m_display, m_queue);
    wl_registry_destroy(registry);
    wl_proxy_wrapper_destroy(display);
    m_manager = globals.manager;
    if (!m_manager)
        return;
    connect(window, &QQuickWindow::activeFocusItemChanged, this, [this] { follow(m_window->activeFocusItem()); });
    connect(window, &QWindow::activeChanged, this, &ShortcutInhibitor::update);
    window->installEventFilter(this);
    // The signals report later changes only; an item that has the focus already is picked up here.
    follow(window->activeFocusItem());
}

ShortcutInhibitor::~ShortcutInhibitor()
{
    // Inhibitor, manager and queue go in this order, since a queue must outlive the objects
    // attached to it. The flush sends the destroy requests.
    release();
    if (m_manager)
        zwp_keyboard_shortcuts_inhibit_manager_v1_destroy(m_manager);
    if (m_queue) {
        wl_display_flush(m_display);
        wl_event_queue_destroy(m_queue);
    }
}

bool ShortcutInhibitor::eventFilter(QObject *watched, QEvent *event)
{
    // The event that announces a new surface clears the flag again, and the update can then ask
    // anew.
    if (watched == m_window && event->type() == QEvent::PlatformSurface) {
        // The inhibitor refers to the window's surface: let go before the surface goes.
        m_surfaceGone = static_cast<QPlatformSurfaceEvent *>(event)->surfaceEventType()
                        == QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed;
        update();
    }
    return QObject::eventFilter(watched, event);
}

void ShortcutInhibitor::follow(QQuickItem *item)
{
    if (item != m_view) {
        disconnect(m_itemChanged);
        // Null for any other kind of item, which makes the update let go.
        m_view = qobject_cast<ui::DesktopView *>(item);
        if (m_view)
            m_itemChanged = connect(m_view, &ui::DesktopView::holdsShortcutsChanged, this, &ShortcutInhibitor::update);
    }
    update();
}

void ShortcutInhibitor::update()
{
    const bool wanted = !m_surfaceGone && m_window->isActive() && m_view && m_view->hasActiveFocus()
                        && m_view->holdsShortcuts();
    // Acts on transitions only, so repeated signals make no second inhibitor; the protocol forbids
    // two for one surface and seat.
    if (wanted && !m_inhibitor)
        inhibit();
    else if (!wanted && m_inhibitor)
        release();
    dispatch();
}

void ShortcutInhibitor::inhibit()
{
    QPlatformNativeInterface *native = QGuiApplication::platformNativeInterface();
    auto *surface = static_cast<wl_surface *>(native->nativeResourceForWindow("surface", m_window));
    // No native surface yet: nothing is held, and the next update tries again.
    if (!surface)
        return;
    m_inhibitor = zwp_keyboard_shortcuts_inhibit_manager_v1_inhibit_shortcuts(m_manager, surface, m_seat);
    wl_display_flush(m_display);
}

void ShortcutInhibitor::release()
{
    if (!m_inhibitor)
        return;
    // The member is null before the object goes, so requested() and a second release see nothing
    // held.
    zwp_keyboard_shortcuts_inhibitor_v1_destroy(std::exchange(m_inhibitor, nullptr));
    wl_display_flush(m_display);
}

void ShortcutInhibitor::dispatch()
{
    // The compositor's answers (active, inactive) change nothing here; they are only let go of.
    if (m_queue)
        wl_display_dispatch_queue_pending(m_display, m_queue);
}

} // namespace quelto::runner
