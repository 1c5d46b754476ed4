// Link layer speed: frame encoding and decoding throughput, and what receiving a busy
// 115200 baud line through a pty costs the server (I/O thread plus the reading worker).
#include "platform/io_thread.h"
#include "platform/serial_port.h"
#include "protocol/rlp_frame.h"
#include "tests/support/pty_pair.h"
#include "tests/support/run_task.h"
#include "transport/rlp_hlr.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <random>
#include <thread>

namespace {

using namespace zk;

// The fixed seed gives the same body bytes on every run for a given size, so results can be
// compared between runs; each byte is the low eight bits of one generator draw.
std::vector<std::uint8_t> RandomBody(std::size_t n) {
    std::mt19937 rng(42);
    std::vector<std::uint8_t> body(n);
    for (auto& b : body) b = static_cast<std::uint8_t>(rng());
    return body;
}

void BM_FrameEncode(benchmark::State& state) {
    const auto body = RandomBody(static_cast<std::size_t>(state.range(0)));
    std::vector<std::uint8_t> wire;
    std::uint32_t n = 0;
    // Clearing the buffer each time encodes every frame into the same vector, so the timing covers
    // encoding, not buffer growth; the mask keeps the passed number within 0 to 0xFFFFFF.
    for (auto _ : state) {
        wire.clear();
        rlp::AppendFrame(wire, "ST1", "TARNOVA", ++n & 0xFFFFFF, body);
        benchmark::DoNotOptimize(wire.data());
    }
    // The size of the last encoded frame stands for every iteration's frame in the throughput
    // figure.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(wire.size()));
}
BENCHMARK(BM_FrameEncode)->Arg(16)->Arg(256)->Arg(4096);

void BM_FrameDecode(benchmark::State& state) {
    const auto wire = rlp::BuildFrame("ST1", "TARNOVA", 77, RandomBody(static_cast<std::size_t>(state.range(0))));
    rlp::FrameReceiver rx;
    // Reset before each feed, so every pass decodes the same frame from a fresh receiver; any
    // state other than kRxOk marks the whole benchmark as failed.
    for (auto _ : state) {
        rx.Reset();
        rx.FeedUntilDone(wire);
        if (rx.State() != rlp::kRxOk) state.SkipWithError("frame not accepted");
        benchmark::DoNotOptimize(rx.Frame().Body.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(wire.size()));
}
BENCHMARK(BM_FrameDecode)->Arg(16)->Arg(256)->Arg(4096);

// Thread and process CPU clocks are both needed: the station thread's own time is later subtracted
// from the whole process's time.
double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A station streams 256-byte-body frames at the byte rate of 115200 baud (11520 bytes/s)
// into the master side; TRLPHlr reads them with its read task on real time, woken as the
// port's passes are when bytes arrive. The figure is the
// CPU time of everything except the station thread, as a share of one core.
void BM_Receive115200ThroughPty(benchmark::State& state) {
    test::PtyPair pty;
    ComPortMap map;
    map.Set(1, pty.SlavePath());
    IoThread io;
    SerialPort port(io, map);
    TComSetup setup;
    setup.Name = "COM1";
    setup.PortType = kPortDirect;
    setup.Baud = 115200;
    setup.Handshake = false;
    test::ArrivalSignal arrivals;
    TRLPHlr hlr(&arrivals, setup, "COM1", &port);
    hlr.Initialize();

    const auto frame = rlp::BuildFrame("TARNOVA", "ST1", 5, RandomBody(256));
    // At 10 bits on the line per byte, 115200 baud gives 11520 bytes/s, or 11.52 bytes per
    // millisecond.
    constexpr double kBytesPerMs = 115200.0 / 10 / 1000;
    const auto seconds = std::chrono::seconds(state.range(0));

    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<double> stationCpu{0};
        std::atomic<std::int64_t> sent{0};
        std::thread station([&] {
            const double cpu0 = ThreadCpuSeconds();
            const auto start = std::chrono::steady_clock::now();
            std::size_t pos = 0;
            double due = 0;
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                // Owed bytes are computed from total elapsed time, not per sleep, so oversleeping
                // is caught up and fractions carry over: after 100 ms, 1152 bytes are due; with
                // 1100 sent, this round writes 52.
                due = ms * kBytesPerMs - static_cast<double>(sent.load());
                std::vector<std::uint8_t> chunk;
                while (due >= 1) {
                    // The frame is replayed byte by byte in a ring, so frames follow back to back
                    // and one chunk may end mid-frame.
                    chunk.push_back(frame[pos]);
                    pos = (pos + 1) % frame.size();
                    due -= 1;
                }
                pty.Write(chunk);
                sent += static_cast<std::int64_t>(chunk.size());
            }
            stationCpu = ThreadCpuSeconds() - cpu0;
        });

        const double cpu0 = ProcessCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::int64_t frames = 0;
        const test::PassTime realTime = test::OnRealTime(arrivals);
        while (std::chrono::steady_clock::now() - t0 < seconds) {
            TReceivedFrame frame;
            // Only reads that end in kRxOk are counted; reads go on until the set time has passed.
            if (test::RunToEnd(hlr, hlr.ReadTask(1000, frame), realTime) == rlp::kRxOk) ++frames;
        }
        stop = true;
        station.join();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // What remains is the I/O thread, this reading thread and the rest of the process; for
        // example 0.1 s of CPU over 5 s of wall time gives 2 % of a core.
        const double cpu = ProcessCpuSeconds() - cpu0 - stationCpu.load();
        state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
        state.counters["frames_ok"] = static_cast<double>(frames);
        state.counters["line_bytes_per_s"] = static_cast<double>(sent.load()) / wall;
    }
}
// One iteration runs for the argument's 5 seconds, so each counter is written exactly once.
BENCHMARK(BM_Receive115200ThroughPty)->Arg(5)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
