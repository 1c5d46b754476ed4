// Dialogues against a scripted station over a real pty pair; time-outs on the fake clock.
#include "pty_station.h"

#include "dialogue/setup_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace zk::test {
namespace {

using std::chrono::milliseconds;

// Prefix of every acknowledgement body the tests expect the server to send. The acknowledged
// opcode is appended as the fourth byte, the byte IsAckOf checks, so kAck + "05" is the ack of a
// message whose body starts with 05.
const std::string kAck = "00 01 00 ";

// One port: the pty, both ends of the line, its queue and its runtime.
struct TestPort {
    // Members are built in declaration order, not initializer order. pty comes first so both of
    // its ends exist before link and station take them. trace, log and queue come before runtime,
    // which keeps references to them; moving runtime above any of them would hand it objects not
    // yet constructed.
    TestPort(const std::string& name, std::uint8_t type, const IClock& clock, TDialogueServices& services,
             const std::string& unit = "RTU1")
        : link(pty.master(), name, type), station(pty.slave(), unit), runtime(link, queue, clock, services, trace, log) {
        // The runtime's own port settings are filled in to match the link it drives. Tests change
        // other PortSetup fields directly after Open.
        runtime.PortSetup.Name = name;
        runtime.PortSetup.PortType = type;
    }

    // One worker pass: at most one received message, at most one new request, one tick each.
    void Pass(std::map<std::string, std::string>& units) {
        // The station reads what the server wrote on the previous pass and queues its replies
        // first, so Receive in this same pass can already pick them up. A request sent at the end
        // of one pass is therefore answered in the next.
        station.Serve(link.framesWritten);
        // Nothing is dispatched when Receive has no complete message. units is the fixture's
        // unit-to-station map, shared by every port.
        if (auto m = link.Receive(station.framesWritten, units)) runtime.Dispatch(nullptr, std::move(m));
        // Runs after Dispatch, so a reply that arrived in this pass reaches its dialogue before
        // the tick checks that dialogue's time-outs.
        runtime.StartNextAndTick();
    }

    PtyPair pty;
    PtyLink link;
    ScriptedStation station;
    RecordingSink trace, log;
    TRtuMsgQue queue;
    RecordingRuntime runtime;
};

// Port directory the runtime asks when a request must move to its next route. Each opened TestPort
// registers its queue here by name. A name with no entry yields nullptr, which the reroute test
// relies on by routing to a port it never opened.
class Directory final : public IPortDirectory {
public:
    struct Entry final : IRequestPort {
        // Keeps a reference to the queue, which the TestPort held in the fixture's ports_ owns for
        // the whole test.
        explicit Entry(TRtuMsgQue& q) : q(q) {}
        // A negative result from Add counts as refusal, and Enqueue then reports false.
        bool Enqueue(std::unique_ptr<TRtuMsg>&& r) override { return q.Add(std::move(r)) >= 0; }
        TRtuMsgQue& q;
    };
    IRequestPort* FindMonitor(const std::string& port) override {
        // Names are compared with route_list::SameText instead of a map lookup, so route-list
        // comparison rules apply. The first match in map order is returned.
        for (auto& [name, e] : entries)
            if (route_list::SameText(name, port)) return e.get();
        return nullptr;
    }
    // Opening a second port under the same name would replace the earlier entry, so tests number
    // their ports instead.
    void Add(const std::string& name, TRtuMsgQue& q) { entries[name] = std::make_unique<Entry>(q); }
    std::map<std::string, std::unique_ptr<Entry>> entries;
};

class DialogueOverPty : public ::testing::Test {
protected:
    // services holds plain pointers to setup, processing and ports, all members of this fixture
    // that live as long as it. Every port's runtime therefore sees the same setup, the same
    // processing record and the same directory. Two stations are registered, ST1 on RTU1 and ST2
    // on RTU2, both routed through COM1.
    DialogueOverPty() {
        services.Setup = &setup;
        services.Processing = &processing;
        services.Ports = &ports;
        services.Server.MasterID = kMaster;
        services.Defaults.Now = SecondsNow(clock);
        AddStation("ST1", "RTU1");
        AddStation("ST2", "RTU2");
    }

    void AddStation(const std::string& name, const std::string& unit) {
        TStationSetup st;
        st.Name = name;
        st.RtuName = unit;
        st.Ports = "COM1";
        st.Addresses = unit;
        // LastPoll is set two hours (7200 s) before the fake clock's present. The date-poll test
        // derives its expected request window from this value.
        st.LastPoll = SecondsNow(clock) - 7200;
        setup.stations[name] = st;
        // Reverse map from unit to station, handed to every Receive.
        units[unit] = name;
    }

    TestPort& Open(const std::string& name = "COM1", std::uint8_t type = kPortRadio) {
        // Ports are held through unique_ptr so the reference returned here stays valid when ports_
        // grows on later Open calls.
        ports_.push_back(std::make_unique<TestPort>(name, type, clock, services));
        // Registering the queue makes this port reachable as a reroute target.
        ports.Add(name, ports_.back()->queue);
        return *ports_.back();
    }

    void Enqueue(TestPort& p, int type, const std::string& command, const std::string& data = {},
                 int priority = priHigh, const std::string& routes = "COM1", const std::string& station = "ST1") {
        // The request's unit is the station's configured RtuName, so ST2 requests are addressed to
        // RTU2.
        const std::string unit = setup.stations[station].RtuName;
        // The same unit fills both unit fields. The creation time comes from the fake clock, so
        // time-based behaviour is repeatable.
        p.queue.Add(std::make_unique<TRtuMsg>(type, priority, station, command, data, unit, routes, unit, "", "", "",
                                              SecondsNow(clock)));
    }

    void Pass(TestPort& p, int advanceMs = 0) {
        // The clock moves before the pass, so a deadline reached by the advance is seen by that
        // pass's tick.
        clock.Advance(milliseconds(advanceMs));
        p.Pass(units);
    }
    // Passes a second apart until the port has nothing left to do.
    void RunIdle(TestPort& p, int stepMs = 1000, int maxPasses = 400) {
        for (int i = 0; i < maxPasses; ++i) {
            // The first pass is made without advancing, so work that needs no wait happens at the
            // current tick. For example, with stepMs 10000 the passes fall at 0, 10, 20 s and so
            // on.
            Pass(p, i == 0 ? 0 : stepMs);
            // Idle needs both an empty queue and no dialogues. A held connection counts as a
            // dialogue, so RunIdle also waits out connection holds.
            if (p.queue.Count() == 0 && p.runtime.Dialogues().empty()) return;
        }
        // Reached only after maxPasses passes; for example, 400 passes a second apart cover 399 s
        // of fake time.
        FAIL() << "port never became idle";
    }

