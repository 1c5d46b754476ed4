// The port runtime against the station simulator over a real pty: a queued request carried
// out from end to end, a dead station, damaged frames, cancelling, closing, and a soak.
#include "tests/runtime/port_station.h"

#include "core/text_format.h"
#include "dialogue/parser.h"
#include "transport/modem_hlr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zk::test {
namespace {

class PortRuntime : public ::testing::Test {
protected:
    FakeClock clock;
    PortWithStations port{clock};
};

TEST_F(PortRuntime, PollCarriedOutFromQueueToItems) {
    port.Enqueue(mtPollCurrent, "ST1", "POLL,ST1,CURRENT");
    EXPECT_EQ(port.Control("POLL,ST1,CURRENT"), "8");
    EXPECT_EQ(port.Run("POLL,ST1,CURRENT"), "1");

    const std::string stage = port.Data("ST1.STAGE");
    EXPECT_NE(stage, "<none>");
    EXPECT_NE(port.Data("ST1.RAIN"), "<none>");
    EXPECT_NE(port.Data("ST1.BATT"), "<none>");
    const std::string current = port.Data("$CURRENT");
    EXPECT_NE(current.find("ST1.STAGE," + stage), std::string::npos) << current;
    EXPECT_EQ(port.Data("ST1.$REALTIME"), current);
    EXPECT_EQ(port.Data("ST1.$CURRENT"), current);
    EXPECT_EQ(port.Data("$LASTUPDATE"), port.Data("ST1.$LASTUPDATE") + ",ST1");
    EXPECT_EQ(port.Data("ST1.$POLLSTATUS"), "1");
    // The poll's outcome is the last quality list: TX, status 1, one good.
    EXPECT_NE(port.Data("ST1.$QUALITY").find(",$PORT,COM7,$RXTX,TX,"), std::string::npos) << port.Data("ST1.$QUALITY");
    EXPECT_NE(port.Data("$QUALITY").find("ST1.$STATUS,1,ST1.$RETRIES,0,ST1.$GOOD,1,"), std::string::npos)
        << port.Data("$QUALITY");
    EXPECT_EQ(port.mon->Rx().Good, 1);
    EXPECT_EQ(port.mon->Rx().Opcode, op::Curdata);

    // Counters, station items and the port information agree.
    const TPortCounters c = port.mon->Status().Counters();
    EXPECT_EQ(c.RxCount, 1u);
    EXPECT_EQ(c.RxBad, 0u);
    EXPECT_GE(c.TxCount, 1u);
    EXPECT_EQ(port.mon->GetPortInfo("RXCOUNT"), "1");
    EXPECT_EQ(port.mon->GetPortInfo("rxbad"), "0");
    EXPECT_EQ(port.mon->GetPortInfo("TXCOUNT"), std::to_string(c.TxCount));
    EXPECT_EQ(port.Data("ST1.$RXCOUNT"), "1");
    EXPECT_EQ(port.mon->GetPortInfo("STATS"),
              FormatList("%B%B%L%L%L", {c.TxLight, c.RxLight, 1, c.RxTotal, 0}) + "," + std::to_string(c.TxCount) +
                  ",0,0");
    EXPECT_EQ(port.mon->GetPortInfo("DATASTORE"), "");
    EXPECT_EQ(port.mon->GetPortInfo("NOSUCHKEY"), "");

    // Two more receptions: RXCOUNT counts every good message for the server.
    for (int i = 0; i < 2; ++i) {
        port.Enqueue(mtPollCurrent, "ST1", "POLL,ST1,CURRENT");
        ASSERT_EQ(port.Run("POLL,ST1,CURRENT"), "1");
    }
    EXPECT_EQ(port.mon->GetPortInfo("RXCOUNT"), "3");
}

TEST_F(PortRuntime, HistoryPollStoresRecordsAndMovesTheLastPoll) {
    port.setup.stations["ST1"].LastPoll = SecondsNow(clock) - 3600;
    port.Enqueue(mtPollDate, "ST1", "POLL,ST1,DATE");
    EXPECT_EQ(port.Run("POLL,ST1,DATE"), "1");
    EXPECT_NE(port.Data("ST1.$TIMETAG"), "<none>");
    EXPECT_NE(port.Data("$LASTPOLL").find(",ST1"), std::string::npos);
    EXPECT_GT(port.setup.stations["ST1"].LastPoll + 0, 0);
    EXPECT_FALSE(port.setup.values["Station:ST1,LastPoll"].empty());
}

TEST_F(PortRuntime, DeadStationCostsOnlyItsOwnTimeouts) {
    // ST9 is configured on the port but nothing answers to its address.
    std::int64_t deadMs = 0, liveMs = 0;
    port.Enqueue(mtPollCurrent, "ST9", "POLL,ST9,CURRENT");
    port.Enqueue(mtPollCurrent, "ST2", "POLL,ST2,CURRENT");
    EXPECT_EQ(port.Run("POLL,ST9,CURRENT", 250, 4000, &deadMs), "2");
    EXPECT_EQ(port.Data("ST9.$POLLSTATUS"), "2");
    EXPECT_EQ(port.Run("POLL,ST2,CURRENT", 250, 4000, &liveMs), "1");
    EXPECT_NE(port.Data("ST2.STAGE"), "<none>");
    EXPECT_LT(liveMs, 2000) << "the live station waited for nothing but its own answer";
    // Three tries of the response time-out, nothing more.
    const TComSetup& com = port.setup.ports["COM7"];
    EXPECT_LE(deadMs, (com.Retries + 1) * (com.ResponseTimeout + com.AckDelay) + 5000);
}

TEST_F(PortRuntime, DamagedFramesNeverReachTheTagDatabase) {
    sim::TFaultSettings f;
    f.CorruptCrcEvery = 1;
    port.Engine().SetFaults(f);
    port.Enqueue(mtPollCurrent, "ST1", "POLL,ST1,CURRENT");
    EXPECT_EQ(port.Run("POLL,ST1,CURRENT", 250, 4000), "2");
    EXPECT_EQ(port.Data("ST1.STAGE"), "<none>");
    EXPECT_EQ(port.Data("$CURRENT"), "<none>");
    EXPECT_GT(port.mon->Status().Counters().RxBad, 0u);
    EXPECT_EQ(port.mon->GetPortInfo("RXCOUNT"), "0");
    EXPECT_GT(port.mon->Rx().BadCrc, 0);
    EXPECT_EQ(port.Data("ST1.$POLLSTATUS"), "2");

    port.Engine().SetFaults({});
    port.Enqueue(mtPollCurrent, "ST1", "POLL,ST1,CURRENT");
    EXPECT_EQ(port.Run("POLL,ST1,CURRENT"), "1");
    EXPECT_NE(port.Data("ST1.STAGE"), "<none>");
}

TEST_F(PortRuntime, CancelQueuedAndRunning) {
    port.Enqueue(mtPollCurrent, "ST9", "POLL,ST9,CURRENT");
    port.Pass(0);   // ST9's poll is running
    port.Enqueue(mtPollCurrent, "ST2", "POLL,ST2,CURRENT");
    EXPECT_TRUE(port.mon->CancelCommand("poll,st2,current")) << "a queued request just goes";
    EXPECT_EQ(port.mon->Queue().Count(), 0);
    EXPECT_FALSE(port.mon->CancelCommand("POLL,ST9,CURRENT")) << "a running one is aborted";
    EXPECT_TRUE(port.mon->AutoAbortState());
    EXPECT_EQ(port.Run("POLL,ST9,CURRENT"), "2");
    port.Pass(0);
    EXPECT_FALSE(port.mon->AbortState()) << "the automatic abort is over before the next request";
}

// A pass in a long wait (a silent station's wake-up handshake) holds the processing lock
// until the automatic abort ends the wait: a cancel sets the abort first, then takes the lock.
TEST_F(PortRuntime, ACancelEndsTheWaitOfABusyPassInsteadOfWaitingForIt) {
    using namespace std::chrono_literals;
    port.Enqueue(mtPollCurrent, "ST9", "POLL,ST9,CURRENT");
    port.Pass(0);   // ST9's poll is running
    ASSERT_EQ(port.Control("POLL,ST9,CURRENT"), "8");
    std::atomic<bool> held{false}, abortSeen{false};
    std::thread pass([&] {
        TSmartLock lock(port.mon->Worker().ProcessingLock());
        held = true;
        // What the handshake's wait does: it ends once the abort is set (or gives up).
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (!port.mon->AutoAbortState() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        abortSeen = port.mon->AutoAbortState();
    });
    while (!held) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(port.mon->CancelCommand("POLL,ST9,CURRENT")) << "a running one is aborted";
    pass.join();
    EXPECT_TRUE(abortSeen) << "the cancel waited for the pass instead of ending its wait";
    EXPECT_EQ(port.Run("POLL,ST9,CURRENT"), "2");
    port.Pass(0);
    // A queued request cancelled while a pass is busy aborts nothing.
    port.Enqueue(mtPollCurrent, "ST2", "POLL,ST2,CURRENT");
    std::thread busy([&] {
        TSmartLock lock(port.mon->Worker().ProcessingLock());
        held = false;
        std::this_thread::sleep_for(50ms);
    });
    while (held) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(port.mon->CancelCommand("POLL,ST2,CURRENT"));
    busy.join();
    EXPECT_FALSE(port.mon->AbortState());
    EXPECT_EQ(port.mon->Queue().Count(), 0);
}

TEST_F(PortRuntime, UnsolicitedAlarmIsStoredAcknowledgedAndTheConnectionHeld) {
    port.control.AddItem("CONNECT,ST1");   // a client watches the connection
    ASSERT_TRUE(port.Engine().SendAlarm("ST1"));
    for (int i = 0; i < 20 && port.Data("ST1.$LASTALARM") == "<none>"; ++i) port.Pass(100);
    EXPECT_NE(port.Data("$ALARM").find(",ST1."), std::string::npos) << port.Data("$ALARM");
    EXPECT_EQ(port.Control("CONNECT,ST1"), "1");
    EXPECT_EQ(port.mon->CurrentStation.Name, "ST1");
    for (int i = 0; i < 5; ++i) port.Pass(100);
    EXPECT_TRUE(port.Engine().Idle()) << "the station got its acknowledgement";
    // Only the hold remains: the port polls nothing ("$ISPOLLING" reads NO).
    ASSERT_EQ(port.mon->CurrentStation.Name, "ST1");
    EXPECT_TRUE(port.mon->Idle()) << "a held connection is no poll";
    // Once the hold time has passed without traffic the connection is dropped.
    for (int i = 0; i < 10 && !port.mon->CurrentStation.Name.empty(); ++i) port.Pass(port.mon->HoldTime);
    EXPECT_EQ(port.mon->CurrentStation.Name, "");
}

TEST_F(PortRuntime, StoppingFailsQueuedRequests) {
    port.Enqueue(mtPollCurrent, "ST1", "POLL,ST1,CURRENT");
    port.Enqueue(mtPollCurrent, "ST2", "POLL,ST2,CURRENT");
    port.mon->Stop();
    EXPECT_EQ(port.Control("POLL,ST1,CURRENT"), "2");
    EXPECT_EQ(port.Control("POLL,ST2,CURRENT"), "2");
    EXPECT_TRUE(port.mon->Idle());
}

// A radio port that watches no modem line (VOX or a radio keyed by the adapter), on a pty as
// on a USB adapter whose lines read as off: the channel is never taken for busy, and a
// station that answers while the key is still held is heard.
TEST(RadioPort, PollsAStationThatAnswersWhileTheKeyIsHeld) {
    FakeClock clock;
    PortWithStations port(clock, "COM7", 7, DemoStations(), [](TComSetup& s) {
        s.PortType = kPortRadio;
        s.ModemLine = "NONE";
    });
    ASSERT_EQ(port.mon->Hlr()->LineSelect, kLineNone);
    for (const char* st : {"ST1", "ST2"}) {
        const std::string command = std::string("POLL,") + st + ",CURRENT";
        port.Enqueue(mtPollCurrent, st, command);
        EXPECT_EQ(port.Run(command), "1") << command;
        EXPECT_NE(port.Data(std::string(st) + ".STAGE"), "<none>");
    }
    EXPECT_EQ(port.mon->Status().Counters().TxBad, 0u);
}

// 10,000 polls in a row with every 20th frame to a station dropped: each poll still ends "1"
// (the retries cover the loss) and each stores a fresh list, so no value the station sent
// and the server acknowledged is lost.
TEST_F(PortRuntime, SoakWithFivePercentLoss) {
    sim::TFaultSettings f;
    f.DropEvery = 20;
    port.Engine().SetFaults(f);
    int good = 0;
    std::string last;
    constexpr int kPolls = 10000;
    for (int i = 0; i < kPolls; ++i) {
        port.Enqueue(mtPollCurrent, "ST1", "POLL,ST1,CURRENT");
        if (port.Run("POLL,ST1,CURRENT", 250, 4000) == "1") ++good;
        const std::string current = port.Data("$CURRENT");
        EXPECT_NE(current, last) << "poll " << i;
        last = current;
        clock.Advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(good, kPolls);
    EXPECT_GT(port.Engine().Counters().Dropped, kPolls / 25);
}

} // namespace
} // namespace zk::test

namespace zk::test {
namespace {

// A station that never answers the wake-up handshake, its port started as in the server: the
// port's own timers post its passes. Once the handshake is into its second DC1, the test
// cancels the poll or stops the port; the wait must end on the abort, not after the ten
// attempts of 10 s, and no time may pass for it.
class SilentWakeUp : public ::testing::Test {
protected:
    enum class End { Cancel, Stop };

