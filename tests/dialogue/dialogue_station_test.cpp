// Dialogues against the station simulator (zkstation's engine with the demo stations) over a
// real pty: the server side is the real serial port and RLP handler, the station side the
// simulator fed from the pty master. Both sides run on one fake clock; the test thread only
// waits for bytes known to be in flight.
#include "engine_pump.h"
#include "pty_station.h"

#include "dialogue/rlp_link.h"
#include "dialogue/setup_files.h"
#include "platform/com_port_map.h"
#include "platform/io_thread.h"
#include "platform/serial_port.h"
#include "tools/zkstation/sim_config.h"
#include "tools/zkstation/station_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace zk::test {
namespace {

using std::chrono::milliseconds;

constexpr int kCom = 7;

// One line from the server's serial port to the simulated stations.
class StationLine {
public:
    // Members are built in declaration order. So `log` and `pump_` exist before `engine_`, whose
    // callbacks put its answers onto the pty through the pump and its log lines into `log`. The
    // handler gets the fake clock through HlrTime, so its time-outs run on test time.
    StationLine(FakeClock& clock, const std::string& port, sim::TSimConfig cfg)
        : clock_(clock),
          engine_(std::move(cfg), clock,
                  [this](ByteSpan b) { pump_.Answer(b); },
                  [this](const std::string& line) { log.push_back(line); }) {
        // This must be set before the serial port is made from the map, so that COM7 resolves to
        // the pty's slave end.
        map_.Set(kCom, pty_.SlavePath());
        setup_.Name = port;
        setup_.PortType = kPortDirect;
        setup_.Baud = 115200;
        setup_.Handshake = false;
        serial_ = std::make_unique<SerialPort>(io_, map_);
        hlr_ = std::make_unique<TRLPHlr>(nullptr, setup_, port, serial_.get(), HlrTime{&clock_});
        // The handler is initialized before the link wraps it.
        hlr_->Initialize();
        link_ = std::make_unique<TRLPHlrLink>(*hlr_);
    }

    // The station side of one pass: everything the server wrote reaches the engine, the
    // engine's schedules run, and its answers are in the server's receive buffer.
    void Pump() { pump_.Pump(engine_, *hlr_); }

    // The runtime is built on this link, which wraps the handler that owns the serial port.
    TRLPHlrLink& Link() { return *link_; }
    // The pass's read, as the port runtime makes it: begun when a message starts, taken once
    // it has wholly arrived (later passes go on with it).
    std::unique_ptr<TRLPMsg> Read(std::int32_t timeoutMs) {
        // A read is begun only when the handler reports that a message has started; otherwise the
        // pass gets nullptr. TakeRead stays empty until the message is whole, so a message spread
        // over several passes is taken by a later one.
        if (!link_->Reading()) {
            if (!hlr_->CheckMessage()) return nullptr;
            link_->BeginRead(timeoutMs);
        }
        return link_->TakeRead();
    }
    // Gives the tests the station side, for example to compare a station's setup image after an
    // upload.
    sim::TStationEngine& Engine() { return engine_; }
    std::vector<std::string> log;

private:
    FakeClock& clock_;
    PtyPair pty_;
    EnginePump pump_{pty_.master()};
    ComPortMap map_;
    IoThread io_;
    TComSetup setup_;
    std::unique_ptr<SerialPort> serial_;
    std::unique_ptr<TRLPHlr> hlr_;
    std::unique_ptr<TRLPHlrLink> link_;
    // Declared last so the engine is built after the pump its output callback writes to, and
    // destroyed before it.
    sim::TStationEngine engine_;
};

// Every test here shares two stations, ST1 and ST2, both on COM7, and the demo station config. The
// line itself is built only by Start.
class DialogueWithZkstation : public ::testing::Test {
protected:
    DialogueWithZkstation() {
        std::string error;
        // A config that fails to load throws, so the test errors with the loader's message.
        auto cfg = sim::LoadConfig(std::string(ZK_SOURCE_DIR) + "/examples/demo-stations.ini", error);
        if (!cfg) throw std::runtime_error(error);
        config = *cfg;
        services.Setup = &setup;
        services.Processing = &processing;
        services.Ports = &directory;
        services.Server.MasterID = "ZKRTU";
        services.Defaults.Now = SecondsNow(clock);
        for (const char* name : {"ST1", "ST2"}) {
            TStationSetup st;
            st.Name = name;
            st.RtuName = name;
            st.Addresses = name;
            st.Ports = "COM7";
            // The last poll is an hour (3600 s) before the fake clock's now.
            st.LastPoll = SecondsNow(clock) - 3600;
            st.SetupFile = std::string(name) + ".SET";
            setup.stations[name] = st;
            // Unit names map to station names, one to one here. Pass uses this map to fill in
            // SrcStation.
            units[name] = name;
        }
    }

