#include "runner/input_mapping.h"

#include <QHash>

#include <X11/keysym.h>
#include <cctype>

namespace quelto::runner {

std::optional<KeyCommand> keyCommand(const QString &command)
{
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
    while (n < digits.size() && n < 8 && isxdigit(digits[n].toLatin1()))
        ++n;
    if (n == 0)
        return std::nullopt;
    const uint code = digits.left(n).toUInt(nullptr, 16);
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0)
        return std::nullopt;
    // Latin-1 characters are their own keysyms; every other one is 0x1000000 + code point.
    const bool latin1 = (code >= 0x20 && code <= 0x7E) || (code >= 0xA0 && code <= 0xFF);
    return KeyCommand{latin1 ? code : 0x1000000 + code, true};
}

} // namespace quelto::runner
