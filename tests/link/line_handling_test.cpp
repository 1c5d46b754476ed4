// Modem-line handling: radio keying, DTR around frames, carrier waits and line errors. A pty
// has no modem lines, so these run against a port that records what the handler does to it.
#include "tests/support/run_task.h"
#include "tests/link/recording_port.h"
#include "transport/rlp_hlr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zk {
namespace {

using test::RecordingPort;

class TraceLog : public TRLPInfo {
public:
    void Trace(const std::string& text) override { lines.push_back(text); }
    std::vector<std::string> lines;
};

class LineTest : public ::testing::Test {
protected:
    TRLPHlr& Make(std::uint8_t type, const char* modemLine) {
        setup_.Name = "COM2";
        setup_.PortType = type;
        setup_.Baud = 9600;
        setup_.ModemLine = modemLine;
        setup_.Handshake = false;
        setup_.KeyUpDelay = 300;
        setup_.KeyDownDelay = 200;
        setup_.PreambleMs = 100;
        hlr_ = std::make_unique<TRLPHlr>(nullptr, setup_, "COM2", &port_, HlrTime{&clock_});
        hlr_->SetInfo(&info_);
        hlr_->Initialize();
        port_.events.clear();
        return *hlr_;
    }

    // The task to its end, its waits moving the clock on.
    template <class T>
    T Run(TLinkTask<T> task) {
        return test::RunToEnd(*hlr_, std::move(task), test::OnClock(clock_));
    }

    FakeClock clock_{1000};
    RecordingPort port_{clock_};
    TComSetup setup_;
    TraceLog info_;
    std::unique_ptr<TRLPHlr> hlr_;
};

TEST_F(LineTest, RadioKeysSendsPreambleAndUnkeysAfterTheLastByte) {
    auto& h = Make(kPortRadio, "CD");
    port_.lineMs = 40;   // the frame is still in the driver for 40 ms after it was written
    EXPECT_EQ(Run(h.SendTask("ST1", "TARNOVA", {}, 1, true, false)), rlp::kTxOk);
    const std::vector<std::string> expected = {
        "0 DTR on",   "0 RTS on",    // key on
        "300 flush in",               // after the key-up delay
        "300 write 96",               // 9600 baud, 100 ms of 0x00
        "300 write 23",               // the frame
        "340 flush in",               // once it has left: what was heard while sending
        "540 DTR off", "540 RTS off", // after the key-down delay
    };
    EXPECT_EQ(port_.events, expected);
    EXPECT_EQ(port_.written[0], 0x00);
    EXPECT_EQ(port_.written[96], rlp::kDle);
}

TEST_F(LineTest, BusyRadioChannelRefusesAfterFifteenSeconds) {
    auto& h = Make(kPortRadio, "CD");
    port_.lines.Dcd = true;
    EXPECT_EQ(Run(h.SendTask("ST1", "TARNOVA", {}, 1, true, false)), rlp::kTxNoCts);
    EXPECT_EQ(clock_.TickCount() - 1000, 15000u);
    EXPECT_TRUE(port_.written.empty());
    EXPECT_EQ(info_.TxBadMsgs, 1);
}

TEST_F(LineTest, DirectPortRaisesDtrOnlyAroundTheFrame) {
    auto& h = Make(kPortDirect, "DEFAULT");
    EXPECT_EQ(Run(h.SendTask("ST1", "TARNOVA", {}, 1, false, false)), rlp::kTxOk);
    EXPECT_EQ(port_.events, (std::vector<std::string>{"0 DTR on", "0 write 23", "0 DTR off"}));

    // Connected: DTR (and RTS) stay up between frames.
    port_.events.clear();
    Run(h.ConnectTask());
    Run(h.SendTask("ST1", "TARNOVA", {}, 1, false, false));
    EXPECT_EQ(port_.events, (std::vector<std::string>{"0 DTR on", "0 RTS on", "0 write 23"}));
}

TEST_F(LineTest, LineErrorFailsTheFrameAndIsTracedWithoutTracingOn) {
    auto& h = Make(kPortDirect, "NONE");
    port_.lineError = kLineFraming;
    EXPECT_NE(Run(h.SendTask("ST1", "TARNOVA", {}, 1, false, false)), rlp::kTxOk);
    EXPECT_EQ(info_.TxBadMsgs, 1);
    ASSERT_FALSE(info_.lines.empty());
    EXPECT_EQ(info_.lines.front().rfind("Line error 8 detected while sending ", 0), 0u);
}

TEST_F(LineTest, LineSelectionDecidesLineUp) {
    struct Case {
        const char* modemLine;
        ModemLines lines;
        bool up;
    };
    const Case cases[] = {
        {"NONE", {}, true},
        {"CTS", {}, false},
        {"CTS", {.Cts = true}, true},
        {"DSR", {.Dsr = true}, true},
        {"CD", {.Cts = true}, false},
        {"RING", {.Ri = true}, true},
    };
    for (const auto& c : cases) {
        auto& h = Make(kPortModem, c.modemLine);
        port_.lines = c.lines;
        EXPECT_EQ(h.LineUp(), c.up) << c.modemLine;
    }
}

} // namespace
} // namespace zk