    // Start is kept apart from the constructor so that tests can change `config` (faults, setup
    // files) first. The config is copied into the line when it is built.
    void Start() {
        line = std::make_unique<StationLine>(clock, "COM7", config);
        runtime = std::make_unique<RecordingRuntime>(line->Link(), queue, clock, services, trace, log);
        runtime->PortSetup.Name = "COM7";
        runtime->PortSetup.PortType = kPortDirect;
        // Registering COM7 lets routing find this queue when a request is handed to that port.
        directory.Add("COM7", queue);
    }

    // Every request comes from and goes to ST1 at high priority, stamped with the fake clock's
    // now. `routes` lists the ports it may try, in order.
    void Enqueue(int type, const std::string& command, const std::string& data = {}, const std::string& routes = "COM7") {
        queue.Add(std::make_unique<TRtuMsg>(type, priHigh, "ST1", command, data, "ST1", routes, "ST1", "", "", "",
                                            SecondsNow(clock)));
    }

    // One worker pass, as the port runtime's CheckQue runs it.
    void Pass(int advanceMs) {
        // The clock moves first, so the engine's schedules and the server's time-outs both see the
        // new time in this pass.
        clock.Advance(milliseconds(advanceMs));
        line->Pump();
        if (auto m = line->Read(5000)) {
            if (m->RxState == rlp::kRxOk) {
                // Only good frames are routed. Only those for ZKRTU, broadcasts to "*" or
                // overheard ones are dispatched; any other message is dropped.
                ApplyRouting(*m, "ZKRTU", "", "COM7");
                m->SrcStation = units.count(m->SrcUnit) ? units[m->SrcUnit] : m->SrcUnit;
                const bool forUs = route_list::SameText(m->DestStation, "ZKRTU") || m->DestStation == "*" || m->Overheard;
                if (forUs) runtime->Dispatch(nullptr, std::move(m));
            }
        }
        // This runs on every pass, even one without a message, so the dialogues' time-outs
        // advance.
        runtime->StartNextAndTick();
    }

    // Passes until the command has its final status (and the port its quiet).
    std::string RunCommand(const std::string& command, int stepMs = 500, int maxPasses = 400) {
        // The first pass advances nothing. With the defaults, 400 passes cover 399 × 500 ms =
        // 199.5 s of fake time.
        for (int i = 0; i < maxPasses; ++i) {
            Pass(i == 0 ? 0 : stepMs);
            const auto s = runtime->For(command);
            // Status "1" or "2" ends a command, but only once the queue is empty and no dialogue
            // still holds a request.
            const bool requestDone = !s.empty() && (s.back() == "1" || s.back() == "2") && queue.Count() == 0;
            bool busy = false;
            for (const auto& d : runtime->Dialogues())
                if (d->Request) busy = true;
            if (requestDone && !busy) return s.back();
        }
        return "never finished";
    }

    std::vector<std::uint8_t> ProcessedOpcodes() const {
        std::vector<std::uint8_t> out;
        // The first byte of each processed body is its opcode. at(0) throws on an empty body.
        for (const auto& hex : processing.processed) out.push_back(FromHex(hex).at(0));
        return out;
    }

