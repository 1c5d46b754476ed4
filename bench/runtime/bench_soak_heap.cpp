// The heap over a long, lossy run: 10,000 current-value polls through one port runtime to the
// simulated station on a real pty, every twentieth frame the station sends or receives lost.
// The runtime's passes run on this thread against a fake clock, so the time-outs and retries
// the losses cause cost no real time. Reports the heap in use after the first fifth of the
// run (tables, page texts and the allocator's caches filled) and at its end.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <string>

#include "tests/runtime/port_station.h"

namespace zk::test {
namespace {

std::size_t HeapInUse() {
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
}

void BM_SoakHeapWithFivePercentLoss(benchmark::State& state) {
    const int polls = static_cast<int>(state.range(0));
    const std::string command = "POLL,ST1,CURRENT";
    for (auto _ : state) {
        FakeClock clock;
        PortWithStations port(clock);
        sim::TFaultSettings faults;
        faults.DropEvery = 20;
        port.Engine().SetFaults(faults);
        int good = 0;
        std::size_t afterWarmUp = 0, highest = 0;
        for (int i = 0; i < polls; ++i) {
            port.Enqueue(mtPollCurrent, "ST1", command);
            if (port.Run(command, 250, 4000) == "1") ++good;
            clock.Advance(std::chrono::seconds(1));
            const std::size_t heap = HeapInUse();
            if (i + 1 == polls / 5) afterWarmUp = heap;
            if (i + 1 > polls / 5) highest = std::max(highest, heap);
        }
        const std::size_t atEnd = HeapInUse();
        state.counters["polls_ok"] = good;
        state.counters["frames_dropped"] = static_cast<double>(port.Engine().Counters().Dropped);
        state.counters["heap_kib_after_warm_up"] = static_cast<double>(afterWarmUp) / 1024;
        state.counters["heap_kib_highest_after"] = static_cast<double>(highest) / 1024;
        state.counters["heap_kib_at_end"] = static_cast<double>(atEnd) / 1024;
        state.counters["heap_bytes_growth_per_1000_polls"] =
            (static_cast<double>(atEnd) - static_cast<double>(afterWarmUp)) / (polls - polls / 5) * 1000;
    }
}
BENCHMARK(BM_SoakHeapWithFivePercentLoss)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
} // namespace zk::test
