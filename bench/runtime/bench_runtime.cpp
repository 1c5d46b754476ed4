// Current-value polls through one port runtime (its worker thread, the RLP handler, the
// serial port and the received message processing) to a simulated station on a pty whose
// line is paced at 115200 baud in both directions. Reports polls per second and the
// server's CPU time per poll (process CPU less the station thread's own); the one-at-a-time
// run also reports the time from queueing a poll to its final status, and how the heap in
// use grows over a long run of polls.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/runtime/heap_figures.h"
#include "bench/runtime/pty_port.h"
#include "core/tag_database.h"
#include "dialogue/mon_info.h"
#include "platform/clock.h"
#include "tests/support/memory_setup_server.h"
#include "tools/zkstation/sim_config.h"
#include "tools/zkstation/station_engine.h"

namespace zk {
namespace {

constexpr double kBytesPerMs = 115200.0 / 10 / 1000;

using bench::CpuSeconds;

void SleepLine(std::size_t bytes) {
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(bytes / kBytesPerMs * 1000)));
}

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
[station ST2]
address = ST2
site_type = M520
[sensor ST2.STAGE]
generator = constant
value = 1.5
)";

// How the port under test is set up.
struct PortOptions {
    bool silent = false;              // the station end reads and never answers
    std::int32_t ackDelayMs = 10000;
    std::int16_t retries = 0;
};

// One port runtime on a pty and the simulated stations on the other end. The runtime
// schedules its own one-second pass and its deadline wake-ups on its executor.
class PortUnderTest {
public:
    explicit PortUnderTest(PortOptions options = {})
        : data(nullptr, catalogue), control(nullptr, catalogue), master_(bench::OpenPtyMaster()), options_(options) {
        std::string error;
        auto cfg = sim::ParseConfig(kStations, error);
        if (!cfg) throw std::runtime_error(error);
        engine_ = std::make_unique<sim::TStationEngine>(*cfg, SystemClock::Instance(), [this](ByteSpan b) {
            if (::write(master_, b.data(), b.size()) < 0) return;
            SleepLine(b.size()); // the answer occupies the line
        }, [](const std::string&) {});

        data.SetAutoCreate(true, "");
        TMonInfoConfig c = bench::DirectPortOnPty(setup_, {"ST1", "ST2"}, master_, data, control,
                                                  options_.ackDelayMs, options_.retries);
        mon = std::make_unique<TMonInfo>(std::move(c));
        if (!mon->HasHandler()) throw std::runtime_error("no handler");
        station_ = std::thread([this] { RunStation(); });
        mon->Start();
    }

    ~PortUnderTest() {
        mon->Stop();
        stop_ = true;
        station_.join();
        mon.reset();
        ::close(master_);
    }

    void Enqueue(const std::string& command, const std::string& station = "ST1") {
        mon->Enqueue(std::make_unique<TRtuMsg>(mtPollCurrent, priHigh, station, command, "", station, "COM7", station,
                                               "", "", ""));
    }

    bool Final(const std::string& command) {
        std::string v;
        control.ReadValue(command, v);
        return v == "1" || v == "2";
    }
    bool Good(const std::string& command) {
        std::string v;
        control.ReadValue(command, v);
        return v == "1";
    }

    double StationCpu() const { return stationCpu_.load(); }

    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data;
    TZKRtuControlDatabase control;

private:
    int master_;

public:
    std::unique_ptr<TMonInfo> mon;

private:
    void RunStation() {
        const double start = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        std::uint8_t buf[2048];
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0) {
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n > 0 && !options_.silent) {
                    SleepLine(static_cast<std::size_t>(n)); // the request took the line first
                    engine_->OnBytes(ByteSpan(buf, static_cast<std::size_t>(n)));
                }
            }
            engine_->Tick();
            stationCpu_ = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
        }
    }

    test::MemorySetupServer setup_;
    std::unique_ptr<sim::TStationEngine> engine_;
    std::atomic<bool> stop_{false};
    std::atomic<double> stationCpu_{0};
    PortOptions options_;
    std::thread station_;
};

