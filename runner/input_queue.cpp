/*
 * Runs queued input actions in order, with a pause after those that ask for one. A push runs its
 * action at once when nothing holds it back; otherwise the timer resumes the queue when the pause
 * is over. The backlog totals follow every change to the queue, so checking for room needs no walk
 * through it.
 */
#include "runner/input_queue.h"

namespace quelto::runner {

namespace {

class QtTimer : public InputQueue::Timer {
public:
    QtTimer()
    {
        m_timer.setSingleShot(true);
        // The queue sets `fired` only after construction, hence the check.
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (fired)
                fired();
        });
    }
    void start(int ms) override { m_timer.start(ms); }
    void stop() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }

private:
    QTimer m_timer;
};

} // namespace

InputQueue::InputQueue(std::function<bool()> open, std::unique_ptr<Timer> timer)
    : m_open(std::move(open)), m_timer(timer ? std::move(timer) : std::make_unique<QtTimer>())
{
    m_timer->fired = [this] { drain(); };
}

bool InputQueue::hasRoomFor(size_t actions, bool byCode) const
{
    if (byCode)
        return size_t(m_backlog.byCode) + actions <= kMaxQueuedByCode;
    // Every new action is reckoned at the longest pause: with nothing waiting, 125 fit (125 * 16 =
    // 2000 ms) and 126 do not.
    return size_t(m_backlog.actions) + actions <= kMaxQueued
        && m_backlog.waitingMs + int(actions) * kMotionSettleMs <= kMaxQueuedMs;
}

void InputQueue::count(const Action &action, int sign)
{
    if (action.byCode) {
        m_backlog.byCode += sign;
    } else {
        m_backlog.actions += sign;
        m_backlog.waitingMs += sign * action.pauseMs;
    }
}

void InputQueue::push(std::function<bool()> run, bool pauseAfter, bool keyGap, Kind kind, std::shared_ptr<QPoint> value,
                      bool byCode)
{
    Action next;
    next.run = std::move(run);
    next.pauseMs = pauseAfter ? kMotionSettleMs : keyGap ? kKeyGapMs : 0;
    next.kind = kind;
    next.value = std::move(value);
    next.byCode = byCode;
    count(next, 1);
    m_actions.push_back(std::move(next));
    if (!m_timer->isActive())
        drain();
}

InputQueue::Action *InputQueue::joinable(Kind kind)
{
    // Searching stops at the first button or key from the end, since joining a motion before it
    // would move where that press lands.
    for (auto it = m_actions.rbegin(); it != m_actions.rend() && it->kind != Kind::other; ++it) {
        if (it->kind == kind)
            return &*it;
    }
    return nullptr;
}

void InputQueue::setPause(Action &action, int ms)
{
    // Taken out with the old pause and put back with the new one, so the totals stay exact.
    count(action, -1);
    action.pauseMs = ms;
    count(action, 1);
}

void InputQueue::dropLast()
{
    if (m_actions.empty())
        return;
    count(m_actions.back(), -1);
    m_actions.pop_back();
}

void InputQueue::clear()
{
    m_actions.clear();
    m_backlog = {};
    // A pause still running would hold back the next push.
    m_timer->stop();
}

void InputQueue::drain()
{
    while (!m_actions.empty() && m_open()) {
        Action action = std::move(m_actions.front());
        m_actions.pop_front();
        // Off the queue and out of the totals before it runs, so an action that calls back into
        // the queue finds it consistent.
        count(action, -1);
        action.run();
        if (action.pauseMs > 0) {
            m_timer->start(action.pauseMs);
            return;
        }
    }
}

} // namespace quelto::runner
