// Poll groups and the scheduler on a fake clock: due times, clock jumps, what one run queues
// at the port monitors, the clients check, triggers, the schedule panel and "$ISPOLLING".
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "app/poll_clients.h"
#include "app/poll_group.h"
#include "app/poll_scheduler.h"
#include "core/text_format.h"
#include "tests/sched/sched_fakes.h"

using namespace zk;
using namespace zk::test;

namespace {

// Every time falls on one day, so expected values read as clock times that differ only in hour,
// minute and second.
ProgramTime At(int hour, int minute, int second) { return EncodeSeconds(2026, 12, 12, hour, minute, second); }

// Slots lie at base plus whole multiples of interval, and the result is the first slot strictly
// after now. At 10:05:00 with 3600 and 600 that is 10:10:00, but at exactly 10:10:00 it is
// 11:10:00. Bases of 4200 and -3000 both equal 600 modulo 3600, so they pick the same slot.
TEST(PollGroupDueTime, SlotsAfterNow) {
    struct Case {
        ProgramTime now;
        std::int32_t interval, base;
        ProgramTime expected;
    } cases[] = {
        {At(10, 5, 0), 3600, 600, At(10, 10, 0)},    // ten past, every hour
        {At(10, 10, 0), 3600, 600, At(11, 10, 0)},   // on the slot: the next one
        {At(10, 10, 1), 3600, 600, At(11, 10, 0)},
        {At(10, 5, 0), 3600, 4200, At(10, 10, 0)},   // base beyond the interval is reduced
        {At(10, 5, 0), 3600, -3000, At(10, 10, 0)},  // a negative base lands on the same slots
        {At(10, 0, 59), 60, 0, At(10, 1, 0)},
        {1000, 60, 0, 1020},
        {1020, 60, 0, 1080},
        {At(10, 5, 0), 0, 600, 0},                   // interval 0: disabled
        {At(10, 5, 0), -60, 0, 0},                   // a negative interval too
        {At(10, 5, 0), INT32_MAX, 1000, INT32_MAX},  // past the end of program time: never
    };
    // With raw seconds, 1000 every 60 gives 1020 (17 × 60), and 1020 itself gives 1080; a slot
    // past INT32_MAX cannot be held, so INT32_MAX comes back.
    for (const Case& c : cases) {
        EXPECT_EQ(PollGroupDueTime(c.now, c.interval, c.base), c.expected)
            << c.now << " every " << c.interval << " from " << c.base;
    }
    // Within range it is the core slot rule.
    EXPECT_EQ(PollGroupDueTime(At(9, 59, 59), 900, 120), NextDueTime(At(9, 59, 59), 900, 120));
}

// Poll types 0..5 and time-sync modes 1..4 have names, and the values just outside those ranges (6
// and 0) give empty text. The list splitter trims spaces and drops empty fields.
TEST(PollGroupNames, DisplayNames) {
    EXPECT_EQ(PollTypeDisplayName(0), "None");
    EXPECT_EQ(PollTypeDisplayName(5), "Wait");
    EXPECT_EQ(PollTypeDisplayName(6), "");
    EXPECT_EQ(TimeSyncDisplayName(1), "No");
    EXPECT_EQ(TimeSyncDisplayName(4), "All");
    EXPECT_EQ(TimeSyncDisplayName(0), "");
    EXPECT_EQ(PollGroupListFields(" ST1, ST2,,ST3 "), (std::vector<std::string>{"ST1", "ST2", "ST3"}));
}

// A scheduler over fake surroundings with the groups of a setup server.
struct Rig {
    FakeRunHost host;
    FakeScheduleView view;
    TestClock clock;
    PollGroupSetupServer setup;
    // Declared after host, view and clock because members are built in declaration order, and the
    // scheduler takes references to all three.
    TPollScheduler scheduler{host, view, clock.fake};

