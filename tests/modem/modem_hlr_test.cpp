// The direct and modem handlers against zkstation's modem and login dialogue on a real pty.
// Handler and station share a fake clock: every wait of the handler lets the station take
// what has arrived, then moves the clock, so dial times, redials and login time-outs cost
// no real time. The modem's lines travel through the pty's line socket as in the demo.
#include "core/tag_database.h"
#include "dialogue/mon_info.h"
#include "platform/io_thread.h"
#include "platform/serial_port.h"
#include "protocol/rlp_msg.h"
#include "protocol/rlp_opcodes.h"
#include "tools/zkstation/modem_line.h"
#include "tools/zkstation/sim_config.h"
#include "tests/support/memory_setup_server.h"
#include "tests/support/run_task.h"
#include "transport/modem_hlr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace zk {
namespace {

using namespace std::chrono_literals;
using sim::DialFault;
using sim::LoginFault;
using sim::TModemLine;
using sim::TModemLineOptions;

const char* kStations = R"(
[simulator]
master = ZKRTU
[station ST9]
address = ST9
site_type = M520
[sensor ST9.STAGE]
generator = sine
mean = 240
amplitude = 35
period = 43200
[station ST8]
address = ST8
site_type = M520
[sensor ST8.STAGE]
generator = constant
value = 1.5
)";

// Trace and log lines of the handler (the line watch traces from the I/O thread).
class Lines : public TRLPInfo {
public:
    void Trace(const std::string& text) override { Add("T " + text); }
    void Log(const std::string& text) override { Add("L " + text); }
    int Count(const std::string& text) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(lines_.begin(), lines_.end(), text));
    }
    bool Has(const std::string& text) const { return Count(text) > 0; }
    std::string All() const {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& l : lines_) out += l + "\n";
        return out;
    }

private:
    void Add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

TStationSetup DialUpStation() {
    TStationSetup st;
    st.Name = "ST9";
    st.RtuName = "ST9";
    st.LoginRequired = true;
    st.LoginUser = "zk";
    st.LoginPassword = "secret";
    st.UserSlashC = true;
    st.NoProtocolSwitch = false;
    return st;
}

TComSetup ModemPort() {
    TComSetup c;
    c.Name = "COM2";
    c.PortType = kPortModem;
    c.Baud = 9600;
    c.Redials = 2;
    c.RingCount = 2;
    c.ConnectTimeout = 60000;
    c.Handshake = true;
    return c;
}

class ModemLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zkmodemXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        link_ = dir_ + "/com2";
    }
    void TearDown() override {
        hlr_.reset();
        port_.reset();
        if (line_) line_->Stop();
        if (thread_.joinable()) thread_.join();
        line_.reset();
        ::unlink(link_.c_str());
        ::unlink(LineChannelPath(link_).c_str());
        ::rmdir(dir_.c_str());
    }

    TModemLineOptions Options() {
        TModemLineOptions o;
        o.Modem = true;
        o.ModemSettings.DialMs = 1500;
        o.Login = true;
        o.LoginSettings.User = "zk";
        o.LoginSettings.Password = "secret";
        return o;
    }

    // Station first (it listens on the line socket), then the server's port and handler.
    void Start(TModemLineOptions options, TComSetup setup = ModemPort()) {
        StartLine(std::move(options));
        ComPortMap map;
        map.Set("COM2", link_);
        port_ = std::make_unique<SerialPort>(io_, map);
        const HlrTime time{&clock_};
        if (setup.PortType == kPortModem)
            hlr_ = std::make_unique<TModemHlr>(nullptr, setup, "COM2", port_.get(), time, nullptr, "ZKRTU");
        else
            hlr_ = std::make_unique<TDirectHlr>(nullptr, setup, "COM2", port_.get(), time, nullptr, "ZKRTU");
        hlr_->SetInfo(&lines_);
        ASSERT_TRUE(hlr_->Initialize());
        ASSERT_TRUE(hlr_->IsOpen());
        hlr_->SetStation(DialUpStation(), "ST9", 10000, "5551234");
    }

    // A fresh line and handler for one case of a table.
    void StartCase(DialFault fault, const std::function<void(TModemLineOptions&, TComSetup&)>& adjust) {
        TearDown();
        SetUp();
        auto o = Options();
        o.ModemSettings.Fault = fault;
        auto setup = ModemPort();
        adjust(o, setup);
        Start(o, setup);
    }

    // The station with its modem on the line at link_.
    void StartLine(TModemLineOptions options) {
        std::string error;
        auto cfg = sim::ParseConfig(kStations, error);
        ASSERT_TRUE(cfg) << error;
        auto pair = sim::TPtyPair::Open(error);
        ASSERT_TRUE(pair) << error;
        ASSERT_EQ(::symlink(pair->SlavePath.c_str(), link_.c_str()), 0);
        probe_ = sim::TFd(::dup(pair->Slave.Get()));
        line_ = std::make_unique<TModemLine>(options, std::move(*cfg), clock_, std::move(pair->Master),
                                             std::move(pair->Slave), LineChannelPath(link_),
                                             [this](const std::string& l) { stationLog_.push_back(l); });
        thread_ = std::thread([this] { line_->Run(); });
    }

    // The task to its end, each of its waits a Pass.
    template <class T>
    T Run(TLinkTask<T> task) {
        return test::RunToEnd(*hlr_, std::move(task), [this](std::uint32_t ms) { Pass(ms); });
    }

    // One wait of the handler: the station takes what has come, its answer reaches our
    // port, then the clock moves on.
    void Pass(std::uint32_t ms) {
        ++waits_;
        if (onWait_) onWait_();
        line_->Settle();
        for (int i = 0; i < 200; ++i) {
            int queued = 0;
            if (::ioctl(probe_.Get(), FIONREAD, &queued) != 0 || queued == 0) break;
            std::this_thread::sleep_for(100us);
        }
        std::this_thread::sleep_for(100us);
        clock_.Advance(std::chrono::milliseconds(ms));
    }

    std::uint32_t Elapsed(std::uint32_t since) const { return clock_.TickCount() - since; }

    FakeClock clock_;
    IoThread io_;
    std::string dir_, link_;
    sim::TFd probe_;
    std::unique_ptr<TModemLine> line_;
    std::thread thread_;
    std::unique_ptr<SerialPort> port_;
    std::unique_ptr<TDirectHlr> hlr_;
    TModemHlr& Modem() { return static_cast<TModemHlr&>(*hlr_); }
    Lines lines_;
    std::vector<std::string> stationLog_;   // station thread only
    int waits_ = 0;
    std::function<void()> onWait_;
};

TEST_F(ModemLineTest, DialLoginExchangeLogoutAndHangup) {
    Start(Options());
    ASSERT_TRUE(Run(hlr_->ConnectTask())) << lines_.All();
    EXPECT_TRUE(lines_.Has("T Initialization of Modem...OK"));
    EXPECT_TRUE(lines_.Has("T Dialing Station: ST9, 5551234"));
    EXPECT_TRUE(lines_.Has("T Logging in to: ST9"));
    EXPECT_TRUE(lines_.Has("T Sending usename: ST9"));
    EXPECT_TRUE(lines_.Has("T Sending password: ST9"));
    EXPECT_TRUE(lines_.Has("T Switching to protocol mode: ST9"));
    EXPECT_FALSE(lines_.Has("T Error 718: Did not receive Password:  Unable to login to: ST9"));
    EXPECT_EQ(line_->ModemState(), sim::THayesModem::State::Online);
    EXPECT_EQ(line_->LoginState(), sim::TLoginDialogue::State::Protocol);
    EXPECT_EQ(line_->Logins(), 1);
    EXPECT_EQ(line_->Dials(), 1);
    EXPECT_TRUE(hlr_->LineUp());   // DCD through the line socket

    // Frames flow through modem and dialogue.
    ASSERT_EQ(Run(hlr_->SendTask("ST9", "ZKRTU", BuildBlock(op::GetStatus), hlr_->NextMessageNumber(), true, false)),
              rlp::kTxOk);
    TReceivedFrame reply;
    ASSERT_EQ(Run(hlr_->ReadTask(hlr_->ReplyTimeoutMs(), reply)), rlp::kRxOk) << lines_.All();
    EXPECT_EQ(reply.Src, "ST9");
    const auto block = TRLPBlockReader(reply.Body).Next();
    ASSERT_TRUE(block);
    EXPECT_EQ(block->Opcode, op::SystemStatus);

    EXPECT_TRUE(Run(hlr_->DisConnectTask()));
    line_->Settle();
    EXPECT_EQ(line_->Logouts(), 1);
    EXPECT_EQ(line_->ModemState(), sim::THayesModem::State::Command);
    EXPECT_EQ(line_->LoginState(), sim::TLoginDialogue::State::Idle);
    EXPECT_TRUE(hlr_->Station().Name.empty());
    EXPECT_EQ(hlr_->ReplyTimeoutMs(), 60000);
    // DTR is back up so the modem can take calls.
    for (int i = 0; i < 100 && !line_->Dtr(); ++i) Pass(10);
    EXPECT_TRUE(line_->Dtr());
}

