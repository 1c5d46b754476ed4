/*
 * Tests the request queue that feeds a port's worker, and the request type it holds. It covers how
 * a request reads its comma-separated route lists and steps to its next route, and how the queue
 * orders, merges, counts and bounds requests. It also checks that the queue keeps an attached
 * display in step and stays consistent under threads and a held lock. Most tests build requests
 * with Req and read the queue order back through ForEach, comparing counters and display lines
 * against a fresh recount. The last test routes a station's request to a port monitor found
 * through a fake port directory.
 */
#include "dialogue/rtu_msg_que.h"

#include "core/setup_records.h"
#include "dialogue/route_list.h"
#include "dialogue/station_route.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace zk {
namespace {

// Records the display lines the way the monitor's memo would show them.
class MemoDisplay final : public IQueueDisplay {
public:
    // The queue reports each change by position, so this vector mirrors the queue only if every
    // insert and delete arrives with an index between 0 and the current size.
    void InsertLine(int index, const std::string& text) override { lines.insert(lines.begin() + index, text); }
    void DeleteLine(int index) override { lines.erase(lines.begin() + index); }
    // Used when a display is bound to a queue that already holds requests; the binding test
    // expects one line right after SetDisplay.
    void ResetLines(const std::vector<std::string>& l) override { lines = l; }
    std::vector<std::string> lines;
};

// The station's RTU name is the station plus "R". Addresses, delays, time-outs and dial strings
// each list two routes, while the port list defaults to the single COM1.
std::unique_ptr<TRtuMsg> Req(int priority, const std::string& station, const std::string& command,
                             std::int32_t created = 1000, int type = mtPollCurrent,
                             const std::string& data = {}, const std::string& ports = "COM1") {
    return std::make_unique<TRtuMsg>(type, priority, station, command, data, station + "R", ports,
                                     "a1,a2", "1,2", "3,4", "\"555,1\",\"10.0.0.1\"", created);
}

// Flattens the queue, in order, to entries such as "High/H1/h" so a whole ordering can be compared
// at once.
std::vector<std::string> Order(TRtuMsgQue& q) {
    std::vector<std::string> out;
    q.ForEach([&](TRtuMsg& m) { out.push_back(PriorityName(m.Priority) + "/" + m.Station + "/" + m.Command); });
    return out;
}

// The first entry of each list becomes the current route. Addresses are upper-cased ("ab7" to
// "AB7"), and delays given in seconds become milliseconds ("2.5" to 2500, "0.25" to 250). A quoted
// dial string keeps its inner comma.
TEST(TRtuMsg, RouteFieldsComeFromTheFirstFieldOfEachList) {
    TRtuMsg m(mtPollCurrent, priHigh, "ST1", "POLL,ST1,CURRENT", "", "RTU1", "COM1,COM2", "ab7,x",
              "2.5,1", "0.25,9", "\"ATDT 555,123\",\"10.0.0.1\"", 0);
    EXPECT_EQ(m.Port, "COM1");
    EXPECT_EQ(m.AddressList, "AB7,X");
    EXPECT_EQ(m.Address, "AB7");
    EXPECT_EQ(m.AckDelayMs, 2500);
    EXPECT_EQ(m.ResponseTimeoutMs, 250);
    EXPECT_EQ(m.ConnectString, "ATDT 555,123");

    // Missing or malformed time-outs read as 0 (the port's default); a missing address
    // falls back to the station's RTU name.
    TRtuMsg bare(mtPollCurrent, priHigh, "ST1", "C", "", "RTU1", "COM1", "", "abc", "5 ", "", 0);
    EXPECT_EQ(bare.Address, "RTU1");
    EXPECT_EQ(bare.AckDelayMs, 0);
    EXPECT_EQ(bare.ResponseTimeoutMs, 0);
    EXPECT_EQ(bare.ConnectString, "");

    // Out-of-range type and priority are taken as "None" instead of indexing past tables.
    TRtuMsg wild(200, 99, "S", "C", "", "", "", "", "", "", "", 0);
    EXPECT_EQ(wild.Priority, priNone);
    EXPECT_EQ(wild.MsgType, mtNone);
    EXPECT_EQ(MsgTypeName(wild.MsgType), "None");
}

// The callback is asked about the port being dropped, here COM1. After one step every list moves
// to its second entry: "2" gives 2000 and "4" gives 4000.
TEST(TRtuMsg, NextRouteDropsOneRouteFromEveryListAndKeepsDialStringsWhole) {
    TRtuMsg m(mtPollCurrent, priHigh, "ST1", "C", "", "RTU1", "COM1,COM2", "A,B", "1,2", "3,4",
              "\"555,1\",\"10.0.0.1\"", 0);
    std::vector<std::string> asked;
    auto rlp = [&](const std::string& port) {
        asked.push_back(port);
        return true;
    };
    EXPECT_TRUE(m.NextRoute(rlp));
    EXPECT_EQ(asked, std::vector<std::string>{"COM1"});
    EXPECT_EQ(m.Port, "COM2");
    EXPECT_EQ(m.Address, "B");
    EXPECT_EQ(m.AckDelayMs, 2000);
    EXPECT_EQ(m.ResponseTimeoutMs, 4000);
    EXPECT_EQ(m.ConnectString, "10.0.0.1");
    EXPECT_FALSE(m.NextRoute(rlp)) << "no route left";
    EXPECT_EQ(m.Port, "");

    // Even with a second port left, NextRoute reports false when the callback says the dropped
    // port is not RLP.
    TRtuMsg modbus(mtPollCurrent, priHigh, "ST1", "C", "", "RTU1", "COM1,COM2", "", "", "", "", 0);
    EXPECT_FALSE(modbus.NextRoute([](const std::string&) { return false; }))
        << "a route dropped from a non-RLP port does not count as re-routable";
}

TEST(TRtuMsg, DisplayTextShowsTimeOfDayAndTheFourFields) {
    // 5 * 86400 + 3725 seconds: the five whole days are dropped, and 3725 s is 1 h 2 min 5 s,
    // shown as 01:02:05.
    TRtuMsg m(mtPollCurrent, priAutoPoll, "STN1", "POLL,STN1,CURRENT", "", "", "", "", "", "", "",
              5 * 86400 + 3725);
    EXPECT_EQ(m.GetDisplayText(), "01:02:05 STN1, Auto Poll, Poll Current, POLL,STN1,CURRENT");
}

// Start 0x01020304 is stored as bytes 04 03 02 01, and End -2 as FE FF FF FF. The name starts at
// offset 12, so with the 80-character cap checked below the record ends at 92 bytes.
TEST(TPollWindow, RecordIs92BytesLittleEndianWithZeroTerminatedName) {
    TPollWindow w{0x01020304, -2, 60, "LOG1"};
    const std::string bytes = w.Encode();
    ASSERT_EQ(bytes.size(), TPollWindow::kSize);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x04\x03\x02\x01", 4));
    EXPECT_EQ(bytes.substr(4, 4), std::string("\xFE\xFF\xFF\xFF", 4));
    EXPECT_EQ(bytes.substr(12, 5), std::string("LOG1\0", 5));
    const TPollWindow back = TPollWindow::Decode(bytes);
    EXPECT_EQ(back.Start, w.Start);
    EXPECT_EQ(back.End, w.End);
    EXPECT_EQ(back.Interval, 60);
    EXPECT_EQ(back.Name, "LOG1");
    // A short or unterminated payload reads safely.
    EXPECT_EQ(TPollWindow::Decode("\x05").Start, 5);
    // 200 unterminated characters after 12 zero bytes yield a name cut at 80 characters.
    EXPECT_EQ(TPollWindow::Decode(std::string(12, '\0') + std::string(200, 'x')).Name.size(), 80u);
}

// Within Low, stations sort alphabetically (ALPHA before BETA). The overrides keep arrival order
// S, S, A instead, and the two identical overrides stay separate, so the Override counter is 3.
TEST(TRtuMsgQue, OrderIsPriorityThenStationAndOverridesKeepArrivalOrder) {
    TRtuMsgQue q;
    q.Add(Req(priHigh, "H1", "h"));
    q.Add(Req(priOverride, "S", "X"));
    q.Add(Req(priLow, "BETA", "b"));
    q.Add(Req(priEmergency, "E1", "e"));
    q.Add(Req(priOverride, "S", "X")); // same command: not merged
    q.Add(Req(priLow, "ALPHA", "a"));
    q.Add(Req(priOverride, "A", "Y"));
    EXPECT_EQ(Order(q), (std::vector<std::string>{"Emergency/E1/e", "Override/S/X", "Override/S/X",
                                                  "Override/A/Y", "High/H1/h", "Low/ALPHA/a", "Low/BETA/b"}));
    EXPECT_EQ(q.GetCounters()[priOverride], 3);
}

// The queue is Emergency/A, Emergency/T, High/S. A miss still sets index to where the key would
// go: S falls between A and T at 1, and Z falls after T at 2, the first High entry.
TEST(TRtuMsgQue, SearchReturnsTheInsertionPointWithinAPriority) {
    TRtuMsgQue q;
    q.Add(Req(priEmergency, "A", "c"));
    q.Add(Req(priEmergency, "T", "c"));
    q.Add(Req(priHigh, "S", "c"));
    TRtuMsg key(mtConnectRtu, priEmergency, "S", "", "", "", "", "", "", "", "", 0);
    int index = -1;
    EXPECT_FALSE(q.Search(key, index));
    EXPECT_EQ(index, 1) << "first Emergency request for S or later";
    key.Station = "Z";
    EXPECT_FALSE(q.Search(key, index));
    EXPECT_EQ(index, 2) << "no such Emergency request: the first non-Emergency one";
    TRtuMsg exact(mtPollCurrent, priEmergency, "t", "C", "", "", "", "", "", "", "", 0);
    EXPECT_TRUE(q.Search(exact, index)) << "station and command compare without letter case";
    EXPECT_EQ(index, 1);
}

// Each case gives the priority and creation time of the waiting and the arriving request, and what
// the single merged entry must show. Port and dial string tell whose routes survived, because the
// waiting request is moved to its second route first.
TEST(TRtuMsgQue, EqualRequestsMerge) {
    struct Case {
        const char* name;
        int waitingPriority;
        std::int32_t waitingCreated;
        int newPriority;
        std::int32_t newCreated;
        int mergedPriority;
        std::int32_t mergedCreated;
        const char* mergedData;
        const char* mergedPort;
        const char* mergedConnect;
    };
    const Case cases[] = {
        // Older waiting request: the merged one keeps its age and its place on the routes.
        {"older waiting at Auto Poll, new at Low", priAutoPoll, 100, priLow, 200, priLow, 100, "new", "COM2",
         "10.0.0.1"},
        {"older waiting at High, new at Low", priHigh, 100, priLow, 200, priHigh, 100, "new", "COM2", "10.0.0.1"},
        // Younger waiting request: the new one keeps its routes and age, takes the payload.
        {"younger waiting", priLow, 300, priLow, 200, priLow, 200, "old", "COM1", "555,1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TRtuMsgQue q;
        MemoDisplay memo;
        q.SetDisplay(&memo);
        auto waiting = Req(c.waitingPriority, "S1", "POLL,S1,CURRENT", c.waitingCreated, mtPollCurrent, "old",
                           "COM1,COM2");
        // Moving the waiting request to COM2 makes the merged Port show its origin: COM2 means the
        // waiting request's routes survived, COM1 the new one's.
        ASSERT_TRUE(waiting->NextRoute([](const std::string&) { return true; }));
        q.Add(std::move(waiting));
        q.Add(Req(priMedium, "S0", "other"));
        // Station and command differ from the waiting request only in letter case, so this is a
        // merge and Count stays 2.
        q.Add(Req(c.newPriority, "s1", "poll,s1,current", c.newCreated, mtPollCurrent, "new", "COM1,COM2"));
        ASSERT_EQ(q.Count(), 2);
        TRtuMsg* merged = nullptr;
        q.ForEach([&](TRtuMsg& m) {
            // In every case the merged entry is found by the arriving request's lower-case station
            // spelling.
            if (m.Station == "s1") merged = &m;
        });
        ASSERT_NE(merged, nullptr);
        EXPECT_EQ(merged->Priority, c.mergedPriority);
        EXPECT_EQ(merged->Created, c.mergedCreated);
        EXPECT_EQ(merged->Data, c.mergedData);
        EXPECT_EQ(merged->Port, c.mergedPort);
        EXPECT_EQ(merged->ConnectString, c.mergedConnect);
        auto counters = q.GetCounters();
        EXPECT_EQ(counters[static_cast<std::size_t>(c.mergedPriority)] + counters[priMedium], 2);
        std::vector<std::string> shown;
        q.ForEach([&](TRtuMsg& m) { shown.push_back(m.GetDisplayText()); });
        // A merge that changes priority must also rewrite the display line, not only the stored
        // request.
        EXPECT_EQ(memo.lines, shown) << "display shows the merged priority";
    }
}

TEST(TRtuMsgQue, CountersAndDisplayStayInStepThroughAddAndRemove) {
    TRtuMsgQue q;
    MemoDisplay memo;
    // Adding before the display is bound checks that binding loads the lines already queued.
    q.Add(Req(priLow, "PRE", "x"));
    q.SetDisplay(&memo);
    EXPECT_EQ(memo.lines.size(), 1u) << "binding refills the display";
    // A fixed seed makes the 2000 steps repeat exactly, so a failing step number can be
    // reproduced.
    std::mt19937 rng(7);
    for (int step = 0; step < 2000; ++step) {
        // Two steps in three add, and an empty queue always adds. Five stations, three commands
        // and creation times below 100 force frequent merges and ties.
        if (rng() % 3 != 0 || q.Count() == 0) {
            const int p = static_cast<int>(rng() % kPriorityCount);
            const std::string st = "S" + std::to_string(rng() % 5);
            const int type = static_cast<int>(rng() % 4);
            q.Add(Req(p, st, "C" + std::to_string(rng() % 3), static_cast<std::int32_t>(rng() % 100), type));
        } else {
            ASSERT_NE(q.Remove(static_cast<int>(rng() % static_cast<unsigned>(q.Count()))), nullptr);
        }
        TRtuMsgCounters expected{};
        std::vector<std::string> shown;
        const TRtuMsg* prev = nullptr;
        // After every step the counters and display are recounted from scratch, and each
        // neighbouring pair must compare in order.
        q.ForEach([&](TRtuMsg& m) {
            ++expected[m.Priority];
            shown.push_back(m.GetDisplayText());
            if (prev) {
                EXPECT_LE(CompareRtuMsg(*prev, m), 0);
            }
            prev = &m;
        });
        ASSERT_EQ(q.GetCounters(), expected) << "step " << step;
        ASSERT_EQ(memo.lines, shown) << "step " << step;
    }
    // An index equal to Count or negative returns nullptr rather than removing anything.
    EXPECT_EQ(q.Remove(q.Count()), nullptr);
    EXPECT_EQ(q.Remove(-1), nullptr);
}

// Both A requests go, although they differ in priority and message type, because only the command
// text is matched, without letter case.
TEST(TRtuMsgQue, RemoveCommandTakesEveryMatchIgnoringCase) {
    TRtuMsgQue q;
    q.Add(Req(priHigh, "A", "POLL,A,CURRENT"));
    q.Add(Req(priLow, "A", "poll,a,current", 1000, mtPollNewest));
    q.Add(Req(priLow, "B", "POLL,B,CURRENT"));
    auto removed = q.RemoveCommand("Poll,A,Current");
    EXPECT_EQ(removed.size(), 2u);
    EXPECT_EQ(q.Count(), 1);
    EXPECT_EQ(q.TakeAll().size(), 1u);
    EXPECT_EQ(q.GetCounters(), TRtuMsgCounters{});
}

// The held promise guarantees the other thread owns the lock before Add is tried. Add then waits
// 30 ms, returns -1 and does not move from r; once the lock is released the same request goes in
// at index 0.
TEST(TRtuMsgQue, BusyLockGivesUpAfterTheLimitAndLeavesTheRequestWithTheCaller) {
    TRtuMsgQue q;
    std::promise<void> held, release;
    std::thread holder([&] {
        q.Locked([&](TRtuMsgQueImpl&) {
            held.set_value();
            release.get_future().wait();
        });
    });
    held.get_future().wait();
    q.SetLockLimit(std::chrono::milliseconds(30));
    auto r = Req(priHigh, "A", "c");
    EXPECT_EQ(q.Add(std::move(r)), -1);
    EXPECT_NE(r, nullptr) << "the caller still owns the request";
    release.set_value();
    holder.join();
    EXPECT_EQ(q.Add(std::move(r)), 0);
    EXPECT_EQ(r, nullptr);
}

// A flooding client: the queue stops at its bound, the refused request stays with the
// caller, the counters never wrap, and merges and removals keep working at the bound.
TEST(TRtuMsgQue, FullQueueRefusesNewRequestsAndCountersNeverWrap) {
    // Distinct stations and commands prevent merges, so every add past kDefaultMaxRequests is a
    // new request and must be refused with kQueueFull.
    TRtuMsgQue q;
    for (int i = 0; i < 70'000; ++i) {
        auto r = Req(priHigh, "ST" + std::to_string(i), "POLL,ST" + std::to_string(i) + ",CURRENT");
        const int index = q.Add(std::move(r));
        if (i < kDefaultMaxRequests) {
            ASSERT_GE(index, 0) << i;
        } else {
            ASSERT_EQ(index, kQueueFull) << i;
            ASSERT_NE(r, nullptr) << "the caller keeps a refused request";
        }
    }
    EXPECT_EQ(q.Count(), kDefaultMaxRequests);
    EXPECT_EQ(q.GetCounters()[priHigh], kDefaultMaxRequests);

    // At the bound only a merge is taken. Overrides never merge (two equal overrides stayed
    // separate above), so an override for ST7 counts as new and is refused.
    struct Case {
        const char* what;
        int priority;
        std::string station;
        bool taken;
    };
    const Case cases[] = {
        {"an equal request merges", priEmergency, "ST5", true},
        {"a new station is refused", priHigh, "NEW", false},
        {"an override is refused", priOverride, "ST7", false},
    };
    for (const Case& c : cases) {
        auto r = Req(c.priority, c.station, "POLL," + c.station + ",CURRENT");
        EXPECT_EQ(q.Add(std::move(r)) >= 0, c.taken) << c.what;
        EXPECT_EQ(q.Count(), kDefaultMaxRequests) << c.what;
    }
    std::size_t counted = 0;
    // Whatever priority the ST5 merge left it at, the counters still total exactly the bound.
    for (auto n : q.GetCounters()) counted += n;
    EXPECT_EQ(counted, static_cast<std::size_t>(kDefaultMaxRequests));

    // One removal makes room for exactly one new request.
    ASSERT_NE(q.Remove(0), nullptr);
    EXPECT_GE(q.Add(Req(priHigh, "NEW", "POLL,NEW,CURRENT")), 0) << "a removal makes room";
    EXPECT_EQ(q.Add(Req(priHigh, "NEWER", "POLL,NEWER,CURRENT")), kQueueFull);
}

TEST(TRtuMsgQue, ConfiguredBoundIsKept) {
    TRtuMsgQue q;
    q.SetMaxRequests(3);
    for (int i = 0; i < 3; ++i) EXPECT_GE(q.Add(Req(priLow, "S" + std::to_string(i), "c")), 0);
    EXPECT_EQ(q.Add(Req(priLow, "S9", "c")), kQueueFull);
    EXPECT_EQ(q.Count(), 3);
}

// Producers add while a worker takes the most urgent request; every request comes out once.
TEST(TRtuMsgQue, ThreadsAddWhileTheWorkerTakes) {
    TRtuMsgQue q;
    MemoDisplay memo;
    q.SetDisplay(&memo);
    constexpr int kProducers = 3;
    constexpr int kEach = 400;
    std::atomic<int> producing{kProducers};
    std::vector<std::thread> producers;
    for (int t = 0; t < kProducers; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                q.Add(Req(i % kPriorityCount == priOverride ? priHigh : i % kPriorityCount, "S" + std::to_string(t),
                          "C" + std::to_string(t) + "/" + std::to_string(i)));
            --producing;
        });
    }
    std::multiset<std::string> taken;
    while (producing.load() > 0 || q.Count() > 0) {
        std::unique_ptr<TRtuMsg> m;
        // The count check and removal happen under one lock, so no producer or other caller can
        // change the queue between them.
        q.Locked([&](TRtuMsgQueImpl& impl) {
            if (impl.Count() > 0) m = impl.Remove(0);
        });
        if (m) {
            taken.insert(m->Command);
        } else {
            std::this_thread::yield();
        }
    }
    // Joining and then draining catches anything added after the worker loop last looked.
    for (auto& p : producers) p.join();
    while (auto m = q.Remove(0)) taken.insert(m->Command);
    EXPECT_EQ(taken.size(), static_cast<std::size_t>(kProducers * kEach));
    EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(), taken.size());
    EXPECT_EQ(q.GetCounters(), TRtuMsgCounters{});
    EXPECT_TRUE(memo.lines.empty());
}