    // The stations cover poll types 3, 2 and 4; ST3 lists COM2 ahead of COM1.
    Rig() {
        host.setup = &setup;
        host.Add(Station("ST1", "COM1", 3));
        host.Add(Station("ST2", "COM1", 2));
        host.Add(Station("ST3", "COM2,COM1", 4));
    }
    // Set the clock, drop the old groups and build from the server's list. The last tick is set to
    // now so the first tick sees no gap, then one tick and a refresh fill the view with the next
    // group.
    void Load(const std::string& list, ProgramTime now) {
        clock.SetTime(now);
        TVUVAzevarSetup server;
        server.PollGroups = list;
        scheduler.ClearPollGroups();
        scheduler.BuildPollGroups(server);
        scheduler.SetLastTick(clock.Now());
        scheduler.PollTimerTimer();
        scheduler.RefreshScheduleDisplay();
    }
    // One tick a second, like the poll timer.
    void Run(int seconds) {
        // Ticks and wall clock advance together one second at a time, so the scheduler never sees
        // a jump.
        for (int i = 0; i < seconds; ++i) {
            clock.Advance(1);
            scheduler.PollTimerTimer();
        }
    }
    // Counts the requests still queued on every port, so the count grows across runs until
    // ClearRequests.
    std::size_t Polls() { return host.ports.Queued(); }
};

// Group 2 belongs to another server and X is not a number, so only 7 and 3 remain, in the list's
// order rather than the map's; group 3's server is written in lower case and still matches.
TEST(PollGroupList, BuildKeepsOwnNumberedGroupsInListOrder) {
    Rig rig;
    rig.setup.groups["7"] = GroupSetup("SEVEN", "ST1", 60, 0);
    rig.setup.groups["2"] = GroupSetup("OTHER", "ST2", 60, 0);
    rig.setup.groups["2"].Server = "ELSEWHERE";
    rig.setup.groups["3"] = GroupSetup("THREE", "ST3", 60, 0);
    rig.setup.groups["3"].Server = "zkrtu";  // letter case does not matter
    rig.Load("7,2,X,3", At(10, 0, 0));
    ASSERT_EQ(rig.scheduler.Groups().Groups().size(), 2u);
    EXPECT_EQ(rig.scheduler.ListedGroups(), (std::vector<std::string>{"7", "3"}));
    EXPECT_EQ(rig.scheduler.Groups().Groups()[0].Setup.Name, "SEVEN");
    // Loaded at 10:00:00 with a 60 s interval, the first slot strictly after now is 10:01:00.
    EXPECT_EQ(rig.scheduler.Groups().Groups()[0].NextDue, At(10, 1, 0));
    // 7 + 65536 has the same low 16 bits as 7, so the lookup finds group 7.
    EXPECT_NE(rig.scheduler.Groups().Find(7 + 65536), nullptr);  // 16 bits are compared
}

TEST(PollScheduler, AGroupOfTenThousandStationsPollsEveryOne) {
    // 69,999 characters of station names: more than the scanner takes at once.
    Rig rig;
    std::string stations;
    // 10000 six-character names joined by 9999 separators make the 69,999 characters.
    for (int i = 0; i < 10000; ++i) {
        const std::string name = FormatList("ST%04w", {i});
        AppendFormatList(stations, "%P", {name});
        rig.host.Add(Station(name, "COM1", 3));
    }
    rig.setup.groups["1"] = GroupSetup("ALL", stations, 3600, 0);
    // The second field is one character over kMaxScanText, so only ST0001 before it is kept, and
    // one status line reports this when the groups load.
    rig.setup.groups["2"] = GroupSetup("CUT", "ST0001," + std::string(kMaxScanText + 1, 'X'), 3600, 0);
    rig.Load("1,2", At(10, 5, 0));
    // The one limit left is said at the load, with the list's name.
    EXPECT_EQ(rig.host.lines, (std::vector<std::string>{"The list Stations of poll group 2: its field 2 is longer than "
                                                        "65535 characters; only the 1 fields before it are used"}));
    // Both groups are due at 11:00:00; group 1 comes first in the list, so the view lists all
    // 10000 of its stations.
    EXPECT_EQ(rig.view.stations.size(), 10000u);
    EXPECT_TRUE(rig.scheduler.TriggerPollGroup(1));
    ASSERT_EQ(rig.Polls(), 10000u);
    // The trigger queues one CURRENT poll per station in list order, so the last request is
    // ST9999's.
    EXPECT_EQ(rig.host.Requests().back()->Command, "POLL,ST9999,CURRENT");
}

// Loaded at 10:05:00, the group is due in 300 s: 299 ticks queue nothing, the 300th runs it, and
// the view shows the new 11:10:00 slot at once.
TEST(PollScheduler, HourlyGroupRunsAtTenPastAndEveryHour) {
    Rig rig;
    rig.setup.groups["1"] = GroupSetup("HOURLY", "ST1", 3600, 600);
    rig.Load("1", At(10, 5, 0));
    EXPECT_EQ(rig.view.group, "1");
    EXPECT_EQ(rig.view.time, FormatList("%j", {At(10, 10, 0)}));
    EXPECT_EQ(rig.view.panel, FormatList("Poll: %w at %j", {1, At(10, 10, 0)}));
    EXPECT_EQ(rig.view.stations, (std::vector<std::string>{"ST1"}));

    rig.Run(299);
    EXPECT_EQ(rig.Polls(), 0u);
    rig.Run(1);  // 10:10:00
    EXPECT_EQ(rig.Polls(), 1u);
    EXPECT_EQ(rig.scheduler.NextDue(), At(11, 10, 0));
    EXPECT_EQ(rig.view.time, FormatList("%j", {At(11, 10, 0)}));
    // 3599 more ticks reach 11:09:59, one second short of the slot.
    rig.Run(3599);
    EXPECT_EQ(rig.Polls(), 1u);
    rig.Run(1);  // 11:10:00
    EXPECT_EQ(rig.Polls(), 2u);
}

TEST(PollScheduler, ForwardJumpRunsAMissedGroupOnceAndBackwardJumpReschedules) {
    Rig rig;
    rig.setup.groups["1"] = GroupSetup("MINUTE", "ST1", 60, 0);
    rig.Load("1", At(10, 0, 30));
    // The machine sleeps three hours: one run, not one per missed minute.
    rig.clock.SetTime(At(13, 0, 15));
    // After the jump from 10:00:30 to 13:00:15 the missed group runs once and takes the next slot
    // after the new time, 13:01:00; 44 ticks then reach 13:00:59 and the 45th runs it.
    rig.scheduler.PollTimerTimer();
    EXPECT_EQ(rig.Polls(), 1u);
    EXPECT_EQ(rig.scheduler.NextDue(), At(13, 1, 0));
    rig.Run(44);
    EXPECT_EQ(rig.Polls(), 1u);
    rig.Run(1);
    EXPECT_EQ(rig.Polls(), 2u);

    // Set back an hour: the group follows the clock instead of waiting for 14:02.
    rig.clock.SetTime(At(12, 1, 10));
    // After going back to 12:01:10 nothing runs, and the due time is worked out again from now as
    // 12:02:00; the 50 ticks that follow reach it.
    rig.scheduler.PollTimerTimer();
    EXPECT_EQ(rig.Polls(), 2u);
    EXPECT_EQ(rig.scheduler.NextDue(), At(12, 2, 0));
    EXPECT_EQ(rig.view.time, FormatList("%j", {At(12, 2, 0)}));
    rig.Run(50);
    EXPECT_EQ(rig.Polls(), 3u);

    // A small step (at most 5 s) is no jump: the slot passed over runs as usual.
    rig.clock.SetTime(At(12, 2, 59));
    rig.scheduler.PollTimerTimer();
    rig.clock.SetTime(At(12, 3, 4));
    rig.scheduler.PollTimerTimer();
    // The 5 s step from 12:02:59 to 12:03:04 passes the 12:03:00 slot, which runs as the fourth
    // poll.
    EXPECT_EQ(rig.Polls(), 4u);
}

// Loaded at 10:30 the group is due at 11:00. With the clock back at 8:30 and the last tick set 10
// s behind, the tick works the slot out again from 8:30 as 9:00 and runs nothing.
TEST(PollScheduler, TimeChangeHandlingRecomputesFromNow) {
    Rig rig;
    rig.setup.groups["1"] = GroupSetup("HOURLY", "ST1", 3600, 0);
    rig.Load("1", At(10, 30, 0));
    rig.clock.SetTime(At(8, 30, 0));
    rig.scheduler.SetLastTick(rig.clock.Now() - 10);  // what the lifecycle does on a time change
    rig.scheduler.PollTimerTimer();
    EXPECT_EQ(rig.Polls(), 0u);
    EXPECT_EQ(rig.scheduler.NextDue(), At(9, 0, 0));
}

// Group 5 is listed before group 4, so at 10:01:00 ST2 is queued before ST1, and the view keeps
// showing group 5 and its station.
TEST(PollScheduler, TwoGroupsDueTogetherRunInListOrderAndTheFirstIsShown) {
    Rig rig;
    rig.setup.groups["5"] = GroupSetup("A", "ST2", 60, 0);
    rig.setup.groups["4"] = GroupSetup("B", "ST1", 60, 0);
    rig.Load("5,4", At(10, 0, 30));
    EXPECT_EQ(rig.view.group, "5");
    rig.Run(30);
    auto requests = rig.host.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]->Station, "ST2");
    EXPECT_EQ(requests[1]->Station, "ST1");
    EXPECT_EQ(rig.view.group, "5");
    EXPECT_EQ(rig.view.stations, (std::vector<std::string>{"ST2"}));
}

