// How fast zkdatastore's archive takes values, into SQLite (WAL, synchronous=FULL) and into
// PostgreSQL (COPY, a server of its own in a temporary folder).
//
// BM_Archive*/batch: values per second when every flush writes `batch` rows in one
// transaction (1,000 items written round robin, with quality and server time as ZKRtu sends them).
// BM_Paced*/rate: a generator at `rate` values/s delivers one second of changes in 10 ms
// batches (as the DDE-style feed does) and the archiver flushes every 200 ms; the counter
// `busy` is the share of that second the archive needed: below 1 it keeps up.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include <chrono>
#include <memory>

#include "tests/support/postgres_server.h"
#include "tools/zkdatastore/archiver.h"
#include "tools/zkdatastore/sqlite_archive.h"

namespace {

using zk::ArchiveRow;
using zk::Archiver;

std::vector<std::string> Items() {
    std::vector<std::string> items;
    for (int s = 0; s < 50; ++s)
        for (int n = 0; n < 20; ++n) items.push_back("STATION" + std::to_string(s) + ".SENSOR" + std::to_string(n));
    return items;
}

struct Sqlite {
    QTemporaryDir dir;
    std::unique_ptr<zk::IArchiveStore> store{std::make_unique<zk::SqliteArchive>((dir.path() + "/bench.db").toStdString())};
};

zk::test::TempPostgres& Postgres() {
    static zk::test::TempPostgres server(/*durable=*/true);
    return server;
}

std::unique_ptr<zk::IArchiveStore> PostgresStore() {
    return zk::OpenArchive(Postgres().Uri());
}

void RunBatches(benchmark::State& state, zk::IArchiveStore& store) {
    const auto items = Items();
    const auto batch = static_cast<std::size_t>(state.range(0));
    Archiver::Options o;
    o.batchRows = batch;
    Archiver archiver(store, {}, o);
    std::int64_t stamp = 1'700'000'000'000;
    std::size_t k = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < batch; ++i, ++k)
            archiver.Add({items[k % items.size()], std::to_string(k * 0.25), ++stamp, 192, stamp + 40});
        if (!archiver.Flush()) state.SkipWithError(archiver.LastError().c_str());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(batch));
}

void RunPaced(benchmark::State& state, zk::IArchiveStore& store) {
    const auto items = Items();
    const auto rate = static_cast<std::size_t>(state.range(0));
    Archiver archiver(store, {});
    std::int64_t stamp = 1'800'000'000'000;
    std::size_t k = 0;
    double busy = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // 100 deliveries of 10 ms each; a flush after every 20 (200 ms).
        for (int delivery = 0; delivery < 100; ++delivery) {
            for (std::size_t i = 0; i < rate / 100; ++i, ++k)
                archiver.Add({items[k % items.size()], std::to_string(k), ++stamp, 192, stamp + 40});
            if (delivery % 20 == 19 && !archiver.Flush()) state.SkipWithError(archiver.LastError().c_str());
        }
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["busy"] = busy / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(rate));
}

void BM_ArchiveSqlite(benchmark::State& state) {
    Sqlite db;
    RunBatches(state, *db.store);
}
BENCHMARK(BM_ArchiveSqlite)->Arg(100)->Arg(1000)->Arg(5000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PacedSqlite(benchmark::State& state) {
    Sqlite db;
    RunPaced(state, *db.store);
}
BENCHMARK(BM_PacedSqlite)->Arg(10'000)->Arg(50'000)->Arg(100'000)->Arg(200'000)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ArchivePostgres(benchmark::State& state) {
    if (!Postgres().Available()) {
        state.SkipWithError(Postgres().Why().c_str());
        return;
    }
    auto store = PostgresStore();
    RunBatches(state, *store);
}
BENCHMARK(BM_ArchivePostgres)->Arg(100)->Arg(1000)->Arg(5000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PacedPostgres(benchmark::State& state) {
    if (!Postgres().Available()) {
        state.SkipWithError(Postgres().Why().c_str());
        return;
    }
    auto store = PostgresStore();
    RunPaced(state, *store);
}
BENCHMARK(BM_PacedPostgres)->Arg(10'000)->Arg(50'000)->Arg(100'000)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
