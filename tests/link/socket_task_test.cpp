// The socket handlers' connect, send and read as link tasks over real loopback sockets: the
// port's pass starts them and they suspend until the handler's time (the test's clock) has
// come, bytes have arrived or the port aborts. The sockets settle in real time on the I/O
// thread; only that is waited for in real time, and only for something that does happen.
#include "platform/clock.h"
#include "platform/io_thread.h"
#include "protocol/rlp_frame.h"
#include "transport/socket_hlr.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zk {
namespace {

using namespace std::chrono_literals;

// A TCP socket of the test on 127.0.0.1, bound to a free port: listening with a queue that
// takes connections, listening with a full queue (a connect to it stays in progress), or
// not listening at all (a connect to it is refused).
class LoopbackEnd {
public:
    enum class Kind { Accepts, Full, Refuses };
    explicit LoopbackEnd(Kind kind) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        if (kind == Kind::Refuses) return;
        ::listen(fd_, kind == Kind::Full ? 0 : 4);
        if (kind != Kind::Full) return;
        for (int& f : fillers_) {
            f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        std::this_thread::sleep_for(50ms);   // the fillers' handshakes fill the queue
    }
    ~LoopbackEnd() {
        for (int f : fillers_)
            if (f >= 0) ::close(f);
        ::close(fd_);
    }
    std::uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    int fillers_[4] = {-1, -1, -1, -1};
    std::uint16_t port_ = 0;
};

struct TraceLines : TRLPInfo {
    void Trace(const std::string& t) override { lines += t + "\n"; }
    void Log(const std::string& t) override { lines += t + "\n"; }
    bool Has(const std::string& t) const { return lines.find(t) != std::string::npos; }
    std::string lines;
};

HlrTime TestTime(FakeClock& clock) { return HlrTime{&clock}; }

TStationSetup Station() {
    TStationSetup st;
    st.Name = "ST1";
    st.IpAddress = "127.0.0.1";
    return st;
}

struct SocketTasks : ::testing::Test {
    FakeClock clock;
    IoThread io;
    TraceLines info;
    std::uint32_t start = clock.TickCount();