// Group 1 is switched off and group 2 has interval 0, so neither has a due time and the view shows
// its no-group texts. A trigger runs either one but leaves it unscheduled; group 3 was never
// loaded, so its trigger is refused.
TEST(PollScheduler, DisabledGroupsRunOnlyWhenTriggered) {
    Rig rig;
    rig.setup.groups["1"] = GroupSetup("OFF", "ST1", 60, 0);
    rig.setup.groups["1"].Enabled = false;
    rig.setup.groups["2"] = GroupSetup("NOINTERVAL", "ST2", 0, 0);
    rig.Load("1,2", At(10, 0, 0));
    EXPECT_EQ(rig.view.group, "NONE");
    EXPECT_EQ(rig.view.time, "00/00/0000 00:00:00");
    EXPECT_EQ(rig.view.panel, "No Active Poll Groups");
    rig.Run(180);
    EXPECT_EQ(rig.Polls(), 0u);

    EXPECT_TRUE(rig.scheduler.TriggerPollGroup(1));
    EXPECT_TRUE(rig.scheduler.TriggerPollGroup(2));
    EXPECT_FALSE(rig.scheduler.TriggerPollGroup(3));
    EXPECT_EQ(rig.Polls(), 2u);
    EXPECT_EQ(rig.scheduler.Groups().Find(2)->NextDue, 0);  // still disabled
    rig.Run(120);
    EXPECT_EQ(rig.Polls(), 2u);
}

