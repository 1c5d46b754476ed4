// The link handler on a real pty: the test plays the station on the master side, wire bytes
// as hex. Handler time runs on a FakeClock that each wait of its tasks moves on, so time-outs and the 10 s
// handshake waits cost no real time.
#include "transport/rlp_hlr.h"

#include "platform/io_thread.h"
#include "platform/serial_port.h"
#include "tests/support/pty_pair.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace zk {
namespace {

using rlp::ParseHex;
using rlp::ToHex;

std::vector<std::uint8_t> Hex(std::string_view s) { return ParseHex(s).value(); }

class CapturingInfo : public TRLPInfo {
public:
    CapturingInfo() { Tracing = true; }
    void Trace(const std::string& text) override {
        std::lock_guard lock(m_);
        lines_.push_back(text);
    }
    bool Saw(const std::string& text) {
        std::lock_guard lock(m_);
        return std::find(lines_.begin(), lines_.end(), text) != lines_.end();
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
};

class CountingMonitor : public IPortMonitor {
public:
    void DataArrived() override { ++calls; }
    std::atomic<int> calls{0};
};

class LinkTest : public ::testing::Test {
protected:
    static constexpr int kCom = 7;

    LinkTest() {
        map_.Set(kCom, pty_.SlavePath());
        setup_.Name = "COM7";
        setup_.PortType = kPortDirect;
        setup_.Baud = 115200;
        setup_.Handshake = false;
    }

    TRLPHlr& Open() {
        hlr_.reset();
        port_ = std::make_unique<SerialPort>(io_, map_, [this](const std::string& s) {
            std::lock_guard lock(statusMutex_);
            status_.push_back(s);
        });
        hlr_ = std::make_unique<TRLPHlr>(&monitor_, setup_, setup_.Name, port_.get(), HlrTime{&clock_});
        hlr_->SetInfo(&info_);
        hlr_->Initialize();
        return *hlr_;
    }

    // The task to its end; each of its waits moves the clock on and gives the station its turn.
    template <class T>
    T Run(TLinkTask<T> task) {
        return test::RunToEnd(*hlr_, std::move(task), [this](std::uint32_t ms) { OnWait(ms); });
    }

    // The station's side of every wait the handler makes.
    void OnWait(std::uint32_t ms) {
        clock_.Advance(std::chrono::milliseconds(ms));
        if (onWait_) std::exchange(onWait_, nullptr)();
        if (!ackDc1_) return;
        for (auto b : pty_.Drain()) {
            if (b != rlp::kDc1) continue;
            const std::uint8_t ack = rlp::kAck;
            pty_.Write({&ack, 1});
            WaitBuffered(1);
        }
    }

    void StationSends(std::string_view hex) {
        const auto bytes = Hex(hex);
        const std::size_t before = hlr_->Rx.Unread();
        pty_.Write(bytes);
        WaitBuffered(before + bytes.size());
    }

