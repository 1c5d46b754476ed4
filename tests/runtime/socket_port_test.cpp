// VIRTUAL ports over real loopback sockets: stations that connect to the port, connections
// the port opens itself, UDP, and the peers a network-facing port must survive. The port's
// passes run on a ManualExecutor, so its time-outs (ack waits, the idle limit) are moved on
// by the test; the sockets are real and run on the port's I/O thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "core/tag_database.h"
#include "dialogue/mon_info.h"
#include "platform/executor.h"
#include "platform/io_thread.h"
#include "protocol/rlp_frame.h"
#include "protocol/rlp_msg.h"
#include "tests/runtime/manual_steps.h"
#include "tests/runtime/runtime_fakes.h"
#include "tests/support/run_task.h"
#include "tests/support/udp_socket.h"
#include "tools/zkstation/net_station.h"
#include "tools/zkstation/station_engine.h"
#include "transport/socket_hlr.h"

namespace zk::test {
namespace {

using namespace std::chrono_literals;

// The simulator's configuration of both stations, each an M520 with one constant STAGE sensor (240
// for ST1, 120 for ST2). The tests' sim::OneStation calls pick from it by position: index 0 plays
// ST1 and index 1 plays ST2. The port's own records for the same two names are made in the
// fixture's constructor.
const char* kStations = R"(
[simulator]
master = ZKRTU
[station ST1]
address = ST1
site_type = M520
[sensor ST1.STAGE]
generator = constant
value = 240
[station ST2]
address = ST2
site_type = M520
[sensor ST2.STAGE]
generator = constant
value = 120
)";

// Parses the text afresh on each call, so every caller gets its own copy to change, as the test
// that erases ST1 before starting the simulator does.
sim::TSimConfig StationConfig() {
    std::string error;
    auto cfg = sim::ParseConfig(kStations, error);
    EXPECT_TRUE(cfg) << error;
    return *cfg;
}

// The bytes a station sends to make itself known: its current values, unasked.
std::vector<std::uint8_t> HelloFrom(const std::string& station) {
    std::vector<std::uint8_t> out;
    // A throwaway engine on the system clock whose send callback appends every byte it is handed
    // to out. The vector is returned once SendCurrent is back, so it holds what the engine sent
    // within that call, ready for a RawClient to replay as the station's opening frame.
    sim::TStationEngine e(StationConfig(), SystemClock::Instance(), [&](ByteSpan b) { out.insert(out.end(), b.begin(), b.end()); },
                          {});
    e.SendCurrent(station);
    return out;
}

// A plain client socket of the test, connected to 127.0.0.1:port.
class RawClient {
public:
    // Connects at once, blocking; connected_ stays false when either the socket or the connect
    // fails, and the tests check it through Connected before relying on the socket.
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { Close(); }
    bool Connected() const { return connected_; }
    // The whole buffer must leave in one send, else the test fails here. MSG_NOSIGNAL makes a
    // write to a connection the server has closed return an error instead of raising a SIGPIPE
    // that would end the test program.
    void Send(const std::vector<std::uint8_t>& b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }
    // For a peer that goes on sending after the server may have closed it.
    bool TrySend(const std::vector<std::uint8_t>& b) {
        // Non-blocking and unchecked: it gives false when the socket buffer is full or the
        // connection is gone, which the hostile-peer tests expect and ignore.
        return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(b.size());
    }
    void Close() {
        // May be called more than once: the descriptor is set to -1 after closing, so the
        // destructor's call after an explicit Close does nothing.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // True when the server closed the connection (within about a second).
    bool ClosedByServer() {
        // Sets a one-second receive time-out and reads, throwing away whatever the server still
        // sends; only an orderly end (0) or a reset counts as closed, while a time-out or any
        // other error gives false. Each read that returns data starts the second anew, so a server
        // that keeps sending keeps this loop going.
        timeval tv{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char b[256];
        for (;;) {
            const ssize_t n = ::recv(fd_, b, sizeof b, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
            if (n < 0) return false;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Fixture for one virtual port NET1 driven by a ManualExecutor, with the data and control
// databases the port writes, an in-memory setup of ST1 and ST2, and up to two simulator instances
// on threads of their own. Port time moves only through Advance, RunUntil or direct AdvanceTime
// calls, while the sockets and simulators run in real time.
class SocketPort : public ::testing::Test {
protected:
    // Both databases take the executor's clock and have auto-creation switched on, with the second
    // argument given as shown for each.
    SocketPort() : data(nullptr, catalogue, &executor.Clock()), control(nullptr, catalogue, &executor.Clock()) {
        data.SetAutoCreate(true, "");
        control.SetAutoCreate(true, "0");
        // Each station's name doubles as its RTU name and address, and both stations are tied to
        // NET1, the port that Open configures.
        for (const char* name : {"ST1", "ST2"}) {
            TStationSetup st;
            st.Name = st.RtuName = st.Addresses = name;
            st.Ports = "NET1";
            st.SiteType = 3;
            setup.stations[name] = st;
        }
    }
    // Each simulator is told to stop before its thread is joined, and every started thread is
    // joined, since destroying a joinable std::thread ends the program. The port is reset last;
    // after ExpectQuickShutdown has already reset it, this reset does nothing.
    ~SocketPort() override {
        if (stations) stations->Stop();
        if (stationThread.joinable()) stationThread.join();
        if (other) other->Stop();
        if (otherThread.joinable()) otherThread.join();
        mon.reset();
    }

    // One of the two stations, played by a simulator of its own with the given options.
    void StartOther(std::size_t index, sim::TNetOptions options) {
        // A second simulator instance beside stations, playing the single station at the given
        // position in the config with its own options, so one station can misbehave while the
        // other stays well.
        other = std::make_unique<sim::TNetStations>(sim::OneStation(StationConfig(), index), options,
                                                    SystemClock::Instance());
        std::string error;
        ASSERT_TRUE(other->Open(error)) << error;
        otherThread = std::thread([this] { other->Run(); });
    }

    // Configures NET1 as a virtual port speaking the given protocol and starts it. localPort "0"
    // lets the system choose the port a listening socket binds; remotePort is where outgoing
    // connections or datagrams go. The 3000 ms AckDelay is the bound PollST2Promptly measures
    // against. An ASSERT failing here returns from Open only, not from the test.
    void Open(const std::string& protocol, TSocketLimits limits = {}, const std::string& remotePort = "600",
              const std::string& localPort = "0") {
        TComSetup port;
        port.Name = "NET1";
        port.PortType = kPortVirtual;
        port.Protocol = protocol;
        port.LocalPort = localPort;
        port.RemotePort = remotePort;
        port.AckDelay = 3000;
        port.ResponseTimeout = 3000;
        port.Retries = 1;
        port.ConnectTimeout = 2000;
        port.NoConnectTimeout = 0;
        setup.ports["NET1"] = port;

        TMonInfoConfig c = ManualPortConfig("NET1", setup, data, control, executor);
        c.SocketLimits = limits;
        mon = std::make_unique<TMonInfo>(std::move(c));
        ASSERT_TRUE(mon->HasHandler());
        mon->Start();
    }
    // Gives 0 when the port has no socket layer; the first test checks for that before handing the
    // number to the simulator.
    std::uint16_t ListenPort() { return mon->Sockets() ? mon->Sockets()->ListenPort() : 0; }

    void StartStations(sim::TNetOptions options, sim::TSimConfig cfg = StationConfig()) {
        stations = std::make_unique<sim::TNetStations>(std::move(cfg), options, SystemClock::Instance());
        std::string error;
        ASSERT_TRUE(stations->Open(error)) << error;
        stationThread = std::thread([this] { stations->Run(); });
    }

    // The command's control item is set to "10" before the request is queued, so a status left
    // from an earlier poll of the same station cannot pass for this one's end. The request is high
    // priority and dated with the manual clock's now. The tests read its later statuses as "8"
    // while the answer is awaited, "1" for done and "2" for failed.
    void Poll(const std::string& station) {
        const std::string command = "POLL," + station + ",CURRENT";
        control.WriteValue(command, "10");
        mon->Enqueue(std::make_unique<TRtuMsg>(mtPollCurrent, priHigh, station, command, "", station, "NET1", station, "",
                                               "", "", SecondsNow(executor.Clock())));
    }
    std::string Control(const std::string& item) {
        std::string v;
        return control.ReadValue(item, v) ? v : "<none>";
    }
    std::string Data(const std::string& item) {
        std::string v;
        return data.PeekValue(item, v) ? v : "<none>";
    }
    // Moves the port's time on in 10 ms steps, giving the sockets real time in between,
    // until `done` holds (false after about five seconds of real time).
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds real = 5000ms) {
        // The deadline is real time, not port time: each round moves the manual clock 10 ms and
        // then sleeps 1 ms so the I/O thread and the simulators can act, so five real seconds can
        // move the port's time on far more than five seconds. done is checked after each step,
        // never before the first.
        const auto end = std::chrono::steady_clock::now() + real;
        while (std::chrono::steady_clock::now() < end) {
            Advance(10ms);
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    bool PollDone(const std::string& station) {
        // A poll has ended once its status is "1" or "2"; Poll's "10" and the waiting "8" both
        // count as not yet.
        const std::string c = Control("POLL," + station + ",CURRENT");
        return c == "1" || c == "2";
    }
    bool ErrorPageHas(const std::string& text) {
        // Taking the lines empties the port's page, so they are kept in errors (and status in
        // StatusPageHas); each search covers every line taken so far, and a call with an empty
        // text just gathers what is new so failure messages can print it.
        for (const std::string& line : mon->Status().TakeErrorLines()) {
            errors += line + "\n";
        }
        return errors.find(text) != std::string::npos;
    }
    bool StatusPageHas(const std::string& text) {
        for (const std::string& line : mon->Status().TakeStatusLines()) status += line + "\n";
        return status.find(text) != std::string::npos;
    }
    std::size_t Clients() { return mon->Sockets()->ClientCount(); }
    // The manual clock's millisecond count, which moves only by what the test gives plus any wait
    // a pass makes on it.
    std::uint32_t Tick() { return executor.Clock().TickCount(); }
    // Moves the port's time on, counting what the test gave. A pass that waited would move
    // the manual clock on by itself: the clock then runs ahead of the count.
    void Advance(std::chrono::milliseconds ms) {
        // Only time moved through here is counted in given; a direct executor.AdvanceTime call
        // would show in TakenByPasses as time a pass took, so the tests that check it move time
        // only through Advance and RunUntil.
        executor.AdvanceTime(ms);
        given += static_cast<std::uint32_t>(ms.count());
    }
    // Time on the manual clock since the fixture was built that the test did not give. For
    // example, a test that gives 70000 ms in steps while the clock shows 70000 ms past startTick
    // gets 0; a pass that slept through a 3000 ms ack wait would make it 3000.
    std::uint32_t TakenByPasses() { return Tick() - startTick - given; }
    // Polls ST2 and runs until it is done: "1", within the port's ack time-out.
    void PollST2Promptly() {
        Poll("ST2");
        // Timed from after the queueing; 3000 is the AckDelay Open gives the port, so taking as
        // long means the poll waited out some other connection's ack time-out first.
        const std::uint32_t from = Tick();
        ASSERT_TRUE(RunUntil([&] { return PollDone("ST2"); }));
        EXPECT_EQ(Control("POLL,ST2,CURRENT"), "1") << errors;
        EXPECT_LT(Tick() - from, 3000u) << "ST2 was polled only after its ack time-out";
    }
    // The port closes at once and without waiting on its time.
    void ExpectQuickShutdown() {
        // Resetting mon runs the port's whole shutdown; afterwards mon is null, so no fixture
        // helper that calls into it may follow in the same test.
        const std::uint32_t before = Tick();
        const auto real = std::chrono::steady_clock::now();
        mon.reset();
        EXPECT_EQ(Tick(), before) << "closing the port waited on its time";
        EXPECT_LT(std::chrono::steady_clock::now() - real, 1s) << "closing the port blocked";
    }

    // Declared first: data, control and startTick all use its clock while the fixture is built,
    // and members are built in declaration order whatever the initialiser list shows.
    ManualExecutor executor;
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data;
    TZKRtuControlDatabase control;
    MemorySetup setup;
    std::unique_ptr<TMonInfo> mon;
    std::unique_ptr<sim::TNetStations> stations;
    std::thread stationThread;
    std::unique_ptr<sim::TNetStations> other;
    std::thread otherThread;
    std::string errors, status;
    std::uint32_t startTick = executor.Clock().TickCount();
    std::uint32_t given = 0;
};

// With localPort "0" the system picks the listening port; the simulated stations connect to it and
// send their current values unasked, which is what fills both STAGE items before any poll.
TEST_F(SocketPort, StationsThatConnectArePolledOverTheirOwnConnections) {
    Open("TCP");   // compared in lower case
    ASSERT_NE(ListenPort(), 0);
    sim::TNetOptions o;
    o.Port = ListenPort();
    StartStations(o);
    ASSERT_TRUE(RunUntil([&] { return Data("ST1.STAGE") != "<none>" && Data("ST2.STAGE") != "<none>"; }))
        << "the stations' first frames were not stored";
    EXPECT_EQ(Clients(), 2u);
    // ST1's value is emptied so that the check after the poll shows the poll itself wrote it
    // again.
    data.WriteValue("ST1.STAGE", "");
    Poll("ST1");
    Poll("ST2");
    ASSERT_TRUE(RunUntil([&] { return PollDone("ST1") && PollDone("ST2"); }));
    EXPECT_EQ(Control("POLL,ST1,CURRENT"), "1");
    EXPECT_EQ(Control("POLL,ST2,CURRENT"), "1");
    EXPECT_NE(Data("ST1.STAGE"), "");
    EXPECT_TRUE(StatusPageHas("Remote 127.0.0.1 connected"));
    // Nothing went out on a connection of its own: the stations were there already.
    EXPECT_EQ(mon->Sockets()->OutgoingCount(), 0u);
}

// A pass visits only the connections with something to do. Requests queued for connected
// stations go out without the port's time moving on (so without the once-a-second visit of
// every connection), each station's in its order: priority, then the oldest first.
TEST_F(SocketPort, QueuedRequestsGoOutInOrderWithoutWaitingForTheSweep) {
    Open("TCP");
    sim::TNetOptions o;
    o.Port = ListenPort();
    StartStations(o);
    ASSERT_TRUE(RunUntil([&] { return mon->Sockets()->StationOnClient("ST1") && mon->Sockets()->StationOnClient("ST2"); }));
    struct Request {
        std::uint8_t priority;
        const char* station;
        const char* command;
        int age;  // seconds before now it was made
    };
    // The queue's head decides which connection may take a request next, so ST2's requests
    // wait for ST1's of the same priority: each take makes another connection due.
    const Request table[] = {
        {priLow, "ST1", "POLL,ST1,CURRENT,LOW", 9}, {priHigh, "ST2", "POLL,ST2,CURRENT,HIGH", 9},
        {priHigh, "ST1", "POLL,ST1,CURRENT,Z", 8},  {priLow, "ST2", "POLL,ST2,CURRENT,LOW", 9},
        {priHigh, "ST1", "POLL,ST1,CURRENT,B", 2},
    };
    // The order requests end in, as their statuses are notified: several may end within one
    // run of the executor, so reading the statuses after it would lose their order.
    struct EndWatch final : IItemObserver {
        std::mutex mutex;
        std::vector<std::string> ended;
        void ItemNotified(const TItemEvent& e) override {
            // Only the final statuses count, and each command is kept at its first end only, so a
            // second notify of the same item does not move it in the order; the mutex guards ended
            // between the notifying thread and Ended.
            if (e.value != "1" && e.value != "2") return;
            std::lock_guard lock(mutex);
            if (std::find(ended.begin(), ended.end(), e.name) == ended.end()) ended.push_back(e.name);
        }
        void ItemsReplaced() override {}
        std::vector<std::string> Ended() {
            std::lock_guard lock(mutex);
            return ended;
        }
    } watch;
    control.AddItemObserver(&watch);
    // Ages are counted back from one now, so within a priority the larger age is the older
    // request: for ST1 that puts Z (8 s) before B (2 s), both high, and the low one last.
    const ProgramTime now = SecondsNow(executor.Clock());
    for (const Request& r : table) {
        // The status is set before the queueing, as Poll does, so only an end notified after it
        // counts.
        control.WriteValue(r.command, "10");
        mon->Enqueue(std::make_unique<TRtuMsg>(mtPollCurrent, r.priority, r.station, r.command, "", r.station, "NET1",
                                               r.station, "", "", "", now - r.age));
    }
    std::vector<std::string> finished;
    const auto end = std::chrono::steady_clock::now() + 10s;
    // Gives up after ten real seconds; the ASSERT below then reports that requests never ended.
    while (finished.size() < std::size(table) && std::chrono::steady_clock::now() < end) {
        executor.AdvanceTime(0ms);  // runs the passes that are due, never the time-driven ones
        finished = watch.Ended();
        std::this_thread::sleep_for(1ms);
    }
    // The observer is a local of this test and the control database outlives it, so it must be
    // removed before the scope ends.
    control.RemoveItemObserver(&watch);
    ASSERT_EQ(finished.size(), std::size(table)) << "requests waited for the port's time to move on";
    for (const Request& r : table) EXPECT_EQ(Control(r.command), "1") << r.command;
    // Picks one station's commands out of the overall end order by their prefix, keeping their
    // order; the two stations' requests may interleave in any way.
    auto orderOf = [&](const std::string& station) {
        std::vector<std::string> order;
        for (const std::string& c : finished)
            if (c.rfind("POLL," + station + ",", 0) == 0) order.push_back(c);
        return order;
    };
    EXPECT_EQ(orderOf("ST1"),
              (std::vector<std::string>{"POLL,ST1,CURRENT,Z", "POLL,ST1,CURRENT,B", "POLL,ST1,CURRENT,LOW"}));
    EXPECT_EQ(orderOf("ST2"), (std::vector<std::string>{"POLL,ST2,CURRENT,HIGH", "POLL,ST2,CURRENT,LOW"}));
}

// Forty stations answering at once while the pass visits connections: replies that arrive
// during a pass are not lost, so every poll ends without a time-driven pass.
TEST_F(SocketPort, ManyStationsArePolledByTheirEventsAlone) {
    // Forty stations M101 to M140, each with a constant STAGE equal to its number, written both
    // into the simulator's config and into the port's setup so the port knows every name.
    constexpr int kMany = 40;
    std::string config = "[simulator]\nmaster = ZKRTU\n";
    std::vector<std::string> names;
    for (int i = 1; i <= kMany; ++i) {
        const std::string name = "M" + std::to_string(100 + i);
        names.push_back(name);
        config += "[station " + name + "]\naddress = " + name + "\nsite_type = M520\n[sensor " + name +
                  ".STAGE]\ngenerator = constant\nvalue = " + std::to_string(i) + "\n";
        TStationSetup st;
        st.Name = st.RtuName = st.Addresses = name;
        st.Ports = "NET1";
        st.SiteType = 3;
        setup.stations[name] = st;
    }
    std::string error;
    const auto cfg = sim::ParseConfig(config, error);
    ASSERT_TRUE(cfg) << error;
    Open("TCP");
    sim::TNetOptions o;
    o.Port = ListenPort();
    StartStations(o, *cfg);
    // Polls start only once every station has a connection the port has matched to it.
    ASSERT_TRUE(RunUntil([&] {
        return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return mon->Sockets()->StationOnClient(n); });
    }));
    // Three rounds: each round's Poll sets the status back to "10", so the loop waits for that
    // round's own answers, not the previous round's "1".
    for (int round = 0; round < 3; ++round) {
        for (const std::string& n : names) Poll(n);
        const auto end = std::chrono::steady_clock::now() + 10s;
        auto allDone = [&] { return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return PollDone(n); }); };
        while (!allDone() && std::chrono::steady_clock::now() < end) {
            executor.AdvanceTime(0ms);  // only the passes that events asked for
            std::this_thread::sleep_for(1ms);
        }
        for (const std::string& n : names) EXPECT_EQ(Control("POLL," + n + ",CURRENT"), "1") << n << " in round " << round;
    }
}

// A raw client stands in for ST1: it sends one hello and then never answers, so the poll stays at
// "8" until the client closes.
TEST_F(SocketPort, AClientThatDisconnectsMidDialogueStaysUntilTheDialogueEnds) {
    Open("tcp");
    RawClient st1(ListenPort());
    ASSERT_TRUE(st1.Connected());
    st1.Send(HelloFrom("ST1"));
    ASSERT_TRUE(RunUntil([&] { return mon->Sockets()->StationOnClient("ST1"); }));
    Poll("ST1");
    ASSERT_TRUE(RunUntil([&] { return Control("POLL,ST1,CURRENT") == "8"; }));
    st1.Close();
    // The server notices the closed connection; the poll is still waiting for its answer.
    executor.AdvanceTime(100ms);
    std::this_thread::sleep_for(50ms);
    executor.AdvanceTime(100ms);
    EXPECT_EQ(Clients(), 1u) << "freed while its dialogue was under way";
    EXPECT_EQ(Control("POLL,ST1,CURRENT"), "8");
    // The poll then ends only by its ack time-out, moved on by RunUntil, and fails with "2".
    ASSERT_TRUE(RunUntil([&] { return PollDone("ST1"); }));
    EXPECT_EQ(Control("POLL,ST1,CURRENT"), "2");
    // One more second of passes after the dialogue's end must free the client.
    executor.AdvanceTime(1000ms);
    EXPECT_EQ(Clients(), 0u) << "not freed in the pass after its dialogue ended";
    EXPECT_TRUE(StatusPageHas("Remote 127.0.0.1 disconnected"));
}

// A five-second idle limit, and one frame in the name of XX9, a station the setup does not know.
TEST_F(SocketPort, FramesFromUnknownStationsAreDroppedAndTheConnectionTimesOut) {
    TSocketLimits limits;
    limits.IdleMs = 5000;
    Open("tcp", limits);
    RawClient stranger(ListenPort());
    ASSERT_TRUE(stranger.Connected());
    // The frame is addressed to ZKRTU from XX9; its body bytes are used as given.
    stranger.Send(rlp::BuildFrame("ZKRTU", "XX9", 7, std::vector<std::uint8_t>{3, 2, 0, 1, 2}));
    ASSERT_TRUE(RunUntil([&] { return ErrorPageHas("XX9"); })) << errors;
    EXPECT_EQ(Data("XX9.$CURRENT"), "<none>");
    EXPECT_FALSE(mon->Sockets()->StationOnClient("XX9"));
    // Looked at in the port's passes: within a second of the limit.
    executor.AdvanceTime(6000ms);
    EXPECT_TRUE(ErrorPageHas("sent no frame of a station in 5 s; connection closed")) << errors;
    EXPECT_TRUE(stranger.ClosedByServer());
    ASSERT_TRUE(RunUntil([&] { return Clients() == 0; }));
}

// One connection that never sends and one that speaks for ST1 once and then nothing more.
TEST_F(SocketPort, ASilentConnectionIsClosedAfterTheIdleTimeButAStationIsNot) {
    TSocketLimits limits;
    limits.IdleMs = 10000;
    Open("tcp", limits);
    RawClient silent(ListenPort());
    RawClient st1(ListenPort());
    st1.Send(HelloFrom("ST1"));
    ASSERT_TRUE(RunUntil([&] { return Clients() == 2 && mon->Sockets()->StationOnClient("ST1"); }));
    // At 9 s both are still under the 10 s limit; 2 s more passes it, and only the silent one is
    // closed, so a connection that has sent a station's frame is kept past the idle limit.
    executor.AdvanceTime(9000ms);
    EXPECT_EQ(Clients(), 2u);
    executor.AdvanceTime(2000ms);
    EXPECT_TRUE(silent.ClosedByServer());
    ASSERT_TRUE(RunUntil([&] { return Clients() == 1; }));
    EXPECT_TRUE(mon->Sockets()->StationOnClient("ST1"));
}

// Two places: a and b fill them, so c is accepted by the system and then closed by the port, which
// counts it as refused.
TEST_F(SocketPort, TheConnectionBeyondTheCapIsRefusedAndTheOthersKeepWorking) {
    TSocketLimits limits;
    limits.MaxClients = 2;
    Open("tcp", limits);
    RawClient a(ListenPort()), b(ListenPort());
    ASSERT_TRUE(RunUntil([&] { return Clients() == 2; }));
    RawClient c(ListenPort());
    EXPECT_TRUE(c.ClosedByServer());
    ASSERT_TRUE(RunUntil([&] { return ErrorPageHas("refused: 2 connections already"); })) << errors;
    EXPECT_EQ(mon->Sockets()->Refused(), 1u);
    // Those in keep working.
    b.Send(HelloFrom("ST2"));
    ASSERT_TRUE(RunUntil([&] { return Data("ST2.STAGE") != "<none>"; }));
    EXPECT_EQ(Clients(), 2u);
    // A place freed is a place for the next one.
    a.Close();
    ASSERT_TRUE(RunUntil([&] { return Clients() == 1; }));
    RawClient d(ListenPort());
    ASSERT_TRUE(RunUntil([&] { return Clients() == 2; }));
}

TEST_F(SocketPort, APeerThatStopsMidFrameOrSendsJunkHoldsUpNoOtherStation) {
    Open("tcp");
    sim::TNetOptions o;
    o.Port = ListenPort();
    sim::TSimConfig cfg = StationConfig();
    // Drops the first station of the config, ST1, so the simulator plays ST2 only and ST1's name
    // is left to the raw peers.
    cfg.Stations.erase(cfg.Stations.begin());   // ST2 only, played by the simulator
    StartStations(o, cfg);
    ASSERT_TRUE(RunUntil([&] { return mon->Sockets()->StationOnClient("ST2"); }));

    const auto hello = HelloFrom("ST1");
    RawClient half(ListenPort());
    // Half of ST1's hello on a connection that stays open, so its frame never completes and must
    // never be stored.
    half.Send(std::vector<std::uint8_t>(hello.begin(), hello.begin() + hello.size() / 2));
    RawClient cut(ListenPort());
    // Five bytes and then a close: the final check allows at most ST2's, the half frame's and the
    // junk peer's connections to remain, so this one must be freed.
    cut.Send(std::vector<std::uint8_t>(hello.begin(), hello.begin() + 5));
    cut.Close();
    RawClient junk(ListenPort());
    std::vector<std::uint8_t> noise(300 * 1024);
    // 300 KiB of a fixed pattern, the same every run; the poll of ST2 below must still end with
    // "1" while the port reads it.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    junk.Send(noise);

    Poll("ST2");
    ASSERT_TRUE(RunUntil([&] { return PollDone("ST2"); }));
    EXPECT_EQ(Control("POLL,ST2,CURRENT"), "1");
    EXPECT_EQ(Data("ST1.STAGE"), "<none>") << "half a frame was stored";
    ASSERT_TRUE(RunUntil([&] { return Clients() <= 3; })) << "the cut connection was not freed";
}

// Hostile peers on the port of a well station (ST2, played by the simulator): none of them
// may hold up ST2's polls, make a pass wait, or hold up the port's closing.
class HostilePeers : public SocketPort {
protected:
    // Opens NET1 and starts a simulator for ST2 alone, then waits until ST2's connection has been
    // matched to it, so each hostile-peer test begins with one well station.
    void OpenWithST2(TSocketLimits limits = {}) {
        Open("tcp", limits);
        sim::TNetOptions o;
        o.Port = ListenPort();
        StartStations(o, sim::OneStation(StationConfig(), 1));
        ASSERT_TRUE(RunUntil([&] { return mon->Sockets()->StationOnClient("ST2"); }));
    }
    // The bytes of a text, unframed, as a text client would send them.
    static std::vector<std::uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }
};

// A sixty-second idle limit against a peer that sends text but never a station's frame.
TEST_F(HostilePeers, ATricklingTextPeerHoldsNothingUpAndIsClosedAfterTheIdleTime) {
    TSocketLimits limits;
    limits.IdleMs = 60000;
    OpenWithST2(limits);
    RawClient trickler(ListenPort());
    trickler.Send(Text("HELLO"));
    const std::uint32_t opened = Tick();
    std::uint32_t sent = Tick();
    // A minute and more of a byte every 4 s, with a poll of ST2 every 10 s.
    for (int round = 0; round < 7; ++round) {
        const std::uint32_t roundStart = Tick();
        PollST2Promptly();
        while (Tick() - roundStart < 10000) {
            if (Tick() - sent >= 4000) {
                // TrySend, since the port may close this connection halfway through the loop.
                trickler.TrySend(Text("x"));
                sent = Tick();
            }
            Advance(100ms);
            std::this_thread::sleep_for(1ms);
        }
    }
    // Time moved only by Advance and RunUntil here, so any extra on the clock would be a wait
    // inside a pass.
    EXPECT_EQ(TakenByPasses(), 0u) << "a pass waited on the port's time";
    EXPECT_GE(Tick() - opened, 60000u);
    EXPECT_TRUE(ErrorPageHas("sent no frame of a station in 60 s; connection closed")) << errors;
    EXPECT_TRUE(trickler.ClosedByServer());
    ExpectQuickShutdown();
}

// Ten peers that each send an HTTP request line and stay connected: with ST2 that makes eleven
// clients, and two polls of ST2 must each end within the ack time.
TEST_F(HostilePeers, TenHttpRequestLinesHoldUpNoStation) {
    OpenWithST2();
    std::vector<std::unique_ptr<RawClient>> browsers;
    for (int i = 0; i < 10; ++i) {
        browsers.push_back(std::make_unique<RawClient>(ListenPort()));
        browsers.back()->Send(Text("GET / HTTP/1.0\r\n\r\n"));
    }
    ASSERT_TRUE(RunUntil([&] { return Clients() == 11; }));
    PollST2Promptly();
    PollST2Promptly();
    EXPECT_EQ(TakenByPasses(), 0u) << "a pass waited on the port's time";
    ExpectQuickShutdown();
}

TEST_F(HostilePeers, RandomBytesHoldUpNoStationAndAFloodOfThemIsClosed) {
    OpenWithST2();
    // A fixed seed makes the random bytes the same on each run.
    std::mt19937 random(32);
    std::uniform_int_distribution<int> byte(0, 255);
    const auto noise = [&](std::size_t n) {
        std::vector<std::uint8_t> v(n);
        for (auto& b : v) b = static_cast<std::uint8_t>(byte(random));
        return v;
    };
    std::vector<std::unique_ptr<RawClient>> peers;
    for (int i = 0; i < 10; ++i) {
        peers.push_back(std::make_unique<RawClient>(ListenPort()));
        // Ten peers send 4 KiB each and a flood peer 200 KiB; only the flood is required to be
        // closed for bytes that make no frame, while ST2's polls go on between them.
        peers.back()->Send(noise(4096));
    }
    RawClient flood(ListenPort());
    flood.Send(noise(200 * 1024));
    PollST2Promptly();
    for (auto& p : peers) p->TrySend(noise(512));
    PollST2Promptly();
    ASSERT_TRUE(RunUntil([&] { return ErrorPageHas("bytes that make no frame; connection closed"); })) << errors;
    EXPECT_TRUE(flood.ClosedByServer());
    EXPECT_EQ(TakenByPasses(), 0u) << "a pass waited on the port's time";
    ExpectQuickShutdown();
}

TEST_F(HostilePeers, TheNewestConnectionThatProvesItselfCarriesTheStationsPolls) {
    OpenWithST2();
    // A connection that once spoke for ST1 and then fell silent (a station that lost its
    // link and came back on a new one).
    RawClient stale(ListenPort());
    stale.Send(HelloFrom("ST1"));
    ASSERT_TRUE(RunUntil([&] { return mon->Sockets()->StationOnClient("ST1"); }));
    // Read before the new ST1 connects, so RxTotal growing past it shows that the new connection's
    // frames arrived.
    const auto before = mon->Status().Counters().RxTotal;
    sim::TNetOptions o;
    o.Port = ListenPort();
    StartOther(0, o);
    ASSERT_TRUE(RunUntil([&] { return Clients() == 3 && mon->Status().Counters().RxTotal > before; }));
    // Each of three polls must end "1" within the 3000 ms ack time, so none of them waited out the
    // stale connection's silence.
    for (int i = 0; i < 3; ++i) {
        Poll("ST1");
        const std::uint32_t from = Tick();
        ASSERT_TRUE(RunUntil([&] { return PollDone("ST1"); }));
        EXPECT_EQ(Control("POLL,ST1,CURRENT"), "1") << "poll " << i << ": " << errors;
        EXPECT_LT(Tick() - from, 3000u);
    }
    PollST2Promptly();
    EXPECT_EQ(TakenByPasses(), 0u);
    ExpectQuickShutdown();
}

TEST_F(HostilePeers, AClaimantWhoseExchangeFailsIsClosedAndTheStationsOwnConnectionTakesOver) {
    OpenWithST2();
    sim::TNetOptions o;
    o.Port = ListenPort();
    StartOther(0, o);
    ASSERT_TRUE(RunUntil([&] { return mon->Sockets()->StationOnClient("ST1"); }));
    // A newer connection that sends ST1's frame and then answers nothing.
    const auto before = mon->Status().Counters().RxTotal;
    RawClient impostor(ListenPort());
    impostor.Send(HelloFrom("ST1"));
    ASSERT_TRUE(RunUntil([&] { return mon->Status().Counters().RxTotal > before; }));
    Poll("ST1");
    // The impostor is the newest claimant, so the first poll goes over it and fails with "2" only
    // after the ack time-out; the 15 s real budget leaves room for those steps.
    ASSERT_TRUE(RunUntil([&] { return PollDone("ST1"); }, 15000ms));
    EXPECT_EQ(Control("POLL,ST1,CURRENT"), "2") << "the newest claimant did not carry the poll";
    ASSERT_TRUE(RunUntil([&] { return StatusPageHas("failed and another connection speaks for it; connection closed"); }))
        << status;
    EXPECT_TRUE(impostor.ClosedByServer());
    // The impostor has been closed, so this poll goes over ST1's own connection and must succeed.
    Poll("ST1");
    ASSERT_TRUE(RunUntil([&] { return PollDone("ST1"); }));
    EXPECT_EQ(Control("POLL,ST1,CURRENT"), "1") << errors;
    ExpectQuickShutdown();
}

// Counts bytes only; atomics let the test read the counts while the port's threads add to them.
struct RecordingAnalyzer final : IPortAnalyzer {
    void Received(std::span<const std::uint8_t> b) override { received += b.size(); }
    void Sent(std::span<const std::uint8_t> b) override { sent += b.size(); }
    void LinesSampled(const ModemLines&) override {}
    std::atomic<std::size_t> received{0}, sent{0};
};
// Keeps one line per decoded frame, sender, addressee and status, in the order they are shown.
struct RecordingDecoder final : IRlpDecoderSink {
    void ShowDecoded(const std::string& from, const std::string& to, const std::string& status, std::uint32_t,
                     std::span<const std::uint8_t>) override {
        lines.push_back(from + ">" + to + " " + status);
    }
    std::vector<std::string> lines;
};

// The analyzer and decoder are attached only after ST1's connection exists, then detached; traffic
// after detaching must not reach the analyzer.
TEST_F(SocketPort, AConnectionsTrafficShowsInThePortsAnalyzerAndDecoder) {
    Open("tcp");
    RecordingAnalyzer analyzer;
    RecordingDecoder decoder;
    RawClient st1(ListenPort());
    st1.Send(HelloFrom("ST1"));
    ASSERT_TRUE(RunUntil([&] { return mon->Sockets()->StationOnClient("ST1"); }));
    // The windows open while the connection is there.
    mon->Hlr()->SetAnalyzer(&analyzer);
    mon->Hlr()->SetDecoder(&decoder);
    Poll("ST1");
    // 10 ms lets a pass send the poll; the raw client then answers with another hello frame.
    Advance(10ms);
    st1.Send(HelloFrom("ST1"));
    ASSERT_TRUE(RunUntil([&] { return analyzer.received > 0 && analyzer.sent > 0 && decoder.lines.size() >= 2; }))
        << analyzer.received << " " << analyzer.sent << " " << decoder.lines.size();
    EXPECT_EQ(decoder.lines.front(), "ZKRTU>ST1 OK") << "the poll that went out";
    EXPECT_EQ(decoder.lines.back(), "ST1>ZKRTU OK") << "the frame that came in";
    mon->Hlr()->SetAnalyzer(nullptr);
    mon->Hlr()->SetDecoder(nullptr);
    // A second of passes first, so anything that arrived before detaching is counted before before
    // is read.
    Advance(1000ms);
    const std::size_t before = analyzer.received;
    st1.Send(HelloFrom("ST1"));
    Advance(1000ms);
    std::this_thread::sleep_for(50ms);
    Advance(1000ms);
    EXPECT_EQ(analyzer.received, before) << "a closed window still fed";
}

// ST1 misbehaves in the way given, ST2 is well; both are polled at once.
class MisbehavingStation : public SocketPort {
protected:
    // ST2 comes from stations and is well; ST1 is played by other with the caller's options, its
    // port filled in here, so a test sets only the misbehaviour. Both are polled at once.
    void StartBoth(sim::TNetOptions st1) {
        Open("tcp");
        sim::TNetOptions o;
        o.Port = ListenPort();
        StartStations(o, sim::OneStation(StationConfig(), 1));
        st1.Port = ListenPort();
        StartOther(0, st1);
        ASSERT_TRUE(RunUntil([&] {
            return mon->Sockets()->StationOnClient("ST1") && mon->Sockets()->StationOnClient("ST2");
        }));
        Poll("ST1");
        Poll("ST2");
    }
};

TEST_F(MisbehavingStation, AHalfOpenConnectionFailsItsOwnPollOnly) {
    sim::TNetOptions o;
    // With a half-open ST1, ST2's poll must end "1" while ST1's still waits at "8"; ST1 then fails
    // on its time-out.
    o.HalfOpen = true;
    StartBoth(o);
    ASSERT_TRUE(RunUntil([&] { return PollDone("ST2"); }));
    EXPECT_EQ(Control("POLL,ST2,CURRENT"), "1");
    EXPECT_EQ(Control("POLL,ST1,CURRENT"), "8") << "still waiting for the half-open station";
    ASSERT_TRUE(RunUntil([&] { return PollDone("ST1"); }));
    EXPECT_EQ(Control("POLL,ST1,CURRENT"), "2");
    EXPECT_TRUE(ErrorPageHas("timed out, waiting for")) << errors;
}

TEST_F(MisbehavingStation, ASlowSenderIsReadOnceItsFrameIsWhole) {
    sim::TNetOptions o;
    // ST1 sends with SlowSendMs set, and its poll must still end "1" alongside ST2's.
    o.SlowSendMs = 2;
    StartBoth(o);
    ASSERT_TRUE(RunUntil([&] { return PollDone("ST1") && PollDone("ST2"); }));
    EXPECT_EQ(Control("POLL,ST2,CURRENT"), "1");
    EXPECT_EQ(Control("POLL,ST1,CURRENT"), "1") << errors;
}

TEST_F(SocketPort, AStationThatAlwaysDropsItsConnectionMidFrameHoldsUpNoOther) {
    Open("tcp");
    sim::TNetOptions o;
    o.Port = ListenPort();
    StartStations(o, sim::OneStation(StationConfig(), 1));
    sim::TNetOptions cut = o;
    cut.DropMidFrameEvery = 1;   // every frame it sends ends halfway, with the connection
    cut.ReconnectMs = 50;
    StartOther(0, cut);
    // Connects counts ST1's connections; three means it has been cut off and come back at least
    // twice before ST2 is polled.
    ASSERT_TRUE(RunUntil([&] { return mon->Sockets()->StationOnClient("ST2") && other->Connects() >= 3; }));
    Poll("ST2");
    ASSERT_TRUE(RunUntil([&] { return PollDone("ST2"); }));
    EXPECT_EQ(Control("POLL,ST2,CURRENT"), "1");
    EXPECT_EQ(Data("ST1.STAGE"), "<none>") << "half a frame was stored";
    // None of ST1's half frames was matched to it, so ST1 never gets a connection of its own.
    EXPECT_FALSE(mon->Sockets()->StationOnClient("ST1"));
    // The cut connections are freed: the one of ST2 and at most the one ST1 has open now.
    ASSERT_TRUE(RunUntil([&] { return Clients() <= 2; }));
}

TEST_F(SocketPort, TheLongestFrameIsReadWholeNotTakenForJunk) {
    Open("tcp");
    RawClient st1(ListenPort());
    st1.Send(HelloFrom("ST1"));
    ASSERT_TRUE(RunUntil([&] { return mon->Sockets()->StationOnClient("ST1"); }));
    const auto before = mon->Status().Counters().RxTotal;
    // A body of DLE bytes: every one doubled on the wire, about 128 KiB in all.
    std::vector<std::uint8_t> body = {op::Mail, 0xF0, 0xFF};
    body.resize(3 + 0xFFF0, rlp::kDle);
    st1.Send(rlp::BuildFrame("ZKRTU", "ST1", 42, body));
    // RxTotal growing shows the frame was received; no junk error and the connection still counted
    // show it was not cut short.
    ASSERT_TRUE(RunUntil([&] { return mon->Status().Counters().RxTotal > before; }));
    EXPECT_FALSE(ErrorPageHas("make no frame")) << errors;
    EXPECT_EQ(Clients(), 1u);
}

TEST_F(SocketPort, EachRequestOpensItsOwnConnectionToAStationThatListens) {
    sim::TNetOptions o;
    // In TcpServer mode the simulator listens, and the port connects out to the simulator's
    // LocalPort, given as the port's remote port.
    o.Mode = sim::TNetMode::TcpServer;
    StartStations(o);
    // ST1 is reached through a host name and ST2 through an IPv6 literal, so both a name lookup
    // and an IPv6 connect are taken.
    setup.stations["ST1"].IpAddress = "localhost";   // a host name
    setup.stations["ST2"].IpAddress = "::1";         // an IPv6 literal
    Open("tcp", {}, std::to_string(stations->LocalPort()));
    Poll("ST1");
    ASSERT_TRUE(RunUntil([&] { return PollDone("ST1"); }));
    // Empty texts only gather the pages, so the failure message below can show them.
    ErrorPageHas("");
    StatusPageHas("");
    EXPECT_EQ(Control("POLL,ST1,CURRENT"), "1") << errors << status;
    // After a second of passes no outgoing connection may remain: each request's connection ends
    // with it, which is why the simulator counts two connects for two polls.
    executor.AdvanceTime(1000ms);
    EXPECT_EQ(mon->Sockets()->OutgoingCount(), 0u) << "the connection outlived its request";
    Poll("ST2");
    ASSERT_TRUE(RunUntil([&] { return PollDone("ST2"); }));
    EXPECT_EQ(Control("POLL,ST2,CURRENT"), "1") << errors;
    executor.AdvanceTime(1000ms);
    EXPECT_EQ(stations->Connects(), 2);
    EXPECT_EQ(mon->Sockets()->OutgoingCount(), 0u);
}

// A connect that never succeeded ends without a "disconnected" line: there was no
// connection, and the status says the connect failed.
TEST_F(SocketPort, AConnectThatFailedIsNotReportedAsADisconnect) {
    // A port nobody listens on: bound once to learn a free number, then closed.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the system choose a free number; getsockname reads it back and the socket is
    // closed without listening, so the connect below finds nobody.
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ::close(probe);
    setup.stations["ST1"].IpAddress = "127.0.0.1";
    Open("tcp", {}, std::to_string(ntohs(a.sin_port)));
    Poll("ST1");
    ASSERT_TRUE(RunUntil([&] { return PollDone("ST1"); }));
    // The poll fails with "2"; the status lines must report a failed connect and no disconnect.
    EXPECT_EQ(Control("POLL,ST1,CURRENT"), "2");
    executor.AdvanceTime(1000ms);
    EXPECT_EQ(mon->Sockets()->OutgoingCount(), 0u);
    EXPECT_TRUE(StatusPageHas("Remote 127.0.0.1: connect failed, no connection was made")) << status;
    EXPECT_FALSE(StatusPageHas("Remote 127.0.0.1 disconnected")) << status;
}

TEST_F(SocketPort, AStationWithoutAnAddressCannotBeReached) {
    Open("tcp");
    // "...." counts as no address, as IpAddressMissing's cases at the end show, so the poll fails
    // with error 729.
    setup.stations["ST1"].IpAddress = "....";
    Poll("ST1");
    ASSERT_TRUE(RunUntil([&] { return PollDone("ST1"); }));
    EXPECT_EQ(Control("POLL,ST1,CURRENT"), "2");
    EXPECT_TRUE(ErrorPageHas("Error 729: Invalid IP address for ST1")) << errors;
}

TEST_F(SocketPort, UdpStationsArePolled) {
    sim::TNetOptions o;
    o.Mode = sim::TNetMode::Udp;
    StartStations(o);
    setup.stations["ST1"].IpAddress = "127.0.0.1";
    // Over UDP the port sends to the simulator's bound port; the station's address must be set,
    // since no connection names it.
    Open("udp", {}, std::to_string(stations->LocalPort()));
    Poll("ST1");
    ASSERT_TRUE(RunUntil([&] { return PollDone("ST1"); }));
    EXPECT_EQ(Control("POLL,ST1,CURRENT"), "1") << errors;
    EXPECT_NE(Data("ST1.STAGE"), "<none>");
}

// A datagram in a station's name from another address than the station's is not the
// station's: nothing it says is stored, and the port says so once. The station itself,
// polled right after, is answered as usual.
TEST_F(SocketPort, UdpDatagramsInAStationsNameFromAnotherAddressAreDropped) {
    sim::TNetOptions o;
    o.Mode = sim::TNetMode::Udp;
    StartStations(o);
    setup.stations["ST1"].IpAddress = "127.0.0.1";
    Open("udp", {}, std::to_string(stations->LocalPort()));
    // The handler's own UDP port, where the forged datagrams are sent.
    auto* hlr = dynamic_cast<TVirtualHlr*>(mon->Hlr());
    ASSERT_NE(hlr, nullptr);
    ASSERT_NE(hlr->LocalPortNumber(), 0);

    const int forger = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(forger, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000002);   // 127.0.0.2
    ASSERT_EQ(::bind(forger, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(hlr->LocalPortNumber());
    // FORGED = 99 as ST1's current data.
    const Bytes body = BuildBlock(op::Curdata, *rlp::ParseHex("464F5247454400 01 00 0463000000"));
    // Twenty frames numbered 1 to 20, all in ST1's name; each must be dropped and the drop
    // reported once.
    for (std::uint32_t no = 1; no <= 20; ++no) {
        const Bytes frame = rlp::BuildFrame("ZKRTU", "ST1", no, body);
        ASSERT_EQ(::sendto(forger, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(frame.size()));
    }
    ::close(forger);
    // The notice must appear within two real seconds.
    EXPECT_TRUE(RunUntil([&] { return ErrorPageHas("Messages in the name of ST1 from 127.0.0.2 are dropped"); }, 2000ms))
        << errors;
    EXPECT_EQ(Data("ST1.FORGED"), "<none>");
    Poll("ST1");
    ASSERT_TRUE(RunUntil([&] { return PollDone("ST1"); }));
    EXPECT_EQ(Control("POLL,ST1,CURRENT"), "1") << errors;
    EXPECT_NE(Data("ST1.STAGE"), "<none>");
    EXPECT_EQ(Data("ST1.FORGED"), "<none>");
    std::size_t notices = 0;
    // Counts every occurrence of the notice in all error lines taken; twenty datagrams must give
    // exactly one.
    for (std::size_t at = errors.find("Messages in the name of ST1"); at != std::string::npos;
         at = errors.find("Messages in the name of ST1", at + 1))
        ++notices;
    EXPECT_EQ(notices, 1u) << "once a minute, not once a datagram";
}

// ---------------------------------------------------------------------------- the handlers

TEST(SocketHandlers, AUdpDatagramOverThe1024ByteReadIsTakenWholeInPieces) {
    // The handler alone, on an I/O thread and no executor: received bytes land in Rx as they are
    // read.
    IoThread io;
    TComSetup setup;
    setup.PortType = kPortVirtual;
    setup.Protocol = "Udp";
    setup.LocalPort = "0";
    TVirtualHlr hlr(setup, "NET1", io);
    ASSERT_TRUE(hlr.Initialize());
    ASSERT_NE(hlr.LocalPortNumber(), 0);
    // A frame with a body of 3000 bytes: three pieces of 1024 and one of the rest.
    const std::vector<std::uint8_t> body(3000, 0x41);
    const auto frame = rlp::BuildFrame("ZKRTU", "ST1", 9, body);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(hlr.LocalPortNumber());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(frame.size()));
    ::close(fd);
    // Waits up to about a second, in 2 ms sleeps, for every byte of the datagram to reach Rx.
    for (int i = 0; i < 500 && hlr.Rx.Unread() < frame.size(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(hlr.Rx.Unread(), frame.size()) << "bytes of the datagram were lost";
    ASSERT_TRUE(hlr.CheckMessage());
    std::string dest, src;
    std::uint32_t no = 0;
    std::vector<std::uint8_t> got;
    EXPECT_EQ(hlr.ReadMessage(dest, src, no, got), rlp::kRxOk);
    EXPECT_EQ(got, body);
    EXPECT_EQ(src, "ST1");
}

// A listener whose queue is full: a connection to it stays in progress.
class FullListener {
public:
    // Backlog 0 and four non-blocking connects that are never accepted fill the listener's queue,
    // so a further connect gets no answer; errors are not checked. The 50 ms give the fillers'
    // handshakes time to land.
    FullListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 0);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        for (auto& f : fillers_) {
            f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        std::this_thread::sleep_for(50ms);
    }
    ~FullListener() {
        for (int f : fillers_) ::close(f);
        ::close(fd_);
    }
    std::uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    int fillers_[4] = {-1, -1, -1, -1};
    std::uint16_t port_ = 0;
};

// Gathers Trace and Log lines into one text for the test to search.
struct TraceLines : TRLPInfo {
    void Trace(const std::string& t) override { lines += t + "\n"; }
    void Log(const std::string& t) override { lines += t + "\n"; }
    std::string lines;
};

TEST(SocketHandlers, AConnectThatStaysInProgressEndsAfterConnectTimeoutOrAtOnceOnAbort) {
    FullListener nobody;
    IoThread io;
    ManualExecutor executor;
    TComSetup setup;
    setup.PortType = kPortSocket;
    setup.RemotePort = std::to_string(nobody.Port());
    // A 2000 ms connect time-out measured on the manual clock, so the task's wait moves that clock
    // on.
    setup.ConnectTimeout = 2000;
    HlrTime time;
    time.Clock = &executor.Clock();
    TSocketHlr hlr(setup, "NET1", io, nullptr, time);
    TraceLines info;
    hlr.SetInfo(&info);
    ASSERT_TRUE(hlr.Initialize());
    EXPECT_EQ(hlr.PortType, kPortSocket);
    TStationSetup st;
    st.Name = "ST1";
    st.IpAddress = "127.0.0.1";
    ASSERT_TRUE(hlr.SetStation(st, "ST1", 1000, ""));
    const std::uint32_t start = executor.Clock().TickCount();
    // ConnectTask fails, taking between 2000 and 2100 ms of manual time, and its trace names the
    // time-out.
    EXPECT_FALSE(test::RunToEnd(hlr, hlr.ConnectTask(), test::OnExecutor(executor)));
    const std::uint32_t used = executor.Clock().TickCount() - start;
    EXPECT_GE(used, 2000u);
    EXPECT_LT(used, 2100u);
    EXPECT_NE(info.lines.find("SocketHlr.Connect - Error 222: Socket error - connect timed out after 2000 ms"),
              std::string::npos)
        << info.lines;

    // With abort set, a second connect to the same full listener ends within 50 ms of manual time
    // and says it was aborted.
    hlr.SetAbort(true);
    const std::uint32_t again = executor.Clock().TickCount();
    EXPECT_FALSE(test::RunToEnd(hlr, hlr.ConnectTask(), test::OnExecutor(executor)));
    EXPECT_LT(executor.Clock().TickCount() - again, 50u);
    EXPECT_NE(info.lines.find("connect aborted"), std::string::npos) << info.lines;
}

TEST(SocketHandlers, AFrameIsReadOnlyOnceItHasArrivedWhole) {
    IoThread io;
    TComSetup setup;
    setup.PortType = kPortVirtual;
    setup.Protocol = "none";   // no socket: the bytes are handed in by the test
    const auto frame = rlp::BuildFrame("ZKRTU", "ST1", 0x1010, std::vector<std::uint8_t>{3, 2, 0, 0x10, 0x10});
    // Junk in front, then the frame one byte at a time: never a read that would wait.
    std::vector<std::uint8_t> line = {0x00, 0x05, 0x10, 0x33, 0x81};
    line.insert(line.end(), frame.begin(), frame.end());
    TVirtualHlr hlr(setup, "NET1", io);
    ASSERT_TRUE(hlr.Initialize());
    // All but the last byte go in one at a time and CheckMessage must say no after each; the last
    // byte completes the frame.
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        hlr.DataAvail(std::span<const std::uint8_t>(&line[i], 1));
        ASSERT_FALSE(hlr.CheckMessage()) << "reported after " << i + 1 << " of " << line.size() << " bytes";
    }
    hlr.DataAvail(std::span<const std::uint8_t>(&line.back(), 1));
    ASSERT_TRUE(hlr.CheckMessage());
    std::string dest, src;
    std::uint32_t no = 0;
    std::vector<std::uint8_t> body;
    EXPECT_EQ(hlr.ReadMessage(dest, src, no, body), rlp::kRxOk);
    EXPECT_EQ(src, "ST1");
    EXPECT_EQ(body, (std::vector<std::uint8_t>{3, 2, 0, 0x10, 0x10}));
}

TEST(SocketHandlers, AFrameGoesOutInOneDatagramAfterIpSendDelay) {
    IoThread io;
    ManualExecutor executor;
    // The peer's UDP socket stands in for the station; the port sends to its port number.
    const BoundUdpSocket peerSocket;
    ASSERT_TRUE(peerSocket.Bound());
    const int peer = peerSocket.Fd();
    TComSetup setup;
    setup.PortType = kPortVirtual;
    setup.Protocol = "UDP";
    setup.LocalPort = "0";
    setup.RemotePort = std::to_string(peerSocket.Port());
    setup.IpSendDelay = 250;
    HlrTime time;
    time.Clock = &executor.Clock();
    TVirtualHlr hlr(setup, "NET1", io, time);
    ASSERT_TRUE(hlr.Initialize());
    TStationSetup st;
    st.Name = "ST1";
    st.IpAddress = "127.0.0.1";
    // The station is given as "st1" and the handler's Address reads "ST1", so the name is
    // upper-cased.
    ASSERT_TRUE(hlr.SetStation(st, "st1", 1000, ""));
    EXPECT_EQ(hlr.Address, "ST1");
    const std::vector<std::uint8_t> body = {2, 0, 0};
    const std::uint32_t before = executor.Clock().TickCount();
    // The send takes exactly the 250 ms IpSendDelay on the manual clock, and the peer then
    // receives the whole frame in one datagram, the size TxBytes counts.
    EXPECT_EQ(test::RunToEnd(hlr, hlr.SendTask("ST1", "ZKRTU", body, 77, true, false), test::OnExecutor(executor)),
              rlp::kTxOk);
    EXPECT_EQ(executor.Clock().TickCount() - before, 250u);
    std::uint8_t got[2048];
    timeval tv{2, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const ssize_t r = ::recv(peer, got, sizeof got, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(got, got + std::max<ssize_t>(r, 0)), rlp::BuildFrame("ST1", "ZKRTU", 77, body));
    EXPECT_EQ(hlr.TxBytes.load(), r);
}

// A UDP port whose local port is taken: the port's start reports it and returns at once
// (the executor's time does not move); only a connect of the passes holds the link a while.
TEST(SocketHandlers, AUdpPortThatCannotBeBoundFailsItsStartWithoutAPause) {
    IoThread io;
    ManualExecutor executor;
    // BoundUdpSocket(true) keeps the port taken; the handler's local port is set to the same
    // number.
    const BoundUdpSocket taken(true);
    ASSERT_TRUE(taken.Bound());
    TComSetup setup;
    setup.PortType = kPortVirtual;
    setup.Protocol = "UDP";
    setup.LocalPort = std::to_string(taken.Port());
    setup.RemotePort = "5601";
    HlrTime time;
    time.Clock = &executor.Clock();
    TVirtualHlr hlr(setup, "NET1", io, time);
    const std::uint32_t before = executor.Clock().TickCount();
    // Both the start and a reopen fail, and the manual clock has not moved, so neither waited.
    EXPECT_FALSE(hlr.Initialize());
    EXPECT_FALSE(hlr.OpenPort()) << "the window's reopen";
    EXPECT_EQ(executor.Clock().TickCount(), before);
}

// ST1 at 127.0.0.1, which asks for a login as "op" with password "pw".
TStationSetup LoginStation() {
    // Login required, with user op and password pw, at the loopback address.
    TStationSetup st;
    st.Name = "ST1";
    st.IpAddress = "127.0.0.1";
    st.LoginRequired = true;
    st.LoginUser = "op";
    st.LoginPassword = "pw";
    return st;
}

TEST(SocketHandlers, AStationThatAsksForALoginGetsOneOnConnect) {
    // The station's end: accept, read the login frame, answer with an Ack whose data is '#'.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(listener, 4);
    socklen_t n = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    std::vector<std::uint8_t> loginBody;
    // The station accepts one connection, feeds bytes one at a time into a frame receiver until it
    // holds a whole frame, keeps its body, answers, and waits 200 ms before closing so the reply
    // is read first.
    std::thread station([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        rlp::FrameReceiver rx;
        std::uint8_t b;
        while (!rx.Finished() && ::recv(fd, &b, 1, 0) == 1) rx.Feed(b);
        loginBody = rx.Frame().Body;
        const auto reply = rlp::BuildFrame("ZKRTU", "ST1", 5, std::vector<std::uint8_t>{0, 1, 0, '#'});
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(200ms);
        ::close(fd);
    });
    IoThread io;
    TComSetup setup;
    setup.PortType = kPortSocket;
    setup.RemotePort = std::to_string(ntohs(a.sin_port));
    setup.ConnectTimeout = 5000;
    // A socket handler in real time, with no manual clock, connecting to the listener's port;
    // ConnectTimeout 5000 bounds the wait.
    TSocketHlr hlr(setup, "NET1", io, nullptr);
    ASSERT_TRUE(hlr.Initialize());
    const TStationSetup st = LoginStation();
    ASSERT_TRUE(hlr.SetStation(st, "ST1", 3000, ""));
    EXPECT_TRUE(test::RunToEnd(hlr, hlr.ConnectTask(), test::OnRealTime()));
    station.join();
    ::close(listener);
    // loginBody is read only after join, so the thread's write is complete; it ends with the user
    // and the password of LoginStation, each followed by a zero byte.
    EXPECT_EQ(loginBody, (std::vector<std::uint8_t>{35, 6, 0, 'o', 'p', 0, 'p', 'w', 0}));
    EXPECT_EQ(hlr.PeerIP(), "127.0.0.1");
}

// On a shared UDP port a login is acknowledged by the station's own address only: another
// sender's "#" Ack arriving first logs nobody in, and the station's own Ack still does.
TEST(SocketHandlers, AUdpLoginIsAcknowledgedOnlyByTheStationsAddress) {
    // Binds a UDP socket to the given host with a port the system chooses.
    auto bound = [](std::uint32_t host) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(host);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        const timeval wait{5, 0};   // a login that never comes fails the test, not hangs it
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        return fd;
    };
    // First only the forger answers and the connect must fail; then the station also answers, 100
    // ms later, and the connect must succeed.
    for (const bool stationAnswers : {false, true}) {
        SCOPED_TRACE(stationAnswers ? "the station answers after the forger" : "only the forger answers");
        const int station = bound(INADDR_LOOPBACK);
        const int forger = bound(0x7F000002);   // 127.0.0.2
        sockaddr_in stationAt{};
        socklen_t n = sizeof stationAt;
        ::getsockname(station, reinterpret_cast<sockaddr*>(&stationAt), &n);

        IoThread io;
        TComSetup setup;
        setup.PortType = kPortVirtual;
        setup.Protocol = "udp";
        setup.LocalPort = "0";
        setup.RemotePort = std::to_string(ntohs(stationAt.sin_port));
        TVirtualHlr hlr(setup, "NET1", io);
        ASSERT_TRUE(hlr.Initialize());
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(hlr.LocalPortNumber());

        // Waits for the login at the station's socket, and a read that times out returns without
        // answering; the forger's Ack then goes to the port's own port first.
        std::thread answers([&] {
            std::uint8_t buf[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            if (::recvfrom(station, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) <= 0) return;
            const auto ack = rlp::BuildFrame("ZKRTU", "ST1", 5, std::vector<std::uint8_t>{0, 1, 0, '#'});
            ::sendto(forger, ack.data(), ack.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
            if (!stationAnswers) return;
            // The forger's frame is read on its own before the station's arrives.
            std::this_thread::sleep_for(100ms);
            ::sendto(station, ack.data(), ack.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        });
        const TStationSetup st = LoginStation();
        EXPECT_TRUE(hlr.SetStation(st, "ST1", 1000, ""));
        // The connect succeeds exactly when the station's own address answers.
        EXPECT_EQ(test::RunToEnd(hlr, hlr.ConnectTask(), test::OnRealTime()), stationAnswers);
        answers.join();
        ::close(station);
        ::close(forger);
    }
}

TEST(SocketHandlers, MissingAddressesAndPortNumbers) {
    // Empty, all-zero, dotted and padded all-zero texts count as missing; a host name, an IPv6
    // literal and an IPv4 literal do not.
    for (const char* missing : {"", "0.0.0.0", "....", " 0.0.0.0 "}) EXPECT_TRUE(IpAddressMissing(missing)) << missing;
    for (const char* given : {"127.0.0.1", "::1", "station.example"}) EXPECT_FALSE(IpAddressMissing(given)) << given;
    EXPECT_EQ(ParseIpPort("600"), 600);
    // Numbers above 65535 and text with non-digits give no port.
    EXPECT_FALSE(ParseIpPort("70000"));
    EXPECT_FALSE(ParseIpPort("6x"));
    // AddressText drops the IPv4-mapped prefix and the brackets around an IPv6 literal.
    EXPECT_EQ(AddressText("::ffff:10.1.2.3"), "10.1.2.3");
    EXPECT_EQ(AddressText("[::1]"), "::1");
}

} // namespace
} // namespace zk::test
