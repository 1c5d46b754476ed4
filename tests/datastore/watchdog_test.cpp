// The data store watchdog and the pause request on simulated time: the lifecycle's timers
// run on a ManualExecutor, the data store program and its service are fakes that count what
// they were asked. "Nothing happened" is shown by moving time on, never by waiting.
#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/data_store_link.h"
#include "app/data_store_part.h"
#include "app/rtu_lifecycle.h"
#include "app/server_core.h"
#include "platform/executor.h"
#include "tests/app/fake_setup_server.h"
#include "tests/support/bus_test.h"

namespace zk {
namespace {

using namespace std::chrono_literals;
using test::FakeSetupConnection;
using test::FakeSetupServer;

class FakeProgram final : public IDataStoreProgram {
public:
    bool IsRunning() override {
        ++checks;
        // Trace with appearsAfterChecks 3: Start sets checksSinceStart to 0, and the next checks
        // compare 0, 1 and 2 against 3 and return false. The fourth check compares 3, sets running
        // and returns true. With -1 the comparison short-circuits, so a started program never
        // appears. Checks made before any Start also advance the counter, but Start sets it back
        // to 0.
        if (appearsAfterChecks >= 0 && checksSinceStart++ >= appearsAfterChecks && started) running = true;
        return running;
    }
    // Every attempt is counted, including failed ones, so tests can tell a retry from a look. An
    // uninstalled program fails at once and is not marked as started.
    bool Start() override {
        ++starts;
        if (!installed) return false;
        started = true;
        checksSinceStart = 0;
        return true;
    }
    bool installed = true;
    bool running = false;
    bool started = false;
    int appearsAfterChecks = -1;  // -1: a started program never appears
    int checksSinceStart = 0;
    int checks = 0;
    int starts = 0;
};

class FakeConnection final : public IDataStoreConnection {
public:
    explicit FakeConnection(FakeProgram& program) : program_(program) {}
    bool ConnectDataStore() override {
        ++connects;
        connected = program_.running;
        return connected;
    }
    void Release() override {
        ++releases;
        connected = false;
    }
    // The request is recorded before the answer is chosen, so refused requests also appear in
    // calls. Both answers are given synchronously; a refusal leaves paused unchanged.
    void PauseStorage(bool pause, std::function<void(std::optional<std::string>)> done) override {
        calls.push_back(pause);
        if (refuseWith) {
            done(*refuseWith);
            return;
        }
        paused = pause;
        done(std::nullopt);
    }
    bool connected = false;
    bool paused = false;
    int connects = 0;
    int releases = 0;
    std::vector<bool> calls;
    std::optional<std::string> refuseWith;

private:
    FakeProgram& program_;
};

// Keeps every posted status line in order; Count returns how many lines equal the given text
// exactly.
class RecordingStatus final : public IStatusSink {
public:
    void PostStatus(const std::string& text) override { lines.push_back(text); }
    int Count(const std::string& text) const {
        int n = 0;
        for (const auto& l : lines) n += l == text;
        return n;
    }
    std::vector<std::string> lines;
};

QCoreApplication& App() { return test::CoreApp("datastore_watchdog_tests"); }

// The lifecycle without windows, a fake setup server and the data store part with its fakes.
class WatchdogTest : public ::testing::Test {
protected:
    WatchdogTest() { App(); }
    // Ends the lifecycle, and the data store part it owns, while the executor, fakes and shell it
    // refers to still exist.
    ~WatchdogTest() override {
        life.reset();
    }

