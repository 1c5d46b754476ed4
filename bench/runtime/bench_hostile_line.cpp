// A port runtime (its own worker thread and executor, the real clock) on a pty that carries
// junk at the full 115200 baud for a few seconds: random bytes, or current data from
// invented stations. Reports the server's CPU share during the flood (process CPU less the
// station's and the flood's threads and the driving thread), the DATA items the flood left,
// and the time from the end of the flood to the final status of a poll of a real station
// queued then.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/runtime/pty_port.h"
#include "core/tag_database.h"
#include "dialogue/mon_info.h"
#include "platform/clock.h"
#include "protocol/rlp_frame.h"
#include "protocol/rlp_msg.h"
#include "tests/support/memory_setup_server.h"
#include "tools/zkstation/sim_config.h"
#include "tools/zkstation/station_engine.h"

namespace zk {
namespace {

// 115200 baud at ten bits a byte (start, eight data, stop) is 11520 bytes a second, so a 4 s flood
// sends about 46080 bytes.
constexpr double kBytesPerSecond = 115200.0 / 10;

using bench::CpuSeconds;

// One real station, ST1, with a single constant sensor; the poll queued after the flood is aimed
// at it, and the flood competes with its replies on the same line.
constexpr const char* kStations = R"(
[simulator]
master = ZKRTU
[station ST1]
address = ST1
site_type = M520
[sensor ST1.STAGE]
generator = constant
value = 2.5
)";

// The numeric value is what Arg(0) and Arg(1) select through static_cast, so the order of these
// two must stay as it is.
enum class Junk { RandomBytes, InventedStations };

// Owns the pty master, a simulated station that answers on it from its own thread, and the port
// runtime reading the other end; the two databases are shared through catalogue.
class FloodedPort {
public:
    // data and control are built from catalogue in the initializer list, which works because
    // catalogue is declared before them. The station thread starts before mon->Start, so the line
    // already has a listener when the port begins.
    FloodedPort() : data(nullptr, catalogue), control(nullptr, catalogue) {
        master_ = bench::OpenPtyMaster();
        std::string error;
        auto cfg = sim::ParseConfig(kStations, error);
        if (!cfg) throw std::runtime_error(error);
        engine_ = std::make_unique<sim::TStationEngine>(*cfg, SystemClock::Instance(), [this](ByteSpan b) {
            if (::write(master_, b.data(), b.size()) < 0) return;
        }, [](const std::string& l) { if (std::getenv("ZK_BENCH_LINES")) std::fprintf(stderr, "STN %s\n", l.c_str()); });
        data.SetAutoCreate(true, "");
        TMonInfoConfig c = bench::DirectPortOnPty(setup_, {"ST1"}, master_, data, control);
        mon = std::make_unique<TMonInfo>(std::move(c));
        if (!mon->HasHandler()) throw std::runtime_error("no handler");
        station_ = std::thread([this] { RunStation(); });
        mon->Start();
    }
    // The runtime is stopped first, then the station thread is joined, and only then is the master
    // closed, since both the station loop and the engine's write callback use it.
    ~FloodedPort() {
        mon->Stop();
        stop_ = true;
        station_.join();
        mon.reset();
        ::close(master_);
    }

    // Writes junk paced at the line rate for `seconds`; returns the flood thread's CPU time.
    double Flood(Junk kind, double seconds) {
        double cpu = 0;
        // The flood runs on its own thread so that it has a thread CPU clock of its own to
        // subtract; the fixed seed 11 makes the random bytes the same on every run.
        std::thread flood([&] {
            const double c0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
            std::mt19937 random(11);
            // The Curdata block is built once; only the frame around it changes from chunk to
            // chunk.
            const Bytes curdata = BuildBlock(op::Curdata, Bytes{'S', 'T', 'A', 'G', 'E', 0, 1, 0, 4, 0x63, 0, 0, 0});
            const auto t0 = std::chrono::steady_clock::now();
            double sent = 0;
            std::uint32_t no = 0;
            for (;;) {
                const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                if (elapsed >= seconds) break;
                // Pacing is measured against the total since t0: at 0.5 s the budget is 5760
                // bytes, and once more than that has been sent the loop sleeps 2 ms and checks
                // again, so a late moment is caught up.
                if (sent > elapsed * kBytesPerSecond) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    continue;
                }
                Bytes chunk;
                if (kind == Junk::RandomBytes) {
                    chunk.resize(64);
                    for (auto& b : chunk) b = static_cast<std::uint8_t>(random());
                } else {
                    ++no;
                    // Each frame names a new station, X1, X2 and so on, so the port keeps meeting
                    // addresses it has never seen; the items it creates show up as
                    // items_left_by_flood.
                    chunk = rlp::BuildFrame("ZKRTU", "X" + std::to_string(no), no, curdata);
                }
                // A failed write ends the flood early, and the flood CPU time covers only what was
                // sent.
                if (::write(master_, chunk.data(), chunk.size()) < 0) break;
                sent += static_cast<double>(chunk.size());
            }
            cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - c0;
        });
        // The join is immediate, so Flood blocks its caller for the whole flood.
        flood.join();
        return cpu;
    }