    // Real-time rendezvous with the I/O thread, not a timing assertion.
    void WaitBuffered(std::size_t n) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (hlr_->Rx.Unread() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::string StationReceives(std::size_t n) { return ToHex(pty_.Read(n, 200)); }

    struct Reply {
        std::uint8_t state;
        std::string dest, src;
        std::uint32_t msgNo;
        std::string body;
    };
    Reply Read(std::int32_t timeoutMs = 1000) {
        Reply r{};
        TReceivedFrame frame;
        r.state = Run(hlr_->ReadTask(timeoutMs, frame));
        r.dest = frame.Dest;
        r.src = frame.Src;
        r.msgNo = frame.MsgNo;
        r.body = ToHex(frame.Body);
        return r;
    }

    test::PtyPair pty_;
    ComPortMap map_;
    FakeClock clock_;
    IoThread io_;
    TComSetup setup_;
    CapturingInfo info_;
    bool ackDc1_ = false;
    std::function<void()> onWait_;   // runs once, at the handler's next wait
    // What the port and the handler call from the I/O thread outlives them: members go in
    // reverse order, and bytes may still arrive while the handler is torn down.
    CountingMonitor monitor_;
    std::mutex statusMutex_;
    std::vector<std::string> status_;
    std::unique_ptr<SerialPort> port_;
    std::unique_ptr<TRLPHlr> hlr_;
};

TEST_F(LinkTest, WritesTheExactFrameBytes) {
    auto& h = Open();
    ASSERT_TRUE(h.IsOpen());
    EXPECT_EQ(Run(h.SendTask("ST1", "TARNOVA", Hex("01 02 00 10 05"), 0x102030, false, false)), rlp::kTxOk);
    EXPECT_EQ(StationReceives(30),
              "10 01 53 54 31 2F 54 41 52 4E 4F 56 41 10 02 00 30 20 10 10 01 02 00 10 10 05 10 03 CC A6");
    EXPECT_EQ(info_.TxMsgs, 1);
    EXPECT_TRUE(info_.Saw("--> Entering RLPHlr.WriteRLP"));
}

TEST_F(LinkTest, RefusesToFrameAnAddressWithASlash) {
    auto& h = Open();
    EXPECT_NE(Run(h.SendTask("ST/1", "TARNOVA", {}, 1, false, false)), rlp::kTxOk);
    EXPECT_EQ(info_.TxBadMsgs, 1);
    EXPECT_EQ(StationReceives(1), "");
}

struct ReadCase {
    const char* name;
    const char* wire;
    int state;
    const char* dest;
    const char* src;
    std::uint32_t msgNo;
    const char* body;
};

const ReadCase kReads[] = {
    {"dle_in_body_and_crc", "10 01 54 41 52 4E 4F 56 41 2F 53 54 31 10 02 00 0C 0B 0A 00 10 10 10 10 03 10 03 D8 28",
     rlp::kRxOk, "TARNOVA", "ST1", 0x0A0B0C, "00 10 10 03"},
    {"crc_low_byte_dle", "10 01 41 2F 42 10 02 00 67 08 00 10 03 10 61", rlp::kRxOk, "A", "B", 2151, ""},
    {"empty_body", "10 01 53 54 31 2F 54 41 52 4E 4F 56 41 10 02 00 01 00 00 10 03 0E 4A", rlp::kRxOk, "ST1",
     "TARNOVA", 1, ""},
    {"bad_crc", "10 01 53 54 31 2F 54 41 52 4E 4F 56 41 10 02 00 01 00 00 10 03 0E 4B", rlp::kRxBadCrc, "ST1",
     "TARNOVA", 1, ""},
    {"stx_before_slash", "10 01 53 54 31 10 02 00 01 00 00 10 03 0E 4A", rlp::kRxBadHeader, "ST1", "", 0, ""},
    {"truncated_frame_times_out", "10 01 41 2F 42 10 02 00 67", rlp::kRxTimeout, "A", "B", 0x67, ""},
    {"alert_report", "45 46 C1 C2", rlp::kRxOk, "*", "4485", 0, "37 04 00 85 11 40 00"},
    // A modem or terminal answering in text: the reply line is handed on as the source.
    {"text_reply_times_out", "4E 4F 20 43 41 52 52 49 45 52 0D 0A", rlp::kRxTimeout, "", "NO CARRIER", 0, ""},
};

TEST_F(LinkTest, ReadsFramesAndReportsTheirFinalState) {
    auto& h = Open();
    for (const auto& c : kReads) {
        SCOPED_TRACE(c.name);
        StationSends(c.wire);
        const auto r = Read();
        EXPECT_EQ(r.state, c.state) << rlp::RxStateName(r.state);
        EXPECT_EQ(r.dest, c.dest);
        EXPECT_EQ(r.src, c.src);
        if (std::string_view(c.dest) != "*") {
            EXPECT_EQ(r.msgNo, c.msgNo);
        }
        EXPECT_EQ(r.body, c.body);
        // What follows a bad header stays buffered and is skipped by the next read.
        if (c.state != rlp::kRxBadHeader) {
            EXPECT_EQ(h.Rx.Unread(), 0u);
        }
    }
    EXPECT_EQ(info_.RxTotalMsgs, 4);
    EXPECT_EQ(info_.RxBadMsgs, 2);
}

// A text line that times out is handed on as the sender's name only when it can be one.
TEST_F(LinkTest, TextReplyBecomesASourceOnlyWhenItIsNameSized) {
    struct Case {
        const char* name;
        std::string line;
        std::string src;
    };
    const std::string longest(TInputRLPRx::kMaxTextName, 'N');
    const Case cases[] = {
        {"longest_name", longest + "\r\n", longest},
        {"one_too_long", longest + "N\r\n", ""},
        {"control_byte", std::string("ST\x07" "1\r\n"), ""},
        {"high_byte", std::string("ST\xC4" "1\r\n"), ""},
        {"empty_line", "\r\n", ""},
    };
    auto& h = Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.DataAvail(std::span(reinterpret_cast<const std::uint8_t*>(c.line.data()), c.line.size()));
        const auto r = Read();
        EXPECT_EQ(r.state, rlp::kRxTimeout);
        EXPECT_EQ(r.src, c.src);
    }
    // A megabyte of noise ending in a line break is not a name of a megabyte.
    std::vector<std::uint8_t> noise(TInputRLPRx::kMaxHeld - 2, 'A');
    noise.push_back('\r');
    noise.push_back('\n');
    h.DataAvail(noise);
    const auto r = Read();
    EXPECT_EQ(r.state, rlp::kRxTimeout);
    EXPECT_EQ(r.src, "");
}

TEST_F(LinkTest, FrameStartSwitchesToTheFrameTimeout) {
    setup_.FrameTimeout = 200;
    Open();
    StationSends("10 01 41 2F");
    const std::uint32_t start = clock_.TickCount();
    EXPECT_EQ(Read(60000).state, rlp::kRxTimeout);
    EXPECT_LT(TicksSince(start, clock_.TickCount()), 1000u);
}

TEST_F(LinkTest, AbortEndsAReadInState12) {
    auto& h = Open();
    StationSends("10 01 41 2F 42");
    h.SetAbort(true);
    EXPECT_EQ(Read(60000).state, rlp::kRxAbort);
    h.SetAbort(false);
    // Abort also cuts long time-outs to 5 s.
    h.SetAbort(true);
    h.SetTimeout(60000, false, false);
    EXPECT_EQ(h.TimeoutMs, 5000);
}

TEST_F(LinkTest, AlertWithABadSecondByteIsPushedBack) {
    auto& h = Open();
    StationSends("45 80");
    std::uint16_t id = 1, value = 1;
    h.SetTimeout(1000, false, false);
    EXPECT_FALSE(Run(h.ReadAlertTask(id, value)));
    EXPECT_TRUE(info_.Saw("--> A1 invalid"));
    EXPECT_EQ(h.PushedBack, 0x180);
    std::uint8_t b = 0;
    ASSERT_TRUE(h.ReadPort(&b, 1));
    EXPECT_EQ(b, 0x80);
}

TEST_F(LinkTest, AlertSplitAcrossTwoDeliveriesIsStillOneReport) {
    Open();
    StationSends("45 46");
    onWait_ = [this] { StationSends("C1 C2"); };
    const auto r = Read();
    EXPECT_EQ(r.state, rlp::kRxOk);
    EXPECT_EQ(r.src, "4485");
    EXPECT_GT(monitor_.calls, 0);
}

TEST_F(LinkTest, ReceiveBufferStaysBoundedWhenNobodyReads) {
    auto& h = Open();
    std::vector<std::uint8_t> flood(TInputRLPRx::kMaxHeld + 1000, 0x55);
    flood.back() = 0x66;
    h.DataAvail(flood);
    h.DataAvail(flood);
    EXPECT_EQ(h.Rx.Size(), TInputRLPRx::kMaxHeld);
    h.SetTimeout(100, false, false);
    std::uint8_t first = 0;
    ASSERT_TRUE(h.ReadPort(&first, 1));
    EXPECT_EQ(first, 0x55);
    EXPECT_EQ(h.Rx.Unread(), TInputRLPRx::kMaxHeld - 1);
}

TEST_F(LinkTest, CountsProbesBetweenFrames) {
    Open();
    StationSends("10 1B 00 FF 10 1B 01 FE 10 1B 02 FD 10 1B 05 FA 10 1B 06 F9");
    EXPECT_EQ(Read().state, rlp::kRxTimeout);
    EXPECT_EQ(info_.BertGood, 4);
    EXPECT_EQ(info_.BertBad, 2);
    EXPECT_EQ(info_.BertDist, 1u << 31);
}

TEST_F(LinkTest, SendsTheProbePatternInFourPausedQuarters) {
    auto& h = Open();
    const std::uint32_t start = clock_.TickCount();
    EXPECT_EQ(Run(h.SendTask("", "", {}, 0, false, true)), rlp::kTxOk);
    std::vector<std::uint8_t> expected;
    rlp::AppendProbeUnits(expected);
    EXPECT_EQ(StationReceives(1024), ToHex(expected));
    EXPECT_GE(TicksSince(start, clock_.TickCount()), 8000u);
}

TEST_F(LinkTest, HandshakeGivesUpAfterTenSilentAttemptsAndStaysFailed) {
    setup_.Handshake = true;
    auto& h = Open();
    const std::uint32_t start = clock_.TickCount();
    EXPECT_EQ(Run(h.SendTask("ST1", "TARNOVA", {}, 1, true, false)), rlp::kTxNoCts);
    EXPECT_GE(TicksSince(start, clock_.TickCount()), 100000u);
    EXPECT_EQ(StationReceives(11), "11 11 11 11 11 11 11 11 11 11");   // ten, not more
    EXPECT_TRUE(h.HandshakeFailed);
    EXPECT_EQ(info_.TxBadMsgs, 1);

    // Until something clears the flag, sends fail at once without waking the station.
    const std::uint32_t again = clock_.TickCount();
    EXPECT_EQ(Run(h.SendTask("ST1", "TARNOVA", {}, 2, true, false)), rlp::kTxNoCts);
    EXPECT_EQ(clock_.TickCount(), again);
    EXPECT_EQ(StationReceives(1), "");

    // A DC1 from the station is answered with ACK and clears the flag.
    StationSends("11");
    EXPECT_EQ(Read().state, rlp::kRxTimeout);
    EXPECT_EQ(StationReceives(1), "06");
    EXPECT_FALSE(h.HandshakeFailed);

    // A station that answers: DC1, ACK, frame, closing ACK.
    ackDc1_ = true;
    EXPECT_EQ(Run(h.SendTask("ST1", "TARNOVA", {}, 1, true, false)), rlp::kTxOk);
    EXPECT_EQ(StationReceives(100), "10 01 53 54 31 2F 54 41 52 4E 4F 56 41 10 02 00 01 00 00 10 03 0E 4A 06");

    // Connect clears a failed handshake too.
    h.HandshakeFailed = true;
    Run(h.ConnectTask());
    EXPECT_FALSE(h.HandshakeFailed);
}

TEST_F(LinkTest, LargeFrameGoesOutWhileTheStationReadsSlowly) {
    auto& h = Open();
    std::vector<std::uint8_t> body(30000, rlp::kDle);   // 60000 bytes on the wire
    const auto expected = rlp::BuildFrame("ST1", "TARNOVA", 9, body);
    std::vector<std::uint8_t> got;
    std::thread station([&] { got = pty_.Read(expected.size(), 5000); });
    EXPECT_EQ(Run(h.SendTask("ST1", "TARNOVA", body, 9, false, false)), rlp::kTxOk);
    station.join();
    EXPECT_TRUE(got == expected);
}

TEST_F(LinkTest, MissingDeviceIsReportedAndEveryReadTimesOut) {
    map_.Set(kCom, "/dev/zk-no-such-device");
    auto& h = Open();
    EXPECT_FALSE(h.IsOpen());
    ASSERT_EQ(status_.size(), 1u);
    EXPECT_NE(status_[0].find("COM7"), std::string::npos);
    EXPECT_NE(status_[0].find("/dev/zk-no-such-device"), std::string::npos);
    EXPECT_EQ(Read().state, rlp::kRxTimeout);
    EXPECT_NE(Run(h.SendTask("ST1", "TARNOVA", {}, 1, false, false)), rlp::kTxOk);
}

TEST_F(LinkTest, DeviceHeldByAnotherPortIsBusy) {
    Open();
    SerialPort other(io_, map_, [this](const std::string& s) { status_.push_back(s); });
    other.SetComNumber(kCom);
    EXPECT_FALSE(other.Open());
    ASSERT_FALSE(status_.empty());
    EXPECT_NE(status_.back().find("in use"), std::string::npos);
}

// ---------------------------------------------------------------- handler basics

TEST_F(LinkTest, PortNamesWithoutANumberLeaveThePortAlone) {
    for (const char* name : {"NET1", "COMX"}) {
        setup_.Name = name;
        auto& h = Open();
        EXPECT_EQ(h.ComNumber, -1) << name;
        EXPECT_FALSE(Run(h.ConnectTask()));
        EXPECT_FALSE(h.ReadReady());
        EXPECT_FALSE(Run(h.ClearToSendTask()));
        // No port to wait on: the time-out still ends the read.
        EXPECT_EQ(Read(500).state, rlp::kRxTimeout);
    }
}

TEST_F(LinkTest, TimeoutRules) {
    auto& h = Open();
    h.SetTimeout(-1, false, false);
    EXPECT_TRUE(h.IsTimedOut());

    // Data arriving keeps a restart-on-receive wait alive.
    h.SetTimeout(-1, true, false);
    StationSends("41");
    EXPECT_FALSE(h.IsTimedOut());

    // Pushed-back byte first, one buffered byte, then none: a read never waits, byte 3 is ESC.
    h.Rx.Clear();
    h.PushBack(0x55);
    StationSends("66");
    h.SetTimeout(100, false, false);
    std::uint8_t buf[3] = {};
    EXPECT_FALSE(h.ReadPort(buf, 3));
    EXPECT_EQ(ToHex(buf), "55 66 1B");
}

TEST_F(LinkTest, SetBaudWithTheCurrentRateDoesNothing) {
    auto& h = Open();
    EXPECT_TRUE(h.SetBaud(115200));
    EXPECT_FALSE(info_.Saw("Baud rate changed to: 115200"));
    EXPECT_TRUE(h.SetBaud(9600));
    EXPECT_TRUE(info_.Saw("Baud rate changed to: 9600"));
    EXPECT_EQ(port_->Baud(), 9600u);
}

TEST(LinkNames, PortNumbersAndLineSelection) {
    EXPECT_EQ(ParsePortNumber("COM12"), 12);
    EXPECT_EQ(ParsePortNumber("com3"), 3);
    EXPECT_EQ(ParsePortNumber("COMX"), -1);
    EXPECT_EQ(ParsePortNumber("NET1"), -1);
    EXPECT_EQ(ResolveLineSelect("DEFAULT", kPortRadio), kLineCd);
    EXPECT_EQ(ResolveLineSelect("DEFAULT", kPortDirect), kLineNone);
    EXPECT_EQ(ResolveLineSelect("ring", kPortDirect), kLineRing);
    EXPECT_EQ(ResolveLineSelect("Dsr", kPortModem), kLineDsr);

    ComPortMap map;
    EXPECT_EQ(map.DeviceFor(3), "/dev/ttyS2");
    EXPECT_TRUE(map.Set("com3", "/dev/ttyUSB0"));
    EXPECT_EQ(map.DeviceFor(3), "/dev/ttyUSB0");
    EXPECT_FALSE(map.Set("NET1", "/dev/null"));
}

TEST(LinkNames, MessageNumbersNeverRepeatBackToBack) {
    MessageNumbers numbers;
    EXPECT_EQ(numbers.Next(5), 5u);
    EXPECT_EQ(numbers.Next(5), 6u);
    EXPECT_EQ(numbers.Next(0xFFFFFF + 6), 7u);   // wraps modulo 0xFFFFFF, then steps past 6
    EXPECT_EQ(numbers.Next(0xFFFFFE), 0xFFFFFEu);
    EXPECT_EQ(numbers.Next(0xFFFFFE), 0u);
}

} // namespace
} // namespace zk