void WaitUntil(const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// The server's CPU time so far: the process's, less the simulated station's thread and the
// calling thread, which only drives the benchmark (its waits poll the command item).
double ServerCpuNow(const PortUnderTest& port) {
    return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - port.StationCpu() - CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
}

void Report(benchmark::State& state, PortUnderTest& port, int good, double seconds, double serverCpu) {
    const double polls = std::max(good, 1);
    state.counters["polls_ok"] = good;
    state.counters["polls_per_s"] = good / seconds;
    state.counters["line_ms_per_poll"] = (port.mon->Hlr()->RxBytes.load() + port.mon->Hlr()->TxBytes.load()) /
                                         kBytesPerMs / polls;
    state.counters["server_cpu_ms_per_poll"] = serverCpu * 1000 / polls;
    state.counters["server_cpu_share_%"] = serverCpu / seconds * 100;
    state.counters["rx_bytes_per_poll"] = static_cast<double>(port.mon->Hlr()->RxBytes.load()) / polls;
    state.counters["tx_bytes_per_poll"] = static_cast<double>(port.mon->Hlr()->TxBytes.load()) / polls;
}

// Requests queued all at once under distinct command texts (identical ones would merge):
// the port's best rate.
void BM_QueuedPolls115200(benchmark::State& state) {
    const int polls = static_cast<int>(state.range(0));
    for (auto _ : state) {
        PortUnderTest port;
        std::vector<std::string> commands;
        for (int i = 0; i < polls; ++i) commands.push_back("POLL,ST1,CURRENT," + std::to_string(i));
        for (const auto& c : commands) port.control.AddItem(c);
        const double cpu0 = ServerCpuNow(port);
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto& c : commands) port.Enqueue(c);
        WaitUntil([&] { return std::all_of(commands.begin(), commands.end(), [&](const auto& c) { return port.Final(c); }); },
                  std::chrono::seconds(120));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double serverCpu = ServerCpuNow(port) - cpu0;
        const int good = static_cast<int>(std::count_if(commands.begin(), commands.end(),
                                                        [&](const auto& c) { return port.Good(c); }));
        Report(state, port, good, seconds, serverCpu);
    }
}
BENCHMARK(BM_QueuedPolls115200)->Arg(300)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// One request at a time, always the same command, as a poll group repeats it: each poll
// waits for the last one's final status. Gives the time from queueing to the final status,
// and the growth of the heap in use from the first fifth of the run to its end (the first
// fifth fills the tables, the page texts and the allocator's caches).
void BM_PollsOneAtATime115200(benchmark::State& state) {
    const int polls = static_cast<int>(state.range(0));
    const std::string command = "POLL,ST1,CURRENT";
    for (auto _ : state) {
        PortUnderTest port;
        port.control.AddItem(command);
        int good = 0;
        std::size_t heapAfterWarmUp = 0;
        const double cpu0 = ServerCpuNow(port);
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < polls; ++i) {
            port.control.WriteValue(command, "8");
            port.Enqueue(command);
            WaitUntil([&] { return port.Final(command); }, std::chrono::seconds(30));
            if (port.Good(command)) ++good;
            if (i + 1 == polls / 5) heapAfterWarmUp = bench::HeapInUse();
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double serverCpu = ServerCpuNow(port) - cpu0;
        const std::size_t heapAtEnd = bench::HeapInUse();
        Report(state, port, good, seconds, serverCpu);
        state.counters["ms_from_queue_to_status"] = seconds * 1000 / polls;
        bench::ReportHeap(state, heapAfterWarmUp, heapAtEnd, polls - polls / 5);
    }
}
BENCHMARK(BM_PollsOneAtATime115200)->Arg(5000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A station that never answers, one poll at a time: how late the ack time-out fires,
// measured as the time from queueing to the failure less the configured wait (the send
// itself takes well under a millisecond on an idle line).
void BM_TimeoutLateness(benchmark::State& state) {
    const int polls = static_cast<int>(state.range(0));
    constexpr std::int32_t kAckDelayMs = 50;
    const std::string command = "POLL,ST1,CURRENT";
    for (auto _ : state) {
        PortOptions options;
        options.silent = true;
        options.ackDelayMs = kAckDelayMs;
        PortUnderTest port(options);
        port.control.AddItem(command);
        std::vector<double> lateMs;
        for (int i = 0; i < polls; ++i) {
            port.control.WriteValue(command, "8");
            const auto t0 = std::chrono::steady_clock::now();
            port.Enqueue(command);
            WaitUntil([&] { return port.Final(command); }, std::chrono::seconds(10));
            const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            lateMs.push_back(took - kAckDelayMs);
        }
        std::sort(lateMs.begin(), lateMs.end());
        auto at = [&](double q) { return lateMs[std::min(lateMs.size() - 1, static_cast<std::size_t>(q * lateMs.size()))]; };
        state.counters["late_ms_p50"] = at(0.50);
        state.counters["late_ms_p99"] = at(0.99);
        state.counters["late_ms_max"] = lateMs.back();
    }
}
BENCHMARK(BM_TimeoutLateness)->Arg(200)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Two stations of one DIRECT port polled in turn with AutoConnectHold at its default (1 s):
// each change of station waits for the hold on the last one to run out, which the port
// now sees when it is due rather than on its next one-second pass.
void BM_AlternatingStationsDefaultHold(benchmark::State& state) {
    const int polls = static_cast<int>(state.range(0));
    for (auto _ : state) {
        PortUnderTest port;
        std::vector<std::string> commands;
        for (int i = 0; i < polls; ++i) commands.push_back("POLL,ST" + std::to_string(1 + i % 2) + ",CURRENT," + std::to_string(i));
        for (const auto& c : commands) port.control.AddItem(c);
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < polls; ++i) port.Enqueue(commands[i], i % 2 ? "ST2" : "ST1");
        WaitUntil([&] { return std::all_of(commands.begin(), commands.end(), [&](const auto& c) { return port.Final(c); }); },
                  std::chrono::seconds(120));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const int good = static_cast<int>(std::count_if(commands.begin(), commands.end(),
                                                        [&](const auto& c) { return port.Good(c); }));
        state.counters["polls_ok"] = good;
        state.counters["polls_per_s"] = good / seconds;
        state.counters["s_per_station_change"] = seconds / std::max(polls - 1, 1);
    }
}
BENCHMARK(BM_AlternatingStationsDefaultHold)->Arg(20)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
} // namespace zk