    // The command becomes a control item set to "8" before the poll is queued at high priority;
    // Status reads the same item back, and the benchmark waits for it to become "1" or "2".
    void Enqueue(const std::string& command) {
        control.AddItem(command);
        control.WriteValue(command, "8");
        mon->Enqueue(std::make_unique<TRtuMsg>(mtPollCurrent, priHigh, "ST1", command, "", "ST1", "COM7", "ST1", "",
                                               "", ""));
    }
    std::string Status(const std::string& command) {
        std::string v;
        control.ReadValue(command, v);
        return v;
    }
    double StationCpu() const { return stationCpu_.load(); }

    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data;
    TZKRtuControlDatabase control;
    std::unique_ptr<TMonInfo> mon;

private:
    // Polls the master in 5 ms steps and ticks the engine on every pass, even with no input.
    // stationCpu_ is rewritten on each pass, so a read from another thread gets a running total.
    void RunStation() {
        const double start = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        std::uint8_t buf[2048];
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0) {
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n > 0) engine_->OnBytes(ByteSpan(buf, static_cast<std::size_t>(n)));
            }
            engine_->Tick();
            stationCpu_ = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
        }
    }

    int master_ = -1;
    test::MemorySetupServer setup_;
    std::unique_ptr<sim::TStationEngine> engine_;
    std::atomic<bool> stop_{false};
    std::atomic<double> stationCpu_{0};
    std::thread station_;
};

void BM_JunkAtLineRate(benchmark::State& state) {
    const auto kind = static_cast<Junk>(state.range(0));
    // ZK_FLOOD_S sets the flood's length; ZK_BENCH_LINES prints the port's status and error
    // lines after the poll.
    const double kSeconds = std::getenv("ZK_FLOOD_S") ? std::atof(std::getenv("ZK_FLOOD_S")) : 4;
    // Each iteration builds a fresh port, so the item count and rx_bad start from that port's own
    // state.
    for (auto _ : state) {
        FloodedPort port;
        const std::size_t itemsBefore = port.data.Count();
        const double process0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const double station0 = port.StationCpu();
        const double main0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const double floodCpu = port.Flood(kind, kSeconds);
        // Server CPU is the process total less the station thread, the flood thread and this
        // thread, which mostly waits in the join. For example, 3.0 − 0.2 − 0.3 − 0.01 = 2.49 s,
        // which over a 4 s flood is about 62%.
        const double serverCpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0 - (port.StationCpu() - station0) -
                                 floodCpu - (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - main0);
        const auto end = std::chrono::steady_clock::now();
        const std::size_t itemsAfter = port.data.Count();
        if (std::getenv("ZK_BENCH_TRACE")) port.mon->SetTracing(true, std::getenv("ZK_BENCH_TRACE"));
        port.Enqueue("POLL,ST1,CURRENT");
        std::string status;
        // Waits at most 120 s after the flood; the time taken includes queuing the poll and every
        // 1 ms check.
        while (std::chrono::steady_clock::now() - end < std::chrono::seconds(120)) {
            status = port.Status("POLL,ST1,CURRENT");
            if (status == "1" || status == "2") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (std::getenv("ZK_BENCH_LINES")) {
            for (const auto& l : port.mon->Status().TakeStatusLines()) std::fprintf(stderr, "S %s\n", l.c_str());
            for (const auto& l : port.mon->Status().TakeErrorLines()) std::fprintf(stderr, "E %s\n", l.c_str());
        }
        state.counters["server_cpu_share_%"] = serverCpu / kSeconds * 100;
        state.counters["flood_end_to_poll_ms"] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - end).count();
        state.counters["poll_ok"] = status == "1" ? 1 : 0;
        state.counters["items_left_by_flood"] =
            static_cast<double>(itemsAfter) - static_cast<double>(itemsBefore);
        // RxBad is read after the poll finished or timed out, so it also counts any bad frames
        // received during the poll.
        state.counters["rx_bad"] = port.mon->Status().Counters().RxBad;
    }
}
// Arg 0 is random bytes and Arg 1 is invented stations; a single real-time iteration each, since
// every run floods for whole seconds.
BENCHMARK(BM_JunkAtLineRate)
    ->ArgName("invented_stations")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

} // namespace
} // namespace zk