    // The setting is put into the fake setup server before the lifecycle is built, so FormCreate
    // reads it. The watchdog timer must be active even when the setting is empty; an empty setting
    // only makes each period do nothing.
    void Start(const std::string& dataStoreSetting) {
        setup.dataServer->DataStore = dataStoreSetting;
        RtuLifecycleOptions options;
        options.home = dir.path().toStdString() + "/";
        options.executor = &executor;
        // Always reports success and runs nothing.
        options.runProgram = [](const std::string&) { return true; };
        life = std::make_unique<RtuLifecycle>(shell, status, connection, executor.Clock(), options);
        shell.Bind(life.get());
        // The part takes ownership of the forwarding wrappers while the counting fakes stay with
        // the fixture. The raw part pointer stays valid only while life holds the part.
        auto owned = std::make_unique<DataStorePart>(executor, std::make_unique<ProgramRef>(program),
                                                     std::make_unique<ConnectionRef>(store));
        part = owned.get();
        life->AddPart(std::move(owned));
        life->FormCreate();
        life->FormShow();
        ASSERT_FALSE(life->Halted());
        ASSERT_TRUE(life->DataStoreTimerActive());
    }
    // Counts the start-error line, which is posted once for each period whose start does not lead
    // to a running program.
    int Errors() const { return status.Count(kDataStoreStartError); }

    // The part owns its program and connection; these forward to the test's fakes.
    struct ProgramRef final : IDataStoreProgram {
        explicit ProgramRef(FakeProgram& p) : p(p) {}
        bool IsRunning() override { return p.IsRunning(); }
        bool Start() override { return p.Start(); }
        FakeProgram& p;
    };
    struct ConnectionRef final : IDataStoreConnection {
        explicit ConnectionRef(FakeConnection& c) : c(c) {}
        bool ConnectDataStore() override { return c.ConnectDataStore(); }
        void Release() override { c.Release(); }
        void PauseStorage(bool pause, std::function<void(std::optional<std::string>)> done) override {
            c.PauseStorage(pause, std::move(done));
        }
        FakeConnection& c;
    };

