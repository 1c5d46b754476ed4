// The heap over a long, lossy run: 10,000 current-value polls through one port runtime to the
// simulated station on a real pty, every twentieth frame the station sends or receives lost.
// The runtime's passes run on this thread against a fake clock, so the time-outs and retries
// the losses cause cost no real time. Reports the heap in use after the first fifth of the
// run (tables, page texts and the allocator's caches filled) and at its end.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/runtime/heap_figures.h"
#include "tests/runtime/port_station.h"

namespace zk::test {
namespace {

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
            const std::size_t heap = bench::HeapInUse();
            if (i + 1 == polls / 5) afterWarmUp = heap;
            if (i + 1 > polls / 5) highest = std::max(highest, heap);
        }
        const std::size_t atEnd = bench::HeapInUse();
        state.counters["polls_ok"] = good;
        state.counters["frames_dropped"] = static_cast<double>(port.Engine().Counters().Dropped);
        state.counters["heap_kib_highest_after"] = static_cast<double>(highest) / 1024;
        bench::ReportHeap(state, afterWarmUp, atEnd, polls - polls / 5);
    }
}
BENCHMARK(BM_SoakHeapWithFivePercentLoss)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
} // namespace zk::test
