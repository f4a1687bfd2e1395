/*
 * Turns clicks and text commands into XTest motion, button and key events on an X connection that
 * it borrows and does not close. attach comes first: until then, and once the shared lost flag is
 * set, the senders return false without sending. Typed characters travel on keycodes that have no
 * symbols, which spareKeycodeFor fills on demand and a quiet timer empties again. Buttons that
 * pointer puts down are remembered, so releaseButtons can lift them later.
 */
#include "runner/x_input.h"

#include "runner/input_mapping.h"

#include <QHash>
#include <cstdlib>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quelto::runner {

namespace {
// How long typed characters keep their keycodes after the last one, and how many at most.
constexpr int kSpareKeyQuietMs = 5000;
constexpr int kSpareKeyLimit = 64;
} // namespace

XInput::XInput()
{
    m_restoreTimer.setSingleShot(true);
    m_restoreTimer.setInterval(kSpareKeyQuietMs);
    QObject::connect(&m_restoreTimer, &QTimer::timeout, this, &XInput::restoreSpareKeys);
}

XInput::~XInput()
{
    // Both calls send requests, so the attached display must still be open here, or its lost flag
    // set.
    releaseButtons();
    restoreSpareKeys();
}

// Held buttons are forgotten here, not released: a caller that wants them up on the old connection
// calls releaseButtons first.
void XInput::attach(_XDisplay *x, std::shared_ptr<bool> lost)
{
    m_x = x;
    m_lost = std::move(lost);
    m_spareKeys.clear();
    m_heldButtons.clear();
    m_restoreTimer.stop();
}

bool XInput::click(const QRect &bounds, qint64 x, qint64 y)
{
    if (!usable())
        return false;
    const QPoint p = clickPoint(bounds, x, y);
    // The && chain stops at the first failure, so a failed motion never leads to a click at the
    // pointer's old position.
    const bool ok = XTestFakeMotionEvent(m_x, DefaultScreen(m_x), p.x(), p.y(), CurrentTime)
        && XTestFakeButtonEvent(m_x, 1, True, CurrentTime) && XTestFakeButtonEvent(m_x, 1, False, CurrentTime);
    XFlush(m_x);
    return ok && !*m_lost;
}

bool XInput::key(const QString &command)
{
    if (!usable())
        return false;
    const auto key = keyCommand(command);
    if (!key)
        return false;
    KeyCode keycode = 0;
    if (!key->typed) {
        keycode = XKeysymToKeycode(m_x, key->keysym);
    } else {
        // A typed character takes a spare keycode even if the layout has a key for it, so no
        // modifier is needed to reach it. Each one restarts the quiet period.
        keycode = KeyCode(spareKeycodeFor(key->keysym));
        m_restoreTimer.start();
    }
    if (keycode == 0)
        return false;
    const bool ok = XTestFakeKeyEvent(m_x, keycode, True, CurrentTime) && XTestFakeKeyEvent(m_x, keycode, False, CurrentTime);
    XFlush(m_x);
    return ok && !*m_lost;
}

bool XInput::pointer(const QRect &bounds, const QString &command)
{
    const auto pointer = pointerCommand(command);
    if (!usable() || !pointer)
        return false;
    bool ok = true;
    if (pointer->kind == PointerCommand::scroll) {
        // Buttons 4 and 5 scroll up and down, 6 and 7 left and right, one notch a click.
        const auto notches = [&](int count, int less, int more) {
            for (int i = 0; i < std::abs(count) && ok; ++i) {
                const unsigned int button = count < 0 ? less : more;
                ok = XTestFakeButtonEvent(m_x, button, True, CurrentTime) && XTestFakeButtonEvent(m_x, button, False, CurrentTime);
            }
        };
        // The sign picks the button and the size the number of clicks: dy = -3 clicks button 4
        // three times, dx = 2 clicks button 7 twice.
        notches(pointer->dy, 4, 5);
        notches(pointer->dx, 6, 7);
    } else {
        const QPoint p = clickPoint(bounds, pointer->x, pointer->y);
        ok = XTestFakeMotionEvent(m_x, DefaultScreen(m_x), p.x(), p.y(), CurrentTime);
        if (ok && pointer->kind != PointerCommand::move) {
            const bool down = pointer->kind == PointerCommand::down;
            ok = XTestFakeButtonEvent(m_x, unsigned(pointer->button), down ? True : False, CurrentTime);
            // Removing before appending keeps one entry per button when a down repeats, and none
            // after an up.
            m_heldButtons.removeAll(pointer->button);
            if (ok && down)
                m_heldButtons.append(pointer->button);
        }
    }
    XFlush(m_x);
    return ok && !*m_lost;
}

