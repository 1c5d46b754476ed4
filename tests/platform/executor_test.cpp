/*
 * Tests the two executors. ManualExecutor runs tasks only when the test calls RunPending or
 * AdvanceTime on simulated ticks, and ThreadExecutor runs them on its own worker thread. Each
 * Schedule returns a Timer whose cancellation, destruction or replacement keeps its task from
 * running. ScheduleRepeating is checked on both executors.
 */
#include "platform/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

namespace zk {
namespace {

using std::chrono::milliseconds;

TEST(ManualExecutorTest, RunsDueTasksInTimeOrderAndNothingEarly) {
    ManualExecutor ex;
    std::vector<std::string> ran;
    Timer late = ex.Schedule(milliseconds(300), [&] { ran.push_back("300"); });
    Timer early = ex.Schedule(milliseconds(100), [&] { ran.push_back("100"); });
    Timer tie = ex.Schedule(milliseconds(100), [&] { ran.push_back("100b"); });
    ex.Post([&] { ran.push_back("posted"); });

    // Only the posted task is due before any time passes.
    EXPECT_EQ(ex.RunPending(), 1u);
    EXPECT_EQ(ran, std::vector<std::string>{"posted"});
    ex.AdvanceTime(milliseconds(99));
    EXPECT_EQ(ran.size(), 1u) << "nothing is due before its time";
    ex.AdvanceTime(milliseconds(1));
    // Equal due times run in the order they were scheduled.
    EXPECT_EQ(ran, (std::vector<std::string>{"posted", "100", "100b"}));
    ex.AdvanceTime(milliseconds(1000));
    EXPECT_EQ(ran.back(), "300");
    EXPECT_EQ(ex.PendingCount(), 0u);
}

TEST(ManualExecutorTest, ClockStandsAtEachTaskWhenItRuns) {
    // The constructor argument sets the starting tick; each task sees the clock at its own due
    // tick, and the clock ends at 5000 plus the whole advance.
    ManualExecutor ex(5000);
    std::vector<std::uint32_t> seen;
    Timer a = ex.Schedule(milliseconds(250), [&] { seen.push_back(ex.Clock().TickCount()); });
    Timer b = ex.Schedule(milliseconds(700), [&] { seen.push_back(ex.Clock().TickCount()); });
    ex.AdvanceTime(milliseconds(1000));
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{5250, 5700}));
    EXPECT_EQ(ex.Clock().TickCount(), 6000u);
}

TEST(ManualExecutorTest, CancelledAndDroppedTimersNeverRun) {
    ManualExecutor ex;
    int ran = 0;
    Timer cancelled = ex.Schedule(milliseconds(10), [&] { ++ran; });
    cancelled.Cancel();
    { Timer dropped = ex.Schedule(milliseconds(10), [&] { ++ran; }); }
    // Assigning a new Timer over this one cancels the first task, so only the 1000 remains.
    Timer replaced = ex.Schedule(milliseconds(10), [&] { ran += 100; });
    replaced = ex.Schedule(milliseconds(20), [&] { ran += 1000; });
    ex.AdvanceTime(milliseconds(50));
    EXPECT_EQ(ran, 1000);
}

TEST(ManualExecutorTest, TasksScheduledByTasksRunWithinTheSameAdvance) {
    ManualExecutor ex;
    std::vector<std::uint32_t> at;
    Timer chain;
    std::function<void()> step = [&] {
        at.push_back(ex.Clock().TickCount());
        if (at.size() < 3) chain = ex.Schedule(milliseconds(100), step);
    };
    chain = ex.Schedule(milliseconds(100), step);
    ex.AdvanceTime(milliseconds(1000));
    // The default start is tick 1000; each step schedules the next during the advance, and all
    // three fall inside it.
    EXPECT_EQ(at, (std::vector<std::uint32_t>{1100, 1200, 1300}));
}

