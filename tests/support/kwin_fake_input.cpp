// A person's pointer and keyboard on a headless KWin: KDE's own fake-input interface, which
// KWin offers any client. The tests need it where KDE's dialogs offer nothing to the
// accessibility interface (the screen cards of its sharing dialog).
//
//   kwin_fake_input move X Y      the pointer to (X, Y) in the desktop's pixels
//   kwin_fake_input click X Y     the same, then a left click
//   kwin_fake_input key CODE      a key press and release (a Linux input event code)
//   kwin_fake_input keys CODE+|CODE-...   keys down (+) and up (-), in order
#include "fake-input-client-protocol.h"

#include <wayland-client.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kLeftButton = 0x110;  // BTN_LEFT
org_kde_kwin_fake_input *fakeInput = nullptr;

void announced(void *, wl_registry *registry, uint32_t name, const char *interface, uint32_t version)
{
    if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4)
        fakeInput = static_cast<org_kde_kwin_fake_input *>(wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
}

void removed(void *, wl_registry *, uint32_t) {}

const wl_registry_listener kRegistryListener{announced, removed};

int usage()
{
    std::fprintf(stderr, "usage: kwin_fake_input move X Y | click X Y | key CODE | keys CODE+|CODE-...\n");
    return 2;
}

bool number(const char *text, long &out)
{
    char *end = nullptr;
    out = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && out >= 0 && out < 1 << 20;
}

} // namespace

int main(int argc, char **argv)
{
    long x = 0, y = 0, code = 0;
    const std::string verb = argc > 1 ? argv[1] : "";
    std::vector<std::pair<uint32_t, bool>> keys;
    for (int i = 2; verb == "keys" && i < argc; ++i) {
        std::string step = argv[i];
        const char state = step.empty() ? 0 : step.back();
        step.pop_back();
        if ((state != '+' && state != '-') || !number(step.c_str(), code))
            return usage();
        keys.emplace_back(uint32_t(code), state == '+');
    }
    if (!(((verb == "click" || verb == "move") && argc == 4 && number(argv[2], x) && number(argv[3], y))
          || (verb == "key" && argc == 3 && number(argv[2], code)) || (verb == "keys" && !keys.empty())))
        return usage();
    wl_display *display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "kwin_fake_input: no Wayland display\n");
        return 1;
    }
    wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistryListener, nullptr);
    wl_display_roundtrip(display);
    if (!fakeInput) {
        std::fprintf(stderr, "kwin_fake_input: the compositor offers no org_kde_kwin_fake_input 4\n");
        return 1;
    }
    org_kde_kwin_fake_input_authenticate(fakeInput, "Quelto tests", "answers the desktop's dialogs");
    if (verb == "move") {
        org_kde_kwin_fake_input_pointer_motion_absolute(fakeInput, wl_fixed_from_int(int(x)), wl_fixed_from_int(int(y)));
    } else if (verb == "click") {
        org_kde_kwin_fake_input_pointer_motion_absolute(fakeInput, wl_fixed_from_int(int(x)), wl_fixed_from_int(int(y)));
        // The press goes where the pointer is once the motion was handled, not where it was.
        wl_display_roundtrip(display);
        org_kde_kwin_fake_input_button(fakeInput, kLeftButton, WL_POINTER_BUTTON_STATE_PRESSED);
        org_kde_kwin_fake_input_button(fakeInput, kLeftButton, WL_POINTER_BUTTON_STATE_RELEASED);
    } else if (verb == "keys") {
        for (const auto &[key, pressed] : keys)
            org_kde_kwin_fake_input_keyboard_key(fakeInput, key, pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    } else {
        org_kde_kwin_fake_input_keyboard_key(fakeInput, uint32_t(code), WL_KEYBOARD_KEY_STATE_PRESSED);
        org_kde_kwin_fake_input_keyboard_key(fakeInput, uint32_t(code), WL_KEYBOARD_KEY_STATE_RELEASED);
    }
    const bool delivered = wl_display_roundtrip(display) >= 0;
    org_kde_kwin_fake_input_destroy(fakeInput);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return delivered ? 0 : 1;
}
