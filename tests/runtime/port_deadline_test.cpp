// A port runtime on a ManualExecutor: its passes run as executor tasks, so the test moves
// time and sees exactly when the port acts. A station that never answers shows that
// time-outs fire when they are due, not on the next one-second tick.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/tag_database.h"
#include "dialogue/mon_info.h"
#include "platform/executor.h"
#include "tests/dialogue/pty_station.h"
#include "tests/runtime/manual_steps.h"
#include "tests/runtime/runtime_fakes.h"

namespace zk::test {
namespace {

class SilentStationPort : public ::testing::Test {
protected:
    SilentStationPort() : data(nullptr, catalogue, &executor.Clock()), control(nullptr, catalogue, &executor.Clock()) {
        data.SetAutoCreate(true, "");
        control.SetAutoCreate(true, "0");
        TStationSetup st;
        st.Name = st.RtuName = st.Addresses = "ST1";
        st.Ports = "COM7";
        st.SiteType = 3;
        setup.stations["ST1"] = st;
    }

    void Open(std::int32_t ackDelayMs, std::int16_t retries, std::int32_t hold = 1000) {
        TComSetup port;
        port.Name = "COM7";
        port.PortType = kPortDirect;
        port.Baud = 115200;
        port.Handshake = false;
        port.AckDelay = ackDelayMs;
        port.Retries = retries;
        port.AutoConnectHold = hold;
        setup.ports["COM7"] = port;

        TMonInfoConfig c = ManualPortConfig("COM7", setup, data, control, executor);
        c.Devices.Set("COM7", pty.SlavePath());
        mon = std::make_unique<TMonInfo>(std::move(c));
        ASSERT_TRUE(mon->HasHandler());
        mon->Start();
    }

    void Poll(const std::string& command) {
        control.WriteValue(command, "10");
        mon->Enqueue(std::make_unique<TRtuMsg>(mtPollCurrent, priHigh, "ST1", command, "", "ST1", "COM7", "ST1", "",
                                               "", "", SecondsNow(executor.Clock())));
    }
    std::string Control(const std::string& item) {
        std::string v;
        return control.ReadValue(item, v) ? v : "<none>";
    }
    std::int64_t RunUntilDone(const std::string& command) { return test::RunUntilDone(executor, control, command); }

    ManualExecutor executor;
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data;
    TZKRtuControlDatabase control;
    MemorySetup setup;
    PtyPair pty;
    std::unique_ptr<TMonInfo> mon;
};

TEST_F(SilentStationPort, AckTimeOutsAndRetriesFireWhenDue) {
    // Three sends 3 s apart, then the failure: 9 s, where a pass once a second made it
    // up to a second later per wait.
    Open(3000, 2);
    Poll("POLL,ST1,CURRENT");
    const std::int64_t took = RunUntilDone("POLL,ST1,CURRENT");
    EXPECT_EQ(Control("POLL,ST1,CURRENT"), "2");
    EXPECT_GE(took, 9000);
    EXPECT_LT(took, 9100) << "the last time-out fired " << took - 9000 << " ms late";
    bool logged = false;
    for (const std::string& line : mon->Status().TakeErrorLines())
        logged = logged || line.find("AckDelay is 3.0 sec, Used 3.0 sec and 2 retries") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(SilentStationPort, NothingRunsBetweenDeadlinesButTheSecondTick) {
    Open(5000, 0);
    Poll("POLL,ST1,CURRENT");
    executor.AdvanceTime(std::chrono::milliseconds(10));
    ASSERT_EQ(Control("POLL,ST1,CURRENT"), "8");
    const std::uint64_t passes = mon->Worker().Passes();
    executor.AdvanceTime(std::chrono::milliseconds(4900));
    // Only the one-second ticks ran, and the poll still waits.
    EXPECT_LE(mon->Worker().Passes() - passes, 5u);
    EXPECT_EQ(Control("POLL,ST1,CURRENT"), "8");
    ASSERT_TRUE(mon->ScheduledDeadline().has_value());
    executor.AdvanceTime(std::chrono::milliseconds(100));
    EXPECT_EQ(Control("POLL,ST1,CURRENT"), "2");
}

TEST_F(SilentStationPort, TheMessagePageShowsAQueuedRequestAtOnce) {
    // No pass and no window has run yet: the queue keeps the page itself.
    Open(3000, 0);
    mon->SetAbort(true);   // nothing takes the request off the queue
    Poll("POLL,ST1,CURRENT");
    EXPECT_NE(mon->GetPortInfo("MESSAGE").find("POLL,ST1,CURRENT"), std::string::npos) << mon->GetPortInfo("MESSAGE");
}

TEST_F(SilentStationPort, StoppedPortSchedulesNothing) {
    Open(3000, 2);
    Poll("POLL,ST1,CURRENT");
    executor.AdvanceTime(std::chrono::milliseconds(100));
    mon->Stop();
    EXPECT_EQ(Control("POLL,ST1,CURRENT"), "2");   // failed by the stop, not left at "8"
    EXPECT_EQ(executor.PendingCount(), 0u);
}

} // namespace
} // namespace zk::test
