// Station health fed by the server's own wiring: the lifecycle with its health part, the
// port runtimes it starts, and the simulated stations on a pty. What a port tells about a
// poll (its command status and its error lines) must reach the station's health items and
// the quality of its values, for that station alone. Time, the port's time-outs included,
// runs on a ManualExecutor; the test thread carries the bytes between the line and the
// station simulator and waits only for bytes known to be in flight.
#include "tests/runtime/port_station.h"

#include "app/port_runtimes.h"
#include "app/rtu_lifecycle.h"
#include "app/server_core.h"
#include "app/station_health.h"
#include "frontends/port_registry.h"
#include "platform/executor.h"
#include "tests/app/fake_setup_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>

namespace zk::test {
namespace {

// Two stations of the demo site on one direct port, COM1, with the records the lifecycle loads.
class SiteSetup final : public MemorySetupServer {
public:
    SiteSetup() {
        general.Stations = "ST1,ST2";
        server.Ports = "COM1";
        server.MasterID = kServer;
        server.SaveItems = true;
        TComSetup com;
        com.Name = "COM1";
        com.PortType = kPortDirect;
        com.Baud = 115200;
        com.Handshake = false;
        com.Retries = 2;
        ports["COM1"] = com;
        for (const char* s : {"ST1", "ST2"}) stations[s] = StationOn(s, "COM1");
    }
    std::optional<SetupArray> GetGeneral() override { return ToArray(general); }
    std::optional<SetupArray> GetServer() override { return ToArray(server); }
    std::optional<SetupArray> GetDataServer() override { return ToArray(TDataServerSetup{}); }
    std::optional<std::string> GetValue(const std::string& key) override {
        if (key == "SetupLoad") return std::string("OK");
        return MemorySetupServer::GetValue(key);
    }
    std::optional<SetupUser> GetUser() override { return SetupUser{"NONE", ""}; }

