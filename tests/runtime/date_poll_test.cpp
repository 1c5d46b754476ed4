// Date polls move on: each one asks for the history after the last one, whether the station's
// backlog takes several replies or a stretch of it is missing (the re-poll rule then moves
// the last poll to the end of the limited window). The station simulator answers on a pty.
#include "tests/runtime/port_station.h"

#include <gtest/gtest.h>

#include <vector>

namespace zk::test {
namespace {

sim::TSimConfig TwoRecordsAReply() {
    sim::TSimConfig cfg = DemoStations();
    for (auto& st : cfg.Stations) st.MaxRecords = 2;
    return cfg;
}

struct Case {
    const char* what;
    std::int32_t backSeconds;    // the station's last poll, this far back
    std::int32_t span;           // the poll window's span (0: up to now)
    std::int32_t expectedStep;   // how far each poll moves the last poll (0: forward at all)
};

class DatePolls : public ::testing::TestWithParam<Case> {};

TEST_P(DatePolls, ThreePollsAskThreeSuccessiveWindows) {
    const Case& c = GetParam();
    FakeClock clock;
    PortWithStations port(clock, "COM7", 7, TwoRecordsAReply());
    port.setup.stations["ST1"].LastPoll = SecondsNow(clock) - c.backSeconds;

    std::vector<std::int32_t> starts;
    for (int i = 0; i < 3; ++i) {
        starts.push_back(port.setup.stations["ST1"].LastPoll);
        port.Enqueue(mtPollDate, "ST1", "POLL,ST1,DATE", TPollWindow{0, 0, c.span, ""}.Encode());
        ASSERT_EQ(port.Run("POLL,ST1,DATE"), "1") << i;
    }
    starts.push_back(port.setup.stations["ST1"].LastPoll);
    for (int i = 1; i < 4; ++i) {
        EXPECT_GT(starts[i], starts[i - 1]) << "poll " << i << " asked the window of poll " << i - 1;
        if (c.expectedStep) {
            EXPECT_EQ(starts[i] - starts[i - 1], c.expectedStep) << i;
        }
    }
    EXPECT_LT(starts.back(), SecondsNow(clock) - 3600) << "three replies do not reach the present";
}

INSTANTIATE_TEST_SUITE_P(
    Backlogs, DatePolls,
    ::testing::Values(Case{"two hours of 15-minute records, two a reply", 7200, 0, 0},
                      Case{"a stretch older than the station keeps, half an hour a poll", 8 * 86400, 1800, 1800}),
    [](const auto& info) { return info.index == 0 ? std::string("BacklogOfSeveralReplies") : std::string("MissingStretch"); });

// While the station stays connected the port keeps a copy of its record, and a Poll Wait
// starts from that copy: it must know the last poll the date poll just wrote.
TEST(DatePoll, TheConnectedStationsCopyFollowsTheLastPoll) {
    FakeClock clock;
    PortWithStations port(clock, "COM7", 7, TwoRecordsAReply());
    port.setup.stations["ST1"].LastPoll = SecondsNow(clock) - 7200;
    const std::int32_t before = port.setup.stations["ST1"].LastPoll;
    port.Enqueue(mtPollDate, "ST1", "POLL,ST1,DATE", TPollWindow{0, 0, 0, ""}.Encode());
    for (int i = 0; i < 400 && port.Control("POLL,ST1,DATE") != "1"; ++i) port.Pass(i == 0 ? 0 : 100);
    ASSERT_EQ(port.Control("POLL,ST1,DATE"), "1");
    ASSERT_EQ(port.mon->CurrentStation.Name, "ST1") << "still held";
    EXPECT_GT(port.setup.stations["ST1"].LastPoll, before);
    EXPECT_EQ(port.mon->CurrentStation.LastPoll, port.setup.stations["ST1"].LastPoll);
}

} // namespace
} // namespace zk::test
