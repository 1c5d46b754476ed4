#pragma once
// The heap in use, and the counters both long-run benchmarks report from it.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstddef>

namespace zk::bench {

// Bytes handed out by malloc and not freed: the arena's and the separately mapped blocks.
inline std::size_t HeapInUse() {
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Heap after the warm-up and at the end of a run, and the growth per 1,000 polls between.
inline void ReportHeap(benchmark::State& state, std::size_t afterWarmUp, std::size_t atEnd, int pollsBetween) {
    state.counters["heap_kib_after_warm_up"] = static_cast<double>(afterWarmUp) / 1024;
    state.counters["heap_kib_at_end"] = static_cast<double>(atEnd) / 1024;
    state.counters["heap_bytes_growth_per_1000_polls"] =
        (static_cast<double>(atEnd) - static_cast<double>(afterWarmUp)) / pollsBetween * 1000;
}

} // namespace zk::bench
