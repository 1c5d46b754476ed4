// Equation and rating table throughput. Targets: 1,000,000 evaluations per second per core
// (also with a name resolved from a 100,000-item DATA database) and 10,000,000 lookups per
// second on a cached 1,000-point LOGLOG table.
#include "core/calculator.h"
#include "core/rating_tables.h"
#include "core/setup_records.h"
#include "core/tag_database.h"
#include "core/value_conversion.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

// X grows by one each pass, so the call never gets the same input twice. DoNotOptimize keeps the
// result from being discarded, and SetItemsProcessed makes the report show evaluations per second.
void BM_EvaluateArithmetic(benchmark::State& state) {
    zk::TCalculator calc;
    double x = 1234;
    for (auto _ : state) {
        benchmark::DoNotOptimize(calc.Evaluate("X*0.01+0.25", x));
        x += 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateArithmetic);

// Same loop as above, but the expression nests two function calls and adds a comparison and a
// braced part.
void BM_EvaluateFunctions(benchmark::State& state) {
    zk::TCalculator calc;
    double x = 1234;
    for (auto _ : state) {
        benchmark::DoNotOptimize(calc.Evaluate("ROUND(SQRT(X)*100)/100 + (X > 1000) {flag}", x));
        x += 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateFunctions);

// One DATA database of 100,000 sensor items shared by the name benchmarks.
struct BigData {
    // The catalogue must be declared before data: members are initialised in declaration order,
    // and data is built with a reference to the catalogue.
    zk::TDataBaseCatalogue catalogue;
    zk::TZKRtuDataDatabase data{nullptr, catalogue};
    // Fills items RIVER0.STAGE to RIVER99999.STAGE. Each value is i % 1000 followed by ".25", so
    // item 1234 holds "234.25".
    BigData() {
        for (int i = 0; i < 100000; ++i) {
            const std::string name = "RIVER" + std::to_string(i) + ".STAGE";
            data.AddItem(name);
            data.WriteValue(name, std::to_string(i % 1000) + ".25");
        }
    }
    // The function-local static is filled once, on first use, before the timed loop of whichever
    // benchmark calls it first. Both name benchmarks then share it without filling again.
    static BigData& Get() {
        static BigData instance;
        return instance;
    }
};

// RIVER1.STAGE is one of the filled items, so every evaluation involves a name from the
// 100,000-item database next to X.
void BM_EvaluateWithDataName(benchmark::State& state) {
    zk::TDataCalculator calc(BigData::Get().data);
    double x = 1234;
    for (auto _ : state) {
        benchmark::DoNotOptimize(calc.Evaluate("X*2+RIVER1.STAGE", x));
        x += 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateWithDataName);

void BM_ConvertValue(benchmark::State& state) {
    zk::TDataCalculator calc(BigData::Get().data);
    zk::TSensorSetup sensor;
    sensor.Equation = "X*2+RIVER1.STAGE";
    sensor.Decimals = 2;
    for (auto _ : state) {
        // The text is recreated inside the loop, so each pass starts from "1234.5" whatever the
        // previous call left in it.
        std::string text = "1234.5";
        zk::ConvertValue(calc, sensor, text);
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertValue);

struct LogLogTable {
    std::filesystem::path folder;
    zk::TTables tables;
    LogLogTable() {
        // The random suffix keeps two runs at the same time from sharing a folder.
        folder = std::filesystem::temp_directory_path() / ("zk-calc-bench-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(folder);
        std::ofstream out(folder / "BIG.TBL");
        out << "LOGLOG\n";
        // Writes 1,000 points with x from 1 to 1000 and y = 3.5·x^1.6. For example, x = 10 gives
        // about 139.3.
        for (int i = 1; i <= 1000; ++i) out << i << "," << std::pow(i, 1.6) * 3.5 << "\n";
        out.close();
        tables.SetDirectory(folder.string());
        // The first lookup happens here, so reading the file stays outside the timed loops and
        // they measure the cached table.
        tables.Lookup("BIG", 1.0);  // load once
    }
    ~LogLogTable() {
        // The error_code overload keeps a failed removal at exit from throwing.
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

void BM_TableLookupLogLog(benchmark::State& state) {
    // Local static initialisation is thread-safe, so the two-thread registration below builds this
    // table once and both threads look up in the same object.
    static LogLogTable table;
    double x = 1.5;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.tables.Lookup("BIG", x));
        // A step of 0.731 moves x across many table points. Subtracting 999 above 1000 keeps x in
        // 1..1000, so 1000.2 becomes 1.2.
        x += 0.731;
        if (x > 1000) x -= 999;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TableLookupLogLog);
BENCHMARK(BM_TableLookupLogLog)->Threads(2);

void BM_EvaluateTable(benchmark::State& state) {
    static LogLogTable table;
    // Only the tables are handed over here, so TABLE(BIG,X) can reach the BIG table loaded by the
    // constructor.
    zk::TCalculator calc(nullptr, &table.tables);
    double x = 1.5;
    for (auto _ : state) {
        benchmark::DoNotOptimize(calc.Evaluate("TABLE(BIG,X)", x));
        x += 0.731;
        if (x > 1000) x -= 999;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateTable);

} // namespace
