// A new transport is a link factory entry and a handler, nothing more: a port runtime on a
// ManualExecutor polls the simulated stations through the in-memory loopback link, a port
// type no part of the server knows. What the runtime does over the link follows the
// capabilities the link reports: a connection-oriented one is dropped before each resend
// and made again half a second later.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/tag_database.h"
#include "dialogue/mon_info.h"
#include "platform/executor.h"
#include "tests/runtime/manual_steps.h"
#include "tests/runtime/port_station.h"
#include "tests/support/loopback_link.h"
#include "tools/zkstation/sim_config.h"
#include "tools/zkstation/station_engine.h"

namespace zk::test {
namespace {

// A port type of its own: no standard link, no window and no runtime code knows it.
constexpr std::uint8_t kPortLoopback = 0xE0;

class LoopbackPort : public ::testing::Test {
protected:
    LoopbackPort()
        : data(nullptr, catalogue, &executor.Clock()),
          control(nullptr, catalogue, &executor.Clock()),
          engine(DemoStations(), executor.Clock(), [this](ByteSpan b) { link->Answer(b); },
                 [](const std::string&) {}) {
        data.SetAutoCreate(true, "");
        control.SetAutoCreate(true, "0");
        setup.stations["ST1"] = StationOn("ST1", "LOOP1");
    }

    void Open(const TLinkCapabilities& caps, std::int32_t ackDelayMs = 3000, std::int16_t retries = 2) {
        TComSetup port;
        port.Name = "LOOP1";
        port.PortType = kPortLoopback;
        port.Handshake = false;
        port.AckDelay = ackDelayMs;
        port.Retries = retries;
        port.AutoConnectHold = 1000;
        setup.ports["LOOP1"] = port;

        // The whole of the new transport's wiring.
        links.Add(kPortLoopback, LoopbackHlr::Entry(executor, caps, [this](LoopbackHlr& made) {
                      link = &made;
                      made.SetFarEnd([this](std::span<const std::uint8_t> b) { engine.OnBytes(b); });
                  }));

        TMonInfoConfig c = ManualPortConfig("LOOP1", setup, data, control, executor);
        c.Links = &links;
        mon = std::make_unique<TMonInfo>(std::move(c));
        ASSERT_TRUE(mon->HasHandler());
        ASSERT_EQ(mon->Hlr(), link);
        mon->Start();
    }

    void Poll(const std::string& command) {
        control.WriteValue(command, "10");
        mon->Enqueue(std::make_unique<TRtuMsg>(mtPollCurrent, priHigh, "ST1", command, "", "ST1", "LOOP1", "ST1", "",
                                               "", "", SecondsNow(executor.Clock())));
    }
    std::int64_t RunUntilDone(const std::string& command) { return test::RunUntilDone(executor, control, command, 60'000); }

    ManualExecutor executor;
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data;
    TZKRtuControlDatabase control;
    MemorySetup setup;
    TLinkFactory links;
    LoopbackHlr* link = nullptr;
    sim::TStationEngine engine;
    std::unique_ptr<TMonInfo> mon;
};

TEST_F(LoopbackPort, TheStandardLinksKnowNothingOfIt) {
    EXPECT_FALSE(TLinkFactory::Standard().Handles(kPortLoopback));
}

TEST_F(LoopbackPort, APollCompletesOverTheLink) {
    Open({});
    Poll("POLL,ST1,CURRENT");
    const std::int64_t took = RunUntilDone("POLL,ST1,CURRENT");
    ASSERT_GE(took, 0) << "the poll never ended";
    EXPECT_EQ(ValueOf(control, "POLL,ST1,CURRENT"), "1");
    EXPECT_NE(ValueOf(data, "ST1.STAGE"), "<none>");
    EXPECT_NE(ValueOf(data, "ST1.BATT"), "<none>");
    EXPECT_GE(engine.Counters().FramesReceived, 1);
    // One exchange of a few frames, each answered 20 ms later: well inside the ack delay.
    EXPECT_LT(took, 3000);
}

TEST_F(LoopbackPort, ASilentStationTimesOutAsTheLinkCapabilitiesSay) {
    struct Case {
        const char* name;
        bool connectionOriented;
        int disconnectsBeforeTheFailure;
        std::int64_t failsAfterMs;   // three sends 3 s apart, plus a 500 ms pause per resend
    };
    for (const Case& c : {Case{"a line that is always there", false, 0, 9000},
                          Case{"a connection-oriented link", true, 2, 10000}}) {
        SCOPED_TRACE(c.name);
        mon.reset();
        TLinkCapabilities caps;
        caps.ConnectionOriented = c.connectionOriented;
        caps.ConnectsToStation = c.connectionOriented;
        sim::TFaultSettings silent;
        silent.Silent = true;
        engine.SetFaults(silent);
        Open(caps);
        Poll("POLL,ST1,CURRENT");
        const std::int64_t took = RunUntilDone("POLL,ST1,CURRENT");
        EXPECT_EQ(ValueOf(control, "POLL,ST1,CURRENT"), "2");
        EXPECT_GE(took, c.failsAfterMs);
        EXPECT_LT(took, c.failsAfterMs + 100) << "the time-out fired " << took - c.failsAfterMs << " ms late";
        EXPECT_EQ(link->Disconnects, c.disconnectsBeforeTheFailure);
        bool logged = false;
        for (const std::string& line : mon->Status().TakeErrorLines())
            logged = logged || line.find("AckDelay is 3.0 sec, Used 3.0 sec and 2 retries") != std::string::npos;
        EXPECT_TRUE(logged);
    }
}

} // namespace
} // namespace zk::test
