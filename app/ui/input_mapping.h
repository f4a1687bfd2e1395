#pragma once

#include <QPoint>
#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <optional>

namespace quelto::ui {

// The largest box with the frame's aspect ratio that fits into `area`, centred in it.
QRectF fitBox(const QSizeF &area, const QSize &frame);
// A pointer position inside the picture (0 to `extent`, in the view's units) as the input
// commands' ten-thousandths: the pixel of a `frameExtent`-pixel frame that lies under the centre
// of the screen pixel at `position` (`pixelRatio` screen pixels per unit); with no frame size,
// that centre's share of the extent. Clamped to 0–10000.
int toUnits(qreal position, qreal extent, int frameExtent = 0, qreal pixelRatio = 1.0);
// The click command for a tap at `position` inside a box of `box` size showing a frame of
// `frame` pixels; none when the box has no area.
std::optional<QString> tapCommand(const QPointF &position, const QSizeF &box, const QSize &frame = QSize(),
                                  qreal pixelRatio = 1.0);
// The input command for a key press; none when the key is not for the remote screen.
std::optional<QString> keyCommand(int key, Qt::KeyboardModifiers modifiers, const QString &text);
// The input extension's "press" command for a key with modifiers: a combination (Ctrl, Alt or
// Super held), a key beyond the base table (Delete, Home, F5…) or a base key with Shift; none
// for what the base commands carry (plain keys and typed characters) and for unknown keys.
std::optional<QString> combinationCommand(int key, Qt::KeyboardModifiers modifiers);
// Tells a modifier pressed and let go on its own (Super alone opens the launcher, Shift alone
// switches an input method) from one that is part of a combination, a click or a wheel turn.
class LoneModifier {
public:
    // A key went down with `held` modifiers; true when it is a modifier key (Ctrl, Alt, Shift,
    // Super), which the view keeps to itself until it knows what it was for.
    bool pressed(int key, Qt::KeyboardModifiers held);
    // A key went up: the key-tap command ("tap super") when it ends a lone press.
    std::optional<QString> released(int key);
    // A button, a wheel turn, the focus going elsewhere: what is held now is no lone press.
    void interrupt() { m_key = 0; }

private:
    int m_key = 0;  // the modifier held alone so far
};

// Whole wheel notches in a delta of eighths of a degree, accumulated: takes them out of
// `accumulated` and returns them as scroll steps right and down, at most the command's bound.
QPoint takeScrollNotches(QPointF &accumulated);

} // namespace quelto::ui
