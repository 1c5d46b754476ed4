// Tag database cost by size: lookups must grow with log n, and saving or loading the value
// file of 100,000 items must stay well under a second.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/tag_database.h"

namespace {

// Spreads names over 1,000 stations while the sensor number keeps every name distinct. For
// example, i = 1234 gives "STATION234.SENSOR1234".
std::string ItemName(std::int64_t i) { return "STATION" + std::to_string(i % 1000) + ".SENSOR" + std::to_string(i); }

struct Filled {
    zk::TDataBaseCatalogue catalogue;
    zk::TZKRtuDataDatabase db{nullptr, catalogue};
    explicit Filled(std::int64_t n) {
        // With auto-create switched on, these writes are what fill the database; no item is added
        // beforehand.
        db.SetAutoCreate(true, "");
        for (std::int64_t i = 0; i < n; ++i) db.WriteValue(ItemName(i), std::to_string(i));
    }
};

void BM_WriteAndNotify(benchmark::State& state) {
    // Filling runs before the timed loop, so only the write and Notify are measured. Range with
    // multiplier 10 runs sizes 1,000, 10,000, 100,000 and 1,000,000, which shows how cost grows
    // with n.
    Filled f(state.range(0));
    const std::string name = ItemName(state.range(0) / 2);
    std::int64_t i = 0;
    std::string value;
    for (auto _ : state) {
        // The & 1023 mask cycles the written value through 0..1023.
        value = std::to_string(i++ & 1023);
        f.db.WriteValue(name, value);
        f.db.Notify(name);
    }
}
BENCHMARK(BM_WriteAndNotify)->RangeMultiplier(10)->Range(1000, 1000000);

void BM_ReadValue(benchmark::State& state) {
    Filled f(state.range(0));
    // The divisors 2, 3 and 4 in these benchmarks pick different items from inside the filled
    // range.
    const std::string name = ItemName(state.range(0) / 3);
    std::string value;
    for (auto _ : state) {
        f.db.ReadValue(name, value);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ReadValue)->RangeMultiplier(10)->Range(1000, 1000000);

void BM_ItemHandle(benchmark::State& state) {
    Filled f(state.range(0));
    const std::string full = "data." + ItemName(state.range(0) / 4);
    // One call before the loop keeps the first resolution of the name out of the timing.
    f.catalogue.ItemHandle(full);
    for (auto _ : state) benchmark::DoNotOptimize(f.catalogue.ItemHandle(full));
}
BENCHMARK(BM_ItemHandle)->RangeMultiplier(10)->Range(1000, 1000000);

std::string TempFile() {
    // The process id in the name stops parallel runs from overwriting each other's file.
    return (std::filesystem::temp_directory_path() / ("zk_bench_" + std::to_string(::getpid()) + ".DAT")).string();
}

void BM_SaveDatabaseFile(benchmark::State& state) {
    Filled f(state.range(0));
    const std::string file = TempFile();
    for (auto _ : state) benchmark::DoNotOptimize(f.db.SaveDatabaseFile(file));
    std::filesystem::remove(file);
    // Saving also leaves a companion .STR file, which is removed too.
    std::filesystem::remove(file + ".STR");
}
BENCHMARK(BM_SaveDatabaseFile)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_LoadDatabaseFile(benchmark::State& state) {
    const std::string file = TempFile();
    {
        Filled f(state.range(0));
        f.db.SaveDatabaseFile(file);
    }
    zk::TDataBaseCatalogue catalogue;
    zk::TZKRtuDataDatabase db{nullptr, catalogue};
    for (auto _ : state) benchmark::DoNotOptimize(db.LoadDatabaseFile(file));
    // The items counter reports how many items the loads left in the database.
    state.counters["items"] = static_cast<double>(db.Count());
    std::filesystem::remove(file);
    std::filesystem::remove(file + ".STR");
}
BENCHMARK(BM_LoadDatabaseFile)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace
