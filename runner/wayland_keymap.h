#pragma once

#include <QObject>
#include <QSet>
#include <cstdint>
#include <optional>

class QSocketNotifier;
struct wl_display;
struct wl_keyboard;
struct wl_registry;
struct wl_seat;
struct xkb_context;

namespace quelto::runner {

// The keyboard map of the Wayland desktop, as every program on it is told: which characters a
// key of it can type. The compositor takes a keysym from the desktop portal only when a key of
// its current layout has it (GNOME 43 drops any other), so what it lacks has to go another way.
class WaylandKeymap : public QObject {
public:
    // Asks the desktop's compositor (WAYLAND_DISPLAY) on a connection of its own; without one it
    // never knows anything.
    WaylandKeymap();
    ~WaylandKeymap() override;

    // Whether a key at one of its first four levels (plain, Shift, AltGr, both) types `keysym`
    // in every layout of the map (the compositor uses whichever is current); none while no map
    // has come.
    std::optional<bool> types(uint32_t keysym) const;

    // The compositor's callbacks.
    void onGlobal(wl_registry *registry, uint32_t name, const char *interface, uint32_t version);
    void onCapabilities(uint32_t capabilities);
    void onKeymap(uint32_t format, int fd, uint32_t size);

private:
    void dispatch();

    wl_display *m_display = nullptr;
    wl_registry *m_registry = nullptr;
    wl_seat *m_seat = nullptr;
    wl_keyboard *m_keyboard = nullptr;
    QSocketNotifier *m_notifier = nullptr;
    xkb_context *m_context = nullptr;
    // What the newest map types, worked out once when it comes; none before a map came.
    std::optional<QSet<uint32_t>> m_typeable;
};

} // namespace quelto::runner
