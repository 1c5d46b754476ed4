// What a server's reinitialization asks of its setup store: station and sensor records one by
// one, and a station's sensors listed, from SQLite and from PostgreSQL on this machine (a Unix
// socket), the same site of 1,000 stations x 10 sensors in both.
#include "tools/zksetup/sqlite_setup_store.h"
#include "tests/support/postgres_server.h"
#ifdef ZK_HAVE_LIBPQ
#include "tools/zksetup/pg_setup_store.h"
#endif

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <unistd.h>

namespace {

// The site holds 1,000 station records and 10 sensor records per station, so 11,000 records in
// all.
constexpr int kStations = 1000;
constexpr int kSensors = 10;

// Names run "ST0" to "ST999"; every caller wraps its index with % kStations, so every name asked
// for exists in the store.
std::string StationName(int i) { return "ST" + std::to_string(i); }

// Each station record is followed by its ten sensor records, all built from the same defaults;
// both stores are filled with this one content through ReplaceAll.
zk::SetupContent Site() {
    const zk::SetupDefaults d{"/home/zk/", 1000, "ZK1"};
    zk::SetupContent c;
    for (int i = 0; i < kStations; ++i) {
        c.Records.push_back({zk::SetupRecordKind::Station, StationName(i), "",
                             zk::ToArray(zk::DefaultStationSetup(d, StationName(i)))});
        for (int s = 0; s < kSensors; ++s) {
            const std::string sensor = "S" + std::to_string(s);
            c.Records.push_back({zk::SetupRecordKind::Sensor, StationName(i), sensor,
                                 zk::ToArray(zk::DefaultSensorSetup(d, StationName(i), sensor))});
        }
    }
    return c;
}

// The SQLite file, removed when the program ends.
class SqliteSite {
public:
    // The process id keeps concurrent runs apart, and the removal clears any file left under that
    // name before the store is filled.
    SqliteSite() : path_("/tmp/zk-setup-bench-" + std::to_string(::getpid()) + ".db") {
        std::filesystem::remove(path_);
        store_ = std::make_unique<zk::SqliteSetupStore>(path_);
        store_->ReplaceAll(Site());
    }
    ~SqliteSite() {
        // The store is destroyed before its file is removed; the error_code overload keeps a
        // failed removal from throwing out of the destructor.
        store_.reset();
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    zk::ISetupStore* Store() { return store_.get(); }

private:
    std::string path_;
    std::unique_ptr<zk::ISetupStore> store_;
};

zk::ISetupStore* Sqlite() {
    // Built on the first call and shared by every SQLite benchmark; it is destroyed at program
    // exit, which removes the file.
    static SqliteSite site;
    return site.Store();
}

zk::ISetupStore* Postgres(benchmark::State& state) {
#ifdef ZK_HAVE_LIBPQ
    // The server is started and filled at most once. If it is unavailable, the store stays null
    // and every PostgreSQL benchmark skips with the server's reason, without another attempt.
    static zk::test::TempPostgres server;
    static std::unique_ptr<zk::ISetupStore> store = []() -> std::unique_ptr<zk::ISetupStore> {
        if (!server.Available()) return nullptr;
        auto s = std::make_unique<zk::PgSetupStore>(server.Uri());
        s->ReplaceAll(Site());
        return s;
    }();
    if (!store) state.SkipWithError(server.Why().c_str());
    return store.get();
#else
    state.SkipWithError("built without libpq");
    return nullptr;
#endif
}

using StoreOf = zk::ISetupStore* (*)(benchmark::State&);
// This adapts Sqlite to the StoreOf signature, so BENCHMARK_CAPTURE can hand either store to the
// same benchmark body.
zk::ISetupStore* SqliteOf(benchmark::State&) { return Sqlite(); }

void GetStation(benchmark::State& state, StoreOf of) {
    zk::ISetupStore* store = of(state);
    // A skipped benchmark returns before its loop, so nothing is timed.
    if (!store) return;
    int i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(store->GetRecord(zk::SetupRecordKind::Station, StationName(i++ % kStations)));
    state.SetItemsProcessed(state.iterations());
}

void GetSensor(benchmark::State& state, StoreOf of) {
    zk::ISetupStore* store = of(state);
    if (!store) return;
    int i = 0;
    for (auto _ : state) {
        // One counter picks both the station and the sensor: i = 1234 gives ST234 and S4. Because
        // 1,000 is a multiple of 10, each station is only ever asked for the sensor matching its
        // last digit.
        benchmark::DoNotOptimize(store->GetRecord(zk::SetupRecordKind::Sensor, StationName(i % kStations),
                                                  "S" + std::to_string(i % kSensors)));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}

// A station's sensors, as "Station:S,Sensors" asks for them.
void ListSensors(benchmark::State& state, StoreOf of) {
    zk::ISetupStore* store = of(state);
    if (!store) return;
    int i = 0;
    for (auto _ : state) {
        const std::string station = StationName(i++ % kStations);
        // Passing the station narrows the list to its ten sensors.
        benchmark::DoNotOptimize(store->ListRecords(zk::SetupRecordKind::Sensor, &station));
    }
    state.SetItemsProcessed(state.iterations());
}

// Every station record at once.
void ListStations(benchmark::State& state, StoreOf of) {
    zk::ISetupStore* store = of(state);
    if (!store) return;
    // Each iteration returns all 1,000 station records, hence the millisecond unit below.
    for (auto _ : state) benchmark::DoNotOptimize(store->ListRecords(zk::SetupRecordKind::Station));
    state.SetItemsProcessed(state.iterations());
}

} // namespace

// Wall time is measured, so the work PostgreSQL does in its own process is counted.
BENCHMARK_CAPTURE(GetStation, Sqlite, SqliteOf)->UseRealTime();
BENCHMARK_CAPTURE(GetStation, Postgres, Postgres)->UseRealTime();
BENCHMARK_CAPTURE(GetSensor, Sqlite, SqliteOf)->UseRealTime();
BENCHMARK_CAPTURE(GetSensor, Postgres, Postgres)->UseRealTime();
BENCHMARK_CAPTURE(ListSensors, Sqlite, SqliteOf)->UseRealTime();
BENCHMARK_CAPTURE(ListSensors, Postgres, Postgres)->UseRealTime();
BENCHMARK_CAPTURE(ListStations, Sqlite, SqliteOf)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ListStations, Postgres, Postgres)->UseRealTime()->Unit(benchmark::kMillisecond);