// With no groups loaded the next label is NONE, so the trigger fails, posts error 707 and brings
// the status window forward once.
TEST(PollScheduler, TriggerNextUsesTheLabelAndRefusesNone) {
    Rig rig;
    rig.Load("", At(10, 0, 0));
    EXPECT_FALSE(rig.scheduler.TriggerNextPollGroup());
    EXPECT_EQ(rig.host.lines.back(), "Error 707: Warning, unable to trigger poll group NONE");
    EXPECT_EQ(rig.host.fronts, 1);

    rig.setup.groups["3"] = GroupSetup("G", "ST1,ST2", 600, 0);
    rig.Load("3", At(10, 0, 5));
    // Loaded at 10:00:05 with a 600 s interval, the slot is 10:10:00; the trigger polls both
    // stations and works from the current tick, which yields the same slot.
    EXPECT_TRUE(rig.scheduler.TriggerNextPollGroup());
    EXPECT_EQ(rig.Polls(), 2u);
    // Rescheduled from the current tick: the next slot is unchanged.
    EXPECT_EQ(rig.scheduler.Groups().Find(3)->NextDue, At(10, 10, 0));
}

// With the window reported closed, the first tick warns, stops scheduling, sets the panel to
// Disabled and posts one line; 120 more ticks poll nothing and repeat nothing, though PollInfo
// still names group 1.
TEST(PollScheduler, ClosedStatusWindowWarnsStopsAndReinitializeRestarts) {
    Rig rig;
    rig.setup.groups["1"] = GroupSetup("MINUTE", "ST1", 60, 0);
    rig.Load("1", At(10, 0, 0));
    rig.view.open = false;
    rig.Run(1);
    ASSERT_EQ(rig.view.warnings.size(), 1u);
    EXPECT_EQ(rig.view.warnings[0], "Error 730: Pollgroup Status window is closed.  Please ReInitialize ZK Rtu");
    EXPECT_TRUE(rig.scheduler.Stopped());
    // The status bar stops naming the next poll, and the log hears why, once.
    EXPECT_EQ(rig.view.panel, "Disabled");
    const std::vector<std::string> stopLine{
        "Error 730: Pollgroup Status window is closed.  Please ReInitialize ZK Rtu; scheduled polling stops"};
    EXPECT_EQ(rig.host.lines, stopLine);
    rig.Run(120);  // the timer keeps firing; nothing runs and the message is not repeated
    EXPECT_EQ(rig.view.warnings.size(), 1u);
    EXPECT_EQ(rig.host.lines, stopLine);
    EXPECT_EQ(rig.Polls(), 0u);
    EXPECT_EQ(rig.scheduler.PollInfo("GROUP"), "1");

    // A time change runs the handler again: more than 30 s later the message comes again.
    rig.scheduler.SetLastTick(rig.clock.Now() - 10);
    rig.scheduler.PollTimerTimer();
    EXPECT_EQ(rig.view.warnings.size(), 2u);
    // Calling the stored callback acts as the operator's Ignore, so the time change 40 s later
    // brings no new warning and the panel stays Disabled.
    rig.view.ignore();  // the operator picks Ignore
    rig.Run(40);
    rig.scheduler.SetLastTick(rig.clock.Now() - 10);
    rig.scheduler.PollTimerTimer();
    rig.scheduler.RefreshScheduleDisplay();
    EXPECT_EQ(rig.view.warnings.size(), 2u);
    EXPECT_EQ(rig.view.panel, "Disabled");

    // Reinitialization: a new status window, the groups loaded again, the last tick set.
    rig.view.open = true;
    // Reloading at 10:02:41 clears Stopped, and 60 ticks pass the 10:03:00 slot, so one poll is
    // queued.
    rig.Load("1", rig.clock.Now());
    rig.Run(60);
    EXPECT_EQ(rig.Polls(), 1u);
    EXPECT_FALSE(rig.scheduler.Stopped());
}

