// Current-value polls through one port runtime (its worker thread, the RLP handler, the
// serial port and the received message processing) to a simulated station on a pty whose
// line is paced at 115200 baud in both directions. Reports polls per second and the
// server's CPU time per poll (process CPU less the station thread's own).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/setup_server.h"
#include "core/tag_database.h"
#include "dialogue/mon_info.h"
#include "platform/clock.h"
#include "tools/zkstation/sim_config.h"
#include "tools/zkstation/station_engine.h"

namespace zk {
namespace {

constexpr double kBytesPerMs = 115200.0 / 10 / 1000;

double CpuSeconds(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void SleepLine(std::size_t bytes) {
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(bytes / kBytesPerMs * 1000)));
}

class Setup final : public ISetupServer {
public:
    std::optional<SetupArray> GetGeneral() override { return std::nullopt; }
    std::optional<SetupArray> GetServer() override { return std::nullopt; }
    std::optional<SetupArray> GetDataServer() override { return std::nullopt; }
    std::optional<SetupArray> GetStation(const std::string& s) override {
        TStationSetup st;
        st.Name = st.RtuName = st.Addresses = s;
        st.Ports = "COM7";
        return ToArray(st);
    }
    std::optional<SetupArray> GetSensor(const std::string&, const std::string&) override { return std::nullopt; }
    std::optional<SetupArray> GetCom(const std::string& p) override {
        TComSetup c;
        c.Name = p;
        c.PortType = kPortDirect;
        c.Baud = 115200;
        c.Handshake = false;
        return ToArray(c);
    }
    std::optional<SetupArray> GetPollGroup(const std::string&) override { return std::nullopt; }
    bool PutGeneral(const SetupArray&) override { return false; }
    bool PutServer(const SetupArray&) override { return false; }
    bool PutStation(const std::string&, const SetupArray&) override { return true; }
    bool PutSensor(const std::string&, const std::string&, const SetupArray&) override { return false; }
    std::optional<std::string> GetValue(const std::string&) override { return std::string("ERROR"); }
    bool PutValue(const std::string&, const std::string&) override { return true; }
    std::optional<bool> GetFlag(const std::string&) override { return false; }
    bool RenameSensor(const std::string&, const std::string&, const std::string&) override { return false; }
    bool SetupChanged(const std::string&) override { return true; }
    bool UserLogin(const std::string&, const std::string&, const std::string&) override { return true; }
    std::optional<SetupUser> GetUser() override { return std::nullopt; }
};

constexpr const char* kStations = R"(
[simulator]
master = ZKRTU
[station ST1]
address = ST1
site_type = M520
[sensor ST1.STAGE]
generator = sine
mean = 2.4
amplitude = 0.35
period = 43200
[sensor ST1.RAIN]
generator = ramp
start = 0
rate = 0.4
min = 0
max = 500
[sensor ST1.BATT]
generator = walk
start = 12.8
step = 0.05
min = 11.9
max = 13.9
seed = 1
)";

void BM_CurrentPolls115200(benchmark::State& state) {
    const int polls = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("no pty");
        const std::string slave = ::ptsname(master);
        std::string error;
        auto cfg = sim::ParseConfig(kStations, error);
        if (!cfg) throw std::runtime_error(error);
        sim::TStationEngine engine(*cfg, SystemClock::Instance(), [&](ByteSpan b) {
            if (::write(master, b.data(), b.size()) < 0) return;
            SleepLine(b.size());   // the answer occupies the line
        }, [](const std::string&) {});

        std::atomic<bool> stop{false};
        std::atomic<double> stationCpu{0};
        std::thread station([&] {
            const double start = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
            std::uint8_t buf[2048];
            while (!stop) {
                pollfd p{master, POLLIN, 0};
                if (::poll(&p, 1, 5) > 0) {
                    const ssize_t n = ::read(master, buf, sizeof buf);
                    if (n > 0) {
                        SleepLine(static_cast<std::size_t>(n));   // the request took the line first
                        engine.OnBytes(ByteSpan(buf, static_cast<std::size_t>(n)));
                    }
                }
                engine.Tick();
            }
            stationCpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
        });

        TDataBaseCatalogue catalogue;
        TZKRtuDataDatabase data(nullptr, catalogue);
        TZKRtuControlDatabase control(nullptr, catalogue);
        data.SetAutoCreate(true, "");
        Setup setup;
        TMonInfoConfig c;
        c.PortName = "COM7";
        c.Setup = &setup;
        c.Server.MasterID = "ZKRTU";
        c.Data = &data;
        c.Control = &control;
        c.Devices.Set(7, slave);
        TMonInfo mon(std::move(c));
        if (!mon.HasHandler()) throw std::runtime_error("no handler");
        // The monitor window's one-second timer.
        std::thread ticker([&] {
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                mon.Worker().Wake();
            }
        });
        mon.Start();

        const double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < polls; ++i) {
            const std::string command = "POLL,ST1,CURRENT," + std::to_string(i);
            control.AddItem(command);
            mon.Enqueue(std::make_unique<TRtuMsg>(mtPollCurrent, priHigh, "ST1", command, "", "ST1", "COM7", "ST1",
                                                  "", "", ""));
        }
        std::string v;
        int finished = 0;
        while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(120)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (mon.Idle()) break;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (int i = 0; i < polls; ++i) {
            control.ReadValue("POLL,ST1,CURRENT," + std::to_string(i), v);
            if (v == "1") ++finished;
        }
        mon.Stop();
        stop = true;
        station.join();
        ticker.join();
        const double serverCpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - stationCpu.load();
        ::close(master);

        state.counters["polls_ok"] = finished;
        state.counters["line_ms_per_poll"] =
            (mon.Hlr()->RxBytes.load() + mon.Hlr()->TxBytes.load()) / kBytesPerMs / std::max(finished, 1);
        state.counters["polls_per_s"] = finished / seconds;
        state.counters["server_cpu_ms_per_poll"] = serverCpu * 1000 / std::max(finished, 1);
        state.counters["server_cpu_share_%"] = serverCpu / seconds * 100;
        state.counters["rx_bytes_per_poll"] = static_cast<double>(mon.Hlr()->RxBytes.load()) / std::max(finished, 1);
        state.counters["tx_bytes_per_poll"] = static_cast<double>(mon.Hlr()->TxBytes.load()) / std::max(finished, 1);
    }
}
BENCHMARK(BM_CurrentPolls115200)->Arg(300)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
} // namespace zk