    // Members are built in this order, so program exists before store takes a reference to it, and
    // setup exists before connection.
    QTemporaryDir dir;
    ManualExecutor executor;
    RecordingStatus status;
    FakeSetupServer setup;
    FakeSetupConnection connection{&setup};
    THeadlessShell shell;
    FakeProgram program;
    FakeConnection store{program};
    DataStorePart* part = nullptr;
    std::unique_ptr<RtuLifecycle> life;
};

TEST_F(WatchdogTest, EmptySettingMakesNoCheckAndStartsNothing) {
    Start("");
    // With an empty setting, ten simulated minutes pass without a single check or start.
    executor.AdvanceTime(10min);
    EXPECT_EQ(program.checks, 0);
    EXPECT_EQ(program.starts, 0);
    EXPECT_EQ(Errors(), 0);
}

TEST_F(WatchdogTest, RunningDataStoreIsLeftAlone) {
    program.running = true;
    Start("zkdatastore");
    executor.AdvanceTime(59'999ms);
    EXPECT_EQ(program.checks, 0);  // the first look comes one period after the start
    executor.AdvanceTime(1ms);
    EXPECT_EQ(program.checks, 1);
    // The looks at minutes two to five bring the total to 5.
    executor.AdvanceTime(4min);
    EXPECT_EQ(program.checks, 5);  // one look per minute, nothing more
    EXPECT_EQ(program.starts, 0);
    EXPECT_EQ(Errors(), 0);
}

// Each minute the failed Start is reported immediately, with no waiting for an uninstalled
// program.
TEST_F(WatchdogTest, MissingProgramIsReportedEveryMinute) {
    program.installed = false;
    Start("zkdatastore");
    for (int minute = 1; minute <= 5; ++minute) {
        executor.AdvanceTime(1min);
        EXPECT_EQ(Errors(), minute) << "after minute " << minute;
        EXPECT_EQ(program.starts, minute);
    }
    // The status line is the system's own text.
    EXPECT_EQ(status.lines.back(), "Error:  Unable to start ZK DataStore");
}

TEST_F(WatchdogTest, StartedProgramThatNeverAppearsIsLookedForElevenTimes) {
    Start("zkdatastore");
    executor.AdvanceTime(1min);
    EXPECT_EQ(program.starts, 1);
    EXPECT_EQ(program.checks, 1);
    // While the watchdog waits, the main loop goes on: a task posted now runs now.
    bool ranMeanwhile = false;
    executor.Post([&] { ranMeanwhile = true; });
    executor.RunPending();
    EXPECT_TRUE(ranMeanwhile);
    EXPECT_TRUE(part->Starter().Starting());
    // The looks come at one-second intervals after the start, so ten seconds give ten more looks.
    executor.AdvanceTime(10s);
    EXPECT_EQ(program.checks, 11);
    EXPECT_EQ(Errors(), 0);
    executor.AdvanceTime(1s);  // the eleventh look after the start
    EXPECT_EQ(program.checks, 12);
    EXPECT_EQ(Errors(), 1);
    EXPECT_FALSE(part->Starter().Starting());
    // Nothing more until the next period, which starts it again.
    executor.AdvanceTime(48s);
    EXPECT_EQ(program.checks, 12);
    EXPECT_EQ(program.starts, 1);
    // The next period falls at two minutes: 1 minute + 11 s + 48 s + 1 s.
    executor.AdvanceTime(1s);
    EXPECT_EQ(program.starts, 2);
}

TEST_F(WatchdogTest, LookingStopsAsSoonAsTheProgramAppears) {
    program.appearsAfterChecks = 3;
    Start("zkdatastore");
    // The first period's check comes before the start, and Start resets the counter. The looks at
    // 1 s, 2 s, 3 s and 4 s follow, and the fourth sees the program, which makes 1 + 4 checks.
    executor.AdvanceTime(1min + 10s);
    EXPECT_EQ(program.starts, 1);
    EXPECT_EQ(program.checks, 1 + 4);
    EXPECT_EQ(Errors(), 0);
    EXPECT_FALSE(part->Starter().Starting());
}

TEST_F(WatchdogTest, ReinitializationDoesNotStopTheWatchdog) {
    program.installed = false;
    Start("zkdatastore");
    executor.AdvanceTime(30s);
    life->FileResetAll1Execute();
    executor.RunPending();
    EXPECT_TRUE(life->DataStoreTimerActive());
    executor.AdvanceTime(30s);
    EXPECT_EQ(Errors(), 1);
    // A reload that empties the setting switches it off from the next period on.
    setup.dataServer->DataStore = "";
    life->FileResetAll1Execute();
    executor.AdvanceTime(5min);
    EXPECT_EQ(Errors(), 1);
}

TEST_F(WatchdogTest, ShutdownStopsTheWatchdog) {
    program.installed = false;
    Start("zkdatastore");
    // Once shut down, no period fires, and the service reference is released exactly once.
    life->BeginShutdown();
    life->FormClose();
    executor.AdvanceTime(10min);
    EXPECT_EQ(program.starts, 0);
    EXPECT_EQ(store.releases, 1);
}

TEST_F(WatchdogTest, PauseStartsADataStoreThatIsNotRunningThenPauses) {
    // The immediate check fails and the program is started synchronously. The looks at 1 s and 2 s
    // see counts 0 and 1, and the look at 3 s sees 2, so the program appears there and the pause
    // call is made.
    program.appearsAfterChecks = 2;
    Start("");  // the pause request does not look at the setting
    std::vector<PauseResult> results;
    part->Pause().PauseStorage(true, [&](const PauseResult& r) { results.push_back(r); });
    EXPECT_EQ(program.starts, 1);
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(store.calls.empty());
    executor.AdvanceTime(3s);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].Ok());
    EXPECT_EQ(store.calls, std::vector<bool>{true});
    EXPECT_TRUE(store.paused);
    // Releasing the switch resumes; the program runs, so nothing is started or waited for.
    part->Pause().PauseStorage(false, [&](const PauseResult& r) { results.push_back(r); });
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[1].Ok());
    EXPECT_EQ(store.calls, (std::vector<bool>{true, false}));
    EXPECT_FALSE(store.paused);
    EXPECT_EQ(program.starts, 1);
    EXPECT_EQ(store.connects, 2);  // every request takes a fresh reference
}

