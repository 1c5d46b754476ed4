// Cost of the comma-list engine on the texts the server builds and reads most.
#include <benchmark/benchmark.h>

#include "core/text_format.h"

namespace {

// The station is passed in the value list that fills the format's placeholder, and a fresh string
// is built each pass.
void BM_FormatPollCommand(benchmark::State& state) {
    const std::string station = "ST1";
    for (auto _ : state) {
        std::string s = zk::FormatList("POLL,%p,CURRENT", {station});
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_FormatPollCommand);

void BM_AppendListOfTen(benchmark::State& state) {
    for (auto _ : state) {
        std::string list;
        // Each pass starts from an empty list and appends ten times, so the growth of one string
        // is timed as well.
        for (int i = 0; i < 10; ++i) zk::AppendFormatList(list, "%P", {"STATION"});
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_AppendListOfTen);

void BM_ScanFiveFields(benchmark::State& state) {
    const std::string text = "POLL,ST1,MANUAL,42,2.5";
    std::string cmd, station, kind;
    std::int32_t n = 0;
    double x = 0;
    for (auto _ : state) {
        // The pointers must follow the order of the five format fields. Both the result and one
        // output go to DoNotOptimize, so the scan cannot be dropped.
        bool ok = zk::ScanList(text, "%P%P%P%I%X", {&cmd, &station, &kind, &n, &x});
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(station);
    }
}
BENCHMARK(BM_ScanFiveFields);

void BM_FormatDateTime(benchmark::State& state) {
    for (auto _ : state) {
        // The two integers fill the %w and %j fields in that order.
        std::string s = zk::FormatList("Poll: %w at %j", {3, 1234567890});
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_FormatDateTime);

} // namespace
