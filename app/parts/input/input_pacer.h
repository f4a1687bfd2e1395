#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <deque>
#include <functional>

namespace quelto {

// Commands at once, and a second after that.
struct InputBudget {
    int burst = 10;
    int perSecond = 40;
};

// The guest's one budget for input commands, shared by every source (pointer motion, wheel,
// keys, typed text): a host ends the session at its 61st command within a second, so the guest
// sends at most `kBurst` at once and `kPerSecond` a second after that, which leaves room for a
// link that delivers a few hundred milliseconds of commands together. Commands over the budget
// wait in order, never dropped; while they wait, a newer pointer position replaces a waiting
// one and wheel notches add up, so a backlog holds positions and notches only once.
class InputPacer : public QObject {
public:
    static constexpr int kBurst = InputBudget().burst;
    static constexpr int kPerSecond = InputBudget().perSecond;

    // Production uses the default budget; tests may slow it down.
    explicit InputPacer(std::function<void(const QString &)> send, InputBudget budget = {}, QObject *parent = nullptr);

    void push(const QString &command);
    // Commands waiting for the budget.
    int backlog() const { return int(m_waiting.size()); }
    // Nothing waits but pointer motion and wheel turns, which newer ones join: a command that
    // can wait its turn (typed text) may go in without growing the backlog.
    bool onlyPointerWaits() const;
    // Forgets what waits (the session is over).
    void clear();

private:
    void refill();
    void sendWhatFits();
    bool merge(const QString &command);

    std::function<void(const QString &)> m_send;
    std::deque<QString> m_waiting;
    InputBudget m_budget;
    double m_tokens;
    QElapsedTimer m_clock;
    qint64 m_refilledAt = 0;
    QTimer m_timer;
};

} // namespace quelto
