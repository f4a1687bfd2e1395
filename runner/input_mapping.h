#pragma once

#include <QPoint>
#include <QRect>
#include <QList>
#include <QString>
#include <optional>

namespace quelto::runner {

// The point of a click at (x, y) in 0–10000 of `bounds`: 0 is the first pixel, 10000 the last.
inline QPoint clickPoint(const QRect &bounds, qint64 x, qint64 y)
{
    return {int(bounds.x() + (qint64(bounds.width()) - 1) * x / 10000), int(bounds.y() + (qint64(bounds.height()) - 1) * y / 10000)};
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

// "press [mods+]key": the keysyms of the held modifiers, in order, and of the key.
struct ComboCommand {
    QList<unsigned long> modifiers;
    unsigned long keysym = 0;
};
std::optional<ComboCommand> comboCommand(const QString &command);

// Evdev codes of buttons 1–3, as the desktop portal takes them.
int evdevButton(int button);

} // namespace quelto::runner
