// A trend window of 100,000 points, drawn and zoomed offscreen: the time of one redraw as the
// operator meets it (the model thinned to the plot's columns, the series replaced, the chart
// painted), and for comparison the same points handed to Qt Charts as they are.
//
//   build/bench/ui/bench_trend        (offscreen unless QT_QPA_PLATFORM says otherwise)
//
// Target: a redraw, and a zoom step with its redraw, under 50 ms (a wheel turn feels
// immediate), whatever the number of points.
#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QLineSeries>
#include <QPixmap>

#include <benchmark/benchmark.h>

#include <cmath>
#include <functional>
#include <memory>

#include "bench/ui/bench_app.h"
#include "ui/trend_form.h"

using namespace zk;

namespace {

using bench::App;

constexpr qint64 kDayMs = 24LL * 3600 * 1000;

// A day of a river stage: a slow swing, a little noise, one value in 500 uncertain.
std::vector<TTrendRecord> Day(int points, qint64 end) {
    std::vector<TTrendRecord> rows;
    rows.reserve(static_cast<std::size_t>(points));
    const qint64 step = kDayMs / points;
    for (int i = 0; i < points; ++i) {
        const double v = 2.4 + 0.35 * std::sin(i * 6.283 / points * 2) + 0.01 * ((i * 7919) % 13);
        rows.push_back({QStringLiteral("ST1.STAGE"), end - kDayMs + i * step, QString::number(v, 'f', 3), i % 500 == 0 ? 68 : 192});
    }
    return rows;
}

// Answers at once, as a data store on an idle bus would a moment later.
class Prepared final : public ITrendHistory {
public:
    explicit Prepared(std::vector<TTrendRecord> rows) : rows_(std::move(rows)) {}
    void Read(const QStringList&, qint64, qint64, std::function<void(TTrendAnswer)> done) override {
        done({rows_, {}});
    }

private:
    std::vector<TTrendRecord> rows_;
};

struct Window {
    explicit Window(int points) : history(Day(points, QDateTime::currentMSecsSinceEpoch())) {
        App();
        form = std::make_unique<TTrendForm>(QStringList{QStringLiteral("ST1.STAGE")}, history, nullptr, 0);
        form->resize(1400, 700);
        form->show();
        QApplication::processEvents();
    }
    // What the screen would show: the chart painted into a pixmap of its size.
    void Paint() { benchmark::DoNotOptimize(form->ChartView()->grab()); }
    Prepared history;
    std::unique_ptr<TTrendForm> form;
};

void BM_TrendRedraw(benchmark::State& state) {
    Window w(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        w.form->Redraw();
        w.Paint();
    }
    state.counters["drawn"] = static_cast<double>(w.form->DrawnPoints());
}
BENCHMARK(BM_TrendRedraw)->Arg(1'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// A wheel turn in and out again over the middle: the model thinned for the new range, the
// chart painted.
void BM_TrendZoom(benchmark::State& state) {
    Window w(static_cast<int>(state.range(0)));
    bool in = true;
    for (auto _ : state) {
        w.form->Zoom(in ? 0.8 : 1.25, 0.5);
        in = !in;
        w.Paint();
    }
}
BENCHMARK(BM_TrendZoom)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Zoomed in to an hour (about 4,200 of the 100,000 points) and panned along.
void BM_TrendPanZoomedIn(benchmark::State& state) {
    Window w(static_cast<int>(state.range(0)));
    const qint64 end = w.form->ViewTo();
    w.form->ShowRange(end - kDayMs / 2, end - kDayMs / 2 + 3600'000);
    for (auto _ : state) {
        w.form->Pan(0.1);
        w.Paint();
    }
}
BENCHMARK(BM_TrendPanZoomedIn)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The thinning alone: what the model hands the chart for 1,400 columns.
void BM_TrendViewThinning(benchmark::State& state) {
    TTrendModel model({QStringLiteral("ST1.STAGE")});
    const qint64 end = QDateTime::currentMSecsSinceEpoch();
    model.Load(end - kDayMs, end, Day(static_cast<int>(state.range(0)), end));
    for (auto _ : state) benchmark::DoNotOptimize(model.Series().front().View(end - kDayMs, end, 1400));
}
BENCHMARK(BM_TrendViewThinning)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// For comparison: 100,000 points handed to a line series as they are, then painted.
void BM_ChartUnthinned(benchmark::State& state) {
    App();
    const qint64 end = QDateTime::currentMSecsSinceEpoch();
    QList<QPointF> points;
    for (const TTrendRecord& r : Day(static_cast<int>(state.range(0)), end)) points.append(QPointF(r.ms, r.value.toDouble()));
    auto* series = new QLineSeries;
    auto* chart = new QChart;
    chart->addSeries(series);
    chart->createDefaultAxes();
    chart->setAnimationOptions(QChart::NoAnimation);
    QChartView view(chart);
    view.resize(1400, 640);
    view.show();
    QApplication::processEvents();
    for (auto _ : state) {
        series->replace(points);
        benchmark::DoNotOptimize(view.grab());
    }
}
BENCHMARK(BM_ChartUnthinned)->Arg(100'000)->Unit(benchmark::kMillisecond);

} // namespace
