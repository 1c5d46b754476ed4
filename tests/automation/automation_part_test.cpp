// The automation object as a part of the headless server core, whose timers run on a
// ManualExecutor: the heartbeat every 60 s of simulated time, reinitialization through the
// lifecycle, the data store hook, and the shutdown announcement.
#include "app/automation_part.h"

#include "app/rtu_lifecycle.h"
#include "app/server_core.h"
#include "app/server_identity.h"
#include "platform/executor.h"
#include "platform/qt/bus_name.h"
#include "tests/app/fake_setup_server.h"
#include "tests/automation/automation_test_support.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace zk {
namespace {

using namespace std::chrono_literals;
using test::App;
using test::BusClient;
using test::EventRecorder;
using test::SpinUntil;

class AutomationPartTest : public ::testing::Test {
protected:
    // When setupRunning is false, the lifecycle gets no setup connection, which leaves it halted.
    // The ManualExecutor's timers move only on AdvanceTime.
    explicit AutomationPartTest(bool setupRunning = true) : connection(setupRunning ? &setup : nullptr) {
        App();
        RtuLifecycleOptions options;
        options.home = dir.path().toStdString() + "/";
        options.executor = &executor;
        // The stub reports success for any program without starting anything.
        options.runProgram = [](const std::string&) { return true; };
        life = std::make_unique<RtuLifecycle>(shell, status, connection, executor.Clock(), options);
        shell.Bind(life.get());
        auto part = std::make_unique<AutomationPart>(QDBusConnection::sessionBus());
        // The lifecycle takes ownership of the part, and the fixture keeps only a raw pointer for
        // calls.
        automation = part.get();
        life->AddPart(std::move(part));
        life->FormCreate();
        life->FormShow();
    }
    // The lifecycle is torn down first, while the shell, executor and status sink it was given are
    // still alive.
    ~AutomationPartTest() override { life.reset(); }

    // Everything the server sent before this has reached the client once this returns.
    void RoundTrip(BusClient& client) {
        client.Call("IsAlive");
        QCoreApplication::processEvents();
    }