    TGeneralSetup general;
    TVUVAzevarSetup server;
};

// The status window: ports post from their passes, the lifecycle from its timers.
class StatusLines final : public IStatusSink {
public:
    void PostStatus(const std::string& text) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(text);
    }
    bool Has(const std::string& text) const {
        std::lock_guard lock(mutex_);
        return std::find(lines_.begin(), lines_.end(), text) != lines_.end();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class StationHealthWiring : public ::testing::Test {
protected:
    StationHealthWiring()
        : home(std::filesystem::temp_directory_path() / ("zk-health-" + std::to_string(::getpid()))),
          station(DemoStations(), executor.Clock(), [this](ByteSpan b) { pump->Answer(b); },
                  [](const std::string&) {}) {
        std::filesystem::create_directories(home);
        RtuLifecycleOptions o;
        o.home = home.string() + "/";
        o.executor = &executor;
        o.dataFile = dataFile;
        o.runProgram = [](const std::string&) { return true; };
        life = std::make_unique<RtuLifecycle>(shell, status, connection, executor.Clock(), o);
        auto part = std::make_unique<StationHealthPart>();
        health = part.get();
        life->AddPart(std::move(part));
        ComPortMap devices;
        devices.Set(1, pty.SlavePath());
        runtimes = std::make_unique<TPortRuntimes>(*life, registry, executor, devices, &status);
        runtimes->SetPortsShareExecutor(true);
        runtimes->SetStationHealth(health);
        life->SetPortMonitors(runtimes.get());
        shell.Bind(life.get());
        life->FormCreate();
        life->FormShow();
        // The health part learns the setup's stations on its next pulse.
        executor.AdvanceTime(std::chrono::milliseconds(RtuLifecycle::kPulseMs));
    }
    ~StationHealthWiring() override {
        // The runtimes write into the lifecycle's databases: they end first.
        runtimes->CloseAll();
        life->SetPortMonitors(nullptr);
        runtimes.reset();
        shell.Bind(nullptr);
        life.reset();
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }

    TMonInfo& Port() { return *runtimes->Runtime("COM1"); }
    TZKDataBase& Data() { return life->Data(); }

    // Queues the poll as the command language does: through the port directory.
    void Queue(const std::string& name) {
        const std::string command = "POLL," + name + ",CURRENT";
        life->Control().WriteValue(command, "8");
        IRequestPort* port = registry.FindMonitor("COM1");
        ASSERT_NE(port, nullptr);
        ASSERT_TRUE(port->Enqueue(std::make_unique<TRtuMsg>(mtPollCurrent, priHigh, name, command, "", name, "COM1", name,
                                                            "", "", "", SecondsNow(executor.Clock()))));
    }
    // Steps of 250 ms, the station hearing the line between them, until the poll has its
    // final status and the port is idle again.
    std::string Run(const std::string& name) {
        const std::string command = "POLL," + name + ",CURRENT";
        for (int i = 0; i < 400; ++i) {
            pump->Pump(station, *Port().Hlr());
            executor.AdvanceTime(std::chrono::milliseconds(i == 0 ? 0 : 250));
            const std::string s = ValueOf(life->Control(), command);
            if ((s == "1" || s == "2") && Port().Idle() && Port().CurrentStation.Name.empty()) return s;
        }
        return "never finished (" + ValueOf(life->Control(), command) + ")";
    }

    std::string Item(const std::string& name) { return ValueOf(Data(), name); }
    Quality QualityOf(const std::string& name) {
        const auto e = Data().Event(name);
        return e ? e->quality : Quality::NoValue;
    }

    std::filesystem::path home;
    std::filesystem::path dataFile = home / "RTUDATA.DAT";
    ManualExecutor executor;   // the lifecycle's timers and the port's passes alike
    StatusLines status;
    SiteSetup setup;
    FakeSetupConnection connection{&setup};
    THeadlessShell shell;
    TPortRegistry registry;
    PtyPair pty;
    // Counts the bytes of one runtime: a port made anew starts from zero.
    std::optional<EnginePump> pump{std::in_place, pty.master()};
    sim::TStationEngine station;
    std::unique_ptr<RtuLifecycle> life;
    StationHealthPart* health = nullptr;   // owned by the lifecycle
    std::unique_ptr<TPortRuntimes> runtimes;
};

TEST_F(StationHealthWiring, PollResultsAndTheirReasonsReachEachStationsHealthAndValueQuality) {
    ASSERT_NE(runtimes->Runtime("COM1"), nullptr) << "the lifecycle started the port";
    EXPECT_EQ(Item("ST1.$HEALTH"), "NEVER POLLED");

    for (const char* st : {"ST1", "ST2"}) {
        Queue(st);
        ASSERT_EQ(Run(st), "1") << st;
        EXPECT_EQ(Item(std::string(st) + ".$HEALTH"), "OK") << st;
        EXPECT_EQ(QualityOf(std::string(st) + ".STAGE"), Quality::Good) << st;
    }
    EXPECT_EQ(Item("ST1.$FAILURES"), "0");
    EXPECT_NE(Item("ST1.$LASTGOOD"), "");
    Port().Status().TakeErrorLines();

    // The stations stop answering; both are polled, one after the other.
    sim::TFaultSettings silent;
    silent.Silent = true;
    station.SetFaults(silent);
    Queue("ST1");
    Queue("ST2");
    ASSERT_EQ(Run("ST1"), "2");
    ASSERT_EQ(Run("ST2"), "2");
    const std::vector<std::string> errors = Port().Status().TakeErrorLines();
    for (const char* st : {"ST1", "ST2"}) {
        const std::string s = st;
        SCOPED_TRACE(s);
        EXPECT_EQ(Item(s + ".$HEALTH"), "FAILING");
        EXPECT_EQ(Item(s + ".$FAILURES"), "1");
        EXPECT_NE(Item(s + ".$LASTFAILURE"), "");
        // The reason is the port's own time-out line for this station, not the other's.
        const std::string reason = Item(s + ".$FAILREASON");
        EXPECT_EQ(reason.rfind("Poll timed out, waiting for an ack from: " + s + ",", 0), 0u) << reason;
        EXPECT_NE(std::find(errors.begin(), errors.end(), reason), errors.end())
            << reason << " is none of the port's lines " << ::testing::PrintToString(errors);
        EXPECT_TRUE(status.Has("Poll of " + s + " failed: " + reason));
        // The values are still there, read as bad through the item event.
        EXPECT_NE(Item(s + ".STAGE"), "<none>");
        EXPECT_EQ(QualityOf(s + ".STAGE"), Quality::BadCommFailure);
        EXPECT_EQ(QualityOf(s + ".$HEALTH"), Quality::Good) << "the station's own fields stay good";
    }

    // ST1 answers again; ST2 stays as it was until it does too.
    station.SetFaults({});
    Queue("ST1");
    ASSERT_EQ(Run("ST1"), "1");
    EXPECT_EQ(Item("ST1.$HEALTH"), "OK");
    EXPECT_EQ(Item("ST1.$FAILURES"), "0");
    EXPECT_EQ(Item("ST1.$FAILREASON"), "");
    for (const char* sensor : {"ST1.STAGE", "ST1.RAIN", "ST1.BATT"}) EXPECT_EQ(QualityOf(sensor), Quality::Good) << sensor;
    EXPECT_TRUE(status.Has("Station ST1 answers again"));
    EXPECT_EQ(Item("ST2.$HEALTH"), "FAILING");
    EXPECT_EQ(QualityOf("ST2.STAGE"), Quality::BadCommFailure);
}

// A reinitialization and the shutdown stop the port with polls still queued: they end
// without an answer, but that says nothing of the stations. Their values stay good, and the
// value file written at the shutdown keeps them good (last usable at the next start).
TEST_F(StationHealthWiring, StoppingThePortIsNoVerdictOnItsStations) {
    Queue("ST1");
    ASSERT_EQ(Run("ST1"), "1");
    Queue("ST1");
    Queue("ST2");
    life->FileResetAll1Execute();
    EXPECT_EQ(ValueOf(life->Control(), "POLL,ST1,CURRENT"), "2") << "the queued poll was ended";
    ASSERT_NE(runtimes->Runtime("COM1"), nullptr) << "the port is back";
    executor.AdvanceTime(std::chrono::seconds(2));   // the health part's pulses and checks
    EXPECT_EQ(Item("ST1.$HEALTH"), "OK");
    EXPECT_EQ(Item("ST1.$FAILURES"), "0");
    EXPECT_EQ(QualityOf("ST1.STAGE"), Quality::Good);
    EXPECT_EQ(Item("ST2.$HEALTH"), "NEVER POLLED");
    EXPECT_FALSE(status.Has("Poll of ST1 failed (the port gave no reason)"));

    pump.emplace(pty.master());
    Queue("ST2");
    ASSERT_EQ(Run("ST2"), "1");
    Queue("ST1");
    Queue("ST2");
    life->FormClose();
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase saved(nullptr, catalogue, &executor.Clock());
    ASSERT_EQ(saved.LoadDatabaseFile(dataFile.string()).state, ValueFileState::Loaded);
    for (const char* item : {"ST1.STAGE", "ST2.STAGE"}) {
        const auto e = saved.Event(item);
        ASSERT_TRUE(e) << item;
        EXPECT_EQ(e->quality, Quality::UncertainLastUsable) << item;
    }
}

} // namespace
} // namespace zk::test
