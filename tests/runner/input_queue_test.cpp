// The queue that paces the guest's input into a desktop that needs time between events, on a
// clock the test turns by hand.
#include "runner/input_queue.h"

#include <gtest/gtest.h>

using quelto::runner::InputQueue;

namespace {

// A clock that only moves when the test says.
class HandClock : public InputQueue::Timer {
public:
    void start(int ms) override { pending = ms; }
    void stop() override { pending = -1; }
    bool isActive() const override { return pending >= 0; }
    // The pause now running ends.
    void elapse()
    {
        ASSERT_TRUE(isActive());
        pending = -1;
        fired();
    }
    int pending = -1;
};

struct Fixture {
    Fixture()
    {
        auto owned = std::make_unique<HandClock>();
        clock = owned.get();
        queue = std::make_unique<InputQueue>([this] { return open; }, std::move(owned));
    }
    // An action that notes its name when it runs.
    std::function<bool()> note(const char *name)
    {
        return [this, name] {
            ran.push_back(name);
            return true;
        };
    }
    bool open = true;
    HandClock *clock = nullptr;
    std::unique_ptr<InputQueue> queue;
    std::vector<std::string> ran;
};

} // namespace

// What needs no pause runs at once; what needs the desktop to settle holds back what follows
// until its pause has passed, in order.
TEST(InputQueue, ActionsRunInOrderAndAPauseHoldsBackWhatFollows)
{
    Fixture f;
    f.queue->push(f.note("motion"), true);  // settles after it
    f.queue->push(f.note("press"), false, true);
    f.queue->push(f.note("release"));
    EXPECT_EQ(f.ran, std::vector<std::string>{"motion"});
    EXPECT_EQ(f.clock->pending, InputQueue::kMotionSettleMs);
    EXPECT_EQ(f.queue->waitingMs(), InputQueue::kKeyGapMs);
    f.clock->elapse();
    EXPECT_EQ(f.ran, (std::vector<std::string>{"motion", "press"}));
    f.clock->elapse();
    EXPECT_EQ(f.ran, (std::vector<std::string>{"motion", "press", "release"}));
    EXPECT_TRUE(f.queue->empty());
    EXPECT_EQ(f.queue->waitingMs(), 0);
    EXPECT_FALSE(f.clock->isActive());
}

// What waits is bounded by the time it still needs; typed-by-code steps have a bound of their
// own, and whatever goes out gives its room back.
TEST(InputQueue, WhatWaitsIsBoundedByTheTimeItStillNeeds)
{
    Fixture f;
    f.open = false;  // nothing runs: everything waits
    int pushed = 0;
    while (f.queue->hasRoomFor(1)) {
        f.queue->push(f.note("motion"), true);
        ++pushed;
    }
    EXPECT_EQ(pushed, InputQueue::kMaxQueuedMs / InputQueue::kMotionSettleMs);
    EXPECT_LE(f.queue->waitingMs(), InputQueue::kMaxQueuedMs);
    EXPECT_TRUE(f.queue->hasRoomFor(100, true)) << "typed-by-code steps are bounded apart";
    f.open = true;
    f.queue->push(f.note("key"));  // the first motion goes out, the rest wait their pauses
    EXPECT_EQ(f.ran.size(), 1u);
    EXPECT_TRUE(f.queue->hasRoomFor(1)) << "what went out kept its room";
    f.queue->clear();
    EXPECT_TRUE(f.queue->empty());
    EXPECT_EQ(f.queue->waitingMs(), 0);
    EXPECT_FALSE(f.clock->isActive()) << "a cleared queue left its clock running";
}

// A motion or wheel turn that still waits at the end of the queue may be joined by a newer one of
// its kind; never across a button or a key, which must see the pointer where it was.
TEST(InputQueue, OnlyMotionsAndTurnsAtTheEndMayBeJoined)
{
    Fixture f;
    f.queue->push(f.note("first"), true);  // runs, and holds the rest back
    f.queue->push(f.note("move"), true, false, InputQueue::Kind::move, std::make_shared<QPoint>(1, 1));
    f.queue->push(f.note("turn"), true, false, InputQueue::Kind::scroll, std::make_shared<QPoint>(0, 1));
    ASSERT_NE(f.queue->joinable(InputQueue::Kind::move), nullptr);
    EXPECT_EQ(*f.queue->joinable(InputQueue::Kind::move)->value, QPoint(1, 1));
    ASSERT_NE(f.queue->joinable(InputQueue::Kind::scroll), nullptr);
    f.queue->push(f.note("press"), true);
    EXPECT_EQ(f.queue->joinable(InputQueue::Kind::move), nullptr);
    EXPECT_EQ(f.queue->joinable(InputQueue::Kind::scroll), nullptr);
    // A repeat takes the last action's place and shortens the one before it: the counts follow.
    const int before = f.queue->waitingMs();
    f.queue->dropLast();
    f.queue->setPause(*f.queue->last(), InputQueue::kKeyGapMs);
    EXPECT_EQ(f.queue->waitingMs(), before - 2 * InputQueue::kMotionSettleMs + InputQueue::kKeyGapMs);
}

// While the desktop's session is not open nothing goes out; once it is, the next action that is
// due takes what waited along.
TEST(InputQueue, NothingRunsWhileTheDesktopIsClosed)
{
    Fixture f;
    f.open = false;
    f.queue->push(f.note("a"));
    f.queue->push(f.note("b"));
    EXPECT_TRUE(f.ran.empty());
    f.open = true;
    f.queue->push(f.note("c"));
    EXPECT_EQ(f.ran, (std::vector<std::string>{"a", "b", "c"}));
}