    void Run(End end) {
        ManualExecutor executor;
        FakeClock& clock = executor.Fake();
        PortWithStations port(clock, "COM7", 7, DemoStations(), [](TComSetup& s) { s.Handshake = true; }, {},
                              &executor);
        TRLPHlr& hlr = *port.mon->Hlr();
        port.mon->Start();
        port.Enqueue(mtPollCurrent, "ST9", "POLL,ST9,CURRENT");
        const std::uint32_t queuedAt = clock.TickCount();
        while (hlr.TxBytes.load() < 2 && clock.TickCount() - queuedAt < 60000)
            executor.AdvanceTime(std::chrono::milliseconds(100));
        ASSERT_EQ(hlr.TxBytes.load(), 2) << "two DC1s and nothing else";
        executor.AdvanceTime(std::chrono::seconds(5));   // well into the second DC1's wait
        ASSERT_EQ(port.Control("POLL,ST9,CURRENT"), "8");

        const std::uint32_t askedAt = clock.TickCount();
        if (end == End::Cancel) EXPECT_FALSE(port.mon->CancelCommand("POLL,ST9,CURRENT")) << "the poll was under way";
        else port.mon->Stop();
        executor.RunPending();
        EXPECT_EQ(port.Control("POLL,ST9,CURRENT"), "2");
        EXPECT_EQ(clock.TickCount(), askedAt) << "nothing waited after the abort";
        EXPECT_EQ(hlr.TxBytes.load(), 2) << "no third DC1, no frame";
        EXPECT_FALSE(hlr.HandshakeFailed) << "the handshake ran out by itself";
        port.mon->Stop();
    }
};

TEST_F(SilentWakeUp, ACancelEndsTheHandshakeOfASilentStation) { Run(End::Cancel); }

TEST_F(SilentWakeUp, StoppingThePortEndsTheHandshakeOfASilentStation) { Run(End::Stop); }

// The same silent station as the server runs it: the handler's waits are not sleeps, so the
// wake-up handshake waits between passes. Each pass returns at once, the next DC1 goes when
// the pass scheduled for its time comes, nothing is read off the line meanwhile but by the
// handshake, and a cancel ends the handshake in the very next pass with no time gone by.
TEST(SilentWakeUpBetweenPasses, EachDc1IsATimerStateAndACancelEndsTheHandshakeInTheNextPass) {
    ManualExecutor executor;
    FakeClock& clock = executor.Fake();
    PortWithStations port(clock, "COM7", 7, DemoStations(), [](TComSetup& s) { s.Handshake = true; }, {}, &executor);
    TRLPHlr& hlr = *port.mon->Hlr();
    // Passes without the station: whatever it would answer never reaches the port.
    const auto pass = [&](int advanceMs) {
        clock.Advance(std::chrono::milliseconds(advanceMs));
        port.mon->RunPass();
    };
    port.Enqueue(mtPollCurrent, "ST9", "POLL,ST9,CURRENT");
    pass(0);
    ASSERT_EQ(hlr.TxBytes.load(), 1) << "the first DC1, and the pass has returned";
    EXPECT_EQ(port.Control("POLL,ST9,CURRENT"), "8");
    const std::optional<std::uint32_t> nextLook = port.mon->ScheduledDeadline();
    ASSERT_TRUE(nextLook);
    EXPECT_EQ(*nextLook, clock.TickCount() + static_cast<std::uint32_t>(hlr.HandshakeWaitMs));

    pass(static_cast<int>(hlr.HandshakeWaitMs) - 1);
    EXPECT_EQ(hlr.TxBytes.load(), 1) << "a pass before its time sends nothing";
    pass(1);
    EXPECT_EQ(hlr.TxBytes.load(), 2) << "the second DC1 at its time";

    const std::uint32_t cancelledAt = clock.TickCount();
    EXPECT_FALSE(port.mon->CancelCommand("POLL,ST9,CURRENT")) << "the poll was under way";
    pass(0);
    EXPECT_EQ(port.Control("POLL,ST9,CURRENT"), "2");
    EXPECT_EQ(clock.TickCount(), cancelledAt) << "nothing waited after the cancel";
    EXPECT_EQ(hlr.TxBytes.load(), 2) << "no third DC1, no frame";
    EXPECT_FALSE(hlr.HandshakeFailed) << "the handshake ran out by itself";
}

TEST(SilentWakeUpBetweenPasses, AStationThatAnswersTheHandshakeIsPolledAcrossPasses) {
    ManualExecutor executor;
    PortWithStations port(executor.Fake(), "COM7", 7, DemoStations(), [](TComSetup& s) { s.Handshake = true; }, {},
                          &executor);
    port.Enqueue(mtPollCurrent, "ST1", "POLL,ST1,CURRENT");
    EXPECT_EQ(port.Run("POLL,ST1,CURRENT", 50), "1");
    EXPECT_NE(port.Data("ST1.STAGE"), "<none>");
    EXPECT_FALSE(port.mon->Hlr()->HandshakeFailed);
}

// The operator's disconnect of the held station ends the line as the holder's own drop
// would: the CONNECT item says "2", the holder is gone and the port is idle.
TEST(OperatorDisconnect, EndsTheHeldConnectionAndTheHolder) {
    ManualExecutor executor;
    PortWithStations port(executor.Fake(), "COM7", 7, DemoStations(), {}, {}, &executor);
    port.Enqueue(mtConnectRtu, "ST1", "CONNECT,ST1");
    for (int i = 0; i < 20 && port.Control("CONNECT,ST1") != "1"; ++i) port.Pass(100);
    ASSERT_EQ(port.Control("CONNECT,ST1"), "1");
    ASSERT_EQ(port.mon->CurrentStation.Name, "ST1");

    port.mon->Enqueue(std::make_unique<TRtuMsg>(mtDisconnectRtu, priLow, "ST1", "CONNECT,ST1", "", "ST1",
                                                port.mon->PortName(), "ST1", "", "", "",
                                                SecondsNow(executor.Fake())));
    for (int i = 0; i < 5; ++i) port.Pass(0);
    EXPECT_EQ(port.Control("CONNECT,ST1"), "2");
    EXPECT_TRUE(port.mon->CurrentStation.Name.empty());
    EXPECT_EQ(port.mon->ConnectionDialogue, nullptr);
    EXPECT_TRUE(port.mon->Idle());

    // The line is free for the next request.
    port.Enqueue(mtPollCurrent, "ST1", "POLL,ST1,CURRENT");
    EXPECT_EQ(port.Run("POLL,ST1,CURRENT", 100), "1");
}

// A dial-up port whose modem says nothing: its reset between calls (ATH0, then the init)
// waits for the modem's answers between passes. No pass moves the time, the reset's
// time-outs are scheduled looks, and once they have run out the line is free again.
TEST(ModemResetBetweenPasses, AMuteModemsResetHoldsNoPass) {
    ManualExecutor executor;
    FakeClock& clock = executor.Fake();
    PortWithStations port(clock, "COM7", 7, DemoStations(), [](TComSetup& s) { s.PortType = kPortModem; }, {},
                          &executor);
    const std::uint32_t began = clock.TickCount();
    port.mon->RunPass();
    ASSERT_TRUE(port.mon->Handler().LineTaken()) << "the reset is under way";
    EXPECT_EQ(clock.TickCount(), began) << "and the pass did not wait for the modem";
    EXPECT_GT(port.mon->Hlr()->TxBytes.load(), 0) << "ATH0 went out";

    int passes = 0;
    while (port.mon->Handler().LineTaken() && passes < 100) {
        const std::optional<std::uint32_t> look = port.mon->ScheduledDeadline();
        ASSERT_TRUE(look) << "a reset under way always has its next look";
        ASSERT_GT(*look, clock.TickCount());
        clock.Advance(std::chrono::milliseconds(*look - clock.TickCount()));
        port.mon->RunPass();
        ++passes;
    }
    EXPECT_FALSE(port.mon->Handler().LineTaken()) << "the reset ends at its time-outs";
    EXPECT_LT(clock.TickCount() - began, 30000u);
    EXPECT_FALSE(static_cast<TModemHlr*>(port.mon->Hlr())->LastPrepareOk());
}

// A poll of ST1 whose reply comes in two parts, as on a slow line: the first 12 bytes are
// there after the second pass, the rest when the test sends it.
class FrameAcrossPasses : public ::testing::Test {
protected:
    FrameAcrossPasses() {
        port.Line().HoldBackAfter(12);
        port.Enqueue(mtPollCurrent, "ST1", "POLL,ST1,CURRENT");
        port.Pass(0);   // the request goes out
        before = clock.TickCount();
        port.Pass(0);   // the first part of the reply is there
    }

