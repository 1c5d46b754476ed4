// zkstation on one end of a real pty pair, the server's link handler (TRLPHlr over the
// serial port layer) on the other: a wake-up, a current poll and its reply, byte for byte.
// Then the same through the zkstation program, and zkrlp reading back what it logged.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/com_port_map.h"
#include "platform/io_thread.h"
#include "platform/serial_port.h"
#include "protocol/rlp_msg.h"
#include "tools/zkstation/station_port.h"
#include "tests/support/run_task.h"
#include "transport/rlp_hlr.h"

extern char** environ;

namespace zk::sim {
namespace {

const char* kIni = R"(
[station ST1]
site_type = M520
alert_id = 4485
alert_sensor = BATT
[sensor ST1.STAGE]
generator = constant
value = 2.5
[sensor ST1.BATT]
generator = constant
value = 12.5
)";

const char* kPollFrame = "10 01 53 54 31 2F 5A 4B 52 54 55 10 02 00 34 12 00 02 00 00 10 03 CB 52";
const char* kReplyBody = "03 19 00 53 54 41 47 45 00 01 00 08 00 00 04 40 42 41 54 54 00 01 00 08 00 00 29 40";
const char* kReplyFrame =
    "10 01 5A 4B 52 54 55 2F 53 54 31 10 02 00 01 00 00 03 19 00 53 54 41 47 45 00 01 00 08 00 00 04 40 "
    "42 41 54 54 00 01 00 08 00 00 29 40 10 03 78 5A";

class LogLines {
public:
    void Add(const std::string& l) {
        std::lock_guard lock(m_);
        lines_.push_back(l);
    }
    // The hex after "|" of the first line containing `what`.
    std::string HexOf(const std::string& what) {
        std::lock_guard lock(m_);
        for (const auto& l : lines_) {
            if (l.find(what) != std::string::npos && l.find(" | ") != std::string::npos) return l.substr(l.find(" | ") + 3);
        }
        return {};
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
};

// The server's side: COM1 mapped to a device path, a direct port with the wake-up handshake.
struct ServerLink {
    explicit ServerLink(const std::string& device) {
        map.Set(1, device);
        setup.Name = "COM1";
        setup.PortType = kPortDirect;
        setup.Baud = 9600;
        setup.Handshake = true;
        port = std::make_unique<SerialPort>(io, map);
        hlr = std::make_unique<TRLPHlr>(&arrivals, setup, "COM1", port.get());
        hlr->HandshakeAttempts = 3;
        hlr->HandshakeWaitMs = 5000; // only reached when the station is broken
        hlr->Initialize();
    }
    // The task to its end on real time; a wait for bytes ends when they arrive.
    template <class T>
    T Run(TLinkTask<T> task) {
        return test::RunToEnd(*hlr, std::move(task), test::OnRealTime(arrivals));
    }
    TReceivedFrame Read(std::int32_t timeoutMs) {
        TReceivedFrame frame;
        Run(hlr->ReadTask(timeoutMs, frame));
        return frame;
    }

