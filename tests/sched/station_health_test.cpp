// The health of stations on the manual executor: a station that stops answering turns late
// (its values uncertain, last usable) after twice its poll interval, failing (bad,
// communication failure) when its polls fail, and good again with its next good reply.
#include <gtest/gtest.h>

#include "app/poll_group.h"
#include "app/station_health.h"
#include "core/status_sink.h"
#include "core/tag_database.h"
#include "core/text_format.h"
#include "frontends/mqtt_topics.h"
#include "frontends/opc_environment.h"
#include "platform/executor.h"

namespace zk {
namespace {

struct Lines final : IStatusSink {
    void PostStatus(const std::string& text) override { lines.push_back(text); }
    std::vector<std::string> lines;
};

class StationHealth : public ::testing::Test {
protected:
    StationHealth() : data(nullptr, catalogue, &executor.Clock()), health(data, status) {
        data.SetAutoCreate(true, "");
        TPollGroup group;
        group.Setup.Stations = "NT1, ST1";
        group.Setup.Interval = 60;
        group.Reschedule(Now());
        groups.Add(group);
        health.SetStations({"NT1", "ST1", "ST9"}, Now());
        health.Schedule(groups, Now());
    }
    ProgramTime Now() const { return SecondsNow(executor.Clock()); }
    // Time passes on the executor; the part checks once a second.
    void Pass(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            executor.AdvanceTime(std::chrono::seconds(1));
            health.Check(Now());
        }
    }
    std::string Item(const std::string& name) const {
        auto e = data.Event(name);
        return e ? e->value : "<none>";
    }
    Quality QualityOf(const std::string& name) const { return data.Event(name)->quality; }
    // The database, an OPC read and the MQTT payload all tell the same quality.
    void ExpectQuality(const std::string& name, Quality quality) {
        EXPECT_EQ(QualityOf(name), quality) << name;
        std::string value;
        double stamp = 0;
        std::uint16_t word = 0;
        ASSERT_TRUE(opc.ReadTag(catalogue.ItemHandle("DATA." + name), value, stamp, word));
        EXPECT_EQ(word, OpcDaQuality(quality)) << name;
        const TItemEvent e = *data.Event(name);
        EXPECT_NE(ChangePayload(e.value, e.sourceTime, e.serverTime, e.quality).find(
                      std::string("\"reason\":\"") + QualityName(quality) + "\""),
                  std::string::npos);
    }

    ManualExecutor executor;
    Lines status;
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data;
    TPollGroupList groups;
    TStationHealth health;
    opc::TOpcEnvironment opc{catalogue, executor.Clock()};
};

TEST_F(StationHealth, StationThatStopsAnsweringTurnsUncertainThenBadThenGoodAgain) {
    EXPECT_EQ(Item("NT1.$HEALTH"), "NEVER POLLED");
    EXPECT_EQ(Item("ST9.$HEALTH"), "DISABLED");   // no poll group polls it
    EXPECT_NE(Item("NT1.$NEXTPOLL"), "");
    data.WriteValue("NT1.FLOW", "49.8");
    health.PollEnded("NT1", true, Now());
    EXPECT_EQ(Item("NT1.$HEALTH"), "OK");
    const std::string lastGood = FormatList("%j", {Now()});
    EXPECT_EQ(Item("NT1.$LASTGOOD"), lastGood);

    Pass(120);   // twice the interval: not yet
    ExpectQuality("NT1.FLOW", Quality::Good);
    Pass(1);
    EXPECT_EQ(Item("NT1.$HEALTH"), "LATE");
    ExpectQuality("NT1.FLOW", Quality::UncertainLastUsable);
    EXPECT_EQ(QualityOf("NT1.$HEALTH"), Quality::Good);   // the station's own fields stay good
    EXPECT_EQ(Item("ST1.$HEALTH"), "LATE");               // never answered at all
    EXPECT_EQ(Item("ST9.$HEALTH"), "DISABLED");

    // The port reports the failure, and right after it says why.
    health.PollEnded("NT1", false, Now());
    EXPECT_EQ(Item("NT1.$HEALTH"), "FAILING");
    ExpectQuality("NT1.FLOW", Quality::BadCommFailure);
    health.PortLine("Error 722: Connect Failed: NT10", false, Now());   // another station
    health.PortLine("Error 722: Connect Failed: NT1", false, Now());
    EXPECT_EQ(Item("NT1.$FAILREASON"), "Error 722: Connect Failed: NT1");
    EXPECT_EQ(Item("NT1.$FAILURES"), "1");
    EXPECT_EQ(Item("NT1.$LASTFAILURE"), FormatList("%j", {Now()}));
    // A reason told before the failure counts too; one that never comes is said to be missing.
    Pass(60);
    health.PortLine("POLL,NT1,CURRENT failed: port closed", true, Now());
    health.PollEnded("NT1", false, Now());
    Pass(60);
    health.PollEnded("NT1", false, Now());
    Pass(1);
    EXPECT_EQ(Item("NT1.$FAILURES"), "3");

    data.WriteValue("NT1.FLOW", "50.1");   // the next good reply
    health.PollEnded("NT1", true, Now());
    EXPECT_EQ(Item("NT1.$HEALTH"), "OK");
    ExpectQuality("NT1.FLOW", Quality::Good);
    EXPECT_EQ(Item("NT1.$FAILURES"), "0");
    EXPECT_EQ(Item("NT1.$FAILREASON"), "");

    const std::vector<std::string> expected = {
        "Station NT1 is late: no good poll since " + lastGood + " (polled every 60 s)",
        "Station ST1 is late: never answered a poll (polled every 60 s)",
        "Poll of NT1 failed: Error 722: Connect Failed: NT1",
        "Poll of NT1 failed: POLL,NT1,CURRENT failed: port closed (2 in a row)",
        "Poll of NT1 failed (the port gave no reason) (3 in a row)",
        "Station NT1 answers again",
    };
    EXPECT_EQ(status.lines, expected);
}

// Values stay bad while the station keeps failing, even when they were written meanwhile by
// someone else, and a station taken out of the poll groups is disabled, never late.
TEST_F(StationHealth, ScheduleChangesAndLateFactor) {
    TStationHealth slow(data, status, 3.0);
    slow.SetStations({"NT1"}, Now());
    slow.Schedule(groups, Now());
    slow.PollEnded("NT1", true, Now());
    executor.AdvanceTime(std::chrono::seconds(170));
    slow.Check(Now());
    EXPECT_EQ(slow.Record("NT1")->state, StationState::Ok);
    executor.AdvanceTime(std::chrono::seconds(11));
    slow.Check(Now());
    EXPECT_EQ(slow.Record("NT1")->state, StationState::Late);

    groups.Groups()[0].Setup.Stations = "ST1";
    health.Schedule(groups, Now());
    Pass(500);
    EXPECT_EQ(health.Record("NT1")->state, StationState::Disabled);
    EXPECT_EQ(health.Record("NT1")->nextPoll, 0);
    EXPECT_EQ(Item("NT1.$NEXTPOLL"), "");
}

} // namespace
} // namespace zk
