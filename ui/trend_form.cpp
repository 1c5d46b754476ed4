/*
 * Draws the history of chosen items as a zoomable, pannable chart and keeps it current with live
 * values. TTrendChartView turns the wheel and right-button drags into zoom and pan requests given
 * as shares of the plot, which TTrendForm turns into a time range through ShowRange and SetView.
 * Redraw rebuilds every series from the model for that range, and LoadIfNeeded or Reload asks the
 * history for rows asynchronously, dropping any answer overtaken by a later read. A flush timer
 * folds the batch of live records into the model; in following mode it also slides the view so it
 * keeps the chosen span up to now.
 */
#include "ui/trend_form.h"

#include <QChart>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLegendMarker>
#include <QLineSeries>
#include <QMessageBox>
#include <QMouseEvent>
#include <QSaveFile>
#include <QScatterSeries>
#include <QTextStream>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QValueAxis>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace zk {

namespace {

struct RangeChoice {
    const char* text;
    qint64 spanMs;
};
constexpr qint64 kHourMs = 3600LL * 1000;
// Each entry's span is stored as the combo item's data, which ShowLast uses to select the entry
// matching a span.
constexpr RangeChoice kRanges[] = {
    {"Last hour", kHourMs},          {"Last 6 hours", 6 * kHourMs},     {"Last 24 hours", 24 * kHourMs},
    {"Last 7 days", 7 * 24 * kHourMs}, {"Last 30 days", 30 * 24 * kHourMs},
};
// The shortest range a zoom goes down to.
constexpr qint64 kMinSpanMs = 10'000;
// Reads after a zoom or pan wait this long for the next one.
constexpr int kLoadDelayMs = 300;

// Items take these colours in order and wrap round after six, so the seventh item shares the first
// item's colour.
const QColor kItemColours[] = {QColor(0x1f, 0x77, 0xb4), QColor(0x2c, 0xa0, 0x2c), QColor(0x94, 0x67, 0xbd),
                               QColor(0x8c, 0x56, 0x4b), QColor(0x17, 0xbe, 0xcf), QColor(0x7f, 0x7f, 0x7f)};

// Formats the time in local time, as QDateTime::fromMSecsSinceEpoch gives it.
QString TimeText(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")); }

void HideFromLegend(QChart* chart, QAbstractSeries* series) {
    for (QLegendMarker* m : chart->legend()->markers(series)) m->setVisible(false);
}

}  // namespace

// ---------------------------------------------------------------- the chart view

TTrendChartView::TTrendChartView(QChart* chart, QWidget* parent) : QChartView(chart, parent) {
    // A horizontal rubber band changes only the time axis, and OnAxisRange picks up that change as
    // a new view.
    setRubberBand(QChartView::HorizontalRubberBand);
    setRenderHint(QPainter::Antialiasing, false);  // 100,000 points: crisp and fast beats smooth
}

// Maps a widget x to its share of the plot width, clamped to 0..1, so a zoom can keep the time
// under the cursor in place; a plot with no width yet gives the middle, 0.5.
double TTrendChartView::PlotShare(double x) const {
    const QRectF plot = chart()->plotArea();
    if (plot.width() <= 0) return 0.5;
    return std::clamp((mapToScene(QPoint(static_cast<int>(x), 0)).x() - plot.left()) / plot.width(), 0.0, 1.0);
}

void TTrendChartView::wheelEvent(QWheelEvent* event) {
    // One wheel notch is 120 units, and integer division means a delta under a full notch gives
    // zero steps and the event is not accepted.
    const int steps = event->angleDelta().y() / 120;
    if (steps == 0) return;
    // Forward turns zoom in, backward turns zoom out: two notches forward give 0.8^2 = 0.64 of the
    // span, and one notch back gives 1.25 times the span.
    emit zoomAsked(std::pow(0.8, steps), PlotShare(event->position().x()));
    event->accept();
}

void TTrendChartView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        // QChartView would zoom out on the release; here the right button pans.
        dragging_ = true;
        dragX_ = event->position().x();
        event->accept();
        return;
    }
    QChartView::mousePressEvent(event);
}