TEST(PollScheduler, PollInfoAndIsPolling) {
    Rig rig;
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data(nullptr, catalogue, nullptr);
    rig.host.data = &data;
    rig.setup.groups["1"] = GroupSetup("MINUTE", "ST1", 60, 0);
    rig.Load("1", At(10, 0, 0));
    EXPECT_FALSE(data.ItemExists("$ISPOLLING"));  // only the start-up registers it
    // Loading does not create the item, so it is added by hand, as start-up would do.
    data.AddItem("$ISPOLLING");
    rig.Run(60);
    std::string value;
    ASSERT_TRUE(data.ReadValue("$ISPOLLING", value));
    // Right after the 10:01:00 run the request still sits on COM1, so the value is YES; once the
    // queues are emptied, the next tick writes NO.
    EXPECT_EQ(value, "YES");
    rig.host.ClearRequests();
    rig.Run(1);
    ASSERT_TRUE(data.ReadValue("$ISPOLLING", value));
    EXPECT_EQ(value, "NO");

    // Keys match in any letter case; TIME is 10:02:00, the slot after the 10:01:01 tick, and an
    // unknown key gives empty text.
    EXPECT_EQ(rig.scheduler.PollInfo("group"), "1");
    EXPECT_EQ(rig.scheduler.PollInfo("TIME"), FormatList("%j", {At(10, 2, 0)}));
    EXPECT_EQ(rig.scheduler.PollInfo("STATUS"), "newest\r\noldest\r\n");
    EXPECT_EQ(rig.scheduler.PollInfo("OTHER"), "");
}

// One run of a group, straight through the runner.
struct RunRig {
    FakeRunHost host;
    TPollGroupRunner runner{host};
    TPollGroup group;
    // The five stations cover a CURRENT poll (ST1), a DATE poll (ST2), a Wait poll (ST3), polling
    // switched off (ST4) and a non-RLP port (MB).
    RunRig() {
        host.Add(Station("ST1", "COM1", 3));
        host.Add(Station("ST2", "COM1", 1));
        host.Add(Station("ST3", "COM1", 5));
        TStationSetup off = Station("ST4", "COM1", 3);
        off.PollEnabled = false;
        host.Add(off);
        host.Add(Station("MB", "MODBUS1", 3));
        group.Number = 1;
        group.Setup = GroupSetup("G", "ST1,ST2,ST3,ST4,MB", 60, 0);
    }
    void Run() { runner.RunPollGroup(group); }
};