TEST_F(WatchdogTest, PressAndReleaseWhileStartingKeepTheirOrder) {
    // The look at 1 s fails and the one at 2 s sees the program; the queued press and release are
    // then sent in their arrival order.
    program.appearsAfterChecks = 1;
    Start("");
    std::vector<PauseOutcome> outcomes;
    part->Pause().PauseStorage(true, [&](const PauseResult& r) { outcomes.push_back(r.outcome); });
    part->Pause().PauseStorage(false, [&](const PauseResult& r) { outcomes.push_back(r.outcome); });
    EXPECT_EQ(program.starts, 1);  // the second request waits for the same start
    executor.AdvanceTime(2s);
    EXPECT_EQ(store.calls, (std::vector<bool>{true, false}));
    EXPECT_EQ(outcomes, (std::vector<PauseOutcome>{PauseOutcome::Done, PauseOutcome::Done}));
}

// An uninstalled program fails to start at once, so the answer is NotReached synchronously and the
// service is never called.
TEST_F(WatchdogTest, PauseOfADataStoreThatCannotStartReachesNothing) {
    program.installed = false;
    Start("zkdatastore");
    std::optional<PauseResult> result;
    part->Pause().PauseStorage(true, [&](const PauseResult& r) { result = r; });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, PauseOutcome::NotReached);
    EXPECT_FALSE(result->message.empty());
    EXPECT_TRUE(store.calls.empty());

    // Started but never there: the answer comes after the eleventh look, without a call.
    program.installed = true;
    result.reset();
    part->Pause().PauseStorage(true, [&](const PauseResult& r) { result = r; });
    executor.AdvanceTime(10s);
    EXPECT_FALSE(result);
    executor.AdvanceTime(1s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, PauseOutcome::NotReached);
    EXPECT_TRUE(store.calls.empty());
}

// With the program already running, the call is made at once, and the refusal text is passed on to
// the caller inside the message.
TEST_F(WatchdogTest, AFailedCallIsRaisedToTheCaller) {
    program.running = true;
    store.refuseWith = "the archive cannot be written";
    Start("zkdatastore");
    std::optional<PauseResult> result;
    part->Pause().PauseStorage(true, [&](const PauseResult& r) { result = r; });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, PauseOutcome::Failed);
    EXPECT_NE(result->message.find("the archive cannot be written"), std::string::npos);
}

// When the lifecycle is destroyed, the scheduled looks are dropped: no callback runs and nothing
// is left queued on the executor.
TEST_F(WatchdogTest, AnswersAfterThePartIsGoneCallNobody) {
    program.appearsAfterChecks = 5;
    Start("");
    bool called = false;
    part->Pause().PauseStorage(true, [&](const PauseResult&) { called = true; });
    life.reset();  // the part goes with the lifecycle
    executor.AdvanceTime(1min);
    EXPECT_FALSE(called);
    EXPECT_EQ(executor.PendingCount(), 0u);
}

// ---------------------------------------------------------------------------------------
// The starter alone: the look-for schedule exactly.

TEST(DataStoreStarter, LooksOnceASecondAtMostElevenTimes) {
    // One immediate check is followed by the start and then one look per second. After the
    // eleventh look there are 12 checks, the outcome is false, and nothing more is scheduled.
    ManualExecutor executor;
    FakeProgram program;
    DataStoreStarter starter(program, executor);
    std::optional<bool> outcome;
    starter.EnsureDataStore(true, [&](bool running) { outcome = running; });
    EXPECT_EQ(program.checks, 1);
    for (int second = 1; second <= 11; ++second) {
        executor.AdvanceTime(1s);
        EXPECT_EQ(program.checks, 1 + second);
    }
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome);
    executor.AdvanceTime(1h);
    EXPECT_EQ(program.checks, 12);
}

TEST(DataStoreStarter, WithoutStartOnlyLooks) {
    ManualExecutor executor;
    FakeProgram program;
    DataStoreStarter starter(program, executor);
    std::optional<bool> outcome;
    // With start false, the single check answers synchronously and Start is never called.
    starter.EnsureDataStore(false, [&](bool running) { outcome = running; });
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(program.starts, 0);
}

} // namespace
} // namespace zk
