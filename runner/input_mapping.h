#pragma once

#include <QPoint>
#include <QRect>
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

} // namespace quelto::runner