    std::uint32_t Elapsed() const { return clock.TickCount() - start; }
    // The port's passes, each at the tick the suspended task waits for, until it ends.
    void RunToEnd(TComHlr& hlr) {
        for (int i = 0; i < 100000 && hlr.Busy(); ++i) {
            ASSERT_TRUE(hlr.Waiting().Until.has_value());
            clock.Advance(std::chrono::milliseconds(*hlr.Waiting().Until - clock.TickCount()));
            hlr.Continue();
        }
    }
};

TEST_F(SocketTasks, AConnectEndsWhenItsSocketSettlesOrAtConnectTimeoutAndTheSettlingWakesThePort) {
    struct Case {
        const char* name;
        LoopbackEnd::Kind peer;
        bool settles;              // the socket's connect ends by itself
        std::int32_t result;
        const char* trace;
    };
    const Case cases[] = {
        {"a listener that takes it", LoopbackEnd::Kind::Accepts, true, 1, ""},
        {"a port that refuses it", LoopbackEnd::Kind::Refuses, true, 0, "Error 222: Socket error - Connection refused"},
        {"a listener that never answers", LoopbackEnd::Kind::Full, false, 0,
         "SocketHlr.Connect - Error 222: Socket error - connect timed out after 2000 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackEnd peer(c.peer);
        TComSetup setup;
        setup.PortType = kPortSocket;
        setup.RemotePort = std::to_string(peer.Port());
        setup.ConnectTimeout = 2000;
        TSocketHlr hlr(setup, "NET1", io, nullptr, TestTime(clock));
        info.lines.clear();
        hlr.SetInfo(&info);
        std::atomic<int> wakes{0};
        hlr.SetWake([&] { ++wakes; });
        ASSERT_TRUE(hlr.Initialize());
        ASSERT_TRUE(hlr.SetStation(Station(), "ST1", 1000, ""));
        start = clock.TickCount();
        const std::uint32_t op = hlr.Begin(AsOperation(hlr.ConnectTask()));
        // (A loopback socket may have settled before the task first looks at it.)
        if (!c.settles) {
            ASSERT_TRUE(hlr.Busy()) << "the connect is waited for, not blocked on";
            EXPECT_FALSE(hlr.Waiting().ForInput);
        } else {
            // The socket's end, in real time, wakes the port's worker.
            for (int i = 0; i < 5000 && wakes == 0; ++i) std::this_thread::sleep_for(1ms);
            ASSERT_GT(wakes.load(), 0);
        }
        RunToEnd(hlr);
        EXPECT_EQ(hlr.TakeResult(op), c.result) << info.lines;
        if (c.settles) EXPECT_LE(Elapsed(), TSocketHlr::kConnectLookMs) << "the first look after the socket settled";
        else EXPECT_EQ(Elapsed(), 2000u);
        EXPECT_TRUE(info.Has(c.trace)) << info.lines;
        EXPECT_EQ(hlr.LineUp(), c.result == 1);
        EXPECT_EQ(hlr.ConnectFailed(), c.result == 0);
        hlr.SetInfo(nullptr);
    }
}

TEST_F(SocketTasks, AnAbortEndsAConnectInProgressAtOnce) {
    LoopbackEnd peer(LoopbackEnd::Kind::Full);
    TComSetup setup;
    setup.PortType = kPortSocket;
    setup.RemotePort = std::to_string(peer.Port());
    setup.ConnectTimeout = 0;   // no time-out: only the socket or an abort ends it
    TSocketHlr hlr(setup, "NET1", io, nullptr, TestTime(clock));
    hlr.SetInfo(&info);
    ASSERT_TRUE(hlr.Initialize());
    ASSERT_TRUE(hlr.SetStation(Station(), "ST1", 1000, ""));
    const std::uint32_t op = hlr.Begin(AsOperation(hlr.ConnectTask()));
    clock.Advance(60s);
    for (int i = 0; i < 3; ++i) hlr.Continue();
    ASSERT_TRUE(hlr.Busy());
    const std::uint32_t at = clock.TickCount();
    hlr.SetAbort(true);
    hlr.Continue();
    EXPECT_EQ(hlr.TakeResult(op), 0);
    EXPECT_EQ(clock.TickCount(), at);
    EXPECT_TRUE(info.Has("connect aborted")) << info.lines;
    hlr.SetInfo(nullptr);
}

// The pauses of a send: IpSendDelay before the frame goes out, 2 s after a send that failed.
// Both are suspensions that end exactly at their time, or at once on an abort.
TEST_F(SocketTasks, ASendPausesBeforeItsFrameAndAfterAFailureWithThePortFree) {
    const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(peer, reinterpret_cast<sockaddr*>(&a), &n);
    const timeval wait{5, 0};   // a datagram that never comes fails the test, not hangs it
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    struct Case {
        const char* name;
        bool udp;          // a datagram port with a peer; else a socket port never connected
        bool abort;        // the operator aborts in the pause after the failure
        std::uint32_t endsAt;
        std::uint8_t state;
        const char* trace;
    };
    const Case cases[] = {
        {"a datagram after IpSendDelay", true, false, 250, rlp::kTxOk, "Sending bytes : "},
        {"a failed send", false, false, 250 + 2000, rlp::kTxTrailer,
         "WriteMessage - Error 222: Socket error - not connected"},
        {"a failed send, aborted", false, true, 250, rlp::kTxTrailer, "not connected"},
    };
    const std::vector<std::uint8_t> body = {2, 0, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TComSetup setup;
        setup.PortType = c.udp ? kPortVirtual : kPortSocket;
        setup.Protocol = "UDP";
        setup.LocalPort = "0";
        setup.RemotePort = std::to_string(ntohs(a.sin_port));
        setup.IpSendDelay = 250;
        std::unique_ptr<TBaseHlr> hlr;
        if (c.udp) hlr = std::make_unique<TVirtualHlr>(setup, "NET1", io, TestTime(clock));
        else hlr = std::make_unique<TSocketHlr>(setup, "NET1", io, nullptr, TestTime(clock));
        info.lines.clear();
        info.Tracing = true;
        hlr->SetInfo(&info);
        ASSERT_TRUE(hlr->Initialize());
        hlr->SetStation(Station(), "ST1", 1000, "");
        start = clock.TickCount();
        const std::uint32_t op = hlr->Begin(AsOperation(hlr->SendTask("ST1", "ZKRTU", body, 77, true, false)));
        ASSERT_TRUE(hlr->Busy());
        EXPECT_EQ(*hlr->Waiting().Until - start, 250u);
        clock.Advance(249ms);
        hlr->Continue();
        EXPECT_EQ(hlr->TxBytes.load(), 0) << "nothing goes out before the delay";
        clock.Advance(1ms);
        hlr->Continue();
        if (!c.udp) {
            // The send failed: the link is held 2 s.
            ASSERT_TRUE(hlr->Busy());
            EXPECT_EQ(*hlr->Waiting().Until - clock.TickCount(), 2000u);
            if (c.abort) {
                hlr->SetAbort(true);
            } else {
                clock.Advance(1999ms);
                hlr->Continue();
                EXPECT_TRUE(hlr->Busy()) << "ended a tick early";
                clock.Advance(1ms);
            }
            hlr->Continue();
        }
        EXPECT_FALSE(hlr->Busy());
        EXPECT_EQ(Elapsed(), c.endsAt);
        EXPECT_EQ(hlr->TakeResult(op), c.state);
        EXPECT_TRUE(info.Has(c.trace)) << info.lines;
        if (c.udp) {
            std::uint8_t got[2048];
            const ssize_t r = ::recv(peer, got, sizeof got, 0);
            EXPECT_EQ(std::vector<std::uint8_t>(got, got + std::max<ssize_t>(r, 0)),
                      rlp::BuildFrame("ST1", "ZKRTU", 77, body));
        }
        hlr->SetInfo(nullptr);
    }
    ::close(peer);
}

// A read waits for a whole frame: every piece wakes it, only the last one ends it. Bytes
// that never make a frame do not make the wait any longer.
TEST_F(SocketTasks, AReadEndsWithTheWholeFrameOrAtItsTimeWhateverThePeerTrickles) {
    TComSetup setup;
    setup.PortType = kPortVirtual;
    setup.Protocol = "none";   // no socket: the bytes are handed in by the test
    TVirtualHlr hlr(setup, "NET1", io, TestTime(clock));
    ASSERT_TRUE(hlr.Initialize());

    const auto frame = rlp::BuildFrame("ZKRTU", "ST1", 0x1010, std::vector<std::uint8_t>{3, 2, 0, 0x10, 0x10});
    TReceivedFrame got;
    std::uint32_t op = hlr.Begin(AsOperation(hlr.ReadTask(1000, got)));
    ASSERT_TRUE(hlr.Waiting().ForInput);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        ASSERT_TRUE(hlr.Busy()) << "ended after " << i << " of " << frame.size() << " bytes";
        hlr.DataAvail(std::span<const std::uint8_t>(&frame[i], 1));
        EXPECT_TRUE(hlr.Due());
        hlr.Continue();
    }
    EXPECT_FALSE(hlr.Busy());
    EXPECT_EQ(hlr.TakeResult(op), rlp::kRxOk);
    EXPECT_EQ(got.Src, "ST1");
    EXPECT_EQ(got.Body, (std::vector<std::uint8_t>{3, 2, 0, 0x10, 0x10}));
    EXPECT_EQ(Elapsed(), 0u);

    // A text peer that sends a byte every 100 ms.
    TReceivedFrame none;
    start = clock.TickCount();
    op = hlr.Begin(AsOperation(hlr.ReadTask(1000, none)));
    const std::uint8_t letter = 'G';
    for (int i = 0; i < 20 && hlr.Busy(); ++i) {
        clock.Advance(100ms);
        hlr.Continue();
        if (hlr.Busy()) hlr.DataAvail(std::span<const std::uint8_t>(&letter, 1));
        hlr.Continue();
    }
    EXPECT_EQ(Elapsed(), 1000u);
    EXPECT_EQ(hlr.TakeResult(op), rlp::kRxTimeout);
}

} // namespace
} // namespace zk
