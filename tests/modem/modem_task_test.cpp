// The dial sequence and the login script as link tasks: started by the port's pass, they
// suspend at every wait and go on only when the handler's time has come, bytes have arrived
// or the port aborts. The line is a port in memory whose device answers what it is sent at
// once, so every step happens at a known tick of the test's clock.
#include "platform/clock.h"
#include "platform/serial_port.h"
#include "transport/modem_hlr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace zk {
namespace {

// A serial port whose device answers each line it is sent (up to a CR) with `answer`'s
// bytes, handed back as received at once; nothing when `answer` says nothing.
class AnsweringPort final : public ISerialPort {
public:
    std::function<std::string(const std::string& line)> answer;
    std::string written;

    void SetComNumber(int n) override { com_ = n; }
    int ComNumber() const override { return com_; }
    std::string Device() const override { return "/dev/answering-port"; }
    bool Open() override { return open_ = true; }
    void Close() override { open_ = false; }
    bool IsOpen() const override { return open_; }
    bool SetBaud(std::uint32_t) override { return true; }
    std::uint32_t Baud() const override { return 9600; }
    void SetFlowControl(FlowControl) override {}
    void SetDtr(bool) override {}
    void SetRts(bool) override {}
    ModemLines Lines() override { return {}; }
    FlowHold Hold() override { return {}; }
    std::size_t Write(std::span<const std::uint8_t> bytes, std::uint32_t) override {
        for (const std::uint8_t b : bytes) {
            written.push_back(static_cast<char>(b));
            if (b != '\r') {
                line_.push_back(static_cast<char>(b));
                continue;
            }
            const std::string reply = answer ? answer(line_) : std::string();
            line_.clear();
            if (!reply.empty() && data_)
                data_(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
        }
        return bytes.size();
    }
    std::size_t OutputFree() override { return kSerialOutputBuffer; }
    int LastLineError() override { return 0; }
    void FlushInput() override {}
    void FlushOutput() override {}
    void SetDataHandler(DataHandler handler) override { data_ = std::move(handler); }
    void SetErrorHandler(ErrorHandler) override {}

    // Bytes from the device that answer nothing the port sent (a prompt that comes late).
    void Receive(const std::string& bytes) {
        data_(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }

private:
    DataHandler data_;
    std::string line_;
    int com_ = 0;
    bool open_ = false;
};

class Lines : public TRLPInfo {
public:
    std::vector<std::string> lines;
    void Trace(const std::string& text) override { lines.push_back("T " + text); }
    void Log(const std::string& text) override { lines.push_back("L " + text); }
    int Count(const std::string& text) const { return static_cast<int>(std::count(lines.begin(), lines.end(), text)); }
    std::string All() const {
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }
};

TStationSetup LoginStation() {
    TStationSetup st;
    st.Name = st.RtuName = "ST9";
    st.LoginRequired = true;
    st.LoginUser = "zk";
    st.LoginPassword = "secret";
    st.UserSlashC = false;
    st.NoProtocolSwitch = false;
    return st;
}

TComSetup Port(std::uint8_t type) {
    TComSetup c;
    c.Name = "COM2";
    c.PortType = type;
    c.Baud = 9600;
    c.Redials = 1;
    c.ConnectTimeout = 10000;
    return c;
}

// A handler of the port on the test's clock. Its waits pass no time by themselves: the
// test moves the clock and runs the port's pass (Continue).
struct TaskLine : ::testing::Test {
    FakeClock clock;
    AnsweringPort port;
    Lines info;
    std::unique_ptr<TDirectHlr> hlr;
    std::uint32_t start = 0;

    void Make(const TComSetup& setup) {
        const HlrTime time{&clock};
        if (setup.PortType == kPortModem)
            hlr = std::make_unique<TModemHlr>(nullptr, setup, "COM2", &port, time, nullptr, "ZKRTU");
        else
            hlr = std::make_unique<TDirectHlr>(nullptr, setup, "COM2", &port, time, nullptr, "ZKRTU");
        hlr->SetInfo(&info);
        ASSERT_TRUE(hlr->Initialize());
        hlr->SetStation(LoginStation(), "ST9", 10000, "5551234");
        start = clock.TickCount();
    }
    std::uint32_t Elapsed() const { return clock.TickCount() - start; }

    // Runs the port's passes, each at the tick the suspended task waits for, until the
    // operation ends or the clock reaches `until` (from the start). Each wait is checked to
    // be suspended until then: a pass a tick early leaves it where it was.
    void RunUntil(std::uint32_t until) {
        while (hlr->Busy() && Elapsed() < until) {
            ASSERT_TRUE(hlr->Suspended());
            ASSERT_TRUE(hlr->Waiting().Until.has_value()) << "every wait of these tasks has an end";
            const std::uint32_t due = std::min(*hlr->Waiting().Until - start, until);
            if (due > Elapsed() + 1) {
                clock.Advance(std::chrono::milliseconds(due - Elapsed() - 1));
                hlr->Continue();
                ASSERT_TRUE(hlr->Busy()) << "ended before its wait ran out";
            }
            clock.Advance(std::chrono::milliseconds(due - Elapsed()));
            hlr->Continue();
        }
    }
};

// A Hayes modem: OK to every command, nothing to the dial (it rings and rings) or, when
// `connects`, CONNECT 9600; a CR that calls a dial off is answered NO CARRIER.
std::function<std::string(const std::string&)> Modem(bool connects) {
    return [connects, dialling = false](const std::string& line) mutable -> std::string {
        if (dialling) {
            dialling = false;
            return "\r\nNO CARRIER\r\n";
        }
        if (line.rfind("ATD", 0) == 0) {
            if (connects) return "\r\nCONNECT 9600\r\n";
            dialling = true;
            return {};
        }
        return line.rfind("AT", 0) == 0 ? "\r\nOK\r\n" : std::string();
    };
}

// One deadline for the whole dial sequence: (Redials + 1) x ConnectTimeout. Whatever the
// modem does within it, the connect ends exactly there, and every wait on the way is a
// suspension that the port's pass ends, never a wait that holds the pass.
TEST_F(TaskLine, ADialThatGetsNowhereSuspendsAndFailsExactlyAtTheDialDeadline) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> modem;
        std::uint32_t firstWaitMs;   // the first answer waited for, in one suspension
        int dials;
        const char* trace;
    };
    const Case cases[] = {
        {"a mute modem", nullptr, TModemHlr::kCommandAnswerMs, 0, "T Initialization of Modem...Failed"},
        {"a dial that is never answered", Modem(false), 10000, 2, "T Initialization of Modem...OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        port = AnsweringPort();
        port.answer = c.modem;
        info.lines.clear();
        Make(Port(kPortModem));
        const std::uint32_t op = hlr->Begin(AsOperation(hlr->ConnectTask()));
        ASSERT_TRUE(hlr->Busy()) << "the first command's answer is waited for, not blocked on";
        EXPECT_TRUE(hlr->Waiting().ForInput);
        EXPECT_EQ(*hlr->Waiting().Until - start, c.firstWaitMs);
        RunUntil(2 * 10000);
        EXPECT_EQ(Elapsed(), 2u * 10000);
        EXPECT_FALSE(hlr->Busy()) << info.All();
        EXPECT_EQ(hlr->TakeResult(op), 0);
        EXPECT_TRUE(info.Count(c.trace) > 0) << info.All();
        EXPECT_EQ(info.Count("T Dialing Station: ST9, 5551234"), c.dials) << info.All();
        // The hang-up that follows belongs to the sequence: its guard time on top.
        ASSERT_TRUE(static_cast<TModemHlr&>(*hlr).DialDeadline());
        EXPECT_EQ(*static_cast<TModemHlr&>(*hlr).DialDeadline() - start,
                  2u * 10000 + static_cast<TModemHlr&>(*hlr).HangupGuardMs());
    }
}

TEST_F(TaskLine, AnAbortDuringTheDialEndsTheConnectAtOnceAndCallsTheDialOff) {
    port.answer = Modem(false);
    Make(Port(kPortModem));
    info.SetTracing(true);
    const std::uint32_t op = hlr->Begin(AsOperation(hlr->ConnectTask()));
    RunUntil(3000);   // the modem is ringing the station
    ASSERT_TRUE(hlr->Busy());
    ASSERT_NE(port.written.find("5551234\r"), std::string::npos);
    EXPECT_FALSE(hlr->Due());
    const std::size_t sent = port.written.size();
    const std::uint32_t at = clock.TickCount();
    hlr->SetAbort(true);
    EXPECT_TRUE(hlr->Due());
    hlr->Continue();
    EXPECT_FALSE(hlr->Busy());
    EXPECT_EQ(hlr->TakeResult(op), 0);
    EXPECT_EQ(clock.TickCount(), at);
    EXPECT_EQ(info.Count("T --> Aborting HayesTimeout - 5551234"), 1) << info.All();
    EXPECT_EQ(port.written.substr(sent), "\r") << "a modem that is dialling stops at the next character";
    EXPECT_EQ(info.Count("T Dialing Station: ST9, 5551234"), 1) << "no redial after an abort";
}

// The modem says CONNECT but its carrier line never comes up: the login that follows finds
// the line gone and ends at once instead of waiting out its prompts.
TEST_F(TaskLine, ADialThatConnectsWithoutCarrierEndsTheLoginAtOnce) {
    port.answer = Modem(true);
    Make(Port(kPortModem));
    const std::uint32_t op = hlr->Begin(AsOperation(hlr->ConnectTask()));
    EXPECT_FALSE(hlr->Busy());
    EXPECT_EQ(hlr->TakeResult(op), 0);
    EXPECT_EQ(Elapsed(), 0u);
    EXPECT_EQ(info.Count("T Logging in to: ST9"), 1) << info.All();
    EXPECT_EQ(info.Count("L Error 719: Unable to switch to protocol mode for: ST9"), 2) << info.All();
}

// The login script of a direct wire: every prompt is waited for with the port's pass free,
// a prompt that comes ends its wait at once, and one that does not fails it at its time-out.
TEST_F(TaskLine, TheLoginScriptWaitsForEachPromptAndFailsAtItsTimeOut) {
    struct Case {
        const char* name;
        std::vector<const char*> prompts;   // what the station says, one per wait
        std::uint32_t endsAt;              // after the login delay
        int error718;
        int error719;
    };
    // user 5 s, password 5 s, menu 16 s, the NULs 2 s and 2 s after a CR.
    const Case cases[] = {
        {"a silent station", {}, 5000 + 5000 + 16000 + 2000 + 2000, 1, 2},
        {"prompts up to the menu, then silence", {"user: ", "word: ", "Choose: "}, 2000 + 2000, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        port = AnsweringPort();
        info.lines.clear();
        TComSetup setup = Port(kPortDirect);
        setup.LoginDelay = 300;
        Make(setup);
        const std::uint32_t op = hlr->Begin(AsOperation(hlr->ConnectTask()));
        ASSERT_TRUE(hlr->Busy());
        EXPECT_FALSE(hlr->Waiting().ForInput) << "the login delay is a pause";
        RunUntil(300);
        EXPECT_TRUE(hlr->Busy());
        for (const char* prompt : c.prompts) {
            ASSERT_TRUE(hlr->Waiting().ForInput) << prompt;
            const std::uint32_t at = clock.TickCount();
            port.Receive(prompt);
            EXPECT_TRUE(hlr->Due()) << "bytes end the wait for a prompt at once";
            hlr->Continue();
            EXPECT_EQ(clock.TickCount(), at);
        }
        const std::uint32_t from = Elapsed();
        RunUntil(from + c.endsAt + 1);
        EXPECT_EQ(Elapsed(), from + c.endsAt);
        EXPECT_FALSE(hlr->Busy());
        EXPECT_EQ(hlr->TakeResult(op), 0);
        EXPECT_TRUE(hlr->IsTimedOut());
        EXPECT_EQ(info.Count("T Error 718: Did not receive Password:  Unable to login to: ST9"), c.error718)
            << info.All();
        EXPECT_EQ(info.Count("L Error 719: Unable to switch to protocol mode for: ST9"), c.error719) << info.All();
        EXPECT_NE(port.written.find("zk\r"), std::string::npos);
        EXPECT_NE(port.written.find("secret\r"), std::string::npos);
    }
}

TEST_F(TaskLine, AnAbortEndsTheLoginScriptAtOnce) {
    Make(Port(kPortDirect));
    const std::uint32_t op = hlr->Begin(AsOperation(hlr->ConnectTask()));
    ASSERT_TRUE(hlr->Waiting().ForInput);
    const std::uint32_t at = clock.TickCount();
    hlr->SetAbort(true);
    hlr->Continue();
    EXPECT_FALSE(hlr->Busy());
    EXPECT_EQ(hlr->TakeResult(op), 0);
    EXPECT_EQ(clock.TickCount(), at);
    EXPECT_EQ(info.Count("T Switching to protocol mode: ST9"), 0) << "no protocol switch after an abort";
}

} // namespace
} // namespace zk