    // Declared before services because the constructor reads it. ports_ is declared last so it is
    // destroyed first, while the clock and services its runtimes refer to are still alive.
    FakeClock clock;
    FakeSetup setup;
    RecordingProcessing processing;
    Directory ports;
    TDialogueServices services;
    std::map<std::string, std::string> units;
    // Every port a test opens stays here until the fixture ends. Loops over cases name each new
    // port from ports_.size() to keep the names unique.
    std::vector<std::unique_ptr<TestPort>> ports_;
};

Bytes Body(const std::string& hex) { return FromHex(hex); }
const std::string kCurdata = "03 0A 00 46 4C 4F 57 00 01 00 02 02 01"; // FLOW index 0 = 258
const std::string kTimeTag = "05 09 00 7E 0C 0C 0A 00 00 02 05 00";    // 2026-12-12 10:00:00, 5
const std::string kTimeTagEnd = "06 00 00";

// True only for a four-byte body that starts with op::Ack and whose last byte is the given opcode.
bool IsAckOf(const rlp::RlpFrame& f, std::uint8_t code) {
    return f.Body.size() == 4 && f.Body[0] == op::Ack && f.Body[3] == code;
}

TEST_F(DialogueOverPty, PollCurrentOnADirectPortConnectsPollsAndLetsGoAfterTheHold) {
    TestPort& p = Open("COM1", kPortDirect);
    // The station answers only the current-data request; any other frame gets no reply.
    p.station.script = [](const rlp::RlpFrame& f) {
        return f.Body == Body("02 00 00") ? std::vector<Bytes>{Body(kCurdata)} : std::vector<Bytes>{};
    };
    Enqueue(p, mtPollCurrent, "POLL,ST1,CURRENT");
    // First pass: the poll starts and its request goes out after the station was served, so
    // nothing comes back yet.
    Pass(p);
    // Second pass: the station answers, and the reply is dispatched and processed, which ends the
    // poll.
    Pass(p);
    EXPECT_EQ(p.link.sent, std::vector<std::string>{"02 00 00"});
    EXPECT_EQ(p.link.sentTo, std::vector<std::string>{"RTU1"});
    EXPECT_EQ(processing.processed, std::vector<std::string>{kCurdata});
    // Statuses are recorded per command in the order the runtime reported them. A poll on a direct
    // port also creates a separate CONNECT,ST1 item.
    EXPECT_EQ(p.runtime.For("POLL,ST1,CURRENT"), (std::vector<std::string>{"9", "8", "1"}));
    EXPECT_EQ(p.runtime.For("CONNECT,ST1"), (std::vector<std::string>{"9", "1"}));
    EXPECT_EQ(p.runtime.CurrentStation.Name, "ST1");
    // The poll's own dialogue is gone, but the automatic connection on a direct port stays to hold
    // the line.
    ASSERT_EQ(p.runtime.Dialogues().size(), 1u) << "only the connection holder is left";

    // 500 ms after the poll the hold has not run out. After another 600 ms (1100 ms in all) it
    // has, and the link disconnects.
    Pass(p, 500);
    EXPECT_EQ(p.link.disconnects, 0) << "held for AutoConnectHold";
    Pass(p, 600);
    EXPECT_EQ(p.link.disconnects, 1);
    EXPECT_EQ(p.runtime.For("CONNECT,ST1"), (std::vector<std::string>{"9", "1", "3", "2"}));
    // Ending the hold also clears the current station and leaves no dialogue running.
    EXPECT_TRUE(p.runtime.CurrentStation.Name.empty());
    EXPECT_TRUE(p.runtime.Dialogues().empty());
    EXPECT_EQ(p.runtime.ActiveDialogues(), 0);
}

TEST_F(DialogueOverPty, NewestPollAcknowledgesEachTimeTagAndRestartsTheResponseTimeout) {
    TestPort& p = Open();
    int tags = 0;
    // The counter runs per reply: replies 1 to 3 are time tags and the fourth is the end message.
    // The server must therefore ack three tags and the end.
    p.station.script = [&](const rlp::RlpFrame& f) {
        if (f.Body == Body("04 00 00") || IsAckOf(f, op::TimeTag))
            return std::vector<Bytes>{++tags <= 3 ? Body(kTimeTag) : Body(kTimeTagEnd)};
        return std::vector<Bytes>{};
    };
    Enqueue(p, mtPollNewest, "POLL,ST1,NEWEST");
    // Starts the poll; its request is answered on the first 25 s pass.
    Pass(p);
    // 25 s between the station's messages: longer than the 30 s response time-out in all,
    // shorter between any two of them.
    for (int i = 0; i < 8 && !p.runtime.Dialogues().empty(); ++i) Pass(p, 25000);
    // The loop of at most eight passes stops as soon as the dialogue is gone.
    EXPECT_TRUE(p.runtime.Dialogues().empty());
    // One request and four acks, each ack naming the opcode of the message it acknowledges.
    EXPECT_EQ(p.link.sent, (std::vector<std::string>{"04 00 00", kAck + "05", kAck + "05", kAck + "05", kAck + "06"}));
    // The three time tags plus the end message reach processing.
    EXPECT_EQ(processing.processed.size(), 4u);
    EXPECT_EQ(p.runtime.For("POLL,ST1,NEWEST").back(), "1");
    EXPECT_TRUE(p.log.lines.empty()) << p.log.lines.front();
}

TEST_F(DialogueOverPty, DatePollAsksFromTheLastPollForTheSpanAndManualPollForItsWindow) {
    TestPort& p = Open();
    // Two hours before the fake clock, as set in AddStation.
    const ProgramTime last = setup.stations["ST1"].LastPoll;
    // Zero start and end with a 3600 s span: the expected request runs from LastPoll to LastPoll +
    // 3600 on LOG1.
    Enqueue(p, mtPollDate, "POLL,ST1,DATE", TPollWindow{0, 0, 3600, "LOG1"}.Encode());
    // Explicit window from 50 s to 10 s before LastPoll. priLow makes it run after the date poll,
    // so its request is the last one sent.
    Enqueue(p, mtPollManual, "POLL,ST1,MANUAL", TPollWindow{last - 50, last - 10, 0, ""}.Encode(), priLow);
    // The station never answers, so each poll runs into its time-outs. Steps of 31 s exceed the 30
    // s response time-out, so each step lets one wait run out.
    RunIdle(p, 31000);
    ASSERT_GE(p.link.sent.size(), 2u);
    EXPECT_EQ(p.link.sent.front(), Hex(BuildTimeTagReq(last, last + 3600, 0, "LOG1")));
    EXPECT_EQ(p.link.sent.back(), Hex(BuildTimeTagReq(last - 50, last - 10, 0, "")));
}

TEST_F(DialogueOverPty, UnansweredPollIsResentRetriesTimesThenFails) {
    struct Case {
        const char* name;
        int ignored;  // frames the station lets pass before answering
        int sends;
        const char* status;
    };
    // Ignoring two frames still leaves the last resend answered. Ignoring 99, more than the three
    // sends, makes the poll fail.
    const Case cases[] = {{"answers the first", 0, 1, "1"}, {"answers the resend", 1, 2, "1"},
                          {"answers the last resend", 2, 3, "1"}, {"never answers", 99, 3, "2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh port with a fresh station. Naming it from ports_.size() gives
        // COM2, COM3 and so on, and avoids a directory clash.
        TestPort& p = Open("COM" + std::to_string(ports_.size() + 1));
        int seen = 0;
        p.station.script = [&](const rlp::RlpFrame&) {
            return ++seen > c.ignored ? std::vector<Bytes>{Body(kCurdata)} : std::vector<Bytes>{};
        };
        // Routing only to this port's own name keeps the request from moving to another route on
        // failure.
        Enqueue(p, mtPollCurrent, "POLL,ST1,CURRENT", {}, priHigh, p.link.PortName());
        // Steps of 10 s match the 10.0 s AckDelay in the expected log, so each step lets one ack
        // wait run out.
        RunIdle(p, 10000);
        EXPECT_EQ(static_cast<int>(p.link.sent.size()), c.sends);
        EXPECT_EQ(p.runtime.For("POLL,ST1,CURRENT").back(), c.status);
        if (std::string(c.status) == "2") {
            EXPECT_EQ(p.log.lines, std::vector<std::string>{
                                       "Poll timed out, waiting for an ack from: ST1, AckDelay is 10.0 sec, Used "
                                       "10.0 sec and 2 retries"});
            // One TxBad per unanswered send: the first send plus two retries makes three.
            EXPECT_EQ(p.link.counters, (std::vector<std::string>{"TxBad RTU1", "TxBad RTU1", "TxBad RTU1"}));
        }
    }
}

// Each pass moves the clock exactly to the runtime's next deadline, after a pass one tick
// earlier that must change nothing.
TEST_F(DialogueOverPty, UnansweredPollsTimeOutExactlyAtTheirDeadlines) {
    struct Case {
        const char* name;
        int type;
        std::int32_t ackDelay;
        std::int32_t responseTimeout;
        std::uint32_t every;  // the time-out that applies
        const char* log;
    };
    // Each poll type uses only one of the two settings. The current poll fails after 3 × 3000 ms
    // although its ResponseTimeout is 30000. The history poll fails after 3 × 4500 ms although its
    // AckDelay is 10000.
    const Case cases[] = {
        {"current poll waits AckDelay", mtPollCurrent, 3000, 30000, 3000,
         "Poll timed out, waiting for an ack from: ST1, AckDelay is 3.0 sec, Used 3.0 sec and 2 retries"},
        {"history poll waits ResponseTimeout", mtPollNewest, 10000, 4500, 4500,
         "Poll timed out, waiting for a response from: ST1, ResponseTimeout is 4.5 sec, Used 4.5 sec and 2 retries"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPort& p = Open("COM" + std::to_string(ports_.size() + 1));
        // Set after Open and before Enqueue, so the dialogue sees the changed values when it
        // starts.
        p.runtime.PortSetup.AckDelay = c.ackDelay;
        p.runtime.PortSetup.ResponseTimeout = c.responseTimeout;
        // A port with nothing queued or running reports no deadline at all.
        EXPECT_FALSE(p.runtime.NextDeadline()) << "nothing to do, nothing due";
        Enqueue(p, c.type, "POLL,ST1", {}, priHigh, p.link.PortName());
        const std::uint32_t start = clock.TickCount();
        std::vector<std::uint32_t> sentAt;
        std::optional<std::uint32_t> idleAt;
        Pass(p);
        // Sends are timed relative to start, so the first one counts as tick 0.
        if (!p.link.sent.empty()) sentAt.push_back(0);
        for (int i = 0; i < 20 && !p.runtime.Dialogues().empty(); ++i) {
            const auto due = p.runtime.NextDeadline();
            ASSERT_TRUE(due) << "a waiting dialogue always has a deadline";
            // Ticks from now until the runtime's next deadline.
            const std::uint32_t wait = TicksSince(clock.TickCount(), *due);
            const std::size_t sentBefore = p.link.sent.size();
            // One tick short of the deadline nothing may change. The following one-tick pass must
            // then resend or fail.
            if (wait > 0) {
                Pass(p, static_cast<int>(wait) - 1);
                ASSERT_EQ(p.link.sent.size(), sentBefore) << "resent before its deadline";
                ASSERT_FALSE(p.runtime.Dialogues().empty()) << "failed before its deadline";
            }
            // A deadline that is already due (wait 0) is served by a pass without advancing.
            Pass(p, wait > 0 ? 1 : 0);
            if (p.link.sent.size() > sentBefore) sentAt.push_back(TicksSince(start, clock.TickCount()));
        }
        if (p.runtime.Dialogues().empty()) idleAt = TicksSince(start, clock.TickCount());
        // Worked case: with every = 3000, sends fall at 0, 3000 and 6000 ticks, and the failure at
        // 9000.
        EXPECT_EQ(sentAt, (std::vector<std::uint32_t>{0, c.every, 2 * c.every}));
        EXPECT_EQ(idleAt, 3 * c.every);
        EXPECT_EQ(p.runtime.For("POLL,ST1").back(), "2");
        EXPECT_EQ(p.log.lines, std::vector<std::string>{c.log});
    }
}

// A link that makes its own connection (TCP to the station's address) drops it after an ack
// time-out and makes it anew half a second later for the resend; a line just resends.
TEST_F(DialogueOverPty, AConnectionOrientedLinkReconnectsHalfASecondAfterAnAckTimeOut) {
    // The same poll is run once on a link that connects itself and once as a plain line.
    for (const bool connectionOriented : {true, false}) {
        SCOPED_TRACE(connectionOriented ? "connection-oriented" : "a line");
        TestPort& p = Open("NET" + std::to_string(ports_.size() + 1), kPortSocket);
        p.link.connectionOriented = connectionOriented;
        // A 3000 ms ack wait. With the 500 ms reconnect pause, each resend on a
        // connection-oriented link follows 3500 ms after the one before.
        p.runtime.PortSetup.AckDelay = 3000;
        Enqueue(p, mtPollCurrent, "POLL,ST1,CURRENT", {}, priHigh, p.link.PortName());
        const std::uint32_t start = clock.TickCount();
        // When each frame went out, with the connects and disconnects made by then.
        std::vector<std::string> sends;
        // Records elapsed ticks together with the connect and disconnect counts. For example,
        // "3500 c2 d1" is a frame sent 3500 ticks in, after two connects and one disconnect.
        const auto note = [&](std::size_t before) {
            if (p.link.sent.size() > before)
                sends.push_back(std::to_string(TicksSince(start, clock.TickCount())) + " c" +
                                std::to_string(p.link.connects) + " d" + std::to_string(p.link.disconnects));
        };
        Pass(p);
        note(0);
        for (int i = 0; i < 20 && !p.runtime.Dialogues().empty(); ++i) {
            const auto due = p.runtime.NextDeadline();
            ASSERT_TRUE(due);
            const std::uint32_t wait = TicksSince(clock.TickCount(), *due);
            const std::size_t before = p.link.sent.size();
            // A wait of 1 or 0 is taken in a single pass, since no earlier tick is left to check.
            if (wait > 1) {
                Pass(p, static_cast<int>(wait) - 1);
                ASSERT_EQ(p.link.sent.size(), before) << "resent before its pause ran out";
            }
            Pass(p, wait > 1 ? 1 : static_cast<int>(wait));
            note(before);
        }
        EXPECT_EQ(p.runtime.For("POLL,ST1,CURRENT").back(), "2");
        // Connection-oriented: a disconnect after each 3000 ms time-out and a reconnect 500 ms
        // later, so sends fall at 0, 3500 and 7000. On a line they fall at 0, 3000 and 6000 with
        // no disconnects, while the connect count still rises with each send.
        if (connectionOriented)
            EXPECT_EQ(sends, (std::vector<std::string>{"0 c1 d0", "3500 c2 d1", "7000 c3 d2"}));
        else
            EXPECT_EQ(sends, (std::vector<std::string>{"0 c1 d0", "3000 c2 d0", "6000 c3 d0"}));
    }
}

TEST_F(DialogueOverPty, AHeldConnectionIsDueWhenItsHoldRunsOut) {
    TestPort& p = Open("COM1", kPortDirect);
    // Replies to every frame, so the poll made during the hold is answered.
    p.station.script = [](const rlp::RlpFrame&) { return std::vector<Bytes>{Body(kCurdata)}; };
    Enqueue(p, mtConnectRtu, "CONNECT,ST1");
    Pass(p);
    ASSERT_EQ(p.runtime.CurrentStation.Name, "ST1");
    // A connect request holds the line for 30000 ms.
    ASSERT_EQ(p.runtime.HoldTime, 30000);
    // With nothing else running, the only deadline is the end of the hold, counted from the last
    // activity.
    EXPECT_EQ(p.runtime.NextDeadline(), p.runtime.LastActivityTick + 30000);

    // A poll keeps the line whatever the hold says; only its own ack wait is due.
    Pass(p, 20000);
    Enqueue(p, mtPollCurrent, "POLL,ST1,CURRENT", {}, priHigh);
    Pass(p);
    ASSERT_EQ(p.link.sent.size(), 1u);
    // While the poll waits for its ack, its 10000 ms ack wait is the next deadline, not the hold.
    EXPECT_EQ(p.runtime.NextDeadline(), clock.TickCount() + 10000);
    Pass(p);
    ASSERT_EQ(p.runtime.For("POLL,ST1,CURRENT").back(), "1");
    const auto due = p.runtime.NextDeadline();
    ASSERT_TRUE(due);
    EXPECT_EQ(*due, p.runtime.LastActivityTick + 30000) << "the hold restarts with the last exchange";

    // One tick before the hold ends the line stays up; the next tick disconnects.
    Pass(p, static_cast<int>(TicksSince(clock.TickCount(), *due)) - 1);
    EXPECT_EQ(p.link.disconnects, 0);
    Pass(p, 1);
    EXPECT_EQ(p.link.disconnects, 1);
    // After the disconnect nothing is left to wait for.
    EXPECT_FALSE(p.runtime.NextDeadline());
}

TEST_F(DialogueOverPty, AConnectThatCannotConnectLooksAgainEachSecondUntilNoConnectTimeout) {
    TestPort& p = Open("COM1", kPortDirect);
    // Every connect attempt fails.
    p.link.connectOk = false;
    // Retrying stops 2500 ms after the start.
    p.runtime.PortSetup.NoConnectTimeout = 2500;
    Enqueue(p, mtConnectRtu, "CONNECT,ST1");
    const std::uint32_t start = clock.TickCount();
    Pass(p);
    std::vector<std::uint32_t> due;
    for (int i = 0; i < 10 && !p.runtime.Dialogues().empty(); ++i) {
        const auto next = p.runtime.NextDeadline();
        ASSERT_TRUE(next);
        due.push_back(TicksSince(start, *next));
        // Jumps straight to each deadline.
        Pass(p, static_cast<int>(TicksSince(clock.TickCount(), *next)));
    }
    // Attempts fall due each 1000 ms until the limit, so the third is due at 2500 rather than
    // 3000.
    EXPECT_EQ(due, (std::vector<std::uint32_t>{1000, 2000, 2500}));
    EXPECT_EQ(p.link.connects, 4) << "at 0, 1, 2 and 2.5 s";
    EXPECT_EQ(p.runtime.For("CONNECT,ST1").back(), "2");
    EXPECT_TRUE(p.log.Has("Error 722: Connect Failed: ST1"));
}

TEST_F(DialogueOverPty, FailureOnTheFirstRouteIsRequeuedAndTheSecondRouteAnswers) {
    // COM1's station has no script and never answers.
    TestPort& first = Open("COM1");
    TestPort& second = Open("COM2");
    second.station.script = [](const rlp::RlpFrame&) { return std::vector<Bytes>{Body(kCurdata)}; };
    // The route list puts COM1 first and COM2 second.
    Enqueue(first, mtPollCurrent, "POLL,ST1,CURRENT", {}, priHigh, "COM1,COM2");
    // Steps of 10 s let each of the three sends on COM1 time out.
    RunIdle(first, 10000);
    EXPECT_EQ(first.link.sent.size(), 3u);
    EXPECT_TRUE(first.trace.Has("Error 720: Message to ST1 failed, trying COM2"));
    // The last counter on the failed route is PriTxBad rather than TxBad.
    EXPECT_EQ(first.link.counters.back(), "PriTxBad RTU1");
    EXPECT_EQ(first.runtime.For("POLL,ST1,CURRENT").back(), "8") << "not failed: it moved on";
    // The directory placed the request on COM2's queue with its port set to COM2.
    ASSERT_EQ(second.queue.Count(), 1);
    EXPECT_EQ(second.queue.At(0)->Port, "COM2");

    RunIdle(second);
    EXPECT_EQ(second.link.sent, std::vector<std::string>{"02 00 00"});
    EXPECT_EQ(second.runtime.For("POLL,ST1,CURRENT").back(), "1");
}

TEST_F(DialogueOverPty, ARerouteWithoutAMonitorOnTheNextPortFailsTheCommand) {
    TestPort& p = Open("COM1");
    // COM9 is never opened, so the directory finds no monitor and the request fails instead of
    // moving on.
    Enqueue(p, mtPollCurrent, "POLL,ST1,CURRENT", {}, priHigh, "COM1,COM9");
    RunIdle(p, 10000);
    EXPECT_EQ(p.runtime.For("POLL,ST1,CURRENT").back(), "2");
}

TEST_F(DialogueOverPty, AcknowledgedRequestsReportTheAckOrTheNak) {
    struct Case {
        const char* name;
        int type;
        std::string data;
        std::string body;   // what the server must send
        std::uint8_t reply; // Ack or Nak
        const char* status;
        const char* log;
    };
    // Each case gives the body the server must send for the request data, the reply the station
    // gives, and the expected status and log line. std::string("hi\0", 3) keeps the trailing NUL,
    // which constructing from the plain literal would drop.
    const Case cases[] = {
        {"send tag ack", mtSendTag, "FLOW,40000", "1C 0A 00 46 4C 4F 57 00 01 00 02 40 9C", op::Ack, "1", ""},
        {"send tag nak", mtSendTag, "FLOW,40000", "1C 0A 00 46 4C 4F 57 00 01 00 02 40 9C", op::Nak, "2",
         "Send tag failed, recieved a nak: CMD"},
        {"select control nak", mtSelectControl, "GATE,1", "1E 0A 00 47 41 54 45 00 01 00 02 01 00", op::Nak, "2",
         "Select control failed, recieved a nak: CMD"},
        {"reset ack", mtReset, "", "12 00 00", op::Ack, "1", ""},
        {"send mail nak", mtSendMail, std::string("hi\0", 3), "29 03 00 68 69 00", op::Nak, "2",
         "Send Mail failed, recieved a nak: CMD"},
        {"send rdi ack", mtSendRdiParms, "", "39 0D 00 0C 00 00 00 00 00 00 00 00 00 00 00 00", op::Ack, "1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPort& p = Open("COM" + std::to_string(ports_.size() + 1));
        p.station.script = [&](const rlp::RlpFrame& f) {
            // Replies with Ack or Nak, carrying the first body byte of the request as the
            // acknowledged opcode.
            return std::vector<Bytes>{BuildBlock(c.reply, std::vector<std::uint8_t>{f.Body.at(0)})};
        };
        Enqueue(p, c.type, "CMD", c.data, priHigh, p.link.PortName());
        RunIdle(p);
        EXPECT_EQ(p.link.sent, std::vector<std::string>{c.body});
        EXPECT_EQ(p.runtime.For("CMD").back(), c.status);
        // *c.log is the first character, so an empty string means no log line is expected.
        if (*c.log) {
            EXPECT_EQ(p.log.lines, std::vector<std::string>{c.log});
        } else {
            EXPECT_TRUE(p.log.lines.empty());
        }
    }
}

TEST_F(DialogueOverPty, RequestsThatCannotBeBuiltOrCarriedOutFailAtOnce) {
    struct Case {
        int type;
        std::string data;
        const char* log;
    };
    // Each case either carries data the request cannot be built from or is a type the runtime does
    // not carry out. It is expected to end with a single status, no frame and no dialogue.
    const Case cases[] = {
        {mtSendTag, "", "Error 723: Bad Send Tag: ST1 , "},
        {mtGetTag, ":x", "Error 724: Bad Get Tag: ST1 , :x"},
        {mtSelectControl, "", "Error 727: Bad Select Control: ST1 , "},
        {mtStartTag, "", "Error 728: Bad Start Tag sensors not specified for to ST1"},
        {mtDdePoke, "1", "Request not processed: DDE Poke, ST1"},
        {mtGotSetup, "", "Request not processed: Got Setup, ST1"},
        {mtSendMail, std::string(70000, 'x'), "Send Mail data too long for one message to ST1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        TestPort& p = Open("COM" + std::to_string(ports_.size() + 1));
        Enqueue(p, c.type, "CMD", c.data, priHigh, p.link.PortName());
        // One pass is enough because the failure happens when the request starts.
        Pass(p);
        EXPECT_TRUE(p.link.sent.empty());
        EXPECT_EQ(p.runtime.For("CMD"), std::vector<std::string>{"2"});
        EXPECT_EQ(p.log.lines, std::vector<std::string>{c.log});
        EXPECT_TRUE(p.runtime.Dialogues().empty());
        EXPECT_EQ(p.runtime.ActiveDialogues(), 0);
    }
}

TEST_F(DialogueOverPty, GetTagAcknowledgesTheValuesAndNamesTheTagsThatDidNotCome) {
    TestPort& p = Open();
    // The station answers only a value request, and always with FLOW alone.
    p.station.script = [](const rlp::RlpFrame& f) {
        if (f.Body.at(0) != op::ValueReq) return std::vector<Bytes>{};
        return std::vector<Bytes>{Body("1C 0A 00 46 4C 4F 57 00 01 00 02 07 00")}; // FLOW = 7
    };
    Enqueue(p, mtGetTag, "GETTAG,ST1,FLOW", "flow");
    RunIdle(p);
    // The request for FLOW, then an ack of the value message.
    EXPECT_EQ(p.link.sent, (std::vector<std::string>{"1B 07 00 46 4C 4F 57 00 01 00", kAck + "1C"}));
    EXPECT_EQ(p.runtime.For("GETTAG,ST1,FLOW").back(), "1");
    EXPECT_TRUE(p.log.lines.empty());

    // Asks for FLOW and STAGE. STAGE never comes, yet the command still ends with status 1 and
    // only logs the missing tag.
    Enqueue(p, mtGetTag, "GETTAG,ST1,FLOW,STAGE", "FLOW,STAGE");
    RunIdle(p);
    EXPECT_EQ(p.runtime.For("GETTAG,ST1,FLOW,STAGE").back(), "1");
    EXPECT_EQ(p.log.lines, std::vector<std::string>{"Get tag missed tags: STAGE Requested: GETTAG,ST1,FLOW,STAGE"});

    // With no script the station stays silent, so the third request times out and fails. Its log
    // names the tags as requested, including ":2".
    p.station.script = nullptr;
    Enqueue(p, mtGetTag, "GETTAG,ST1,X", "FLOW:2,STAGE");
    RunIdle(p, 10000);
    EXPECT_EQ(p.runtime.For("GETTAG,ST1,X").back(), "2");
    EXPECT_TRUE(p.log.Has("Get tag missed tags: FLOW:2,STAGE Requested: GETTAG,ST1,X"));
}

TEST_F(DialogueOverPty, SetClockEndsAfterSendingUnlessThePortWaitsForTheAck) {
    for (const bool waitForAck : {false, true}) {
        SCOPED_TRACE(waitForAck ? "with ack" : "without ack");
        TestPort& p = Open("COM" + std::to_string(ports_.size() + 1));
        // SetClockAck decides whether the dialogue waits for the station's ack.
        p.runtime.PortSetup.SetClockAck = waitForAck;
        int answered = 0;
        p.station.script = [&](const rlp::RlpFrame&) {
            ++answered;
            return std::vector<Bytes>{BuildAck(op::SetClock)};
        };
        Enqueue(p, mtSetClock, "SETCLOCK,ST1", "YMDHMS", priHigh, p.link.PortName());
        Pass(p);
        ASSERT_EQ(p.link.sent.size(), 1u);
        // Only the first three bytes are fixed; the rest carry the time.
        EXPECT_EQ(p.link.sent[0].substr(0, 9), "11 06 00 ");
        // The time is taken when the frame is sent, not from the request's data string.
        EXPECT_NE(p.link.sent[0], "11 06 00 00 00 00 00 00 00") << "stamped with the time of sending";
        if (!waitForAck) {
            EXPECT_EQ(p.runtime.For("SETCLOCK,ST1").back(), "1");
            EXPECT_TRUE(p.runtime.Dialogues().empty());
        } else {
            // With the wait, the command is still running after the first pass and ends on the ack
            // in the second.
            EXPECT_EQ(p.runtime.For("SETCLOCK,ST1").back(), "8");
            Pass(p);
            EXPECT_EQ(answered, 1);
            EXPECT_EQ(p.runtime.For("SETCLOCK,ST1").back(), "1");
        }
    }
}

TEST_F(DialogueOverPty, PollNoWaitEndsRightAfterSending) {
    TestPort& p = Open();
    // No script: nothing answers, yet the poll ends at once.
    Enqueue(p, mtPollNoWait, "POLL,ST1,NOWAIT");
    Pass(p);
    EXPECT_EQ(p.link.sent, std::vector<std::string>{"02 00 00"});
    EXPECT_EQ(p.runtime.For("POLL,ST1,NOWAIT").back(), "1");
    EXPECT_TRUE(p.runtime.Dialogues().empty());
}

class SetupTransfer : public DialogueOverPty {
protected:
    SetupTransfer() {
        // The folder is named by process id and test name so that runs and tests do not share
        // files. It is cleared first in case an earlier run left it behind.
        folder = std::filesystem::temp_directory_path() /
                 ("zk-setup-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        // Setup file names resolve under this folder.
        services.General.SetupPath = folder.string();
        setup.stations["ST1"].SetupFile = "ST1.SET";
        // A bare setup of 600 bytes: one section whose header counts the 580 bytes after it,
        // its own length at offset 2 and again in its last word.
        bare.assign(600, 0);
        // Fills from offset 20 with i * 7 truncated to a byte (i = 40 gives 280, stored as 24), so
        // misplaced bytes would show in the byte-for-byte comparisons.
        for (std::size_t i = 20; i < bare.size(); ++i) bare[i] = static_cast<std::uint8_t>(i * 7);
        bare[0] = 'S';
        // Lengths are stored low byte first: 600 is 0x0258, stored as 0x58 then 0x02; 580 is
        // 0x0244, stored as 0x44 then 0x02.
        bare[2] = 600 & 0xFF;
        bare[3] = 600 >> 8;
        bare[10] = 580 & 0xFF;
        bare[11] = 580 >> 8;
        bare[598] = 600 & 0xFF;
        bare[599] = 600 >> 8;
        // Wrap joins the bare setup and the BAS text into the image the station holds. It gives an
        // empty optional when the length checks fail, and this layout satisfies them.
        image = *setup_files::Wrap(bare, bas);
    }
    // Removes the folder whether or not the test passed.
    ~SetupTransfer() override { std::filesystem::remove_all(folder); }

    Bytes ReadFile(const std::filesystem::path& f) {
        std::ifstream in(f, std::ios::binary);
        // Reads the whole file as raw bytes; a missing file gives an empty result.
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // The station sends its image in upload messages, one more per acknowledgement.
    void StationSends(TestPort& p) {
        p.station.script = [this](const rlp::RlpFrame& f) {
            // The uploader is created anew on each opening request from the server, so a second
            // download restarts from the first message.
            if (f.Body == Body("14 00 00")) uploader.emplace(image, 1024, 7, 4);
            const bool next = f.Body == Body("14 00 00") || IsAckOf(f, op::TagInfo) || IsAckOf(f, op::TagEnd);
            // Any other frame, or one arriving after the last message, gets no reply.
            if (!next || !uploader || uploader->Done()) return std::vector<Bytes>{};
            return std::vector<Bytes>{uploader->NextMessage()};
        };
    }
    // The station collects what the server uploads and acknowledges the last block.
    void StationCollects(TestPort& p) {
        p.station.script = [this](const rlp::RlpFrame& f) {
            std::uint8_t last = 0;
            // A frame may carry several blocks. All of them go to the collector, and the ack names
            // the last block's opcode, with TagData acked as TagInfo.
            for (const auto& b : ReadBlocks(f.Body)) {
                collector.Feed(b);
                last = b.Opcode == op::TagData ? op::TagInfo : b.Opcode;
            }
            return std::vector<Bytes>{BuildAck(last)};
        };
    }

    std::filesystem::path folder;
    Bytes bare;
    std::string bas = "10 PRINT \"HELLO\"\r\n20 GOTO 10\r\n";
    Bytes image;
    std::optional<TSetupUploader> uploader;
    // Holds everything the station received across the test.
    TSetupCollector collector;
};

TEST_F(SetupTransfer, DownloadThenUploadRoundTripsByteForByte) {
    TestPort& p = Open();
    StationSends(p);
    // The files written are the station's SetupFile, ST1.SET, and its .BAS companion.
    Enqueue(p, mtGetSetup, "GETSETUP,ST1", "*");
    RunIdle(p);
    ASSERT_EQ(p.runtime.For("GETSETUP,ST1").back(), "1") << (p.log.lines.empty() ? "" : p.log.lines[0]);
    // The .SET file holds the bare setup, not the wrapped image; the BAS text goes to its own
    // file.
    EXPECT_EQ(ReadFile(folder / "ST1.SET"), bare);
    EXPECT_EQ(ReadFile(folder / "ST1.BAS"), Bytes(bas.begin(), bas.end()));
    // No other file, such as a temporary one, may be left in the folder.
    for (const auto& e : std::filesystem::directory_iterator(folder))
        EXPECT_EQ(e.path().extension() == ".SET" || e.path().extension() == ".BAS", true) << e.path();

    StationCollects(p);
    Enqueue(p, mtSendSetup, "SENDSETUP,ST1", "*");
    RunIdle(p);
    EXPECT_EQ(p.runtime.For("SENDSETUP,ST1").back(), "1");
    EXPECT_TRUE(collector.Complete());
    // The uploaded image equals the one the station sent, byte for byte.
    EXPECT_EQ(collector.Image(), image);
}

TEST_F(SetupTransfer, SetupFileNamesOutsideTheSetupFolderAreRefused) {
    TestPort& p = Open();
    StationSends(p);
    // A name that climbs out of the setup folder.
    Enqueue(p, mtGetSetup, "GETSETUP,ST1", "../evil.set");
    RunIdle(p);
    EXPECT_EQ(p.runtime.For("GETSETUP,ST1").back(), "2");
    EXPECT_TRUE(p.log.Has("Could not write setup to a file: ../evil.set"));
    // Nothing is written beside the folder.
    EXPECT_FALSE(std::filesystem::exists(folder.parent_path() / "evil.set"));
    EXPECT_EQ(p.link.sent.back(), kAck + "1A") << "the download is still acknowledged";

    // An absolute path outside the folder is refused for the upload as well.
    Enqueue(p, mtSendSetup, "SENDSETUP,ST1", "/etc/passwd");
    RunIdle(p);
    EXPECT_EQ(p.runtime.For("SENDSETUP,ST1").back(), "2");
    EXPECT_TRUE(p.log.Has("/etc/passwd is not inside the setup folder"));
}

TEST_F(DialogueOverPty, AConnectedStationHoldsThePortUntilTheHoldRunsOut) {
    TestPort& p = Open("COM1", kPortDirect);
    p.station.script = [](const rlp::RlpFrame&) { return std::vector<Bytes>{Body(kCurdata)}; };
    Enqueue(p, mtConnectRtu, "CONNECT,ST1");
    Pass(p);
    EXPECT_EQ(p.runtime.CurrentStation.Name, "ST1");
    EXPECT_EQ(p.runtime.HoldTime, 30000);
    // Connects ST1, then queues a poll for ST2 on the same port.
    Enqueue(p, mtPollCurrent, "POLL,ST2,CURRENT", {}, priHigh, "COM1", "ST2");
    // After 29 s of the 30 s hold the ST2 poll is still queued and nothing has been sent.
    for (int s = 0; s < 29; ++s) Pass(p, 1000);
    EXPECT_EQ(p.queue.Count(), 1) << "ST2 waits while ST1 holds the line";
    EXPECT_TRUE(p.link.sent.empty());
    // Two more seconds pass the end of the hold, and the connect ends with status 2.
    Pass(p, 1000);
    Pass(p, 1000);
    EXPECT_EQ(p.runtime.For("CONNECT,ST1").back(), "2");
    RunIdle(p);
    // Only RTU2 is addressed; the connect itself sent no frame.
    EXPECT_EQ(p.link.sentTo, std::vector<std::string>{"RTU2"});
    EXPECT_EQ(p.runtime.For("POLL,ST2,CURRENT").back(), "1");
}

TEST_F(DialogueOverPty, ScheduledRequestsJoinAHeldConnectionOnlyWhenItIsAboutToEnd) {
    TestPort& p = Open("COM1", kPortDirect);
    p.station.script = [](const rlp::RlpFrame& f) {
        return f.Body.at(0) == op::CurdataReq ? std::vector<Bytes>{Body(kCurdata)} : std::vector<Bytes>{};
    };
    Enqueue(p, mtConnectRtu, "CONNECT,ST1");
    Pass(p);
    ASSERT_EQ(p.runtime.CurrentStation.Name, "ST1");
    // Two scheduled-priority polls for the held station.
    Enqueue(p, mtPollCurrent, "POLL,ST1,CURRENT", {}, priAutoPoll);
    Enqueue(p, mtPollCurrent, "POLL,ST1,ONPOLL", {}, priOnPoll);
    // Idle 27 s of a 30 s hold: the automatic poll waits; at 28 s it starts a scheduled series.
    for (int s = 0; s < 27; ++s) Pass(p, 1000);
    EXPECT_EQ(p.queue.Count(), 2);
    EXPECT_FALSE(p.runtime.ScheduledUse);
    Pass(p, 1000);
    // At 28 s the automatic poll is taken and ScheduledUse is set.
    EXPECT_EQ(p.queue.Count(), 1);
    EXPECT_TRUE(p.runtime.ScheduledUse);
    // Within the series the On Poll request follows at once.
    Pass(p);
    Pass(p);
    EXPECT_EQ(p.queue.Count(), 0);
    EXPECT_EQ(p.runtime.For("POLL,ST1,CURRENT").back(), "1");
    RunIdle(p);
    EXPECT_EQ(p.runtime.For("POLL,ST1,ONPOLL").back(), "1");
    EXPECT_FALSE(p.runtime.ScheduledUse) << "cleared with the connection";
}

TEST_F(DialogueOverPty, RequestsOfTheConnectedStationGoFirstAndOneCommandRunsOnce) {
    TestPort& p = Open("COM1", kPortRadio);
    // Concurrent dialogues are allowed, so only the same-command rule keeps the second copy
    // waiting.
    p.runtime.PortSetup.AllowConcurrent = true;
    int answers = 0;
    // The station stays silent, so the first copy keeps running.
    p.station.script = [&](const rlp::RlpFrame&) {
        ++answers;
        return std::vector<Bytes>{};
    };
    // Override requests are never merged, so the same command can wait twice.
    Enqueue(p, mtPollCurrent, "POLL,ST1,CURRENT", {}, priOverride);
    Enqueue(p, mtPollCurrent, "POLL,ST1,CURRENT", {}, priOverride);
    Pass(p);
    Pass(p, 1000);
    Pass(p, 1000);
    EXPECT_EQ(p.queue.Count(), 1) << "the second copy waits for the first";
    EXPECT_EQ(p.runtime.Dialogues().size(), 1u);
}

TEST_F(DialogueOverPty, ConnectRequestGivesUpAfterNoConnectTimeoutOrMovesOn) {
    TestPort& p = Open("COM1", kPortDirect);
    TestPort& other = Open("COM2", kPortDirect);
    // Every connect on COM1 fails.
    p.link.connectOk = false;
    Enqueue(p, mtConnectRtu, "CONNECT,ST1");
    // After 59 s of failing attempts the request is still running, so the default NoConnectTimeout
    // exceeds 59 s.
    for (int s = 0; s < 59; ++s) Pass(p, 1000);
    EXPECT_EQ(p.runtime.For("CONNECT,ST1").back(), "9") << "still trying within NoConnectTimeout";
    RunIdle(p);
    EXPECT_EQ(p.runtime.For("CONNECT,ST1").back(), "2");
    EXPECT_TRUE(p.log.Has("Error 722: Connect Failed: ST1"));

    // The same request with COM2 as its second route; COM2 connects.
    Enqueue(p, mtConnectRtu, "CONNECT,ST1", {}, priHigh, "COM1,COM2");
    RunIdle(p);
    EXPECT_TRUE(p.trace.Has("Error 721: Connect to ST1 failed, trying COM2"));
    ASSERT_EQ(other.queue.Count(), 1);
    RunIdle(other);
    EXPECT_EQ(other.runtime.For("CONNECT,ST1"), (std::vector<std::string>{"9", "9", "1", "3", "2"}))
        << "the item is both the connection's and the request's; connected on the second route, then let go after the hold";
}

TEST_F(DialogueOverPty, AbortFailsNewRequestsAndEndsWaits) {
    TestPort& p = Open();
    Enqueue(p, mtPollCurrent, "POLL,ST1,CURRENT");
    Pass(p);
    ASSERT_EQ(p.link.sent.size(), 1u);
    // Aborts the link while the poll waits for its ack.
    p.link.aborted = true;
    Pass(p, 100);
    EXPECT_EQ(p.runtime.For("POLL,ST1,CURRENT").back(), "2");
    EXPECT_TRUE(p.runtime.Dialogues().empty());

    // Queued after the abort, this On Poll request is taken at once and fails without sending a
    // frame.
    Enqueue(p, mtPollNewest, "POLL,ST1,NEWEST", {}, priOnPoll);
    Pass(p);
    EXPECT_EQ(p.runtime.For("POLL,ST1,NEWEST"), std::vector<std::string>{"2"})
        << "taken despite On Poll so that it fails quickly";
    EXPECT_EQ(p.link.sent.size(), 1u);
}

TEST_F(DialogueOverPty, UnsolicitedDataIsAcknowledgedAndRelayedMessagesGoOnToTheNextHop) {
    TestPort& p = Open("COM1");
    // The station sends current data on its own, with no request from the server.
    p.station.Send(Body(kCurdata));
    // Three passes give the message time to arrive, be processed and be acknowledged.
    Pass(p);
    Pass(p);
    Pass(p);
    EXPECT_EQ(processing.processed, std::vector<std::string>{kCurdata});
    EXPECT_EQ(p.link.sent, std::vector<std::string>{kAck + "03"});
    EXPECT_EQ(p.link.sentTo, std::vector<std::string>{"RTU1"});
    EXPECT_TRUE(p.runtime.Dialogues().empty());
    EXPECT_EQ(p.runtime.ActiveDialogues(), 0);

    // Addressed to this server, to be forwarded on COM1 (this port) to S7.
    p.station.Send(Body(kCurdata), std::string(kMaster) + "_COM1:S7");
    // The frame names this server and COM1 before S7, so it is sent on again from this port.
    Pass(p);
    Pass(p);
    EXPECT_EQ(p.link.sentTo.back(), "S7");
    EXPECT_EQ(p.link.sent.back(), kCurdata) << "the message itself goes on";
    // The forward is counted as a repeat rather than processed.
    EXPECT_EQ(p.link.counters, std::vector<std::string>{"TxRepeat RTU1 TARNOVA"});
    // Lets the station read the relayed frame so that its source can be checked.
    p.station.Serve(p.link.framesWritten);
    ASSERT_FALSE(p.station.received.empty());
    EXPECT_EQ(p.station.received.back().Src, "TARNOVA_COM1:RTU1") << "the reply path back to the sender";
    EXPECT_EQ(processing.processed.size(), 1u) << "a relayed message is not processed here";
}

TEST_F(DialogueOverPty, AnErrorInOneExchangeEndsOnlyThatExchange) {
    TestPort& p = Open();
    p.station.script = [](const rlp::RlpFrame&) { return std::vector<Bytes>{Body(kCurdata)}; };
    // The next processing call throws; its message appears in the log.
    processing.throwNext = true;
    Enqueue(p, mtPollCurrent, "POLL,ST1,CURRENT");
    // The error fails the poll but leaves the port usable.
    RunIdle(p);
    EXPECT_EQ(p.runtime.For("POLL,ST1,CURRENT").back(), "2");
    EXPECT_TRUE(p.log.Has("Dialogue with RTU1 ended by an error: square root of -1"));
    // The same command afterwards succeeds on the same runtime.
    Enqueue(p, mtPollCurrent, "POLL,ST1,CURRENT");
    RunIdle(p);
    EXPECT_EQ(p.runtime.For("POLL,ST1,CURRENT").back(), "1");
}

TEST_F(DialogueOverPty, CancelRemovesQueuedCommandsAndAbortsARunningOne) {
    TestPort& p = Open();
    Enqueue(p, mtPollCurrent, "POLL,ST1,CURRENT");
    Enqueue(p, mtPollNewest, "POLL,ST1,NEWEST", {}, priLow);
    // Cancel matches the queued command regardless of letter case and removes it.
    EXPECT_TRUE(p.runtime.Cancel("poll,st1,newest"));
    EXPECT_EQ(p.queue.Count(), 1);
    Pass(p);
    // Once the command is running it is no longer in the queue. Cancel returns false and instead
    // aborts the link, marking the abort as automatic.
    EXPECT_FALSE(p.runtime.Cancel("POLL,ST1,CURRENT"));
    EXPECT_TRUE(p.link.aborted && p.link.abortIsAuto);
    Pass(p, 100);
    // 100 ms later the aborted poll has failed.
    EXPECT_EQ(p.runtime.For("POLL,ST1,CURRENT").back(), "2");
    Pass(p, 100);
    EXPECT_FALSE(p.link.aborted) << "the automatic abort is cleared before the next request";
}

TEST(SetupFiles, NamesMustStayInsideTheSetupFolder) {
    struct Case {
        const char* name;
        bool ok;
    };
    // The cases cover both slash kinds, climbing out with "..", drive-letter paths, and absolute
    // names that start with the folder itself in any letter case. "/srv/setupsX" shares the
    // folder's text but not its path, so it is refused.
    const Case cases[] = {{"ST1.SET", true}, {"sub/ST1.SET", true}, {"sub\\ST1.SET", true},
                          {"", false},       {"/etc/passwd", false}, {"..", false},
                          {"a/../../x", false}, {"..\\x", false},  {"C:\\x.set", false},
                          // The file dialog puts the folder in front; commands arrive upper-cased.
                          {"/srv/setups/ST1.SET", true}, {"/SRV/SETUPS/sub/ST1.SET", true},
                          {"/srv/setups/", false}, {"/srv/setups/../x", false}, {"/srv/setupsX/ST1.SET", false}};
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(setup_files::Resolve("/srv/setups", c.name, error).has_value(), c.ok) << c.name;
        if (!c.ok) {
            // Every refusal fills error.
            EXPECT_FALSE(error.empty()) << c.name;
        }
    }
    std::string error;
    EXPECT_EQ(*setup_files::Resolve("/srv/setups", "ST1.SET", error), std::filesystem::path("/srv/setups/ST1.SET"));
    // A trailing slash on the folder and an upper-cased prefix in the name still resolve to the
    // same path under the folder.
    EXPECT_EQ(*setup_files::Resolve("/srv/setups/", "/SRV/SETUPS/ST1.SET", error),
              std::filesystem::path("/srv/setups/ST1.SET"));
    // BasPath swaps the extension for .BAS in the same folder.
    EXPECT_EQ(setup_files::BasPath("/srv/setups/ST1.SET"), std::filesystem::path("/srv/setups/ST1.BAS"));
}

TEST(SetupFiles, WrappedImageHeaderAndLengthChecks) {
    // The length 6 appears at offset 2 and again in the last word, equal to the data size.
    Bytes bare = {1, 2, 6, 0, 6, 0};
    const auto wrapped = setup_files::Wrap(bare, "AB");
    ASSERT_TRUE(wrapped);
    // The six bare bytes appear unchanged after the header, followed by the BAS text.
    EXPECT_EQ(Hex(*wrapped), "46 53 45 54 4D 34 32 30 56 32 00 00 00 00 00 00 00 00 00 09 00 01 02 06 00 06 00 41 42 00");
    EXPECT_TRUE(setup_files::IsWrapped(*wrapped));
    EXPECT_FALSE(setup_files::Wrap(Bytes{1, 2, 6, 0, 5, 0}, "")) << "last word must repeat the length";
    EXPECT_FALSE(setup_files::Wrap(Bytes{1, 2, 9, 0, 9, 0}, "")) << "length beyond the data";
    // Two bytes are too short to hold a length word at offset 2.
    EXPECT_FALSE(setup_files::Wrap(Bytes{1, 2}, ""));
}

} // namespace
} // namespace zk::test