    test::ArrivalSignal arrivals;
    IoThread io;
    ComPortMap map;
    TComSetup setup;
    std::unique_ptr<SerialPort> port;
    std::unique_ptr<TRLPHlr> hlr;
};

struct Reply {
    std::uint8_t state = 0;
    std::string dest, src, body;
    std::uint32_t msgNo = 0;
};

Reply PollCurrent(ServerLink& server) {
    Reply r;
    EXPECT_EQ(server.Run(server.hlr->SendTask("ST1", "ZKRTU", BuildPollCurrent(), 0x1234, true, false)), rlp::kTxOk);
    const TReceivedFrame reply = server.Read(5000);   // ends as soon as the reply is in
    r.state = reply.State;
    r.dest = reply.Dest;
    r.src = reply.Src;
    r.msgNo = reply.MsgNo;
    r.body = rlp::ToHex(reply.Body);
    return r;
}

TEST(StationLink, CurrentPollOverAPtyWithTheLinkHandler) {
    std::string error;
    auto cfg = ParseConfig(kIni, error);
    ASSERT_TRUE(cfg) << error;
    auto pair = TPtyPair::Open(error);
    ASSERT_TRUE(pair) << error;
    const std::string slave = pair->SlavePath;
    LogLines log;
    TStationRunner station(std::move(*cfg), std::make_unique<TStationPort>(std::move(pair->Master), std::move(pair->Slave)),
                           SystemClock::Instance(), [&](const std::string& l) { log.Add(l); });

    ServerLink server(slave);
    ASSERT_TRUE(server.hlr->IsOpen());
    const Reply r = PollCurrent(server);
    EXPECT_EQ(r.state, rlp::kRxOk);
    EXPECT_EQ(r.dest, "ZKRTU");
    EXPECT_EQ(r.src, "ST1");
    EXPECT_EQ(r.msgNo, 1u);
    EXPECT_EQ(r.body, kReplyBody);
    EXPECT_EQ(log.HexOf("RX to=ST1"), kPollFrame);
    EXPECT_EQ(log.HexOf("TX to=ZKRTU"), kReplyFrame);
    EXPECT_EQ(station.Engine().Counters().FramesReceived, 1);

    // An ALERT report reaches the server as a one-block message from the alert's number.
    ASSERT_TRUE(station.Engine().SendAlert("ST1"));
    // The port worker reads only once the idle scan has seen the start of a message.
    bool seen = false;
    for (int i = 0; i < 5000 && !seen; ++i) {
        seen = server.hlr->CheckMessage();
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(seen);
    const TReceivedFrame alert = server.Read(5000);
    EXPECT_EQ(alert.State, rlp::kRxOk);
    EXPECT_EQ(alert.Dest, "*");
    EXPECT_EQ(alert.Src, "4485");
    EXPECT_EQ(rlp::ToHex(alert.Body), "37 04 00 85 11 0D 00"); // id 4485, value 13 (BATT 12.5 rounded)
}

// ---------------------------------------------------------------------------------------

class Process {
public:
    explicit Process(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Process() { Stop(); }
    int Stop() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool Running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

std::string RunCapture(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    out += "exit=" + std::to_string(WEXITSTATUS(::pclose(p)));
    return out;
}

TEST(StationLink, ZkstationProgramAnswersAndZkrlpDecodesItsLog) {
    char dir[] = "/tmp/zkstation-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    const std::string base = dir;
    {
        std::ofstream(base + "/stations.ini") << kIni;
    }
    const std::string link = base + "/com1", logFile = base + "/frames.log";
    Process station({ZK_BINARY_DIR "/tools/zkstation/zkstation", "--config", base + "/stations.ini", "--pty", link,
                     "--log", logFile, "--quiet"});
    ASSERT_TRUE(station.Running());
    // Rendezvous with the program's start-up, not a time-out of the system under test.
    struct stat st {};
    for (int i = 0; i < 500 && ::stat(link.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(::stat(link.c_str(), &st), 0) << "zkstation did not create " << link;

    {
        ServerLink server(link);
        const Reply r = PollCurrent(server);
        EXPECT_EQ(r.state, rlp::kRxOk);
        EXPECT_EQ(r.body, kReplyBody);
    }
    EXPECT_EQ(station.Stop(), 0);
    EXPECT_NE(::stat(link.c_str(), &st), 0) << "the link is removed on exit";

    const std::string dump = RunCapture(std::string(ZK_BINARY_DIR "/tools/zkrlp/zkrlp dump - < ") + logFile);
    EXPECT_EQ(dump,
              "frame 1: to=ST1 from=ZKRTU no=4660 state=OK\n"
              "  block 1: CurdataReq (2), 0 bytes\n"
              "frame 2: to=ZKRTU from=ST1 no=1 state=OK\n"
              "  block 1: Curdata (3), 25 bytes\n"
              "    STAGE:1 Real 2.500000\n"
              "    BATT:1 Real 12.500000\n"
              "exit=0");
    std::remove(logFile.c_str());
    std::remove((base + "/stations.ini").c_str());
    ::rmdir(dir);
}

} // namespace
} // namespace zk::sim
