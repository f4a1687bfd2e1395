#include "ui/desktop_view.h"

#include <QKeyEvent>
#include <QQuickWindow>

namespace quelto::ui {

namespace {

QString buttonName(Qt::MouseButton button)
{
    switch (button) {
    case Qt::LeftButton:
        return QStringLiteral("left");
    case Qt::MiddleButton:
        return QStringLiteral("middle");
    case Qt::RightButton:
        return QStringLiteral("right");
    default:
        return {};
    }
}

} // namespace

std::optional<QPoint> DesktopView::units(const QPointF &position) const
{
    const QRectF box = imageBox();
    if (!(box.width() > 0) || !(box.height() > 0))
        return std::nullopt;
    const QPointF inside = position - box.topLeft();
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    return QPoint(toUnits(inside.x(), box.width(), m_frameSize.width(), ratio),
                  toUnits(inside.y(), box.height(), m_frameSize.height(), ratio));
}

void DesktopView::queueMove(const QPointF &position)
{
    const auto point = units(position);
    // Hovering in the margins moves nothing; a drag that leaves the picture follows its edge.
    if (!point || *point == m_lastPoint || (m_heldButtons.isEmpty() && !imageBox().contains(position)))
        return;
    m_pendingMove = point;
    if (!m_moveTimer.isActive())
        sendPendingMove();
}

void DesktopView::sendPendingMove()
{
    if (!m_pendingMove)
        return;
    m_lastPoint = *std::exchange(m_pendingMove, std::nullopt);
    m_moveTimer.start();
    emit input(QStringLiteral("move %1 %2").arg(m_lastPoint.x()).arg(m_lastPoint.y()));
}

void DesktopView::releaseButtons()
{
    for (const QString &button : std::exchange(m_heldButtons, {}))
        emit input(QStringLiteral("up %1 %2 %3").arg(button).arg(m_lastPoint.x()).arg(m_lastPoint.y()));
}

void DesktopView::mousePressEvent(QMouseEvent *event)
{
    // Without control the view is read-only: taps pass on.
    event->setAccepted(m_interactive);
    if (!m_interactive || !m_extended)
        return;
    const QString button = buttonName(event->button());
    const auto point = units(event->position());
    // A press in the margins around the picture is no press on the remote screen.
    if (button.isEmpty() || !point || !imageBox().contains(event->position()))
        return;
    forceActiveFocus(Qt::MouseFocusReason);
    m_loneModifier.interrupt();
    // The button's own position replaces a motion still waiting.
    m_pendingMove.reset();
    m_lastPoint = *point;
    if (!m_heldButtons.contains(button))
        m_heldButtons.append(button);
    emit input(QStringLiteral("down %1 %2 %3").arg(button).arg(point->x()).arg(point->y()));
}

void DesktopView::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_interactive || !m_extended) {
        event->ignore();
        return;
    }
    queueMove(event->position());
}

void DesktopView::hoverMoveEvent(QHoverEvent *event)
{
    // Hover only while the remote screen has the keyboard focus, as the user's pointer is "in" it.
    if (m_interactive && m_extended && hasActiveFocus())
        queueMove(event->position());
    QQuickItem::hoverMoveEvent(event);
}

void DesktopView::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_interactive) {
        event->ignore();
        return;
    }
    if (m_extended) {
        const QString button = buttonName(event->button());
        if (!m_heldButtons.removeOne(button))
            return;
        m_pendingMove.reset();
        if (const auto point = units(event->position()))
            m_lastPoint = *point;
        emit input(QStringLiteral("up %1 %2 %3").arg(button).arg(m_lastPoint.x()).arg(m_lastPoint.y()));
        return;
    }
    const QRectF box = imageBox();
    if (!(box.width() > 0) || !(box.height() > 0))
        return;
    // A tap in the margins around the picture is no tap on the remote screen.
    if (!box.contains(event->position()))
        return;
    forceActiveFocus(Qt::MouseFocusReason);
    if (const auto command = tapCommand(event->position() - box.topLeft(), box.size(), m_frameSize,
                                        window() ? window()->effectiveDevicePixelRatio() : 1.0))
        emit input(*command);
}

void DesktopView::wheelEvent(QWheelEvent *event)
{
    if (!m_interactive || !m_extended) {
        event->ignore();
        return;
    }
    m_loneModifier.interrupt();
    m_wheel += QPointF(event->angleDelta());
    // Like motion, at most one wheel command per interval, carrying every notch since the last.
    if (!m_wheelTimer.isActive())
        sendWheel();
}

void DesktopView::sendWheel()
{
    const QPoint notches = takeScrollNotches(m_wheel);
    if (notches.isNull())
        return;
    m_wheelTimer.start();
    emit input(QStringLiteral("scroll %1 %2").arg(notches.x()).arg(notches.y()));
}

void DesktopView::focusOutEvent(QFocusEvent *event)
{
    // Nothing stays pressed on the host while the user is elsewhere.
    releaseButtons();
    m_loneModifier.interrupt();
    m_wheel = {};
    m_wheelTimer.stop();
    QQuickItem::focusOutEvent(event);
}

bool DesktopView::event(QEvent *event)
{
    // Combinations that the program would take as its own shortcuts go to the host instead
    // while the user lets them; quitting and closing (Ctrl+Q, Ctrl+W) always stay the program's.
    if (event->type() == QEvent::ShortcutOverride && sendsCombinations()) {
        const auto *key = static_cast<QKeyEvent *>(event);
        const auto command = combinationCommand(key->key(), key->modifiers());
        if ((key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) && command
            && *command != QLatin1String("press ctrl+q") && *command != QLatin1String("press ctrl+w")) {
            event->accept();
            return true;
        }
    }
    return QQuickItem::event(event);
}

void DesktopView::keyPressEvent(QKeyEvent *event)
{
    if (!m_interactive) {
        event->ignore();
        return;
    }
    // A modifier waits for what comes with it: alone, it goes as a tap when it is let go.
    if (sendsCombinations() && m_taps && m_loneModifier.pressed(event->key(), event->modifiers())) {
        event->accept();
        return;
    }
    auto command = sendsCombinations() ? combinationCommand(event->key(), event->modifiers()) : std::nullopt;
    if (!command)
        command = keyCommand(event->key(), event->modifiers(), event->text());
    if (!command) {
        event->ignore();
        return;
    }
    event->accept();
    emit input(*command);
}

void DesktopView::keyReleaseEvent(QKeyEvent *event)
{
    const auto tap = sendsCombinations() && m_taps && !event->isAutoRepeat()
        ? m_loneModifier.released(event->key())
        : std::nullopt;
    if (!tap) {
        event->ignore();
        return;
    }
    event->accept();
    emit input(*tap);
}

} // namespace quelto::ui