    FakeClock clock;
    sim::TSimConfig config;
    FakeSetup setup;
    RecordingProcessing processing;
    struct Dir final : IPortDirectory {
        struct Entry final : IRequestPort {
            explicit Entry(TRtuMsgQue& q) : q(q) {}
            // Add reports failure with a negative result.
            bool Enqueue(std::unique_ptr<TRtuMsg>&& r) override { return q.Add(std::move(r)) >= 0; }
            TRtuMsgQue& q;
        };
        // The lookup name is upper-cased but Add stores names as given, so ports must be added in
        // upper case, as COM7 and COM8 are.
        IRequestPort* FindMonitor(const std::string& port) override {
            auto it = entries.find(route_list::UpperCase(port));
            return it == entries.end() ? nullptr : it->second.get();
        }
        void Add(const std::string& name, TRtuMsgQue& q) { entries[name] = std::make_unique<Entry>(q); }
        std::map<std::string, std::unique_ptr<Entry>> entries;
    } directory;
    TDialogueServices services;
    std::map<std::string, std::string> units;
    RecordingSink trace, log;
    TRtuMsgQue queue;
    std::unique_ptr<StationLine> line;
    // Declared after everything it refers to (queue, line, services, sinks), so it is destroyed
    // first.
    std::unique_ptr<RecordingRuntime> runtime;
};

TEST_F(DialogueWithZkstation, PollsHandTheirRepliesToProcessing) {
    Start();
    Enqueue(mtPollCurrent, "POLL,ST1,CURRENT");
    EXPECT_EQ(RunCommand("POLL,ST1,CURRENT"), "1");
    EXPECT_EQ(ProcessedOpcodes(), std::vector<std::uint8_t>{op::Curdata});
    EXPECT_EQ(runtime->For("POLL,ST1,CURRENT"), (std::vector<std::string>{"9", "8", "1"}));

    processing.processed.clear();
    Enqueue(mtPollNewest, "POLL,ST1,NEWEST");
    EXPECT_EQ(RunCommand("POLL,ST1,NEWEST"), "1");
    auto ops = ProcessedOpcodes();
    ASSERT_GE(ops.size(), 2u);
    EXPECT_EQ(ops.front(), op::TimeTag);
    EXPECT_EQ(ops.back(), op::TimeTagEnd);

    processing.processed.clear();
    Enqueue(mtPollDate, "POLL,ST1,DATE", TPollWindow{0, 0, 3600, ""}.Encode());
    EXPECT_EQ(RunCommand("POLL,ST1,DATE"), "1");
    ops = ProcessedOpcodes();
    EXPECT_GE(std::count(ops.begin(), ops.end(), op::TimeTag), 3) << "an hour of 15-minute records";
    EXPECT_EQ(ops.back(), op::TimeTagEnd);
    // The failure message is built only when the expectation fails, that is, when `lines` is
    // non-empty, so front() is valid.
    EXPECT_TRUE(log.lines.empty()) << log.lines.front();
}

TEST_F(DialogueWithZkstation, SendTagThenGetTagAndSetClock) {
    Start();
    Enqueue(mtSendTag, "SENDTAG,ST1,STAGE", "STAGE,3.5");
    EXPECT_EQ(RunCommand("SENDTAG,ST1,STAGE"), "1");
    Enqueue(mtGetTag, "GETTAG,ST1,STAGE", "STAGE");
    EXPECT_EQ(RunCommand("GETTAG,ST1,STAGE"), "1");
    EXPECT_EQ(ProcessedOpcodes().back(), op::Value);
    // Set before the SETCLOCK request is queued, so that request's dialogue sees it.
    runtime->PortSetup.SetClockAck = true;
    Enqueue(mtSetClock, "SETCLOCK,ST1", "YMDHMS");
    EXPECT_EQ(RunCommand("SETCLOCK,ST1"), "1");
    EXPECT_TRUE(log.lines.empty()) << log.lines.front();
}

TEST_F(DialogueWithZkstation, SilentStationCostsItsRetriesThenTheNextRouteIsTried) {
    // The fault must be set before Start, because the line copies the config.
    config.Faults.Silent = true;
    Start();
    TRtuMsgQue second;
    // A second port with its own queue, so the failed request can be seen landing there.
    directory.Add("COM8", second);
    Enqueue(mtPollCurrent, "POLL,ST1,CURRENT", {}, "COM7,COM8");
    // 60 passes at 1000 ms give 59 s of fake time. The request leaves COM7 for COM8, so its status
    // never becomes final here.
    EXPECT_EQ(RunCommand("POLL,ST1,CURRENT", 1000, 60), "never finished") << "it moved on instead";
    EXPECT_EQ(second.Count(), 1);
    EXPECT_TRUE(trace.Has("Error 720: Message to ST1 failed, trying COM8"));
    EXPECT_TRUE(log.Has("Poll timed out, waiting for an ack from: ST1, AckDelay is 10.0 sec"));
    EXPECT_TRUE(log.Has("and 2 retries"));
}

TEST_F(DialogueWithZkstation, NakingStationFailsTheRequest) {
    config.Faults.Nak = true;
    Start();
    Enqueue(mtSendTag, "SENDTAG,ST1,STAGE", "STAGE,1");
    EXPECT_EQ(RunCommand("SENDTAG,ST1,STAGE"), "2");
    EXPECT_TRUE(log.Has("Send tag failed, recieved a nak: SENDTAG,ST1,STAGE"));
}

TEST_F(DialogueWithZkstation, SetupDownloadThenUploadRoundTripsByteForByte) {
    // The folder name carries the process id so concurrent runs do not collide. Anything left from
    // an earlier run is removed first.
    const auto folder = std::filesystem::temp_directory_path() / ("zk-station-setup-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    services.General.SetupPath = folder.string();
    // The station serves a proper setup: a 300-byte bare setup and its program.
    Bytes bare(300, 0);
    // Bytes from offset 20 on get i × 13 + 1 truncated to a byte; for example, i = 20 gives 261,
    // which is stored as 5.
    for (std::size_t i = 20; i < bare.size(); ++i) bare[i] = static_cast<std::uint8_t>(i * 13 + 1);
    // The 16-bit values are stored low byte first: 300 becomes 0x2C, then 0x01.
    bare[2] = 300 & 0xFF;
    bare[3] = 300 >> 8;
    bare[10] = 280 & 0xFF;
    bare[11] = 280 >> 8;
    bare[298] = 300 & 0xFF;
    bare[299] = 300 >> 8;
    const std::string program = "10 REM ST1\r\n20 END\r\n";
    // This dereferences the optional, assuming Wrap succeeds for this input.
    const Bytes image = *setup_files::Wrap(bare, program);
    {
        // The scope closes the stream, so the image is complete on disk before the station is
        // built from the config.
        std::ofstream out(folder / "served.img", std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    // The config is edited before Start, so ST1 serves this image.
    for (auto& st : config.Stations)
        if (st.Name == "ST1") st.SetupFile = (folder / "served.img").string();
    Start();

    Enqueue(mtGetSetup, "GETSETUP,ST1", "*");
    ASSERT_EQ(RunCommand("GETSETUP,ST1"), "1") << (log.lines.empty() ? "" : log.lines.front());
    auto read = [](const std::filesystem::path& f) {
        std::ifstream in(f, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // The download splits the image back into the bare setup, ST1.SET, and its program, ST1.BAS,
    // in SetupPath.
    EXPECT_EQ(read(folder / "ST1.SET"), bare);
    EXPECT_EQ(read(folder / "ST1.BAS"), Bytes(program.begin(), program.end()));

    Enqueue(mtSendSetup, "SENDSETUP,ST1", "*");
    EXPECT_EQ(RunCommand("SENDSETUP,ST1"), "1");
    const auto st = line->Engine().StationSnapshot("ST1");
    ASSERT_TRUE(st);
    // The upload re-wraps the two files, so the station must hold the very image it served.
    EXPECT_EQ(st->SetupImage(), image);
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace zk::test