// Monitors live in a std::map, so operator[] creates them and pointers to them stay valid. Lookup
// matches port names without letter case, and Enqueue reports whether that monitor's queue took
// the request.
class FakePorts final : public IPortDirectory {
public:
    struct Monitor final : IRequestPort {
        bool Enqueue(std::unique_ptr<TRtuMsg>&& r) override { return q.Add(std::move(r)) >= 0; }
        TRtuMsgQue q;
    };
    IRequestPort* FindMonitor(const std::string& port) override {
        for (auto& [name, m] : monitors)
            if (route_list::SameText(name, port)) return &m;
        return nullptr;
    }
    std::map<std::string, Monitor> monitors;
};

// COM1 has no monitor, so the route starts at com2. The request takes the second entry of each
// list, keeps the station's spelling "com2", carries the RTU name, and on its next route is
// requeued on COM3.
TEST(StationRoute, SkipsRoutesWithoutAMonitorAndRequeuesOnTheNextPort) {
    FakePorts ports;
    ports.monitors["COM2"];
    ports.monitors["COM3"];
    TStationSetup st;
    st.Name = "ST1";
    st.RtuName = "RTU1";
    st.Ports = "COM1,com2,COM3";
    st.Addresses = "a,b,c";
    st.AckDelays = "1,2,3";
    st.ResponseTimeouts = "4,5,6";
    st.ConnectStrings = "\"x,1\",\"y\",\"z\"";
    auto route = FindStationRoute(ports, st);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->Monitor, &ports.monitors["COM2"]);
    auto r = MakeRequest(*route, mtPollCurrent, priHigh, "ST1", "POLL,ST1,CURRENT");
    EXPECT_EQ(r->Port, "com2");
    EXPECT_EQ(r->Address, "B");
    EXPECT_EQ(r->ConnectString, "y");
    EXPECT_EQ(r->StationName, "RTU1");

    ASSERT_TRUE(r->NextRoute([](const std::string&) { return true; }));
    EXPECT_TRUE(Requeue(ports, std::move(r)));
    EXPECT_EQ(ports.monitors["COM3"].q.Count(), 1);

    auto lost = MakeRequest(*route, mtPollCurrent, priHigh, "ST1", "c");
    // ParseRoute is called after PortList changes so the current route is read from NET9, a port
    // with no monitor.
    lost->PortList = "NET9";
    lost->ParseRoute();
    EXPECT_FALSE(Requeue(ports, std::move(lost)));
    EXPECT_NE(lost, nullptr) << "the caller keeps and frees an undeliverable request";

    // With only COM7, which has no monitor, no route exists.
    st.Ports = "COM7";
    EXPECT_FALSE(FindStationRoute(ports, st));
}

} // namespace
} // namespace zk
