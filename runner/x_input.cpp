#include "runner/x_input.h"

#include "runner/input_mapping.h"

#include <QHash>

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
    restoreSpareKeys();
}

void XInput::attach(_XDisplay *x, std::shared_ptr<bool> lost)
{
    m_x = x;
    m_lost = std::move(lost);
    m_spareKeys.clear();
    m_restoreTimer.stop();
}

bool XInput::click(const QRect &bounds, qint64 x, qint64 y)
{
    if (!usable())
        return false;
    const QPoint p = clickPoint(bounds, x, y);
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
        keycode = KeyCode(spareKeycodeFor(key->keysym));
        m_restoreTimer.start();
    }
    if (keycode == 0)
        return false;
    const bool ok = XTestFakeKeyEvent(m_x, keycode, True, CurrentTime) && XTestFakeKeyEvent(m_x, keycode, False, CurrentTime);
    XFlush(m_x);
    return ok && !*m_lost;
}

int XInput::spareKeycodeFor(unsigned long keysym)
{
    if (m_spareKeys.isEmpty()) {
        int min = 0, max = 0, perKeycode = 0;
        XDisplayKeycodes(m_x, &min, &max);
        KeySym *map = XGetKeyboardMapping(m_x, KeyCode(min), max - min + 1, &perKeycode);
        for (int code = max; map && code >= min && m_spareKeys.size() < kSpareKeyLimit; --code) {
            bool empty = true;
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
        if (!slot || key.lastUse < slot->lastUse)
            slot = &key;
    }
    slot->keysym = keysym;
    slot->lastUse = m_typedCount;
    KeySym mapping[2] = {keysym, keysym};
    XChangeKeyboardMapping(m_x, slot->keycode, 2, mapping, 1);
    XSync(m_x, False);
    return slot->keycode;
}

void XInput::restoreSpareKeys()
{
    if (!usable() || m_spareKeys.isEmpty())
        return;
    KeySym none[2] = {NoSymbol, NoSymbol};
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
