/*
 * Checks the coroutine tools on a running event loop: one-time completions, races between signals,
 * cancellation and time limits, and the two wrappers that bound a task's run time. Small helper
 * coroutines supply known values, delays and errors. The tests start them with spawn or runToEnd,
 * and spinUntil lets pending events run until a condition holds or its time is up.
 */
#include "core/async.h"
#include "core/errors.h"
#include "support/support.h"

#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>

using namespace quelto;
using namespace quelto::core;
using namespace std::chrono_literals;

namespace {

// Adding 1 shows that the coroutine body ran on after the wait: completing with 41 must yield 42.
QCoro::Task<int> awaitValue(Completion<int> completion)
{
    co_return co_await completion + 1;
}

// The codes 7 for the timer and 9 for the cancel signal tell the caller which event won.
QCoro::Task<int> raceOnTimer(QTimer *timer, CancelSignal cancel, Millis limit)
{
    Race race;
    race.on(timer, &QTimer::timeout, 7).on(cancel, 9).within(limit);
    co_return co_await race;
}

QCoro::Task<int> slowValue(Millis after, int value)
{
    co_await delay(after);
    co_return value;
}

// The wait comes first, so the error is thrown after a suspension and has to travel through the
// task, not out of the call.
QCoro::Task<int> failingAfter(Millis after)
{
    co_await delay(after);
    throw SocketError("boom");
}

} // namespace

TEST(Completion, CompletesOnceAndWakesEveryAwaiter)
{
    Completion<int> completion;
    auto first = spawn(awaitValue(completion));
    auto second = spawn(awaitValue(completion));
    EXPECT_FALSE(first.isCompleted());
    EXPECT_TRUE(completion.complete(41));
    // Later attempts report false and change nothing: both waiters still get 41 + 1, not 100.
    EXPECT_FALSE(completion.complete(99));
    EXPECT_FALSE(completion.fail(StateError("late")));
    EXPECT_TRUE(testkit::spinUntil([&] { return first.isCompleted() && second.isCompleted(); }));
    EXPECT_EQ(first.result(), 42);
    EXPECT_EQ(second.result(), 42);
    // Awaiting an already completed completion does not suspend.
    EXPECT_EQ(runToEnd(awaitValue(completion)), 42);
}

TEST(Completion, FailurePassesToEveryAwaiter)
{
    Completion<int> completion;
    auto waiter = spawn(awaitValue(completion));
    completion.fail(HandshakeError("refused"));
    EXPECT_TRUE(testkit::spinUntil([&] { return waiter.isCompleted(); }));
    // The stored error comes out with its own type when the result is read.
    EXPECT_THROW(waiter.result(), HandshakeError);
}

TEST(Completion, ResumesOnLaterTurnNotInsideComplete)
{
    Completion<int> completion;
    bool resumed = false;
    // The lambda captures nothing and takes parameters instead, because these live in the
    // coroutine frame, while captures would belong to the lambda object.
    auto flow = [](Completion<int> c, bool &flag) -> QCoro::Task<void> {
        co_await c;
        flag = true;
    };
    auto task = spawn(flow(completion, resumed));
    completion.complete(1);
    EXPECT_FALSE(resumed) << "a completer must never be re-entered by the awaiting flow";
    EXPECT_TRUE(testkit::spinUntil([&] { return resumed; }));
}

TEST(Race, FirstEventWinsAndLaterOnesAreIgnored)
{
    QTimer timer;
    timer.setInterval(10);
    timer.start();
    CancelSignal cancel;
    EXPECT_EQ(runToEnd(raceOnTimer(&timer, cancel, 5000ms)), 7);

    // The timer keeps firing after the race was decided; nothing may reach the finished flow.
    testkit::spinUntil([] { return false; }, 50ms);
}

TEST(Race, TimeLimitAndCancelSignal)
{
    // This timer is never started, so only the time limit or the cancel signal can decide these
    // races.
    QTimer idle;
    CancelSignal cancel;
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(runToEnd(raceOnTimer(&idle, cancel, 100ms)), Race::TimedOut);
    // Leaves 5 ms of slack for a timer that fires slightly early.
    EXPECT_GE(clock.elapsed(), 95);

    CancelSignal fired;
    QTimer::singleShot(20, [fired]() mutable { fired.complete(); });
    EXPECT_EQ(runToEnd(raceOnTimer(&idle, fired, 5000ms)), 9);

    CancelSignal already;
    already.complete();
    EXPECT_EQ(runToEnd(raceOnTimer(&idle, already, 5000ms)), 9);
}

TEST(Race, DestructionOfTheAwaitedObjectMidWait)
{
    auto *timer = new QTimer;
    CancelSignal cancel;
    auto outcome = spawn(raceOnTimer(timer, cancel, 5000ms));
    QTimer::singleShot(20, [timer] { delete timer; });
    // The 2000 ms bound is below the race's own 5000 ms limit, so a timeout cannot pass for the
    // destruction.
    EXPECT_TRUE(testkit::spinUntil([&] { return outcome.isCompleted(); }, 2000ms));
    EXPECT_EQ(outcome.result(), Race::Destroyed);
}

TEST(Race, AlreadyDestroyedObjectDecidesAtOnce)
{
    QPointer<QTimer> gone;
    {
        QTimer t;
        gone = &t;
    }
    // QPointer turned null when t left its scope, so the race is given a null object and must be
    // decided before anything awaits it.
    Race race;
    race.on(gone.data(), &QTimer::timeout, 1);
    EXPECT_TRUE(race.isDecided());
}

TEST(WithTimeout, PassesResultsAndErrorsAndEnforcesTheLimit)
{
    EXPECT_EQ(runToEnd(withTimeout(slowValue(10ms, 5), 2000ms, TimeoutError("late"))), 5);
    EXPECT_THROW(runToEnd(withTimeout(failingAfter(10ms), 2000ms, TimeoutError("late"))), SocketError);
    // A try block instead of EXPECT_THROW, because the message has to be checked as well as the
    // type.
    try {
        runToEnd(withTimeout(slowValue(300ms, 5), 50ms, TimeoutError("Device unreachable")));
        FAIL() << "expected a timeout";
    } catch (const TimeoutError &error) {
        EXPECT_STREQ(error.what(), "Device unreachable");
    }
    // The abandoned task still runs to its end without touching the finished flow.
    testkit::spinUntil([] { return false; }, 400ms);
}

TEST(RunToEnd, GivesUpAfterItsLimit)
{
    EXPECT_THROW(runToEnd(slowValue(300ms, 1), 50ms), TimeoutError);
    // The task goes on after runToEnd gave up; let it finish.
    testkit::spinUntil([] { return false; }, 400ms);
}
