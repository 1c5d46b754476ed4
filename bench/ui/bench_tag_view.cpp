// The Tag View under the server's load: 100,000 DATA items, 10,000 changes a second.
//
//   build/bench/ui/bench_tag_view        (offscreen unless QT_QPA_PLATFORM says otherwise)
//
// Target: one flush (a 150 ms batch holds up to 1,500 changes at that rate; the benchmark
// applies a whole second's 10,000 in one batch) costs well under one 16 ms frame, with the
// sorting proxy and a shown table attached as the window runs; the hand-over costs the
// writing port worker well under a microsecond per change.
#include <QApplication>
#include <QTableView>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/ui/offscreen_app.h"
#include "core/tag_database.h"
#include "ui/tag_view_form.h"
#include "ui/tag_view_model.h"

using namespace zk;

namespace {

constexpr int kItems = 100'000;

QApplication& App() { return bench::OffscreenApp("bench_tag_view"); }
constexpr int kChanges = 10'000;

// 100 stations of 1,000 sensors: "ST042.S0815".
std::string ItemName(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "ST%03d.S%04d", i / 1000, i % 1000);
    return name;
}

std::vector<TZKDataBase::TItemValue> Items() {
    std::vector<TZKDataBase::TItemValue> items;
    items.reserve(kItems);
    for (int i = 0; i < kItems; ++i) items.push_back({ItemName(i), "12.5", 46003.5, true});
    return items;
}

// Batches of 10,000 distinct random items with fresh values.
std::vector<std::vector<TTagChange>> Batches(int count) {
    std::mt19937 random(42);
    std::vector<int> order(kItems);
    for (int i = 0; i < kItems; ++i) order[static_cast<std::size_t>(i)] = i;
    std::vector<std::vector<TTagChange>> batches(static_cast<std::size_t>(count));
    for (int b = 0; b < count; ++b) {
        std::shuffle(order.begin(), order.end(), random);
        auto& batch = batches[static_cast<std::size_t>(b)];
        batch.reserve(kChanges);
        for (int i = 0; i < kChanges; ++i)
            batch.push_back({ItemName(order[static_cast<std::size_t>(i)]), std::to_string(b * kChanges + i),
                             46003.5 + b * 1e-5 + i * 1e-9, true});
    }
    return batches;
}

enum class Setup { ModelOnly, ProxyByName, ProxyByTime, ShownTableByName, ShownTableByValue };

// Applies one batch of 10,000 changes to a 100,000-row model: alone, with the window's
// proxy sorted by name or by time, and with a shown table (whose repaint is included) sorted
// by name or by value.
void BM_ApplyBatch(benchmark::State& state) {
    App();
    const auto setup = static_cast<Setup>(state.range(0));
    TTagViewModel model;
    model.Load(Items());
    TTagViewFilter filter;
    QTableView view;
    if (setup != Setup::ModelOnly) {
        filter.setSourceModel(&model);
        filter.sort(setup == Setup::ProxyByTime         ? TTagViewModel::ColTime
                    : setup == Setup::ShownTableByValue ? TTagViewModel::ColValue
                                                        : TTagViewModel::ColName);
    }
    if (setup == Setup::ShownTableByName || setup == Setup::ShownTableByValue) {
        view.setModel(&filter);
        view.resize(760, 460);
        view.show();
        QCoreApplication::processEvents();
    }
    auto batches = Batches(8);
    std::size_t next = 0;
    for (auto _ : state) {
        model.Apply(batches[next++ % batches.size()]);
        if (setup == Setup::ShownTableByName || setup == Setup::ShownTableByValue) {
            view.viewport()->repaint();
            QCoreApplication::processEvents();
        }
    }
    state.SetItemsProcessed(state.iterations() * kChanges);
}
BENCHMARK(BM_ApplyBatch)
    ->Arg(static_cast<int>(Setup::ModelOnly))
    ->Arg(static_cast<int>(Setup::ProxyByName))
    ->Arg(static_cast<int>(Setup::ProxyByTime))
    ->Arg(static_cast<int>(Setup::ShownTableByName))
    ->Arg(static_cast<int>(Setup::ShownTableByValue))
    ->ArgName("setup")
    ->Unit(benchmark::kMillisecond);