bool XInput::fakeKey(unsigned long keysym, bool pressed)
{
    const KeyCode keycode = XKeysymToKeycode(m_x, keysym);
    return keycode != 0 && XTestFakeKeyEvent(m_x, keycode, pressed ? True : False, CurrentTime);
}

bool XInput::combination(const QString &command)
{
    const auto combo = comboCommand(command);
    if (!usable() || !combo)
        return false;
    // Modifiers go down in order and up in reverse, whatever fails on the way, so none stays held.
    qsizetype held = 0;
    bool ok = true;
    for (; held < combo->modifiers.size() && ok; ++held)
        ok = fakeKey(combo->modifiers[held], true);
    // The loop also counts the press that failed. With two modifiers and the second failing, held
    // ends at 2 and drops to 1, so only the first is released.
    if (!ok)
        --held;
    if (ok) {
        const KeyCode direct = XKeysymToKeycode(m_x, combo->keysym);
        const KeyCode keycode = direct ? direct : KeyCode(spareKeycodeFor(combo->keysym));
        ok = keycode != 0 && XTestFakeKeyEvent(m_x, keycode, True, CurrentTime) && XTestFakeKeyEvent(m_x, keycode, False, CurrentTime);
        if (!direct)
            m_restoreTimer.start();
    }
    while (held > 0)
        ok = fakeKey(combo->modifiers[--held], false) && ok;
    XFlush(m_x);
    return ok && !*m_lost;
}

void XInput::releaseButtons()
{
    if (usable()) {
        for (const int button : std::as_const(m_heldButtons))
            XTestFakeButtonEvent(m_x, unsigned(button), False, CurrentTime);
        XFlush(m_x);
    }
    m_heldButtons.clear();
}

int XInput::spareKeycodeFor(unsigned long keysym)
{
    // The scan runs once per connection and its list is kept; if no keycode is empty, 0 is
    // returned and the next call scans again.
    if (m_spareKeys.isEmpty()) {
        int min = 0, max = 0, perKeycode = 0;
        XDisplayKeycodes(m_x, &min, &max);
        KeySym *map = XGetKeyboardMapping(m_x, KeyCode(min), max - min + 1, &perKeycode);
        for (int code = max; map && code >= min && m_spareKeys.size() < kSpareKeyLimit; --code) {
            bool empty = true;
            // Each keycode owns perKeycode consecutive entries: with min 8 and 7 per keycode, code
            // 10 has entries 14 to 20. It is spare only if all are NoSymbol.
            for (int i = 0; i < perKeycode; ++i)
                empty = empty && map[(code - min) * perKeycode + i] == NoSymbol;
            if (empty)
                m_spareKeys.append(SpareKey{code, NoSymbol, 0});
        }
        if (map)
            XFree(map);
    }
    if (m_spareKeys.isEmpty())
        return 0;
    ++m_typedCount;
    SpareKey *slot = nullptr;
    for (SpareKey &key : m_spareKeys) {
        if (key.keysym == keysym) {
            key.lastUse = m_typedCount;
            return key.keycode;  // already there: no mapping change at all
        }
        // Unused slots have lastUse 0 and so go first; once all are taken, the character typed
        // longest ago loses its slot.
        if (!slot || key.lastUse < slot->lastUse)
            slot = &key;
    }
    slot->keysym = keysym;
    slot->lastUse = m_typedCount;
    // The same symbol at both levels gives the same character with or without Shift.
    KeySym mapping[2] = {keysym, keysym};
    XChangeKeyboardMapping(m_x, slot->keycode, 2, mapping, 1);
    // Waits until the server has processed the new mapping, before the caller sends the key event
    // that relies on it.
    XSync(m_x, False);
    return slot->keycode;
}

void XInput::restoreSpareKeys()
{
    if (!usable() || m_spareKeys.isEmpty())
        return;
    KeySym none[2] = {NoSymbol, NoSymbol};
    // Slots are blanked but stay in the list, so the next typed character reuses them without a
    // new scan.
    for (SpareKey &key : m_spareKeys) {
        if (key.keysym == NoSymbol)
            continue;
        XChangeKeyboardMapping(m_x, key.keycode, 2, none, 1);
        key.keysym = NoSymbol;
        key.lastUse = 0;
    }
    XFlush(m_x);
}

} // namespace quelto::runner