TEST(PollGroupRunner, OneRequestPerEnabledStationWithTypeAndPriority) {
    RunRig rig;
    // Poll type 3 gives CURRENT at auto-poll priority, type 1 gives DATE, and type 5 sends a DATE
    // command as a Wait message at emergency priority.
    rig.Run();
    auto r = rig.host.Requests();
    ASSERT_EQ(r.size(), 3u);  // ST4 is not poll-enabled, MB has no RLP port
    EXPECT_EQ(r[0]->MsgType, mtPollCurrent);
    EXPECT_EQ(r[0]->Priority, priAutoPoll);
    EXPECT_EQ(r[0]->Command, "POLL,ST1,CURRENT");
    EXPECT_EQ(r[0]->Data, "");
    EXPECT_EQ(r[0]->Port, "COM1");
    EXPECT_EQ(r[1]->MsgType, mtPollDate);
    EXPECT_EQ(r[1]->Command, "POLL,ST2,DATE");
    EXPECT_EQ(r[1]->Data, "");  // no span and the default log: no window record
    EXPECT_EQ(r[2]->MsgType, mtPollWait);
    EXPECT_EQ(r[2]->Priority, priEmergency);
    EXPECT_EQ(r[2]->Command, "POLL,ST3,DATE");
    EXPECT_EQ(rig.host.lines, (std::vector<std::string>{"Polling station: ST1", "Polling station: ST2",
                                                        "Polling station: ST3"}));

    // Override: every request at priority 1; the group's poll type replaces the station's.
    rig.host.ClearRequests();
    // With Override set every request gets priOverride, and PollTypeOverride 2 turns each station
    // into a NEWEST poll.
    rig.group.Setup.Override = true;
    rig.group.Setup.PollTypeOverride = 2;
    rig.Run();
    for (TRtuMsg* m : rig.host.Requests()) {
        EXPECT_EQ(m->Priority, priOverride);
        EXPECT_EQ(m->MsgType, mtPollNewest);
        EXPECT_EQ(m->Command, "POLL," + m->Station + ",NEWEST");
    }
}

// Each poll type maps to a message type, a priority and a command word, and type 4 uses NEWEST
// just as type 2 does. Only date types 1 and 5 carry a window record, here with Start and End at 0
// and the group's 3600 s span.
TEST(PollGroupRunner, PollTypesAndDateWindows) {
    struct Case {
        int pollType;
        int msgType;
        int priority;
        const char* word;
    } cases[] = {{1, mtPollDate, priAutoPoll, "DATE"},     {2, mtPollNewest, priAutoPoll, "NEWEST"},
                 {3, mtPollCurrent, priAutoPoll, "CURRENT"}, {4, mtPollNoWait, priAutoPoll, "NEWEST"},
                 {5, mtPollWait, priEmergency, "DATE"}};
    for (const Case& c : cases) {
        RunRig rig;
        rig.group.Setup.Stations = "ST1";
        rig.group.Setup.PollTypeOverride = static_cast<std::uint8_t>(c.pollType);
        rig.group.Setup.DateSpan = 3600;
        rig.Run();
        auto r = rig.host.Requests();
        ASSERT_EQ(r.size(), 1u) << c.pollType;
        EXPECT_EQ(r[0]->MsgType, c.msgType);
        EXPECT_EQ(r[0]->Priority, c.priority);
        EXPECT_EQ(r[0]->Command, std::string("POLL,ST1,") + c.word);
        if (c.pollType == 1 || c.pollType == 5) {
            const TPollWindow w = TPollWindow::Decode(r[0]->Data);
            EXPECT_EQ(r[0]->Data.size(), TPollWindow::kSize);
            EXPECT_EQ(w.Start, 0);
            EXPECT_EQ(w.End, 0);
            EXPECT_EQ(w.Interval, 3600);
            EXPECT_EQ(w.Name, "");
        } else {
            EXPECT_EQ(r[0]->Data, "");
        }
    }
    // A station log of its own goes with a date poll even without a span.
    RunRig rig;
    // ST2 polls by date with no span, yet its own log name HOURLY is enough to attach a window
    // record naming it.
    rig.host.stations["ST2"].LogFile = "HOURLY";
    rig.group.Setup.Stations = "ST2";
    rig.Run();
    ASSERT_EQ(rig.host.Requests().size(), 1u);
    EXPECT_EQ(TPollWindow::Decode(rig.host.Requests()[0]->Data).Name, "HOURLY");
}

