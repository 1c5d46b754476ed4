// Which senders are stations of the setup: the answers, what they cost the setup server, and
// the lines that say a sender's messages are dropped.
#include "tests/runtime/runtime_fakes.h"

#include "dialogue/com_status_rlp.h"
#include "dialogue/dialogue_runtime.h"
#include "dialogue/station_route.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zk::test {
namespace {

class CountingSetup final : public MemorySetupServer {
public:
    std::optional<SetupArray> GetStation(const std::string& s) override {
        ++calls;
        return MemorySetupServer::GetStation(s);
    }
    std::optional<std::string> GetValue(const std::string& key) override {
        ++calls;
        return MemorySetupServer::GetValue(key);
    }
    int calls = 0;
};

class KnownSenders : public ::testing::Test {
protected:
    KnownSenders() {
        for (const char* name : {"ST1", "ST2"}) {
            TStationSetup st;
            st.Name = st.RtuName = name;
            setup.stations[name] = st;
        }
        setup.values["UNITS,RTU7"] = "ST2";
        setup.values["UNITS,LOST"] = "GONE";
        services.Setup = &setup;
    }
    FakeClock clock;
    CountingSetup setup;
    TDialogueServices services;
    TKnownSenders senders{services, clock};
};

TEST_F(KnownSenders, OnlyUnitsOfStationsInTheSetupAreStations) {
    struct Case {
        const char* unit;
        std::optional<std::string> station;
    };
    const Case cases[] = {
        {"ST1", "ST1"},
        {"RTU7", "ST2"},                      // through its "UNITS" value
        {"X17", std::nullopt},                // invented
        {"LOST", std::nullopt},               // maps to a station the setup does not hold
        {"", std::nullopt},
        {"ST\x01\xFF", std::nullopt},          // a garbled name
        {"A,B", std::nullopt},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOP", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(senders.StationOf(c.unit), c.station) << c.unit;
}

TEST_F(KnownSenders, TheGeneralStationListAnswersWithoutARecordFetch) {
    services.General.Stations = "ST1,ST5";
    EXPECT_EQ(senders.StationOf("st5"), "st5");
    EXPECT_EQ(setup.calls, 1) << "the UNITS lookup only";
}

TEST_F(KnownSenders, EachNameCostsTheSetupServerOnce) {
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(senders.StationOf("ST1"), "ST1");
        ASSERT_EQ(senders.StationOf("X17"), std::nullopt);
        clock.Advance(std::chrono::milliseconds(100));
    }
    EXPECT_LE(setup.calls, 4);
}

TEST_F(KnownSenders, ANewNameEveryFrameCostsABoundedNumberOfCallsASecond) {
    for (int i = 0; i < 5000; ++i) senders.StationOf("X" + std::to_string(i));
    EXPECT_LE(setup.calls, 2 * TKnownSenders::kLookupsPerSecond);
    // A station of the setup seen first after the budget is spent is known a second later,
    // and the flood of names has not pushed it out.
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(senders.StationOf("ST2"), "ST2");
    for (int s = 0; s < 100; ++s) {
        clock.Advance(std::chrono::seconds(1));
        for (int i = 0; i < 100; ++i) senders.StationOf("Y" + std::to_string(s * 100 + i));
    }
    const int before = setup.calls;
    EXPECT_EQ(senders.StationOf("ST2"), "ST2");
    EXPECT_EQ(setup.calls, before);
}

TEST_F(KnownSenders, AStationOfTheListIsKnownWhileAFloodOfNamesHasUsedUpTheCalls) {
    services.General.Stations = "ST1,ST2";
    for (int i = 0; i < 100; ++i) senders.StationOf("X" + std::to_string(i));
    const int calls = setup.calls;
    EXPECT_EQ(senders.StationOf("ST2"), "ST2");
    EXPECT_EQ(senders.StationOf("X500"), std::nullopt);
    EXPECT_EQ(setup.calls, calls);
}

// A site of thousands of stations: each is asked about once, however many there are, and
// once the lookups of a second are spent the list still names its stations.
TEST_F(KnownSenders, EveryStationOfALargeSiteIsAskedOnce) {
    constexpr int kStations = 3000;
    std::string list;
    for (int i = 0; i < kStations; ++i) list += (i ? ",S" : "S") + std::to_string(i);
    services.General.Stations = list;
    for (int i = 0; i < kStations; ++i) {
        ASSERT_EQ(senders.StationOf("s" + std::to_string(i)), "s" + std::to_string(i));
        clock.Advance(std::chrono::milliseconds(60));  // within the lookups of a second
    }
    const int calls = setup.calls;
    for (int i = 0; i < kStations; ++i) ASSERT_EQ(senders.StationOf("S" + std::to_string(i)), "s" + std::to_string(i));
    EXPECT_EQ(setup.calls, calls) << "a station of the setup was asked about again";

    // All in one second: past its lookups each is still known, in the list's spelling.
    TKnownSenders fresh{services, clock};
    for (int i = 0; i < kStations; ++i) {
        const auto station = fresh.StationOf("s" + std::to_string(i));
        ASSERT_TRUE(station) << i;
        if (i >= TKnownSenders::kLookupsPerSecond) ASSERT_EQ(*station, "S" + std::to_string(i));
    }
}

TEST_F(KnownSenders, ASetupServerThatDoesNotAnswerIsAskedAgain) {
    services.Setup = nullptr;
    EXPECT_EQ(senders.StationOf("ST1"), std::nullopt);
    services.Setup = &setup;
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(senders.StationOf("ST1"), "ST1");
}

TEST_F(KnownSenders, ADroppedSenderIsNamedOncePerPeriodAndManyInOneLine) {
    EXPECT_TRUE(senders.DropNotice("X1"));
    EXPECT_FALSE(senders.DropNotice("x1"));
    clock.Advance(std::chrono::milliseconds(TKnownSenders::kDropNoticePeriodMs - 1));
    EXPECT_FALSE(senders.DropNotice("X1"));
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(senders.DropNotice("X1"));

    int lines = 1;
    for (int i = 0; i < 500; ++i) lines += senders.DropNotice("Y" + std::to_string(i)) ? 1 : 0;
    EXPECT_EQ(lines, static_cast<int>(TKnownSenders::kMaxNamedDrops) + 1);
    const auto unreadable = senders.DropNotice(std::string("\x01\x02", 2));
    EXPECT_FALSE(unreadable) << "past the named ones";
}

TEST_F(KnownSenders, AlertIdsArePlacedByTheSetupOrUnderTheirDefaultName) {
    setup.values["ALERTID,12"] = "ST1.RAIN,,";
    EXPECT_TRUE(senders.AlertPlaced(12));
    EXPECT_TRUE(senders.AlertPlaced(13)) << "unmapped: stored as ALERT.13, no station ALERT needed";
    setup.values["ALERTID,14"] = ",,";
    EXPECT_FALSE(senders.AlertPlaced(14)) << "a mapping that names nothing stores nothing";
}

// A burst the reader cannot keep up with: the newest lines are kept, and the take says how
// many fell off in front of them instead of losing them without a word.
TEST(PendingLines, ABurstIsCountedNotDroppedSilently) {
    TThreadSafeStrings lines;
    for (int i = 0; i < 3000; ++i) lines.Add("Connected to: " + std::to_string(i));
    const auto taken = lines.TakeAll();
    ASSERT_EQ(taken.size(), TThreadSafeStrings::kMaxPending + 1);
    EXPECT_EQ(taken.front(), std::to_string(3000 - TThreadSafeStrings::kMaxPending) +
                                 " lines left out here: written faster than they were taken");
    EXPECT_EQ(taken.back(), "Connected to: 2999");
    EXPECT_EQ(lines.Dropped(), 3000 - TThreadSafeStrings::kMaxPending);
    // Said once: the next take has only what came after it.
    lines.Add("next");
    EXPECT_EQ(lines.TakeAll(), std::vector<std::string>{"next"});
}

} // namespace
} // namespace zk::test
