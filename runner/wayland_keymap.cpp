#include "runner/wayland_keymap.h"

#include <QSocketNotifier>
#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

namespace quelto::runner {

namespace {

WaylandKeymap *owner(void *data)
{
    return static_cast<WaylandKeymap *>(data);
}

void global(void *data, wl_registry *registry, uint32_t name, const char *interface, uint32_t version)
{
    owner(data)->onGlobal(registry, name, interface, version);
}

void globalRemoved(void *, wl_registry *, uint32_t) {}

const wl_registry_listener kRegistryListener{global, globalRemoved};

void capabilities(void *data, wl_seat *, uint32_t caps)
{
    owner(data)->onCapabilities(caps);
}

void seatName(void *, wl_seat *, const char *) {}

const wl_seat_listener kSeatListener{capabilities, seatName};

void keymap(void *data, wl_keyboard *, uint32_t format, int32_t fd, uint32_t size)
{
    owner(data)->onKeymap(format, fd, size);
}

// Only the map matters: this connection has no surface, so it gets no focus and no keys.
void enter(void *, wl_keyboard *, uint32_t, wl_surface *, wl_array *) {}
void leave(void *, wl_keyboard *, uint32_t, wl_surface *) {}
void key(void *, wl_keyboard *, uint32_t, uint32_t, uint32_t, uint32_t) {}
void modifiers(void *, wl_keyboard *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void repeatInfo(void *, wl_keyboard *, int32_t, int32_t) {}

const wl_keyboard_listener kKeyboardListener{keymap, enter, leave, key, modifiers, repeatInfo};

} // namespace

WaylandKeymap::WaylandKeymap()
{
    m_display = wl_display_connect(nullptr);
    if (!m_display)
        return;
    m_context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    m_registry = wl_display_get_registry(m_display);
    wl_registry_add_listener(m_registry, &kRegistryListener, this);
    // The seat, then its capabilities and the keyboard's map: a few answers from the compositor,
    // at once; a change of layouts later comes as another map.
    for (int answers = 0; !m_typeable && answers < 3 && wl_display_roundtrip(m_display) >= 0; ++answers) {
    }
    m_notifier = new QSocketNotifier(wl_display_get_fd(m_display), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &WaylandKeymap::dispatch);
}

WaylandKeymap::~WaylandKeymap()
{
    delete m_notifier;
    if (m_keyboard)
        wl_keyboard_release(m_keyboard);
    if (m_seat)
        wl_seat_release(m_seat);
    if (m_registry)
        wl_registry_destroy(m_registry);
    if (m_display)
        wl_display_disconnect(m_display);
    xkb_context_unref(m_context);
}

void WaylandKeymap::dispatch()
{
    if (wl_display_dispatch(m_display) < 0) {
        // The compositor went: what it said last is all there is.
        m_notifier->setEnabled(false);
        return;
    }
    wl_display_flush(m_display);
}

void WaylandKeymap::onGlobal(wl_registry *registry, uint32_t name, const char *interface, uint32_t version)
{
    if (m_seat || std::strcmp(interface, wl_seat_interface.name) != 0 || version < 5)
        return;
    m_seat = static_cast<wl_seat *>(wl_registry_bind(registry, name, &wl_seat_interface, 5));
    wl_seat_add_listener(m_seat, &kSeatListener, this);
}

void WaylandKeymap::onCapabilities(uint32_t capabilities)
{
    // A desktop without a keyboard yet gets one with the first virtual keyboard.
    if (!m_keyboard && (capabilities & WL_SEAT_CAPABILITY_KEYBOARD)) {
        m_keyboard = wl_seat_get_keyboard(m_seat);
        wl_keyboard_add_listener(m_keyboard, &kKeyboardListener, this);
    }
}

namespace {

// The keysyms a key of `layout` types at one of its first four levels (plain, Shift, AltGr,
// both).
QSet<uint32_t> layoutKeysyms(xkb_keymap *map, xkb_layout_index_t layout)
{
    QSet<uint32_t> keysyms;
    for (xkb_keycode_t code = xkb_keymap_min_keycode(map); code <= xkb_keymap_max_keycode(map); ++code) {
        const xkb_layout_index_t keyLayouts = xkb_keymap_num_layouts_for_key(map, code);
        if (keyLayouts == 0)
            continue;
        // A key with fewer layouts than the map repeats its first ones in the others.
        const xkb_layout_index_t own = layout % keyLayouts;
        const xkb_level_index_t levels = std::min<xkb_level_index_t>(4, xkb_keymap_num_levels_for_key(map, code, own));
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            const xkb_keysym_t *syms = nullptr;
            const int n = xkb_keymap_key_get_syms_by_level(map, code, own, level, &syms);
            for (int i = 0; i < n; ++i)
                keysyms.insert(syms[i]);
        }
    }
    return keysyms;
}

} // namespace

void WaylandKeymap::onKeymap(uint32_t format, int fd, uint32_t size)
{
    xkb_keymap *map = nullptr;
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
        void *text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (text != MAP_FAILED) {
            // The text ends with its NUL inside `size`.
            map = xkb_keymap_new_from_buffer(m_context, static_cast<const char *>(text), strnlen(static_cast<const char *>(text), size),
                                             XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
            munmap(text, size);
        }
    }
    close(fd);
    if (!map)
        return;
    // The compositor uses whichever layout is current: what every one of them types.
    QSet<uint32_t> typeable = layoutKeysyms(map, 0);
    for (xkb_layout_index_t layout = 1; layout < xkb_keymap_num_layouts(map); ++layout)
        typeable.intersect(layoutKeysyms(map, layout));
    xkb_keymap_unref(map);
    m_typeable = std::move(typeable);
}

std::optional<bool> WaylandKeymap::types(uint32_t keysym) const
{
    if (!m_typeable)
        return std::nullopt;
    return m_typeable->contains(keysym);
}

} // namespace quelto::runner
