#include "parts/input/input_pacer.h"

#include <QStringList>
#include <algorithm>
#include <cmath>

namespace quelto {

namespace {

constexpr int kMaxNotches = 10;  // one "scroll" command's bound on each axis

bool changesPosition(const QString &command)
{
    return command.startsWith(QLatin1String("down ")) || command.startsWith(QLatin1String("up "))
        || command.startsWith(QLatin1String("click "));
}

} // namespace

InputPacer::InputPacer(std::function<void(const QString &)> send, InputBudget budget, QObject *parent)
    : QObject(parent), m_send(std::move(send)), m_budget(budget), m_tokens(budget.burst)
{
    m_clock.start();
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &InputPacer::sendWhatFits);
}

void InputPacer::push(const QString &command)
{
    if (m_waiting.empty() || !merge(command))
        m_waiting.push_back(command);
    sendWhatFits();
}

bool InputPacer::onlyPointerWaits() const
{
    return std::all_of(m_waiting.begin(), m_waiting.end(), [](const QString &command) {
        return command.startsWith(QLatin1String("move ")) || command.startsWith(QLatin1String("scroll "));
    });
}

void InputPacer::clear()
{
    m_waiting.clear();
    m_timer.stop();
}

void InputPacer::refill()
{
    const qint64 now = m_clock.elapsed();
    m_tokens = std::min<double>(m_budget.burst, m_tokens + double(now - m_refilledAt) * m_budget.perSecond / 1000.0);
    m_refilledAt = now;
}

void InputPacer::sendWhatFits()
{
    refill();
    while (!m_waiting.empty() && m_tokens >= 1.0) {
        m_tokens -= 1.0;
        const QString command = std::move(m_waiting.front());
        m_waiting.pop_front();
        m_send(command);
    }
    if (!m_waiting.empty() && !m_timer.isActive())
        m_timer.start(int(std::ceil((1.0 - m_tokens) * 1000.0 / m_budget.perSecond)));
}

// A waiting motion takes the newer position, and waiting notches add the newer ones, as long as
// no button lies between them (what a button does depends on where the pointer is). A wheel turn
// may then happen a little nearer to where the pointer went next; that is the price of keeping a
// backlog to one motion and one turn.
bool InputPacer::merge(const QString &command)
{
    const bool move = command.startsWith(QLatin1String("move "));
    const bool scroll = command.startsWith(QLatin1String("scroll "));
    if (!move && !scroll)
        return false;
    for (auto it = m_waiting.rbegin(); it != m_waiting.rend(); ++it) {
        if (changesPosition(*it))
            return false;
        if (move && it->startsWith(QLatin1String("move "))) {
            *it = command;
            return true;
        }
        if (scroll && it->startsWith(QLatin1String("scroll "))) {
            const QStringList waiting = it->split(u' '), newer = command.split(u' ');
            const int dx = waiting[1].toInt() + newer[1].toInt(), dy = waiting[2].toInt() + newer[2].toInt();
            if (std::abs(dx) > kMaxNotches || std::abs(dy) > kMaxNotches)
                return false;
            if (dx == 0 && dy == 0)
                m_waiting.erase(std::next(it).base());
            else
                *it = QStringLiteral("scroll %1 %2").arg(dx).arg(dy);
            return true;
        }
    }
    return false;
}

} // namespace quelto