    ManualExecutor executor;
    FakeClock& clock = executor.Fake();
    PortWithStations port{clock, "COM7", 7, DemoStations(), {}, {}, &executor};
    std::uint32_t before = 0;
};

// The pass that finds the first part begins the read and returns at once; the line is the
// read's meanwhile, and its time-out is a scheduled look. The rest is read in the pass it
// wakes.
TEST_F(FrameAcrossPasses, TheRestOfAReplyIsReadInTheNextPassAndNoPassWaitsForIt) {
    ASSERT_TRUE(port.mon->Handler().LineTaken()) << "the pass began the read";
    EXPECT_EQ(clock.TickCount(), before) << "and did not wait for the rest";
    EXPECT_NE(port.Control("POLL,ST1,CURRENT"), "1");
    const std::optional<std::uint32_t> look = port.mon->ScheduledDeadline();
    ASSERT_TRUE(look);
    EXPECT_GT(*look, clock.TickCount()) << "the read's time-out is a look of its own";

    port.Line().SendHeld();
    port.Pass(0);
    EXPECT_FALSE(port.mon->Handler().LineTaken());
    EXPECT_EQ(port.Control("POLL,ST1,CURRENT"), "1");
    EXPECT_EQ(clock.TickCount(), before);
    EXPECT_NE(port.Data("ST1.STAGE"), "<none>");
}

// The rest never comes: the read ends at its time-out in a scheduled pass, as a frame that
// timed out, and the poll's retry is answered whole.
TEST_F(FrameAcrossPasses, AReplyThatStopsHalfWayEndsAtTheReadTimeoutAndThePollRetries) {
    ASSERT_TRUE(port.mon->Handler().LineTaken());
    const std::uint32_t readBegan = clock.TickCount();
    EXPECT_EQ(port.Run("POLL,ST1,CURRENT", 100), "1");
    EXPECT_GE(port.Engine().Counters().FramesReceived, 2) << "the poll was sent again";
    EXPECT_LT(clock.TickCount() - readBegan, 20000u);
}

} // namespace
} // namespace zk::test