TEST_F(ModemLineTest, BusyLineDialsRedialsPlusOneTimes) {
    auto o = Options();
    o.ModemSettings.Fault = DialFault::Busy;
    Start(o);
    EXPECT_FALSE(Run(hlr_->ConnectTask()));
    EXPECT_EQ(line_->Dials(), 3);
    EXPECT_EQ(lines_.Count("T Modem return BUSY code"), 3);
    EXPECT_EQ(lines_.Count("T Dialing Station: ST9, 5551234"), 3);
    // The switch off again: the next connect gets through.
    line_->SetDialFault(DialFault::None);
    EXPECT_TRUE(Run(hlr_->ConnectTask()));
}

TEST_F(ModemLineTest, DialFailuresEachEndTheDialWithTheirTrace) {
    struct Case {
        const char* name;
        DialFault fault;
        const char* rate;
        const char* trace;
        int dials;
    };
    const Case cases[] = {
        {"no dialtone", DialFault::NoDialtone, "9600", "T Modem return NO DIAL TONE code", 1},
        {"no answer", DialFault::NoAnswer, "9600", "T Modem return NO CARRIER code", 1},
        {"connect fast", DialFault::None, "FAST", "T Modem return bad CONNECT rate: CONNECT FAST", 1},
        {"modem never answers", DialFault::Mute, "9600", "T Initialization of Modem...Failed", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartCase(c.fault, [&](TModemLineOptions& o, TComSetup& setup) {
            o.ModemSettings.ConnectRate = c.rate;
            setup.Redials = 0;
        });
        const std::uint32_t start = clock_.TickCount();
        EXPECT_FALSE(Run(hlr_->ConnectTask()));
        EXPECT_TRUE(lines_.Has(c.trace)) << lines_.All();
        EXPECT_EQ(line_->Dials(), c.dials);
        // Within the configured waits: the reset's 3 x 5 s, the init's 4 s, the connect time-out.
        EXPECT_LE(Elapsed(start), 3u * 5000 + 4000 + 60000 + 1000);
        // The port runtime disconnects after a failed connect: a call the modem did make
        // (CONNECT FAST) is hung up there.
        Run(hlr_->DisConnectTask());
        line_->Settle();
        EXPECT_EQ(line_->ModemState(), sim::THayesModem::State::Command);
    }
}

// One deadline for the whole dial sequence of a connect: (Redials + 1) x ConnectTimeout for
// the attempts and one hang-up's guard time on top. A modem that answers nothing once let
// every reset, init and hang-up wait run out in turn; a dial that got no answer was left
// running, so the redial's reset failed on it and the redial never went out.
TEST_F(ModemLineTest, AModemThatAnswersNothingHoldsThePortNoLongerThanTheDialDeadline) {
    struct Case {
        const char* name;
        DialFault fault;
        std::uint32_t dialMs;   // from ATD to the modem's answer
        int dials;
    };
    const Case cases[] = {
        {"mute modem", DialFault::Mute, 1500, 0},
        {"no answer to the dial", DialFault::None, 3'600'000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartCase(c.fault, [&](TModemLineOptions& o, TComSetup& setup) {
            o.ModemSettings.DialMs = c.dialMs;
            setup.ConnectTimeout = 10000;
            setup.Redials = 1;
        });
        const std::uint32_t start = clock_.TickCount();
        EXPECT_FALSE(Run(hlr_->ConnectTask()));
        // As the port runtime does after a failed connect: the hang-up belongs to the sequence.
        Run(hlr_->DisConnectTask());
        EXPECT_LE(Elapsed(start), 2u * 10000 + Modem().HangupGuardMs()) << lines_.All();
        EXPECT_FALSE(Modem().DialDeadline().has_value());
        EXPECT_EQ(line_->Dials(), c.dials) << lines_.All();
        line_->Settle();
        // A dial cut short was called off: the modem takes commands again.
        EXPECT_EQ(line_->ModemState(), sim::THayesModem::State::Command);
        if (c.fault != DialFault::Mute) continue;
        // The next connect (the port's next station) starts afresh and gets through.
        line_->SetDialFault(DialFault::None);
        hlr_->SetStation(DialUpStation(), "ST9", 10000, "5551234");
        EXPECT_TRUE(Run(hlr_->ConnectTask())) << lines_.All();
        EXPECT_EQ(line_->Dials(), 1);
    }
}

TEST_F(ModemLineTest, ConnectRateIsAdoptedWhenAsked) {
    auto o = Options();
    o.ModemSettings.ConnectRate = "19,200";
    auto setup = ModemPort();
    setup.AdoptBaud = true;
    Start(o, setup);
    ASSERT_TRUE(Run(hlr_->ConnectTask()));
    EXPECT_TRUE(lines_.Has("T Baud rate changed to: 19200"));
    EXPECT_EQ(port_->Baud(), 19200u);
}

TEST_F(ModemLineTest, ChooseWithoutNulsFailsTheConnectAndMarksTheHandlerTimedOut) {
    auto o = Options();
    o.LoginSettings.Fault = LoginFault::NoNuls;
    Start(o);
    const std::uint32_t start = clock_.TickCount();
    EXPECT_FALSE(Run(hlr_->ConnectTask()));
    EXPECT_TRUE(hlr_->IsTimedOut());
    EXPECT_EQ(lines_.Count("L Error 719: Unable to switch to protocol mode for: ST9"), 1) << lines_.All();
    // Two waits of 2 s for the NULs (the second after a CR), not the 16 s of the menu wait.
    EXPECT_GE(Elapsed(start), 2u * 2000);
    EXPECT_LT(Elapsed(start), 16000u);
}

TEST_F(ModemLineTest, WrongPasswordEndsInTheProtocolSwitchFailure) {
    auto o = Options();
    o.LoginSettings.Fault = LoginFault::WrongPassword;
    Start(o);
    EXPECT_FALSE(Run(hlr_->ConnectTask()));
    EXPECT_EQ(line_->Logins(), 0);
    EXPECT_EQ(lines_.Count("L Error 719: Unable to switch to protocol mode for: ST9"), 2) << lines_.All();
}

TEST_F(ModemLineTest, CarrierLostMidDialogueEndsTheWaitsAtOnce) {
    auto o = Options();
    o.LoginSettings.Fault = LoginFault::DropCarrier;
    Start(o);
    EXPECT_FALSE(Run(hlr_->ConnectTask()));
    // The menu wait (16 s) and the NUL waits end as soon as the carrier is gone.
    EXPECT_TRUE(lines_.Has("L Error 719: Unable to switch to protocol mode for: ST9")) << lines_.All();
    EXPECT_EQ(line_->ModemState(), sim::THayesModem::State::Command);
    EXPECT_FALSE(hlr_->LineUp());
}

TEST_F(ModemLineTest, CarrierLostAfterConnectDisconnectsWithoutTheLogoutMessage) {
    Start(Options());
    ASSERT_TRUE(Run(hlr_->ConnectTask()));
    line_->DropCarrier();
    for (int i = 0; i < 200 && hlr_->LineUp(); ++i) {
        Pass(10);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(hlr_->LineUp());
    const std::uint32_t start = clock_.TickCount();
    EXPECT_TRUE(Run(hlr_->DisConnectTask()));
    EXPECT_EQ(line_->Logouts(), 0);
    // The hang-up's own pauses and answers, not a wake-up handshake of 10 x 10 s.
    EXPECT_LT(Elapsed(start), 30000u);
}

TEST_F(ModemLineTest, AbortEndsADialAndTheHangupPauses) {
    auto o = Options();
    o.ModemSettings.Fault = DialFault::NoAnswer;
    Start(o);
    lines_.SetTracing(true);
    int waits = 0;
    onWait_ = [&] {
        if (++waits == 300) hlr_->SetAbort(true);   // well into the 30 s of ringing
    };
    EXPECT_FALSE(Run(hlr_->ConnectTask()));
    EXPECT_TRUE(lines_.Has("T --> Aborting HayesTimeout - 5551234")) << lines_.All();
    EXPECT_EQ(line_->Dials(), 1);   // no redial after an abort
    // Hang-up under abort: no attempt, no pause.
    const int before = waits_;
    onWait_ = nullptr;
    Run(Modem().HangupTask());
    EXPECT_EQ(waits_, before);
}

TEST_F(ModemLineTest, AStationThatCallsInIsAnswered) {
    auto o = Options();
    o.CallInStation = "ST9";
    Start(o);
    Run(hlr_->PrepareTask());   // ATS0=2 and DTR up: the modem answers on the second ring
    ASSERT_TRUE(Modem().ModemReady());
    line_->CallIn();
    // The line watch samples on real time: each half second of a ring (on for one second)
    // lasts longer than a sampling period.
    for (int i = 0; i < 100 && line_->ModemState() != sim::THayesModem::State::Online; ++i) {
        Pass(500);
        std::this_thread::sleep_for(std::chrono::milliseconds(SerialPort::LineWatchMs + 20));
    }
    ASSERT_EQ(line_->ModemState(), sim::THayesModem::State::Online);
    for (int i = 0; i < 400 && !lines_.Has("T Incoming call detected"); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(lines_.Has("T Incoming call detected"));
    EXPECT_TRUE(Modem().IncomingCallSeen());
    // The station's alarm arrives in protocol mode.
    bool seen = false;
    for (int i = 0; i < 2000 && !seen; ++i) {
        seen = hlr_->CheckMessage();
        if (!seen) Pass(10);
    }
    ASSERT_TRUE(seen);
    // Modem text before the frame ("CONNECT 9600") is skipped by the idle scan's reads.
    TReceivedFrame frame;
    for (int i = 0; i < 20 && frame.State != rlp::kRxOk; ++i) {
        frame = {};
        Run(hlr_->ReadTask(5000, frame));
    }
    ASSERT_EQ(frame.State, rlp::kRxOk);
    EXPECT_EQ(frame.Src, "ST9");
    ASSERT_FALSE(frame.Body.empty());
    EXPECT_EQ(frame.Body[0], op::Alarm);
}

TEST_F(ModemLineTest, DirectLineWithAMenuOnlyStationSwitchesAndLogsOutWithX) {
    auto o = Options();
    o.Modem = false;
    o.LoginSettings.LoginRequired = false;   // "Choose: " at once, no user or password
    TComSetup setup = ModemPort();
    setup.PortType = kPortDirect;
    Start(o, setup);
    TStationSetup st = DialUpStation();
    st.LoginRequired = false;
    hlr_->SetStation(st, "st9", 10000, "");
    EXPECT_EQ(hlr_->Address(), "ST9");
    ASSERT_TRUE(Run(hlr_->ConnectTask())) << lines_.All();
    EXPECT_FALSE(lines_.Has("T Logging in to: ST9"));
    EXPECT_TRUE(lines_.Has("T Switching to protocol mode: ST9"));
    EXPECT_EQ(line_->LoginState(), sim::TLoginDialogue::State::Protocol);
    EXPECT_TRUE(Run(hlr_->DisConnectTask()));
    // The Logout message, then CR and "X" at the menu.
    for (int i = 0; i < 100 && line_->LoginState() != sim::TLoginDialogue::State::Menu; ++i) Pass(10);
    EXPECT_EQ(line_->Logouts(), 1);
    EXPECT_EQ(line_->LoginState(), sim::TLoginDialogue::State::Menu);
}

// The port runtime of a modem port on the same line: the poll of a station behind a modem
// that answers nothing fails as a failed connect does, within the dial deadline, and the
// port goes on to poll the next station.
class ModemPortRuntime : public ModemLineTest {
protected:
    ModemPortRuntime() : data_(nullptr, catalogue_, &clock_), control_(nullptr, catalogue_, &clock_) {
        data_.SetAutoCreate(true, "");
        control_.SetAutoCreate(true, "0");
    }
    void TearDown() override {
        if (mon_) mon_->Stop();
        mon_.reset();
        ModemLineTest::TearDown();
    }

    void Open(TModemLineOptions options, const TComSetup& port) {
        StartLine(std::move(options));
        setup_.ports["COM2"] = port;
        for (const char* name : {"ST9", "ST8"}) {
            TStationSetup st = DialUpStation();
            st.Name = st.RtuName = st.Addresses = name;
            st.Ports = "COM2";
            st.SiteType = 3;
            st.ConnectStrings = "\"5551234\"";
            setup_.stations[name] = st;
        }
        TMonInfoConfig c;
        c.PortName = "COM2";
        c.Setup = &setup_;
        c.Defaults.Now = SecondsNow(clock_);
        c.Server.MasterID = "ZKRTU";
        c.Data = &data_;
        c.Control = &control_;
        c.Clock = &clock_;
        c.Devices.Set("COM2", link_);
        c.Time = HlrTime{&clock_};
        mon_ = std::make_unique<TMonInfo>(std::move(c));
        ASSERT_TRUE(mon_->HasHandler());
    }

    void Poll(const std::string& station) {
        const std::string command = "POLL," + station + ",CURRENT";
        control_.WriteValue(command, "10");
        mon_->Enqueue(std::make_unique<TRtuMsg>(mtPollCurrent, priHigh, station, command, "", station, "COM2", station,
                                                "", "", "\"5551234\"", SecondsNow(clock_)));
    }
    // Passes until the command has its final status, each at the port's next deadline (100 ms
    // apart at most); the fake time it took.
    std::string Run(const std::string& command, std::uint32_t& tookMs) {
        const std::uint32_t start = clock_.TickCount();
        std::string v;
        for (int i = 0; i < 30000; ++i) {
            mon_->RunPass();
            if (control_.ReadValue(command, v) && (v == "1" || v == "2")) break;
            ToNextLook();
        }
        tookMs = clock_.TickCount() - start;
        return v;
    }
    // Time moves on to the port's next deadline, 100 ms at most.
    void ToNextLook() {
        std::uint32_t step = 100;
        if (const auto due = mon_->ScheduledDeadline()) {
            const std::uint32_t left = TicksSince(clock_.TickCount(), *due);
            step = std::clamp<std::uint32_t>(left >= 0x80000000u ? 0 : left, 1, 100);
        }
        Pass(step);
    }
    // Passes until the modem's readying, begun by the port's first pass, has ended.
    void ReadyTheModem() {
        mon_->RunPass();
        for (int i = 0; i < 30000 && mon_->Hlr()->Busy(); ++i) {
            ToNextLook();
            mon_->RunPass();
        }
        ASSERT_FALSE(mon_->Hlr()->Busy()) << "the modem's readying never ended";
    }
    bool StatusPageHas(const std::string& text) {
        for (const std::string& line : mon_->Status().TakeStatusLines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    TDataBaseCatalogue catalogue_;
    TZKRtuDataDatabase data_;
    TZKRtuControlDatabase control_;
    test::MemorySetupServer setup_;
    std::unique_ptr<TMonInfo> mon_;
};

TEST_F(ModemPortRuntime, APollBehindAMuteModemFailsWithinTheDialDeadlineAndTheNextStationIsPolled) {
    auto o = Options();
    o.ModemSettings.Fault = DialFault::Mute;
    TComSetup port = ModemPort();
    port.ConnectTimeout = 10000;
    port.Redials = 1;
    Open(o, port);
    const std::uint32_t guard = static_cast<TModemHlr*>(mon_->Hlr())->HangupGuardMs();
    // The port's first pass readies its modem for calls (its reset and init run out here,
    // once); the poll comes after.
    ReadyTheModem();
    Poll("ST9");
    std::uint32_t took = 0;
    EXPECT_EQ(Run("POLL,ST9,CURRENT", took), "2");
    EXPECT_TRUE(StatusPageHas("Error 722: Connect Failed: ST9"));
    // The dial sequence's deadline and a pass's step; it was 102 s.
    EXPECT_LE(took, 2u * 10000 + guard + 100);
    line_->SetDialFault(DialFault::None);
    Poll("ST8");
    EXPECT_EQ(Run("POLL,ST8,CURRENT", took), "1");
    EXPECT_EQ(line_->Dials(), 1);
}

TEST(ModemClosedPort, APortThatCannotOpenFailsTheConnectWithoutWaiting) {
    FakeClock clock;
    IoThread io;
    ComPortMap map;
    map.Set("COM2", "/nonexistent/zk-modem");
    SerialPort port(io, map);
    Lines lines;
    TModemHlr hlr(nullptr, ModemPort(), "COM2", &port, HlrTime{&clock}, nullptr, "ZKRTU");
    hlr.SetInfo(&lines);
    hlr.Initialize();
    ASSERT_FALSE(hlr.IsOpen());
    hlr.SetStation(DialUpStation(), "ST9", 10000, "5551234");
    const std::uint32_t start = clock.TickCount();
    EXPECT_FALSE(test::RunToEnd(hlr, hlr.ConnectTask(), test::OnClock(clock)));
    EXPECT_TRUE(test::RunToEnd(hlr, hlr.DisConnectTask(), test::OnClock(clock)));
    // Only the hang-up delay's one step: no reset, init, dial or hang-up waits on a closed port.
    EXPECT_LE(clock.TickCount() - start, 200u);
    EXPECT_FALSE(lines.Has("T Dialing Station: ST9, 5551234"));
}

// A raw pty on which the test is the modem: noise and text without CR.
TEST(ModemNoise, ALineOfNoiseWithoutCrEndsThePreparationWithinItsTimeouts) {
    char tmpl[] = "/tmp/zkmodemXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, link = dir + "/com2";
    std::string error;
    auto pair = sim::TPtyPair::Open(error);
    ASSERT_TRUE(pair) << error;
    ASSERT_EQ(::symlink(pair->SlavePath.c_str(), link.c_str()), 0);
    FakeClock clock;
    IoThread io;
    ComPortMap map;
    map.Set("COM2", link);
    {
        SerialPort port(io, map);
        Lines lines;
        TModemHlr hlr(nullptr, ModemPort(), "COM2", &port, HlrTime{&clock}, nullptr, "ZKRTU");
        hlr.SetInfo(&lines);
        ASSERT_TRUE(hlr.Initialize());
        const std::string noise(10 * 1024, 'O');
        ASSERT_EQ(::write(pair->Master.Get(), noise.data(), noise.size()), static_cast<ssize_t>(noise.size()));
        const std::uint32_t start = clock.TickCount();
        // Each wait gives the I/O thread a moment for the noise, then moves the clock on.
        test::RunToEnd(hlr, hlr.PrepareTask(), [&clock](std::uint32_t ms) {
            std::this_thread::sleep_for(50us);
            clock.Advance(std::chrono::milliseconds(ms));
        });
        EXPECT_TRUE(hlr.ModemReady());
        EXPECT_FALSE(hlr.LastPrepareOk());
        EXPECT_TRUE(lines.Has("T Initialization of Modem...Failed")) << lines.All();
        EXPECT_LE(clock.TickCount() - start, 3u * 5000 + 4000 + 100);
    }
    ::unlink(link.c_str());
    ::rmdir(dir.c_str());
}

} // namespace
} // namespace zk
