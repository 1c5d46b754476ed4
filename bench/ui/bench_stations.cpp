// The Stations window under a large network's load: 10,000 stations, 1,000 health changes a
// second (a poll of each station every 10 s, every one of them changing its health items).
//
//   build/bench/ui/bench_stations        (offscreen unless QT_QPA_PLATFORM says otherwise)
//
// One iteration is one second of the window's life: the changes are written and notified on
// the database as the port workers and the health checks do (not timed), and the GUI thread's
// share is timed: four flushes (one every 250 ms), the refresh of the order and filter once a
// second, and the repaint of the shown table. The time per iteration is the GUI thread's CPU
// per second of that load. Target: well under 10 % of a core (100 ms per second).
#include <QApplication>
#include <QLineEdit>
#include <QTableView>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/station_health.h"
#include "bench/ui/bench_app.h"
#include "core/tag_database.h"
#include "core/text_format.h"
#include "ui/stations_form.h"

using namespace zk;

namespace {

constexpr int kStations = 10'000;
constexpr int kChangesPerSecond = 1'000;
constexpr int kFlushesPerSecond = 1000 / TStationsForm::kFlushMs;

using bench::App;

std::string StationName(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "S%05d", i);
    return name;
}

std::vector<std::string> Stations() {
    std::vector<std::string> list;
    list.reserve(kStations);
    for (int i = 0; i < kStations; ++i) list.push_back(StationName(i));
    return list;
}

void Write(TZKDataBase& data, const std::string& item, const std::string& value) {
    data.WriteValue(item, value);
    data.Notify(item);
}

// The end of a poll of station `i`, the `n`th of the run, as the station health writes it:
// every third one fails (a new reason, the failures counted), the others answer; each also
// moves the next poll. Four or five items change, as with a real poll.
void PollEnds(TZKDataBase& data, int i, long n) {
    const std::string s = StationName(i);
    const std::string now = FormatList("%j", {static_cast<std::int32_t>(1'000'000'000 + n)});
    const std::string next = FormatList("%j", {static_cast<std::int32_t>(1'000'000'010 + n)});
    if (n % 3 == 0) {
        Write(data, StationHealthItemName(s, StationField::Health), "FAILING");
        Write(data, StationHealthItemName(s, StationField::LastFailure), now);
        Write(data, StationHealthItemName(s, StationField::FailReason), "Error 722: Connect Failed: " + s);
        Write(data, StationHealthItemName(s, StationField::Failures), std::to_string(n % 7 + 1));
    } else {
        Write(data, StationHealthItemName(s, StationField::Health), n % 3 == 1 ? "OK" : "LATE");
        Write(data, StationHealthItemName(s, StationField::LastGood), now);
        Write(data, StationHealthItemName(s, StationField::FailReason), "");
        Write(data, StationHealthItemName(s, StationField::Failures), "0");
    }
    Write(data, StationHealthItemName(s, StationField::NextPoll), next);
}

enum class Setup { ByStation, ByHealth, ByHealthFiltered };

void BM_GuiSecond(benchmark::State& state) {
    App();
    const auto setup = static_cast<Setup>(state.range(0));
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data(nullptr, catalogue);
    data.SetAutoCreate(true, "");
    const std::vector<std::string> stations = Stations();
    for (int i = 0; i < kStations; ++i) PollEnds(data, i, i);
    TStationsState shown;
    if (setup != Setup::ByStation) {
        shown.sortColumn = TStationsModel::ColHealth;
        shown.sortOrder = Qt::AscendingOrder;
    }
    // Every station on one of ten ports.
    TStationsForm form(data, [&stations] { return stations; },
                       [](const std::string& s) { return TStationPlace{QStringLiteral("NET%1").arg(s.back()), {}}; }, shown, 0);
    if (setup == Setup::ByHealthFiltered) form.FilterEdit()->setText(QStringLiteral("fail"));
    form.resize(1000, 600);
    form.show();
    QCoreApplication::processEvents();
    long n = kStations;
    int station = 0;
    for (auto _ : state) {
        for (int flush = 0; flush < kFlushesPerSecond; ++flush) {
            state.PauseTiming();
            for (int c = 0; c < kChangesPerSecond / kFlushesPerSecond; ++c) {
                PollEnds(data, station, n++);
                station = (station + 7919) % kStations;  // spread over the table
            }
            state.ResumeTiming();
            form.Flush();
        }
        form.Refresh();
        form.Table()->viewport()->repaint();
        QCoreApplication::processEvents();
    }
    state.SetItemsProcessed(state.iterations() * kChangesPerSecond);
    state.counters["shown"] = form.Filter().rowCount();
}
BENCHMARK(BM_GuiSecond)
    ->Arg(static_cast<int>(Setup::ByStation))
    ->Arg(static_cast<int>(Setup::ByHealth))
    ->Arg(static_cast<int>(Setup::ByHealthFiltered))
    ->ArgName("setup")
    ->Unit(benchmark::kMillisecond);

// The opening: the stations' health read from the database for 10,000 rows, sorted.
void BM_Open(benchmark::State& state) {
    App();
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data(nullptr, catalogue);
    data.SetAutoCreate(true, "");
    const std::vector<std::string> stations = Stations();
    for (int i = 0; i < kStations; ++i) PollEnds(data, i, i);
    for (auto _ : state) {
        TStationsForm form(data, [&stations] { return stations; }, {}, {}, 0);
        benchmark::DoNotOptimize(form.Filter().rowCount());
    }
    state.SetItemsProcessed(state.iterations() * kStations);
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond);

// What the Stations window's feed costs a port worker: WriteValue + Notify of a sensor value
// (which the feed looks at and passes over) and of a health item (which it hands over).
void BM_WriteNotify(benchmark::State& state) {
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data(nullptr, catalogue);
    data.SetAutoCreate(true, "");
    std::vector<std::string> names;
    for (int i = 0; i < kStations; ++i)
        names.push_back(state.range(1) ? StationHealthItemName(StationName(i), StationField::Failures) : StationName(i) + ".FLOW");
    for (const std::string& name : names) data.WriteValue(name, "0");
    TTagChangeBatch batch;
    std::unique_ptr<TTagViewFeed> feed;
    if (state.range(0))
        feed = std::make_unique<TTagViewFeed>(data, batch, [](std::string_view name) { return StationHealthItem(name).has_value(); });
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& name = names[(i * 13) % names.size()];
        data.WriteValue(name, (i & 1) ? "1" : "2");
        data.Notify(name);
        if (++i % kChangesPerSecond == 0) benchmark::DoNotOptimize(batch.Take());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteNotify)->Args({0, 0})->Args({1, 0})->Args({1, 1})->ArgNames({"observed", "health"});

} // namespace