TEST(PollGroupRunner, StationProblemsAreReportedAndTheRunGoesOn) {
    // Each bad station posts its error, brings the status window forward and is skipped, and the
    // run carries on to ST1. GHOST is unknown, so its port text is empty.
    RunRig rig;
    rig.host.Add(Station("NOTYPE", "COM1", 0));
    rig.host.Add(Station("FAR", "COM9,COM8", 3));
    rig.group.Setup.Stations = "NOTYPE,FAR,GHOST,ST1";
    rig.Run();
    EXPECT_EQ(rig.host.lines[0], "Error 704: Warning, cannot poll station NOTYPE. Invalid PollType");
    EXPECT_EQ(rig.host.lines[1],
              "Error 705: Warning, cannot poll station FAR; not defined or comport COM9,COM8 is not running");
    EXPECT_EQ(rig.host.lines[2],
              "Error 705: Warning, cannot poll station GHOST; not defined or comport  is not running");
    EXPECT_EQ(rig.host.lines[3], "Polling station: ST1");
    EXPECT_EQ(rig.host.fronts, 3);
    EXPECT_EQ(rig.host.Requests().size(), 1u);

    // A monitor that will not take the request counts as a port that does not run.
    rig.host.ClearRequests();
    // A refused request is not queued and gives error 705 naming the station's port.
    rig.host.ports.Monitor("COM1").refuse = true;
    rig.group.Setup.Stations = "ST1";
    rig.Run();
    EXPECT_EQ(rig.host.lines.back(),
              "Error 705: Warning, cannot poll station ST1; not defined or comport COM1 is not running");
}

TEST(PollGroupRunner, ControlCommandAndControlOnly) {
    // The %p in the control text becomes each station's name, and the command is sent with the
    // value 10. With ControlOnly nothing is queued; without it, a failing command posts error 703
    // and both polls still queue.
    RunRig rig;
    rig.group.Setup.Stations = "ST1,ST2";
    rig.group.Setup.Control = "SELECTCONTROL,%p,GATE";
    rig.group.Setup.ControlOnly = true;
    rig.Run();
    EXPECT_EQ(rig.host.commands, (std::vector<std::string>{"SELECTCONTROL,ST1,GATE=10", "SELECTCONTROL,ST2,GATE=10"}));
    EXPECT_EQ(rig.host.ports.Queued(), 0u);

    rig.host.commands.clear();
    rig.group.Setup.ControlOnly = false;
    rig.host.commandResult = false;
    rig.Run();
    EXPECT_EQ(rig.host.commands.size(), 2u);
    EXPECT_EQ(rig.host.lines[0], "Error 703: Warning, invalid poll group control SELECTCONTROL,ST1,GATE on station ST1");
    EXPECT_EQ(rig.host.ports.Queued(), 2u);  // a failed control does not stop the poll
}

// cmYes queues SETCLOCK then the poll for each station, giving four requests for two stations, and
// cmOnly queues only the clock sets. cmAll polls each station and then sends one SETCLOCK,* on the
// ClockStation port, keeping that port name's letter case.
TEST(PollGroupRunner, ClockModes) {
    {
        RunRig rig;  // Yes: set the clock, then poll
        rig.group.Setup.Stations = "ST1,ST2";
        rig.group.Setup.ClockMode = cmYes;
        rig.Run();
        auto r = rig.host.Requests();
        ASSERT_EQ(r.size(), 4u);
        EXPECT_EQ(r[0]->MsgType, mtSetClock);
        EXPECT_EQ(r[0]->Command, "SETCLOCK,ST1");
        EXPECT_EQ(r[0]->Data, "YMDHMS");
        EXPECT_EQ(r[0]->Priority, priAutoPoll);
        EXPECT_EQ(r[1]->MsgType, mtPollCurrent);
        EXPECT_EQ(r[2]->Command, "SETCLOCK,ST2");
    }
    {
        RunRig rig;  // Only: no poll at all
        rig.group.Setup.Stations = "ST1,ST2";
        rig.group.Setup.ClockMode = cmOnly;
        rig.group.Setup.Override = true;
        rig.Run();
        auto r = rig.host.Requests();
        ASSERT_EQ(r.size(), 2u);
        for (TRtuMsg* m : r) {
            EXPECT_EQ(m->MsgType, mtSetClock);
            EXPECT_EQ(m->Priority, priOverride);
        }
    }
    {
        RunRig rig;  // All: the polls, then one broadcast through the time sync port
        rig.group.Setup.Stations = "ST1,ST2";
        rig.group.Setup.ClockMode = cmAll;
        rig.group.Setup.ClockStation = "radio";
        rig.Run();
        EXPECT_EQ(rig.host.Requests().size(), 2u);
        auto b = rig.host.Requests("RADIO");
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(b[0]->MsgType, mtSetClock);
        EXPECT_EQ(b[0]->Station, "*");
        EXPECT_EQ(b[0]->Address, "*");
        EXPECT_EQ(b[0]->Command, "SETCLOCK,*");
        EXPECT_EQ(b[0]->Data, "YMDHMS");
        EXPECT_EQ(b[0]->Port, "radio");
        EXPECT_EQ(b[0]->ConnectString, "");
        EXPECT_EQ(b[0]->Priority, priAutoPoll);
        // Nobody answers a broadcast: the waits are seconds, not hours.
        EXPECT_EQ(b[0]->AckDelayMs, 10000);
        EXPECT_EQ(b[0]->ResponseTimeoutMs, 30000);
        EXPECT_EQ(rig.host.lookups.back(), "*");
    }
    {
        RunRig rig;  // All through a port that does not run
        rig.group.Setup.Stations = "ST1";
        rig.group.Setup.ClockMode = cmAll;
        rig.group.Setup.ClockStation = "None";
        // None is not a running port, so the broadcast fails with error 705 and only ST1's poll is
        // queued.
        rig.Run();
        EXPECT_EQ(rig.host.lines.back(),
                  "Error 705: Warning, cannot poll station *; not defined or comport None is not running");
        EXPECT_EQ(rig.host.ports.Queued(), 1u);
    }
}