// The re-sort the window makes every 2 s while sorted by value, time or quality: the whole
// 100,000-row proxy sorted again after a batch.
void BM_Resort(benchmark::State& state) {
    App();
    const int column = static_cast<int>(state.range(0));
    TTagViewModel model;
    model.Load(Items());
    TTagViewFilter filter;
    filter.setSourceModel(&model);
    filter.sort(column, Qt::DescendingOrder);
    auto batches = Batches(8);
    std::size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        model.Apply(batches[next++ % batches.size()]);
        state.ResumeTiming();
        filter.sort(column, Qt::DescendingOrder);
    }
}
BENCHMARK(BM_Resort)->Arg(TTagViewModel::ColName)->Arg(TTagViewModel::ColValue)->Arg(TTagViewModel::ColTime)
    ->ArgName("column")->Unit(benchmark::kMillisecond);

// The window's whole flush as it runs: 10,000 changes written and notified on the database
// (not timed), then Flush (take the batch, apply, count) and the repaint of the table.
void BM_FormFlush(benchmark::State& state) {
    App();
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data(nullptr, catalogue);
    data.SetAutoCreate(true, "");
    for (const auto& item : Items()) data.WriteValue(item.name, item.value);
    TTagViewForm form(data, {}, 0);
    form.show();
    QCoreApplication::processEvents();
    auto batches = Batches(4);
    std::size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (const TTagChange& change : batches[next++ % batches.size()]) {
            data.WriteValue(change.name, change.value);
            data.Notify(change.name);
        }
        state.ResumeTiming();
        form.Flush();
        form.Table()->viewport()->repaint();
        QCoreApplication::processEvents();
    }
    state.SetItemsProcessed(state.iterations() * kChanges);
}
BENCHMARK(BM_FormFlush)->Unit(benchmark::kMillisecond);

// The table as the window shows it: sorted by name through the filter.
struct SortedTable {
    SortedTable() {
        filter.setSourceModel(&model);
        filter.sort(TTagViewModel::ColName);
    }
    TTagViewModel model;
    TTagViewFilter filter;
};

// 100,000 items the table has not seen, in one batch (a window opened before the setup was
// loaded), with the sorting proxy attached; and the opening read of the same items.
void BM_InsertItems(benchmark::State& state) {
    App();
    std::vector<TTagChange> all;
    for (auto& item : Items()) all.push_back({item.name, item.value, item.serverTime, item.changed});
    for (auto _ : state) {
        SortedTable table;
        table.model.Apply(all);
        benchmark::DoNotOptimize(table.filter.rowCount());
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_InsertItems)->Unit(benchmark::kMillisecond);

void BM_LoadItems(benchmark::State& state) {
    App();
    const auto items = Items();
    for (auto _ : state) {
        SortedTable table;
        table.model.Load(items);
        benchmark::DoNotOptimize(table.filter.rowCount());
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_LoadItems)->Unit(benchmark::kMillisecond);

// What the hand-over costs the writing thread per change: the batch alone (threads push over
// 100,000 names; one of them takes the batch every 10,000 of its pushes, as the GUI would)...
void BM_HandOverPush(benchmark::State& state) {
    static TTagChangeBatch batch;
    static std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (int i = 0; i < kItems; ++i) n.push_back(ItemName(i));
        return n;
    }();
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
    std::size_t pushes = 0;
    for (auto _ : state) {
        batch.Push(names[i % names.size()], "12.345", 46003.5, true);
        i += 13;
        if (state.thread_index() == 0 && ++pushes % kChanges == 0) benchmark::DoNotOptimize(batch.Take());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandOverPush)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// ... and a port worker's WriteValue + Notify on a 100,000-item database, without and with
// the window's feed subscribed.
void BM_WriteNotify(benchmark::State& state) {
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data(nullptr, catalogue);
    data.SetAutoCreate(true, "");
    std::vector<std::string> names;
    for (int i = 0; i < kItems; ++i) data.WriteValue(names.emplace_back(ItemName(i)), "0");
    TTagChangeBatch batch;
    std::unique_ptr<TTagViewFeed> feed;
    if (state.range(0)) feed = std::make_unique<TTagViewFeed>(data, batch);
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& name = names[(i * 13) % names.size()];
        data.WriteValue(name, (i & 1) ? "12.5" : "13.5");
        data.Notify(name);
        if (++i % kChanges == 0) benchmark::DoNotOptimize(batch.Take());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteNotify)->Arg(0)->Arg(1)->ArgName("observed");

} // namespace
