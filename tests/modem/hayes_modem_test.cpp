// The simulated modem of zkstation on its own: commands in, result codes and line changes out,
// on a fake clock.
#include "tools/zkstation/hayes_modem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zk::sim {
namespace {

// Builds a fresh modem for each case. Its callbacks collect what it writes toward the terminal in
// dte_ and what it passes to the far end in remote_. They also record each line change as its name
// plus "1" or "0" (such as "DCD1"), each connect's incoming flag and the number of hang-ups.
class ModemFixture : public ::testing::Test {
protected:
    void Make(TModemSettings s = {}) {
        THayesModem::Io io;
        io.ToDte = [this](ByteSpan b) { dte_.append(b.begin(), b.end()); };
        io.Line = [this](std::string_view n, bool on) { lines_.push_back(std::string(n) + (on ? "1" : "0")); };
        io.Connected = [this](bool incoming) { connects_.push_back(incoming); };
        io.ToRemote = [this](ByteSpan b) { remote_.append(b.begin(), b.end()); };
        io.HungUp = [this] { ++hangups_; };
        modem_ = std::make_unique<THayesModem>(s, clock_, io);
    }
    void Send(const std::string& text) {
        modem_->OnBytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
    // Moves the fake clock in 10 ms steps with a Tick after each. The time is rounded up to whole
    // steps, and 0 gives no Tick at all.
    void Pass(int ms) {
        for (int i = 0; i < ms; i += 10) {
            clock_.Advance(std::chrono::milliseconds(10));
            modem_->Tick();
        }
    }
    // Hands back and empties the terminal text, so each expectation sees only what came since the
    // previous Take.
    std::string Take() { return std::exchange(dte_, {}); }

    FakeClock clock_;
    std::unique_ptr<THayesModem> modem_;
    std::string dte_, remote_;
    std::vector<std::string> lines_;
    std::vector<bool> connects_;
    int hangups_ = 0;
};

TEST_F(ModemFixture, CommandsEchoAndResults) {
    Make();
    Send("AT\r");
    // With echo on, the command line comes back as typed, then the result framed by CR LF.
    EXPECT_EQ(Take(), "AT\r\r\nOK\r\n");
    Send("ATE0\r");
    EXPECT_EQ(Take(), "ATE0\r\r\nOK\r\n");   // the echo stops after this line
    // Several commands on one line give a single OK.
    Send("ATS0=2 Q0 V1\r");
    EXPECT_EQ(Take(), "\r\nOK\r\n");
    EXPECT_EQ(modem_->S0(), 2);
    // ATZ puts S0 back to 0.
    Send("ATZ\r");
    EXPECT_EQ(Take(), "\r\nOK\r\n");
    EXPECT_EQ(modem_->S0(), 0);
    Send("hello\r");   // no AT: ignored
    // A line without AT is echoed but gets no result.
    EXPECT_EQ(Take(), "hello\r");
    Send("AT!\r");
    EXPECT_EQ(Take(), "AT!\r\r\nERROR\r\n");
    Send(std::string(1000, 'A') + "\r");   // overflow
    EXPECT_NE(Take().find("ERROR"), std::string::npos);
}

TEST_F(ModemFixture, DialResultsByFault) {
    struct Case {
        DialFault fault;
        int waitMs;
        const char* result;
    };
    // waitMs is the fake time passed after the dial. A fault answered at once needs none, and no
    // answer takes over 30 s to end in NO CARRIER.
    const Case cases[] = {{DialFault::None, 1600, "CONNECT 9600"},
                          {DialFault::Busy, 1600, "BUSY"},
                          {DialFault::NoDialtone, 0, "NO DIALTONE"},
                          {DialFault::Error, 0, "ERROR"},
                          {DialFault::NoAnswer, 30100, "NO CARRIER"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(DialFaultName(c.fault)));
        TModemSettings s;
        s.Echo = false;
        s.Fault = c.fault;
        Make(s);
        Send("ATDT5551234\r");
        Pass(c.waitMs);
        EXPECT_EQ(Take(), std::string("\r\n") + c.result + "\r\n");
        // The dialled number is kept whatever the result.
        EXPECT_EQ(modem_->LastNumber(), "5551234");
    }
}

TEST_F(ModemFixture, MuteModemNeverAnswers) {
    TModemSettings s;
    s.Fault = DialFault::Mute;
    Make(s);
    // A mute modem answers neither the hang-up nor the dial, even after 5 s.
    Send("ATH0\rATDT1\r");
    Pass(5000);
    EXPECT_EQ(Take(), "");
}

TEST_F(ModemFixture, EscapeNeedsGuardTimeAndDtrDropHangsUp) {
    TModemSettings s;
    s.Echo = false;
    Make(s);
    modem_->SetDtr(true);
    Send("ATD123\r");
    Pass(1600);
    ASSERT_EQ(modem_->CurrentState(), THayesModem::State::Online);
    EXPECT_EQ(lines_.back(), "DCD1");
    Take();
    // "+++" inside data is data.
    Send("ab+++cd");
    Pass(1500);
    EXPECT_EQ(modem_->CurrentState(), THayesModem::State::Online);
    EXPECT_EQ(remote_, "ab+++cd");
    // With the guard time before and after, it is the escape.
    Pass(1000);
    // The +++ follows 1000 ms of silence. It is still data 500 ms later, and only after 1100 ms
    // does the modem switch to command mode.
    Send("+++");
    Pass(500);
    EXPECT_EQ(modem_->CurrentState(), THayesModem::State::Online);
    Pass(600);
    EXPECT_EQ(modem_->CurrentState(), THayesModem::State::Command);
    EXPECT_EQ(Take(), "\r\nOK\r\n");
    // In command mode the call stays up, and ATO goes back online.
    EXPECT_TRUE(modem_->CallUp());
    Send("ATO\r");
    EXPECT_EQ(modem_->CurrentState(), THayesModem::State::Online);
    // DTR drop: the call is over.
    modem_->SetDtr(false);
    EXPECT_EQ(modem_->CurrentState(), THayesModem::State::Command);
    EXPECT_FALSE(modem_->CallUp());
    EXPECT_EQ(lines_.back(), "DCD0");
    EXPECT_EQ(hangups_, 1);
}

TEST_F(ModemFixture, IncomingCallIsAnsweredAfterS0RingsWithDtrUp) {
    TModemSettings s;
    s.Echo = false;
    Make(s);
    Send("ATS0=2\r");
    Take();
    modem_->Ring();
    Pass(100);
    // The first ring shows RING and raises RI.
    EXPECT_EQ(Take(), "\r\nRING\r\n");
    EXPECT_EQ(lines_.back(), "RI1");
    Pass(3000);   // second ring; DTR is still down
    Pass(3000);
    // Without DTR the rings are never answered.
    EXPECT_TRUE(connects_.empty());
    modem_->SetDtr(true);
    Pass(3000);
    ASSERT_EQ(connects_.size(), 1u);
    // The answer comes with the next ring after DTR goes up, and it is flagged as incoming.
    EXPECT_TRUE(connects_[0]);
    EXPECT_NE(Take().find("CONNECT 9600"), std::string::npos);
}

} // namespace
} // namespace zk::sim