TEST(ManualExecutorTest, RepeatingTaskKeepsItsPeriodUntilCancelled) {
    ManualExecutor ex;
    int runs = 0;
    // The first run comes one period after scheduling, not at once: 3,600,000 ms divided by 1000
    // gives exactly 3600 runs.
    Timer tick = ScheduleRepeating(ex, milliseconds(1000), [&] { ++runs; });
    ex.AdvanceTime(milliseconds(3600'000));   // a simulated hour
    EXPECT_EQ(runs, 3600);
    tick.Cancel();
    ex.AdvanceTime(milliseconds(10'000));
    EXPECT_EQ(runs, 3600);
}

TEST(ManualExecutorTest, ScheduleAtTickInThePastRunsAtOnce) {
    ManualExecutor ex(10'000);
    int ran = 0;
    // Tick 9000 is already past at start 10000, so RunPending alone runs it; 10500 is absolute,
    // due 500 ms later.
    Timer t = ex.ScheduleAtTick(9'000, [&] { ++ran; });
    ex.RunPending();
    EXPECT_EQ(ran, 1);
    Timer u = ex.ScheduleAtTick(10'500, [&] { ++ran; });
    ex.AdvanceTime(milliseconds(499));
    EXPECT_EQ(ran, 1);
    ex.AdvanceTime(milliseconds(1));
    EXPECT_EQ(ran, 2);
}

TEST(ThreadExecutorTest, RunsPostedAndScheduledWorkOnItsThread) {
    ThreadExecutor ex;
    std::promise<std::thread::id> posted;
    ex.Post([&] { posted.set_value(std::this_thread::get_id()); });
    // Blocking on the future waits for the worker; its id must differ from the test thread's.
    const auto worker = posted.get_future().get();
    EXPECT_NE(worker, std::this_thread::get_id());

    std::promise<void> fired;
    Timer t = ex.Schedule(milliseconds(5), [&] { fired.set_value(); });
    fired.get_future().get();
}

TEST(ThreadExecutorTest, CancelWaitsForARunningTaskAndPreventsLaterRuns) {
    ThreadExecutor ex;
    std::atomic<int> runs{0};
    std::promise<void> started;
    std::atomic<bool> release{false};
    Timer t = ScheduleRepeating(ex, milliseconds(1), [&] {
        // Only the first run blocks, spinning until the releaser thread sets release 20 ms later.
        if (runs++ == 0) {
            started.set_value();
            while (!release) std::this_thread::yield();
        }
    });
    started.get_future().get();
    std::thread releaser([&] {
        std::this_thread::sleep_for(milliseconds(20));
        release = true;
    });
    t.Cancel();   // returns only after the running task ended
    // release being set proves Cancel waited for the blocked run to finish.
    EXPECT_TRUE(release.load());
    const int after = runs.load();
    releaser.join();
    // Whatever was already queued finds the timer cancelled.
    std::promise<void> drained;
    ex.Post([&] { drained.set_value(); });
    drained.get_future().get();
    EXPECT_EQ(runs.load(), after);
}

TEST(ThreadExecutorTest, ACancelledTimerLetsGoOfItsTaskAtOnce) {
    // Ports reschedule a deadline after every pass: a cancelled one far in the future must
    // not hold its task (and memory) until it would have been due.
    ThreadExecutor ex;
    auto held = std::make_shared<int>(0);
    Timer t = ex.Schedule(std::chrono::hours(1), [held] { ++*held; });
    // Two owners: held and the copy captured by the task.
    EXPECT_EQ(held.use_count(), 2);
    t.Cancel();
    // The task may be let go on the worker thread, so posted turns give it up to 1000 chances
    // before the count is checked.
    for (int i = 0; i < 1000 && held.use_count() > 1; ++i) {
        std::promise<void> turn;
        ex.Post([&] { turn.set_value(); });
        turn.get_future().get();
    }
    EXPECT_EQ(held.use_count(), 1);
}

} // namespace
} // namespace zk
