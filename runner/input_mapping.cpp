/*
 * Turns the text commands of remote input into X keysyms, pointer positions and button numbers; it
 * sends nothing itself. Keys and characters, pointer commands and key combinations have a parser
 * each, which answers nullopt for text outside its own family, so one string can be offered to
 * them in turn. They share no state: the lookup tables are constants built on first use. Button
 * numbers from a parsed pointer command can then be turned into Linux input codes.
 */
#include "runner/input_mapping.h"

#include <QHash>

#include <X11/keysym.h>
#include <cctype>
#include <cstdlib>

namespace quelto::runner {

std::optional<KeyCommand> keyCommand(const QString &command)
{
    // The names include the "key " prefix, so the whole command is looked up without taking it
    // apart.
    static const QHash<QString, unsigned long> keys = {
        {"key enter", XK_Return}, {"key tab", XK_Tab},     {"key backspace", XK_BackSpace}, {"key escape", XK_Escape},
        {"key left", XK_Left},    {"key right", XK_Right}, {"key down", XK_Down},           {"key up", XK_Up},
    };
    if (const auto found = keys.constFind(command); found != keys.cend())
        return KeyCommand{*found, false};
    if (!command.startsWith(QLatin1String("char ")))
        return std::nullopt;
    QString digits = command.mid(5);
    if (digits.startsWith(QLatin1String("0x")) || digits.startsWith(QLatin1String("0X")))
        digits = digits.mid(2);
    qsizetype n = 0;
    // At most eight hex digits are taken, as many as a 32-bit uint holds, so toUInt below cannot
    // overflow. toLatin1 gives 0 for a character outside Latin-1, which ends the run like any
    // other non-digit.
    while (n < digits.size() && n < 8 && isxdigit(digits[n].toLatin1()))
        ++n;
    if (n == 0)
        return std::nullopt;
    const uint code = digits.left(n).toUInt(nullptr, 16);
    // Surrogates are halves of a UTF-16 pair, not characters, and Unicode ends at 0x10FFFF.
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0)
        return std::nullopt;
    // Latin-1 characters are their own keysyms; every other one is 0x1000000 + code point.
    const bool latin1 = (code >= 0x20 && code <= 0x7E) || (code >= 0xA0 && code <= 0xFF);
    // "char e9" gives keysym 0xE9, "char 20ac" gives 0x10020AC.
    return KeyCommand{latin1 ? code : 0x1000000 + code, true};
}

std::optional<PointerCommand> pointerCommand(const QString &command)
{
    // Only commands that passed the session's strict check reach the channel; this only takes
    // them apart, and refuses what it cannot.
    const QStringList parts = command.split(u' ');
    PointerCommand pointer;
    bool okX = false, okY = false;
    if (parts.size() == 3 && (parts[0] == QLatin1String("move") || parts[0] == QLatin1String("scroll"))) {
        const bool scroll = parts[0] == QLatin1String("scroll");
        pointer.kind = scroll ? PointerCommand::scroll : PointerCommand::move;
        const qint64 a = parts[1].toLongLong(&okX), b = parts[2].toLongLong(&okY);
        if (scroll) {
            if (!okX || !okY || std::abs(a) > 10 || std::abs(b) > 10)
                return std::nullopt;
            pointer.dx = int(a);
            pointer.dy = int(b);
        } else {
            if (!okX || !okY || a < 0 || b < 0 || a > 10000 || b > 10000)
                return std::nullopt;
            pointer.x = a;
            pointer.y = b;
        }
        return pointer;
    }
    // split keeps empty parts, so a doubled space in "up left 5 5" makes five parts and the
    // command is refused.
    if (parts.size() != 4 || (parts[0] != QLatin1String("down") && parts[0] != QLatin1String("up")))
        return std::nullopt;
    static const QHash<QString, int> buttons{{"left", 1}, {"middle", 2}, {"right", 3}};
    pointer.kind = parts[0] == QLatin1String("down") ? PointerCommand::down : PointerCommand::up;
    // An unknown button name yields 0, which the check below refuses.
    pointer.button = buttons.value(parts[1]);
    pointer.x = parts[2].toLongLong(&okX);
    pointer.y = parts[3].toLongLong(&okY);
    if (!pointer.button || !okX || !okY || pointer.x < 0 || pointer.y < 0 || pointer.x > 10000 || pointer.y > 10000)
        return std::nullopt;
    return pointer;
}

std::optional<ComboCommand> comboCommand(const QString &command)
{
    static const QHash<QString, unsigned long> modifiers{
        {"ctrl", XK_Control_L}, {"alt", XK_Alt_L}, {"shift", XK_Shift_L}, {"super", XK_Super_L}};
    // A modifier alone is that key pressed and released with nothing held.
    if (command.startsWith(QLatin1String("tap "))) {
        const auto modifier = modifiers.constFind(command.mid(4));
        if (modifier == modifiers.cend())
            return std::nullopt;
        return ComboCommand{{}, *modifier};
    }
    if (!command.startsWith(QLatin1String("press ")))
        return std::nullopt;
    static const QHash<QString, unsigned long> keys = [] {
        QHash<QString, unsigned long> table{
            {"enter", XK_Return}, {"tab", XK_Tab},       {"backspace", XK_BackSpace}, {"escape", XK_Escape},
            {"left", XK_Left},    {"right", XK_Right},   {"up", XK_Up},               {"down", XK_Down},
            {"delete", XK_Delete}, {"insert", XK_Insert}, {"home", XK_Home},           {"end", XK_End},
            {"pageup", XK_Page_Up}, {"pagedown", XK_Page_Down}, {"space", XK_space}};
        // Function keys, letters and digits have consecutive keysyms, so an offset from the first
        // is enough: f5 is XK_F1 + 4. Letters are entered in lower case only, so "press A" finds
        // no key.
        for (int f = 1; f <= 12; ++f)
            table.insert(QStringLiteral("f%1").arg(f), XK_F1 + f - 1);
        for (char c = 'a'; c <= 'z'; ++c)
            table.insert(QString(QLatin1Char(c)), XK_a + (c - 'a'));
        for (char c = '0'; c <= '9'; ++c)
            table.insert(QString(QLatin1Char(c)), XK_0 + (c - '0'));
        return table;
    }();
    const QStringList parts = command.mid(6).split(u'+');
    ComboCommand combo;
    // Every part but the last must be a modifier, and none may repeat, so that no key is held
    // twice. "press ctrl+alt+t" collects Control_L and Alt_L and leaves "t" for the key.
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const auto modifier = modifiers.constFind(parts[i]);
        if (modifier == modifiers.cend() || combo.modifiers.contains(*modifier))
            return std::nullopt;
        combo.modifiers.append(*modifier);
    }
    // split returns at least one part, so last() is valid even for "press " with nothing after it;
    // the empty name is not in the table. A modifier in last place is not there either: alone, it
    // has to come as "tap".
    const auto key = keys.constFind(parts.last());
    if (key == keys.cend())
        return std::nullopt;
    combo.keysym = *key;
    return combo;
}

// Evdev numbers the right button before the middle one, so 2 and 3 cross over. Any other number
// gives 0.
int evdevButton(int button)
{
    // BTN_LEFT, BTN_MIDDLE, BTN_RIGHT of linux/input-event-codes.h.
    switch (button) {
    case 1:
        return 0x110;
    case 2:
        return 0x112;
    case 3:
        return 0x111;
    }
    return 0;
}

} // namespace quelto::runner