TEST(PollGroupRunner, ClientsMustRunAndTablesAreReset) {
    // The client list is split at commas and trimmed; Logger is not running, so the whole group is
    // skipped with error 702 before any poll or table reset. Once it runs, the poll queues and the
    // tables are cleared once.
    RunRig rig;
    rig.group.Setup.Stations = "ST1";
    rig.group.Setup.Clients = "ZKDataStore.EXE, Logger";
    rig.group.Setup.ResetTables = true;
    rig.host.running = {"ZKDATASTORE.EXE"};
    rig.Run();
    EXPECT_EQ(rig.host.lines, (std::vector<std::string>{"Error 702: Warning, cannot poll group G. Client Logger is not running"}));
    EXPECT_EQ(rig.host.ports.Queued(), 0u);
    EXPECT_EQ(rig.host.tableClears, 0);

    rig.host.running.insert("LOGGER");
    rig.Run();
    EXPECT_EQ(rig.host.ports.Queued(), 1u);
    EXPECT_EQ(rig.host.tableClears, 1);
}

TEST(ClientProbe, ProcessNamesFromTheProcessTable) {
    // As these cases show, names match once the directory, in either separator style, and the .exe
    // ending are dropped, ignoring letter case; different names and two empty names do not match.
    EXPECT_TRUE(ProgramNameMatches("ZKDataStore.EXE", "zkdatastore"));
    EXPECT_TRUE(ProgramNameMatches("C:\\Tools\\Logger.exe", "/usr/bin/logger"));
    EXPECT_FALSE(ProgramNameMatches("Logger", "Logger2"));
    EXPECT_FALSE(ProgramNameMatches("", ""));

    const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                       ("sched-proc-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "12");
    std::filesystem::create_directories(root / "345");
    std::filesystem::create_directories(root / "self");
    std::ofstream(root / "12" / "comm") << "zkdatastore\n";
    std::ofstream(root / "345" / "comm") << "AVeryLongProgra\n";  // cut at 15 characters
    {
        std::ofstream cmd(root / "345" / "cmdline", std::ios::binary);
        // The comm name is cut at 15 characters, so the full name is only in cmdline, whose first
        // NUL-separated field is the path; the length 33 keeps the embedded NULs in the string.
        cmd << std::string("/opt/AVeryLongProgramName\0--flag\0", 33);
    }
    std::ofstream(root / "self" / "comm") << "ghost\n";
    TClientProbe probe(QDBusConnection(QStringLiteral("not-connected")), root);
    EXPECT_TRUE(probe.IsRunning("ZKDataStore.EXE"));
    EXPECT_TRUE(probe.IsRunning("AVeryLongProgramName"));
    EXPECT_FALSE(probe.IsRunning("ghost"));  // only numbered entries are processes
    EXPECT_FALSE(probe.IsRunning("org.example.Nobody"));
    std::filesystem::remove_all(root);
    // After the tree is removed, not even a name found earlier counts as running.
    EXPECT_FALSE(TClientProbe(QDBusConnection(QStringLiteral("not-connected")), root).IsRunning("zkdatastore"));
}

} // namespace
