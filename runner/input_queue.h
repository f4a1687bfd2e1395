#pragma once

#include <QList>
#include <QPoint>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>

namespace quelto::runner {

// The guest's input on its way to a desktop that needs time between some events: actions run in
// order, one that needs the desktop to settle holds back the next for its pause, and what waits
// is bounded by the time it still needs and by its count. Motions and wheel turns that wait may
// be joined by newer ones. Nothing here knows the desktop: the actions do.
class InputQueue {
public:
    // Enough for mutter to take a pointer motion or press in before the next pointer event: with
    // none, presses land where the pointer was before (30 quick clicks: most of them misplaced);
    // 8 ms was enough in every run on a busy machine, this is twice that.
    static constexpr int kMotionSettleMs = 16;
    // The portal handles each call on a thread of its own, so calls sent back to back may reach
    // the compositor out of order: typed "ab" arrived as "ba". Key presses and releases, and a
    // motion and what follows it, keep this much apart, which still allows the 60 commands a
    // second a session takes.
    static constexpr int kKeyGapMs = 8;
    // Input waiting for its turn is bounded by the time it still needs (the settles and the gaps
    // between keys): beyond this a guest is so far ahead of the desktop that what it sees no
    // longer tells it where its input goes. A guest within its 60 commands a second stays far
    // below, since motions and wheel turns that wait join the one before them.
    static constexpr int kMaxQueuedMs = 2000;
    // And by count, whatever the commands.
    static constexpr size_t kMaxQueued = 1000;
    // Characters typed by their code take a dozen steps each, several times a character's gaps: a
    // guest typing its clipboard's text sends them faster than the desktop takes them. Nothing of
    // a text is lost, so they may wait beyond the bound of time, up to the 2,000 characters of a
    // clipboard typed at once, each of at most 18 steps.
    static constexpr size_t kMaxQueuedByCode = 2000 * 18;

    enum class Kind { other, move, scroll };
    struct Action {
        std::function<bool()> run;
        int pauseMs = 0;
        // The modifiers this action lets go of (the end of a combination), if that is all it does.
        QList<unsigned long> releases;
        // A pointer motion (to `value`) or a wheel turn (of `value` notches) that a newer one may
        // join while it waits.
        Kind kind = Kind::other;
        std::shared_ptr<QPoint> value;
        // A step of a character typed by its code: text, which may wait longer than the rest.
        bool byCode = false;
    };

    // The clock between actions; a test passes its own.
    class Timer {
    public:
        virtual ~Timer() = default;
        virtual void start(int ms) = 0;
        virtual void stop() = 0;
        virtual bool isActive() const = 0;
        std::function<void()> fired;
    };

    // `open`: whether actions may run now (the desktop's session is open).
    explicit InputQueue(std::function<bool()> open, std::unique_ptr<Timer> timer = {});

    // Whether `actions` more may wait (`byCode`: steps of a character typed by code).
    bool hasRoomFor(size_t actions, bool byCode = false) const;
    // Queues an action and runs what may run. `pauseAfter`: the desktop's settle after it;
    // `keyGap`: the short gap after a key.
    void push(std::function<bool()> run, bool pauseAfter = false, bool keyGap = false, Kind kind = Kind::other,
              std::shared_ptr<QPoint> value = {}, bool byCode = false);
    // The newest waiting action of `kind` that a newer one may join: among the motions and wheel
    // turns at the end of the queue, with no button or key behind it.
    Action *joinable(Kind kind);
    // The newest waiting action, if any; its pause is changed through `setPause`.
    Action *last() { return m_actions.empty() ? nullptr : &m_actions.back(); }
    void setPause(Action &action, int ms);
    void dropLast();
    // Drops everything waiting (the sharing ended).
    void clear();
    bool empty() const { return m_actions.empty(); }
    // The time the waiting actions still need, in milliseconds (typed-by-code steps apart).
    int waitingMs() const { return m_backlog.waitingMs; }

private:
    void count(const Action &action, int sign);
    void drain();

    std::function<bool()> m_open;
    std::unique_ptr<Timer> m_timer;
    std::deque<Action> m_actions;
    // What the waiting actions add up to, kept as they come and go: a queue of typed text holds
    // tens of thousands of them, too many to add up at every command.
    struct Backlog {
        int waitingMs = 0;      // settles and gaps of the actions that are not typed by code
        qsizetype actions = 0;  // those actions
        qsizetype byCode = 0;   // steps of characters typed by code
    } m_backlog;
};

} // namespace quelto::runner