void TTrendChartView::mouseMoveEvent(QMouseEvent* event) {
    if (dragging_) {
        const double width = chart()->plotArea().width();
        if (width > 0) {
            const double moved = event->position().x() - dragX_;
            dragX_ = event->position().x();
            // The sign is flipped so dragging right shows earlier times: 100 px to the right on an
            // 800 px plot asks for a pan of -0.125 of the span.
            emit panAsked(-moved / width);
        }
        event->accept();
        return;
    }
    QChartView::mouseMoveEvent(event);
}

void TTrendChartView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        dragging_ = false;
        event->accept();
        return;
    }
    QChartView::mouseReleaseEvent(event);
}

// ---------------------------------------------------------------- the window

TTrendForm::TTrendForm(const QStringList& items, ITrendHistory& history, TZKDataBase* live, int flushMs, QWidget* parent)
    : QWidget(parent), model_(items), history_(history) {
    setObjectName(QStringLiteral("TrendForm"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Trend: ") + model_.Items().join(QStringLiteral(", ")));

    chart_ = new QChart;
    chart_->setAnimationOptions(QChart::NoAnimation);
    chart_->legend()->setAlignment(Qt::AlignBottom);
    chart_->setMargins(QMargins(4, 4, 4, 4));
    timeAxis_ = new QDateTimeAxis(chart_);
    timeAxis_->setTickCount(7);
    valueAxis_ = new QValueAxis(chart_);
    valueAxis_->setLabelFormat(QStringLiteral("%.6g"));
    chart_->addAxis(timeAxis_, Qt::AlignBottom);
    chart_->addAxis(valueAxis_, Qt::AlignLeft);

    // Each item gets a dot series for lone points, kept out of the legend, and its first line
    // series, named after the item so the legend shows one entry per item.
    for (std::size_t i = 0; i < model_.Series().size(); ++i) {
        ItemSeries s;
        s.colour = kItemColours[i % std::size(kItemColours)];
        s.lone = AddDots(QString(), QScatterSeries::MarkerShapeCircle, 4, s.colour, s.colour);
        HideFromLegend(chart_, s.lone);
        series_.push_back(std::move(s));
        RunSeries(i, 0)->setName(model_.Items()[static_cast<qsizetype>(i)]);
    }
    // The uncertain and bad markers are two series shared by all items, so the legend lists them
    // once.
    uncertain_ = AddDots(QStringLiteral("uncertain"), QScatterSeries::MarkerShapeTriangle, 9, QColor(0xff, 0x8c, 0x00),
                         QColor(0xb0, 0x5a, 0x00));
    bad_ = AddDots(QStringLiteral("bad"), QScatterSeries::MarkerShapeRectangle, 8, QColor(0xd6, 0x27, 0x28),
                   QColor(0x8b, 0x00, 0x00));

    view_ = new TTrendChartView(chart_, this);
    view_->setObjectName(QStringLiteral("chvTrend"));
    view_->setMinimumSize(320, 200);

    rangeBox_ = new QComboBox(this);
    rangeBox_->setObjectName(QStringLiteral("cmbRange"));
    rangeBox_->setToolTip(QStringLiteral("Show this span up to now, following new values"));
    for (const RangeChoice& r : kRanges) rangeBox_->addItem(QString::fromLatin1(r.text), QVariant::fromValue<qlonglong>(r.spanMs));
    // Only selects the entry on screen: the span actually shown first comes from spanMs_ in the
    // SetView below.
    rangeBox_->setCurrentIndex(2);
    auto button = [this](const QString& name, const QString& text, const QString& tip) {
        auto* b = new QToolButton(this);
        b->setObjectName(name);
        b->setText(text);
        b->setToolTip(tip);
        return b;
    };
    QToolButton* earlier = button(QStringLiteral("btnEarlier"), QStringLiteral("\u25C0"), QStringLiteral("Earlier (half the range)"));
    QToolButton* later = button(QStringLiteral("btnLater"), QStringLiteral("\u25B6"), QStringLiteral("Later (half the range)"));
    QToolButton* zoomIn = button(QStringLiteral("btnZoomIn"), QStringLiteral("+"), QStringLiteral("Zoom in (or turn the wheel, or drag over the chart)"));
    QToolButton* zoomOut = button(QStringLiteral("btnZoomOut"), QStringLiteral("\u2212"), QStringLiteral("Zoom out"));
    QToolButton* now = button(QStringLiteral("btnNow"), QStringLiteral("Now"), QStringLiteral("Back to the chosen span up to now, following new values"));
    QToolButton* save = button(QStringLiteral("btnExport"), QStringLiteral("Export CSV\u2026"), QStringLiteral("Write the values of the range shown to a CSV file"));
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("lblStatus"));
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* bar = new QHBoxLayout;
    auto* rangeLabel = new QLabel(QStringLiteral("&Range:"), this);
    rangeLabel->setBuddy(rangeBox_);
    bar->addWidget(rangeLabel);
    bar->addWidget(rangeBox_);
    bar->addSpacing(8);
    for (QToolButton* b : {earlier, later, zoomIn, zoomOut, now}) bar->addWidget(b);
    bar->addSpacing(8);
    bar->addWidget(status_, 1);
    bar->addWidget(save);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(bar);
    layout->addWidget(view_, 1);
    resize(820, 440);

    // activated fires only on a user choice, not on setCurrentIndex, so ShowLast selecting an
    // entry does not call itself again.
    connect(rangeBox_, &QComboBox::activated, this, [this](int index) { ShowLast(rangeBox_->itemData(index).toLongLong()); });
    connect(earlier, &QToolButton::clicked, this, [this] { Pan(-0.5); });
    connect(later, &QToolButton::clicked, this, [this] { Pan(0.5); });
    connect(zoomIn, &QToolButton::clicked, this, [this] { Zoom(0.5); });
    connect(zoomOut, &QToolButton::clicked, this, [this] { Zoom(2.0); });
    connect(now, &QToolButton::clicked, this, [this] { ShowLast(spanMs_); });
    connect(save, &QToolButton::clicked, this, [this] { AskExport(); });
    connect(view_, &TTrendChartView::zoomAsked, this, [this](double factor, double at) { Zoom(factor, at); });
    connect(view_, &TTrendChartView::panAsked, this, [this](double share) { Pan(share); });
    // The rubber band zooms the chart itself: its new range becomes the range shown.
    connect(timeAxis_, &QDateTimeAxis::rangeChanged, this, [this] { OnAxisRange(); });

    // The live feed exists only when a database is given; without a flush interval there are no
    // timers at all, so nothing is flushed and LoadIfNeeded reads at once instead of after a
    // delay.
    if (live) feed_ = std::make_unique<TTrendLiveFeed>(*live, model_.Items(), batch_);
    if (flushMs > 0) {
        flushTimer_ = new QTimer(this);
        flushTimer_->setInterval(flushMs);
        connect(flushTimer_, &QTimer::timeout, this, [this] { Flush(); });
        flushTimer_->start();
        loadTimer_ = new QTimer(this);
        loadTimer_->setSingleShot(true);
        loadTimer_->setInterval(kLoadDelayMs);
        connect(loadTimer_, &QTimer::timeout, this, [this] { Reload(); });
    }
    const qint64 end = QDateTime::currentMSecsSinceEpoch();
    SetView(end - spanMs_, end, true);
    Reload();
}

// The feed is dropped in the body so it is gone before any member is destroyed, which keeps batch_
// alive for as long as the feed can still push into it.
TTrendForm::~TTrendForm() { feed_.reset(); }

QScatterSeries* TTrendForm::AddDots(const QString& name, QScatterSeries::MarkerShape shape, double size,
                                    const QColor& fill, const QColor& border) {
    auto* dots = new QScatterSeries(chart_);
    dots->setName(name);
    dots->setMarkerShape(shape);
    dots->setMarkerSize(size);
    dots->setColor(fill);
    dots->setBorderColor(border);
    chart_->addSeries(dots);
    dots->attachAxis(timeAxis_);
    dots->attachAxis(valueAxis_);
    return dots;
}

// Creates line series on demand up to index run and keeps them afterwards, so a later redraw with
// fewer runs can reuse them.
QLineSeries* TTrendForm::RunSeries(std::size_t item, std::size_t run) {
    ItemSeries& s = series_[item];
    while (s.runs.size() <= run) {
        auto* line = new QLineSeries(chart_);
        QPen pen(s.colour);
        pen.setWidthF(1.5);
        line->setPen(pen);
        chart_->addSeries(line);
        line->attachAxis(timeAxis_);
        line->attachAxis(valueAxis_);
        // One legend entry per item: its first line.
        if (!s.runs.empty()) HideFromLegend(chart_, line);
        s.runs.push_back(line);
    }
    return s.runs[run];
}

// Before layout the plot area can be a few pixels wide, so anything up to 16 px falls back to the
// view's width, with 800 as the minimum.
int TTrendForm::PlotColumns() const {
    const int width = static_cast<int>(chart_->plotArea().width());
    return width > 16 ? width : std::max(view_->width(), 800);
}

void TTrendForm::SetView(qint64 fromMs, qint64 toMs, bool following) {
    viewFrom_ = fromMs;
    // Keeps the span at least 1 ms, so reversed or equal bounds never reach the model or the axes.
    viewTo_ = std::max(toMs, fromMs + 1);
    following_ = following;
    Redraw();
}

void TTrendForm::Redraw() {
    const int columns = PlotColumns();
    drawnPoints_ = 0;
    QList<QPointF> uncertain;
    QList<QPointF> bad;
    for (std::size_t i = 0; i < series_.size(); ++i) {
        const TTrendView v = model_.Series()[i].View(viewFrom_, viewTo_, columns);
        ItemSeries& s = series_[i];
        QList<QPointF> lone(v.lone.begin(), v.lone.end());
        std::size_t run = 0;
        for (; run < v.runs.size(); ++run) {
            // Runs past kMaxRunsPerItem are shown as loose dots rather than given more line
            // series.
            if (run < static_cast<std::size_t>(kMaxRunsPerItem)) {
                RunSeries(i, run)->replace(QList<QPointF>(v.runs[run].begin(), v.runs[run].end()));
            } else {
                lone.append(QList<QPointF>(v.runs[run].begin(), v.runs[run].end()));
            }
        }
        // Lines left over from an earlier redraw with more runs are emptied, and only when they
        // still hold points.
        for (std::size_t r = run; r < s.runs.size(); ++r)
            if (s.runs[r]->count() > 0) s.runs[r]->clear();
        s.lone->replace(lone);
        uncertain.append(QList<QPointF>(v.uncertain.begin(), v.uncertain.end()));
        bad.append(QList<QPointF>(v.bad.begin(), v.bad.end()));
        drawnPoints_ += v.PointCount();
    }
    uncertain_->replace(uncertain);
    bad_->replace(bad);

    // While this is set, OnAxisRange ignores the rangeChanged raised by our own setRange.
    settingAxes_ = true;
    const qint64 span = viewTo_ - viewFrom_;
    // Spans up to 36 hours show only the clock time; longer spans add the date.
    timeAxis_->setFormat(span <= 36 * kHourMs ? QStringLiteral("HH:mm") : QStringLiteral("MM-dd HH:mm"));
    timeAxis_->setRange(QDateTime::fromMSecsSinceEpoch(viewFrom_), QDateTime::fromMSecsSinceEpoch(viewTo_));
    auto values = model_.Span(viewFrom_, viewTo_);
    if (!values) values.emplace(0.0, 1.0);
    double lo = values->first;
    double hi = values->second;
    // Adds 5% of the range on each side, or for a flat range 5% of its value with at least 0.5:
    // values 10..20 give 9.5..20.5, a flat 100 gives 95..105 and a flat 0 gives -0.5..0.5.
    const double pad = hi > lo ? (hi - lo) * 0.05 : std::max(std::abs(lo) * 0.05, 0.5);
    valueAxis_->setRange(lo - pad, hi + pad);
    valueAxis_->applyNiceNumbers();
    settingAxes_ = false;
    ShowStatus();
}

void TTrendForm::OnAxisRange() {
    if (settingAxes_) return;
    const qint64 from = timeAxis_->min().toMSecsSinceEpoch();
    const qint64 to = timeAxis_->max().toMSecsSinceEpoch();
    // Returning on an unchanged range keeps a repeated signal from stopping the follow mode or
    // starting a load.
    if (from == viewFrom_ && to == viewTo_) return;
    ShowRange(from, to);
}

void TTrendForm::ShowRange(qint64 fromMs, qint64 toMs) {
    // Widens a span under 10 s around its midpoint: 0..4000 ms becomes -3000..7000 ms.
    if (toMs - fromMs < kMinSpanMs) {
        const qint64 mid = fromMs + (toMs - fromMs) / 2;
        fromMs = mid - kMinSpanMs / 2;
        toMs = fromMs + kMinSpanMs;
    }
    // Any explicit range stops following; only ShowLast starts it again.
    SetView(fromMs, toMs, false);
    LoadIfNeeded();
}

// Always reads afresh, whatever the model already holds.
void TTrendForm::ShowLast(qint64 spanMs) {
    spanMs_ = spanMs;
    for (int i = 0; i < rangeBox_->count(); ++i)
        if (rangeBox_->itemData(i).toLongLong() == spanMs) rangeBox_->setCurrentIndex(i);
    const qint64 end = QDateTime::currentMSecsSinceEpoch();
    SetView(end - spanMs, end, true);
    Reload();
}

void TTrendForm::Zoom(double factor, double atShare) {
    const double span = static_cast<double>(viewTo_ - viewFrom_);
    // The time at atShare stays at the same place on the plot: on a 0..1000 s view, a factor of
    // 0.5 at 0.25 keeps t = 250 s and gives 125..625 s.
    const double at = static_cast<double>(viewFrom_) + span * atShare;
    const double newSpan = span * factor;
    ShowRange(static_cast<qint64>(at - newSpan * atShare), static_cast<qint64>(at + newSpan * (1.0 - atShare)));
}

void TTrendForm::Pan(double share) {
    const auto by = static_cast<qint64>(static_cast<double>(viewTo_ - viewFrom_) * share);
    ShowRange(viewFrom_ + by, viewTo_ + by);
}

void TTrendForm::LoadIfNeeded() {
    // Reads only when the view leaves the stretch the model has loaded; each call restarts the
    // single-shot timer, so a burst of zooms or pans ends in one read.
    if (viewFrom_ >= model_.LoadedFrom() && viewTo_ <= model_.LoadedTo()) return;
    if (loadTimer_) loadTimer_->start();
    else Reload();
}

void TTrendForm::Reload() {
    qint64 from = viewFrom_;
    qint64 to = viewTo_;
    // A following window reads its span up to the current time, not the last view it drew.
    if (following_) {
        to = QDateTime::currentMSecsSinceEpoch();
        from = to - spanMs_;
    }
    // Each read gets a new number; the callback drops any answer whose number is no longer
    // pending_, and the QPointer drops any answer that arrives after the form is gone.
    const quint64 read = ++nextRead_;
    pending_ = read;
    readError_.clear();
    flushesSinceFailure_ = 0;
    ShowStatus();
    QPointer<TTrendForm> self(this);
    history_.Read(model_.Items(), from, to, [self, read, from, to](TTrendAnswer answer) {
        if (!self || self->pending_ != read) return;  // a later read replaced this one
        self->pending_ = 0;
        if (!answer.error.isEmpty()) {
            self->readError_ = answer.error;
            self->ShowStatus();
            return;
        }
        // The model is loaded with the bounds that were asked for, so LoadedFrom and LoadedTo
        // reflect that request.
        self->model_.Load(from, to, answer.rows);
        self->Redraw();
    });
}

void TTrendForm::Flush() {
    TTrendLiveBatch::Taken taken = batch_.Take();
    // After a failed read, and while no read is pending, a retry starts once kRetryFlushes flushes
    // have passed since the failure.
    const bool retry = !pending_ && !readError_.isEmpty() && ++flushesSinceFailure_ >= kRetryFlushes;
    if (taken.reread || retry) {
        // What waited is kept until the answer replaces the stretch it covers.
        for (const TTrendRecord& r : taken.records) model_.Add(r);
        Reload();
        return;
    }
    bool added = false;
    for (const TTrendRecord& r : taken.records) added = model_.Add(r) || added;
    if (following_) {
        // Taking the later of now and viewTo_ keeps the view from moving back when the clock steps
        // backwards.
        const qint64 end = std::max(QDateTime::currentMSecsSinceEpoch(), viewTo_);
        // A window that follows keeps its span of values, not everything it ever saw.
        model_.DropBefore(end - spanMs_);
        // Redraws on every flush while following, even with no new records, so the view keeps
        // moving with time.
        SetView(end - spanMs_, end, true);
    } else if (added) {
        Redraw();
    }
}

void TTrendForm::ShowStatus() {
    QString text;
    if (pending_) text = QStringLiteral("Reading the history\u2026");
    else if (!readError_.isEmpty()) text = readError_;
    else {
        std::size_t shown = 0;
        // Counts points by scanning every series, with both ends of the view counted as inside.
        for (const TTrendSeries& s : model_.Series())
            for (const TTrendPoint& p : s.Points())
                if (p.ms >= viewFrom_ && p.ms <= viewTo_) ++shown;
        text = QStringLiteral("%1 values from %2 to %3%4")
                   .arg(shown)
                   .arg(TimeText(viewFrom_), TimeText(viewTo_), following_ ? QStringLiteral(", following") : QString());
    }
    status_->setText(text);
    // The text turns red only for a read error with no read pending.
    status_->setStyleSheet(!pending_ && !readError_.isEmpty() ? QStringLiteral("color: #b00000") : QString());
}

bool TTrendForm::ExportCsv(const QString& path, QString* error) const {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        if (error) *error = file.errorString();
        return false;
    }
    {
        QTextStream out(&file);
        model_.WriteCsv(out, viewFrom_, viewTo_);
        out.flush();
        if (out.status() != QTextStream::Ok) {
            if (error) *error = QStringLiteral("cannot write ") + path;
            // Returning without commit leaves the target untouched, because the uncommitted
            // temporary file is thrown away.
            file.cancelWriting();
            return false;
        }
    }
    // Written beside the file and renamed over it: a failed export leaves no half file.
    if (!file.commit()) {
        if (error) *error = file.errorString();
        return false;
    }
    return true;
}

void TTrendForm::AskExport() {
    // The name is the first item, or "trend" when there are none, with '$' replaced by '_' and the
    // view's start time added, e.g. ST1_X-20240101-0930.csv style.
    const QString suggested = model_.Items().value(0, QStringLiteral("trend")).replace(QLatin1Char('$'), QLatin1Char('_')) +
                              QDateTime::fromMSecsSinceEpoch(viewFrom_).toString(QStringLiteral("-yyyyMMdd-HHmm")) +
                              QStringLiteral(".csv");
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Export the range shown"), suggested,
                                                      QStringLiteral("CSV files (*.csv);;All files (*)"));
    if (path.isEmpty()) return;
    QString error;
    if (!ExportCsv(path, &error))
        QMessageBox::warning(this, QStringLiteral("Export"), QStringLiteral("Cannot write %1: %2").arg(path, error));
}

} // namespace zk