    QTemporaryDir dir;
    ManualExecutor executor;
    test::RecordingStatus status;
    test::FakeSetupServer setup;
    test::FakeSetupConnection connection;
    THeadlessShell shell;
    std::unique_ptr<RtuLifecycle> life;
    AutomationPart* automation = nullptr;
};

TEST_F(AutomationPartTest, HeartBeatEveryMinuteOfTheLifecycleClock) {
    ASSERT_TRUE(automation->Service() && automation->Service()->IsRunning()) << status.Lines().back();
    BusClient client("heartbeat");
    EventRecorder events;
    client.Listen(events);

    // 59999 ms is one millisecond short of the first heartbeat, and the round trip shows nothing
    // was sent.
    executor.AdvanceTime(59999ms);
    RoundTrip(client);
    EXPECT_TRUE(events.events.empty());

    // The extra millisecond makes 60000 ms, so the first heartbeat's stamp is the clock at this
    // point. Another 60000 ms gives the second, with a different stamp.
    executor.AdvanceTime(1ms);
    const std::string first = TZKRtuCOM::TimeString(executor.Clock());
    executor.AdvanceTime(60000ms);
    const std::string second = TZKRtuCOM::TimeString(executor.Clock());
    ASSERT_TRUE(SpinUntil([&] { return events.events.size() >= 2; }));
    RoundTrip(client);
    EXPECT_EQ(events.events, (std::vector<std::string>{std::string("OnHeartBeat|") + kServerIdentity + "|" + first,
                                                       std::string("OnHeartBeat|") + kServerIdentity + "|" + second}));
    EXPECT_NE(first, second);
}

TEST_F(AutomationPartTest, ResetParamsReinitializesAfterTheAnswer) {
    BusClient client("reset");
    const int before = life->ReinitializeCount();
    // The first reply comes back before any reinitialization. After 5000 ms the two requests have
    // together produced exactly one reinitialization.
    EXPECT_EQ(client.Call("ResetParams").type(), QDBusMessage::ReplyMessage);
    // A burst of requests costs one more reload, not one each.
    EXPECT_EQ(client.Call("ResetAllParams").type(), QDBusMessage::ReplyMessage);
    executor.AdvanceTime(5000ms);
    EXPECT_EQ(life->ReinitializeCount(), before + 1);
}

TEST_F(AutomationPartTest, PauseDataStoreFailsUntilALinkIsWiredIn) {
    BusClient client("pause");
    // No pause hook is wired in by default, so the call is refused.
    const QDBusMessage refused = client.Call("PauseDataStore", {true});
    EXPECT_EQ(refused.errorName().toStdString(), kComErrorDataStore);
    EXPECT_EQ(refused.errorMessage(), "data store not available");

    std::vector<bool> asked;
    // The hook's empty answer means success. A non-empty answer becomes the error message of the
    // reply.
    automation->SetPauseDataStore([&](bool pause) -> std::string {
        asked.push_back(pause);
        return pause ? "" : "ZKDataStore did not answer";
    });
    EXPECT_EQ(client.Call("PauseDataStore", {true}).type(), QDBusMessage::ReplyMessage);
    const QDBusMessage failed = client.Call("PauseDataStore", {false});
    EXPECT_EQ(failed.errorMessage(), "ZKDataStore did not answer");
    EXPECT_EQ(asked, (std::vector<bool>{true, false}));
}

TEST_F(AutomationPartTest, ShutdownIsAnnouncedThenTheNameIsFree) {
    BusClient client("leaving");
    EventRecorder events;
    client.Listen(events);
    // Closing the main window triggers the shutdown announcement, and the window stays open for
    // kShutdownPause.
    shell.CloseMainWindow();
    ASSERT_TRUE(SpinUntil([&] { return !events.events.empty(); }));
    EXPECT_EQ(events.events, std::vector<std::string>{std::string("OnAppShutdown|") + kServerIdentity});
    // Clients have their moment: the object stays on the bus and answers, and the program
    // does not end before it has left.
    executor.AdvanceTime(AutomationPart::kShutdownPause - 1ms);
    EXPECT_TRUE(BusNameHasOwner(client.Bus(), kAutomationBusName));
    EXPECT_EQ(client.Call("IsAlive").type(), QDBusMessage::ReplyMessage);
    EXPECT_FALSE(shell.Closed());
    // Once the final millisecond passes, the shell closes and the bus name is released.
    executor.AdvanceTime(1ms);
    EXPECT_TRUE(shell.Closed());
    EXPECT_FALSE(BusNameHasOwner(client.Bus(), kAutomationBusName));
    // No heartbeat after the shutdown, however long we wait.
    executor.AdvanceTime(std::chrono::minutes(5));
    QCoreApplication::processEvents();
    EXPECT_EQ(events.events.size(), 1u);
}

class HaltedAutomationPartTest : public AutomationPartTest {
protected:
    // Passing false gives the lifecycle no setup connection, so it starts halted.
    HaltedAutomationPartTest() : AutomationPartTest(false) {}
};

TEST_F(HaltedAutomationPartTest, ResetParamsSaysWhyNothingHappens) {
    ASSERT_TRUE(life->Halted());
    BusClient client("halted");
    const QDBusMessage refused = client.Call("ResetParams");
    EXPECT_EQ(refused.errorName().toStdString(), kComErrorNotReady);
    // The refusal gives the reason for the halt after the fixed prefix.
    EXPECT_EQ(refused.errorMessage(), "ZK Rtu cannot reinitialize: it is halted because ZK Setup is not running");
    // The rest of the object works while halted.
    EXPECT_EQ(client.Text(client.Call("GetSingleItem", {"ST1.NOSUCH"})), "ERROR");
}

} // namespace
} // namespace zk
