#include "parts/input/input_pacer.h"
#include "support/support.h"

#include <QElapsedTimer>
#include <QStringList>
#include <gtest/gtest.h>

using namespace quelto;
using namespace quelto::testkit;
using namespace std::chrono_literals;

namespace {

struct Sent {
    QStringList commands;
    QList<qint64> times;
};

} // namespace

TEST(InputPacer, ABurstThenTheRateAndNothingLostOrReordered)
{
    QElapsedTimer clock;
    clock.start();
    Sent sent;
    InputPacer pacer([&](const QString &command) {
        sent.commands.append(command);
        sent.times.append(clock.elapsed());
    });
    QStringList typed;
    for (int i = 0; i < 100; ++i)
        typed.append(QStringLiteral("char %1").arg(0x61 + i % 26, 0, 16));
    for (const QString &command : typed)
        pacer.push(command);
    EXPECT_EQ(sent.commands.size(), InputPacer::kBurst) << "the burst goes at once";
    EXPECT_EQ(pacer.backlog(), 100 - InputPacer::kBurst);
    ASSERT_TRUE(spinUntil([&] { return sent.commands.size() == typed.size(); }, 10000ms));
    EXPECT_EQ(sent.commands, typed);
    EXPECT_LE(mostWithin(sent.times, 1000), InputPacer::kBurst + InputPacer::kPerSecond);
    // 90 commands at 40 a second take about 2.25 s; a loaded machine only makes it longer.
    EXPECT_GE(sent.times.last(), 2000);
    EXPECT_EQ(pacer.backlog(), 0);
}

// While commands wait, newer pointer positions and wheel notches join the waiting ones, never
// across a button, and nothing else is merged or reordered.
TEST(InputPacer, WaitingMotionAndNotchesJoinTheNewerOnes)
{
    struct Case {
        const char *name;
        QStringList pushed;
        QStringList sent;
    } cases[] = {
        {"motion", {"move 1 1", "move 2 2", "move 3 3"}, {"move 3 3"}},
        {"motion across a key", {"move 1 1", "key enter", "move 2 2"}, {"move 2 2", "key enter"}},
        {"not across a button", {"move 1 1", "down left 5 5", "move 2 2"}, {"move 1 1", "down left 5 5", "move 2 2"}},
        {"not across a click", {"move 1 1", "click 5 5", "move 2 2"}, {"move 1 1", "click 5 5", "move 2 2"}},
        {"notches add up", {"scroll 0 3", "scroll 1 4", "press a", "scroll 0 2"}, {"scroll 1 9", "press a"}},
        {"at most ten a command", {"scroll 0 6", "scroll 0 6"}, {"scroll 0 6", "scroll 0 6"}},
        {"turns that cancel", {"key tab", "scroll 0 2", "scroll 0 -2"}, {"key tab"}},
        {"turns across motion", {"scroll 0 1", "move 3 3", "scroll 0 1", "move 4 4"}, {"scroll 0 2", "move 4 4"}},
        {"not after an up", {"scroll 0 1", "up right 1 1", "scroll 0 1"}, {"scroll 0 1", "up right 1 1", "scroll 0 1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList sent;
        // A token every 100 ms: the commands below are pushed long before the next one.
        InputPacer pacer([&](const QString &command) { sent.append(command); }, {InputPacer::kBurst, 10});
        // Use up the burst: what follows waits, and the waiting commands are merged.
        for (int i = 0; i < InputPacer::kBurst; ++i)
            pacer.push(QStringLiteral("key up"));
        sent.clear();
        for (const QString &command : c.pushed)
            pacer.push(command);
        EXPECT_EQ(pacer.onlyPointerWaits(), std::all_of(c.sent.begin(), c.sent.end(), [](const QString &command) {
            return command.startsWith("move ") || command.startsWith("scroll ");
        }));
        ASSERT_TRUE(spinUntil([&] { return pacer.backlog() == 0; }, 5000ms));
        EXPECT_EQ(sent, c.sent);
    }
}
