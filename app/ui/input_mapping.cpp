/*
 * Turns pointer, key and wheel events into the commands a remote session takes, or into the
 * numbers for them. A position inside the picture's box becomes ten-thousandths of the frame. For
 * keys, keyCommand() carries plain keys and typed characters, while combinationCommand() carries
 * what needs modifiers or the wider table; an empty result means that function has no command for
 * the key. What lasts between events is the key in LoneModifier and the wheel remainder, which the
 * caller keeps.
 */
#include "ui/input_mapping.h"

#include "core/errors.h"
#include "protocol/session.h"

#include <QHash>
#include <algorithm>
#include <cmath>
#include <utility>

namespace quelto::ui {

int toUnits(qreal position, qreal extent, int frameExtent, qreal pixelRatio)
{
    // The centre of the screen pixel under the pointer, not its corner: a corner sits at the
    // edge of the host pixels that this pixel shows, and a host that rounds lands outside them.
    const qreal centre = (std::floor(position * pixelRatio) + 0.5) / pixelRatio;
    // Extents of 1, 0 and the -1 of an unset QSize take the share at the end, as dividing by
    // frameExtent - 1 needs at least two pixels. For a 1920-pixel frame in a box 960 wide,
    // position 480 has its centre at 480.5, which is pixel 961 and gives 5008; 5008 * 1919 / 10000
    // is 961.03, which rounds back to 961.
    if (frameExtent > 1) {
        // The frame's pixel under that centre, in the units that a host of the frame's size
        // rounds back to exactly that pixel (0 the first, 10000 the last).
        const double pixel = std::clamp(std::floor(centre * frameExtent / extent), 0.0, double(frameExtent - 1));
        return int(std::lround(pixel * 10000.0 / (frameExtent - 1)));
    }
    return int(std::clamp(std::round(centre * 10000.0 / extent), 0.0, 10000.0));
}

QRectF fitBox(const QSizeF &area, const QSize &frame)
{
    // Without an area on either side there is no ratio to keep, so the box is null. Otherwise a
    // 1920x1080 frame in a 1000x1000 area gives 1000x562.5, placed at (0, 218.75).
    if (frame.isEmpty() || area.isEmpty())
        return {};
    const QSizeF box = QSizeF(frame).scaled(area, Qt::KeepAspectRatio);
    return QRectF(QPointF((area.width() - box.width()) / 2, (area.height() - box.height()) / 2), box);
}

std::optional<QString> tapCommand(const QPointF &position, const QSizeF &box, const QSize &frame, qreal pixelRatio)
{
    // toUnits() divides by these. Written as a negation, the test also refuses NaN, for which
    // "greater than" is false.
    if (!(box.width() > 0) || !(box.height() > 0))
        return std::nullopt;
    return QStringLiteral("click %1 %2")
        .arg(toUnits(position.x(), box.width(), frame.width(), pixelRatio))
        .arg(toUnits(position.y(), box.height(), frame.height(), pixelRatio));
}

std::optional<QString> keyCommand(int key, Qt::KeyboardModifiers modifiers, const QString &text)
{
    // Shortcuts of the guest's own system keep working.
    if (modifiers & (Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier))
        return std::nullopt;
    static const QHash<int, QString> keys{
        {Qt::Key_Return, QStringLiteral("enter")}, {Qt::Key_Enter, QStringLiteral("enter")},
        {Qt::Key_Tab, QStringLiteral("tab")},       {Qt::Key_Backspace, QStringLiteral("backspace")},
        {Qt::Key_Escape, QStringLiteral("escape")}, {Qt::Key_Left, QStringLiteral("left")},
        {Qt::Key_Right, QStringLiteral("right")},   {Qt::Key_Up, QStringLiteral("up")},
        {Qt::Key_Down, QStringLiteral("down")},
    };
    QString command;
    if (const auto found = keys.constFind(key); found != keys.cend()) {
        command = QStringLiteral("key ") + *found;
    } else {
        // Counted in code points, since a character beyond U+FFFF takes two QChars and would look
        // like two characters. Control codes up to 31 are refused here; "a" becomes "char 61", in
        // hexadecimal.
        const QList<uint> points = text.toUcs4();
        if (points.size() != 1 || points[0] <= 31)
            return std::nullopt;
        command = QStringLiteral("char ") + QString::number(points[0], 16);
    }
    try {
        return DesktopInput::parse(command).command();
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

std::optional<QString> combinationCommand(int key, Qt::KeyboardModifiers modifiers)
{
    // Qt reports Shift+Tab as Key_Backtab, so both map to "tab" and the shift comes from the
    // modifiers. These keys need a modifier below, since keyCommand() sends them when plain.
    static const QHash<int, QString> base{
        {Qt::Key_Return, "enter"}, {Qt::Key_Enter, "enter"}, {Qt::Key_Tab, "tab"}, {Qt::Key_Backtab, "tab"},
        {Qt::Key_Backspace, "backspace"}, {Qt::Key_Escape, "escape"}, {Qt::Key_Left, "left"}, {Qt::Key_Right, "right"},
        {Qt::Key_Up, "up"}, {Qt::Key_Down, "down"}};
    static const QHash<int, QString> wider = [] {
        QHash<int, QString> table{{Qt::Key_Delete, "delete"}, {Qt::Key_Insert, "insert"}, {Qt::Key_Home, "home"},
                                  {Qt::Key_End, "end"}, {Qt::Key_PageUp, "pageup"}, {Qt::Key_PageDown, "pagedown"}};
        for (int f = 1; f <= 12; ++f)
            table.insert(Qt::Key_F1 + f - 1, QStringLiteral("f%1").arg(f));
        return table;
    }();
    QString name;
    const bool held = modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    // The wider table is asked first and needs no modifier, so Delete alone gives "press delete".
    // Shift with just a letter or digit matches no branch and is left to keyCommand().
    if (const auto found = wider.constFind(key); found != wider.cend())
        name = *found;
    else if (const auto found = base.constFind(key); found != base.cend() && (held || (modifiers & Qt::ShiftModifier)))
        name = *found;
    else if (held && key >= Qt::Key_A && key <= Qt::Key_Z)
        name = QString(QLatin1Char(char('a' + (key - Qt::Key_A))));
    else if (held && key >= Qt::Key_0 && key <= Qt::Key_9)
        name = QString(QLatin1Char(char('0' + (key - Qt::Key_0))));
    else if (held && key == Qt::Key_Space)
        name = QStringLiteral("space");
    if (name.isEmpty())
        return std::nullopt;
    QString command = QStringLiteral("press ");
    if (modifiers & Qt::ControlModifier)
        command += QLatin1String("ctrl+");
    if (modifiers & Qt::AltModifier)
        command += QLatin1String("alt+");
    if (modifiers & Qt::ShiftModifier)
        command += QLatin1String("shift+");
    if (modifiers & Qt::MetaModifier)
        command += QLatin1String("super+");
    return command + name;
}

namespace {

struct ModifierKey {
    QString name;
    Qt::KeyboardModifier flag;
};

std::optional<ModifierKey> modifierKey(int key)
{
    switch (key) {
    case Qt::Key_Control:
        return ModifierKey{QStringLiteral("ctrl"), Qt::ControlModifier};
    case Qt::Key_Alt:
        return ModifierKey{QStringLiteral("alt"), Qt::AltModifier};
    case Qt::Key_Shift:
        return ModifierKey{QStringLiteral("shift"), Qt::ShiftModifier};
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
        return ModifierKey{QStringLiteral("super"), Qt::MetaModifier};
    }
    return std::nullopt;
}

} // namespace

bool LoneModifier::pressed(int key, Qt::KeyboardModifiers held)
{
    const auto modifier = modifierKey(key);
    if (!modifier) {
        m_key = 0;
        return false;
    }
    constexpr Qt::KeyboardModifiers kAll = Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier | Qt::MetaModifier;
    // The key's own flag is taken out, so it does not matter whether `held` already has it. Super
    // then Shift: Super is remembered, Shift finds Super held and sets m_key to 0, so neither
    // release gives a tap.
    const bool others = (held & kAll & ~Qt::KeyboardModifiers(modifier->flag)) != Qt::NoModifier;
    // The same key again is its auto-repeat; a second modifier makes it a combination.
    if (m_key != key)
        m_key = m_key == 0 && !others ? key : 0;
    return true;
}

std::optional<QString> LoneModifier::released(int key)
{
    // Any release ends the watch, also that of another key. m_key holds nothing but 0 or a key
    // that modifierKey() knew in pressed(), so the dereference below has a value.
    const int lone = std::exchange(m_key, 0);
    if (lone == 0 || key != lone)
        return std::nullopt;
    return QStringLiteral("tap ") + modifierKey(key)->name;
}

QPoint takeScrollNotches(QPointF &accumulated)
{
    constexpr qreal kNotch = 120;  // eighths of a degree in one wheel notch
    // A wheel spun far beyond what one command carries does not pile up.
    const qreal bound = kNotch * kMaxScrollNotches;
    accumulated = QPointF(std::clamp(accumulated.x(), -bound, bound), std::clamp(accumulated.y(), -bound, bound));
    // The cast cuts toward zero, so the rest keeps its sign and stays under one notch: 300 gives 2
    // notches and leaves 60, -300 gives -2 and leaves -60.
    const int nx = int(accumulated.x() / kNotch), ny = int(accumulated.y() / kNotch);
    accumulated -= QPointF(nx * kNotch, ny * kNotch);
    // Forward (away from the user) and left are positive here; the command counts down and right.
    return {-nx, -ny};
}

} // namespace quelto::ui
