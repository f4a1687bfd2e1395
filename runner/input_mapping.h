#pragma once

#include <QPoint>
#include <QRect>
#include <QList>
#include <QString>
#include <optional>

namespace quelto::runner {

// The point of a click at (x, y) in 0–10000 of `bounds`: 0 is the first pixel, 10000 the last,
// and anything between the nearest pixel (rounding down would shift every click towards the
// top left, by a whole guest pixel at the right and bottom edges of a reduced picture).
inline QPoint clickPoint(const QRect &bounds, qint64 x, qint64 y)
{
    const auto along = [](int extent, qint64 units) { return int(((qint64(extent) - 1) * units + 5000) / 10000); };
    return {bounds.x() + along(bounds.width(), x), bounds.y() + along(bounds.height(), y)};
}

// The keysym of an input command: one of the key table's keys, or a typed character.
struct KeyCommand {
    unsigned long keysym = 0;
    bool typed = false;  // a character, whose keysym the keyboard may not have
};

// "key <name>" of the key table or "char <hex code point>"; none for anything else.
std::optional<KeyCommand> keyCommand(const QString &command);

// The input extension's pointer commands, taken apart: "move X Y", "down|up B X Y",
// "scroll DX DY". Buttons are 1 (left), 2 (middle), 3 (right).
struct PointerCommand {
    enum Kind { move, down, up, scroll } kind = move;
    int button = 0;
    qint64 x = 0, y = 0;  // 0–10000 of the picture
    int dx = 0, dy = 0;   // notches right and down
};
std::optional<PointerCommand> pointerCommand(const QString &command);

// "press [mods+]key": the keysyms of the held modifiers, in order, and of the key; "tap mod": no
// modifiers held, the modifier's own key pressed and released.
struct ComboCommand {
    QList<unsigned long> modifiers;
    unsigned long keysym = 0;
};
std::optional<ComboCommand> comboCommand(const QString &command);

// Evdev codes of buttons 1–3, as the desktop portal takes them.
int evdevButton(int button);

} // namespace quelto::runner
