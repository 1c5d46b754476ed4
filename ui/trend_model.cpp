/*
 * Turns archived and live records into time-ordered points per item and works out what a chart of
 * a given width must draw from them. TTrendModel keeps one TTrendSeries per distinct upper-cased
 * item: Load replaces every series from a history read, and Add inserts single live points in time
 * order. Each series measures its median step, and View walks the points of a range, breaking the
 * line at points without a number, at bad points and at steps longer than GapMs. RunBuilder thins
 * to at most four points per pixel column when there are more than four per column. Span and
 * WriteCsv read the same stored points.
 */
#include "ui/trend_model.h"

#include <QDateTime>
#include <QTextStream>

#include <algorithm>
#include <limits>

#include "core/value_record.h"

namespace zk {

const char* TrendMarkName(TrendMark mark) {
    switch (mark) {
    case TrendMark::Good: return "Good";
    case TrendMark::Uncertain: return "Uncertain";
    case TrendMark::Bad: return "Bad";
    }
    return "?";
}

TrendMark MarkOfQuality(int q) {
    // Only the bits under 0xC0 decide, so 0xC0 and 0xD8 both read as good; the rest of the word is
    // ignored.
    if (q < 0) return TrendMark::Good;
    // OPC DA: the two top bits of the low byte; 11 good, 01 uncertain, 00 bad (10 is not
    // used and is not trusted either).
    switch (q & 0xC0) {
    case 0xC0: return TrendMark::Good;
    case 0x00: return TrendMark::Bad;
    // Covers 0x40 and the unused 0x80, so 0x80 reads as uncertain rather than good.
    default: return TrendMark::Uncertain;
    }
}

std::size_t TTrendView::PointCount() const {
    std::size_t n = lone.size() + uncertain.size() + bad.size();
    for (const auto& r : runs) n += r.size();
    return n;
}

TTrendPoint TrendPointOf(qint64 ms, const QString& value, int quality) {
    TTrendPoint p;
    p.ms = ms;
    p.quality = quality;
    p.text = value;
    // A value that does not parse keeps hasNumber false, which breaks the line in View; its text
    // is still kept for the CSV.
    if (const auto n = NumericValue(value.toStdString())) {
        p.number = *n;
        p.hasNumber = true;
    }
    return p;
}

// ---------------------------------------------------------------- one item

namespace {
bool Earlier(const TTrendPoint& a, const TTrendPoint& b) { return a.ms < b.ms; }
}  // namespace

void TTrendSeries::Load(std::vector<TTrendPoint> points) {
    // Sorting makes a repeated record a neighbour of its twin, which std::unique needs; the stable
    // sort keeps the given order of different values at one instant.
    std::stable_sort(points.begin(), points.end(), Earlier);
    // The same record archived twice (a history poll over a stretch already stored) is one point.
    points.erase(std::unique(points.begin(), points.end(),
                             [](const TTrendPoint& a, const TTrendPoint& b) { return a.ms == b.ms && a.text == b.text; }),
                 points.end());
    points_ = std::move(points);
    Measure();
}

bool TTrendSeries::Add(TTrendPoint point) {
    // upper_bound puts the point after every point of the same ms, so the loop below only has to
    // walk back over that block of equal times.
    auto at = std::upper_bound(points_.begin(), points_.end(), point, Earlier);
    // The feed and a history read that overlapped it may both bring a value.
    for (auto same = at; same != points_.begin() && (same - 1)->ms == point.ms; --same)
        if ((same - 1)->text == point.text) return false;
    points_.insert(at, std::move(point));
    // Re-measured as the series grows by half, not on every point.
    if (points_.size() < 3 || points_.size() >= measuredAt_ + measuredAt_ / 2 + 1) Measure();
    return true;
}

void TTrendSeries::DropBefore(qint64 ms) {
    auto first = std::lower_bound(points_.begin(), points_.end(), ms, [](const TTrendPoint& p, qint64 t) { return p.ms < t; });
    // Steps back to keep one point before `ms`; when every point is older than `ms`, only the
    // newest of them survives.
    if (first != points_.begin()) --first;
    points_.erase(points_.begin(), first);
}

void TTrendSeries::Measure() {
    measuredAt_ = points_.size();
    usualStep_.reset();
    if (points_.size() < 3) return;
    std::vector<qint64> steps;
    steps.reserve(points_.size() - 1);
    for (std::size_t i = 1; i < points_.size(); ++i) steps.push_back(points_[i].ms - points_[i - 1].ms);
    auto mid = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
    // For an even count this takes the upper middle: steps 1000, 1000, 60000, 60000 give index 2,
    // so 60000.
    std::nth_element(steps.begin(), mid, steps.end());
    usualStep_ = *mid;
}

std::optional<qint64> TTrendSeries::GapMs() const {
    if (!usualStep_) return std::nullopt;
    // A usual step of 200 ms gives max(200, 1000) * 5 = 5000 ms; a usual step of 10 s gives 50 s.
    return std::max(*usualStep_, kMinGapMs) * kGapFactor;
}

namespace {

// Collects the runs of a view, thinning each to the first, lowest, highest and last point
// per pixel column when asked to.
class RunBuilder {
public:
    // Span and columns are clamped to 1 so Column never divides by zero when fromMs equals toMs.
    RunBuilder(TTrendView& view, qint64 fromMs, qint64 toMs, int columns, bool thin)
        : view_(view), from_(fromMs), span_(std::max<qint64>(toMs - fromMs, 1)), columns_(std::max(columns, 1)), thin_(thin) {}

    void Add(const TTrendPoint& p) {
        const QPointF xy(static_cast<double>(p.ms), p.number);
        ++count_;
        // Unthinned points go straight into the run; thinned ones wait in a bucket until the
        // column changes.
        if (!thin_) {
            run_.push_back(xy);
            return;
        }
        const qint64 column = Column(p.ms);
        if (column != column_) {
            EmitBucket();
            column_ = column;
        }
        bucket_.push_back(xy);
    }
    void Break() {
        EmitBucket();
        // Points kept in this run so far; two or more become a line, one becomes a lone dot, none
        // adds nothing.
        std::vector<QPointF>& kept = thin_ ? thinned_ : run_;
        if (kept.size() >= 2) view_.runs.push_back(std::move(kept));
        else if (kept.size() == 1 && !loneIsMarked_) view_.lone.push_back(kept.front());
        run_.clear();
        thinned_.clear();
        count_ = 0;
        loneIsMarked_ = false;
    }
    // The run's only point may carry a mark already; a lone dot would draw it twice.
    void MarkLast() { loneIsMarked_ = count_ == 1; }
    // A day on 800 columns is 108,000 ms per column, so a point 216,000 ms after fromMs falls in
    // column 2; the points beyond each edge get columns below 0 or past the last, which only ever
    // needs comparing for equality.
    qint64 Column(qint64 ms) const { return (ms - from_) * columns_ / span_; }

private:
    void EmitBucket() {
        if (bucket_.empty()) return;
        auto [lo, hi] = std::minmax_element(bucket_.begin(), bucket_.end(),
                                            [](const QPointF& a, const QPointF& b) { return a.y() < b.y(); });
        // Pointers into one vector, so `lo < hi` compares their time order; the four slots stay in
        // time order, which puts any repeated pointer next to its twin.
        const QPointF* keep[4] = {&bucket_.front(), nullptr, nullptr, &bucket_.back()};
        // Lowest and highest in their time order.
        if (lo < hi) keep[1] = &*lo, keep[2] = &*hi;
        else keep[1] = &*hi, keep[2] = &*lo;
        const QPointF* last = nullptr;
        // Bucket 5, 9, 1 gives first 5, highest 9, lowest 1 and last 1; the second 1 is the same
        // pointer and is skipped, keeping three points.
        for (const QPointF* k : keep)
            if (k && k != last) {
                thinned_.push_back(*k);
                last = k;
            }
        bucket_.clear();
    }

    TTrendView& view_;
    qint64 from_;
    qint64 span_;
    qint64 columns_;
    bool thin_;
    // Starts below any real column so the first point always opens a bucket.
    qint64 column_ = std::numeric_limits<qint64>::min();
    std::vector<QPointF> run_;
    std::vector<QPointF> thinned_;
    std::vector<QPointF> bucket_;
    std::size_t count_ = 0;
    bool loneIsMarked_ = false;
};

// Keeps at most one mark per pixel column of a kind when thinning.
void AddMark(std::vector<QPointF>& marks, const TTrendPoint& p, const RunBuilder& columns, bool thin, qint64& lastColumn) {
    // The last column is held per kind of mark across runs, so a second uncertain or bad point in
    // a column already marked is dropped; without thinning every mark is kept.
    if (thin) {
        const qint64 c = columns.Column(p.ms);
        if (c == lastColumn) return;
        lastColumn = c;
    }
    marks.emplace_back(static_cast<double>(p.ms), p.number);
}

}  // namespace

TTrendView TTrendSeries::View(qint64 fromMs, qint64 toMs, int columns) const {
    TTrendView view;
    // An empty series or a reversed range draws nothing.
    if (points_.empty() || fromMs > toMs) return view;
    // One point beyond each edge, so the line runs to the edges of the chart.
    auto first = std::lower_bound(points_.begin(), points_.end(), fromMs, [](const TTrendPoint& p, qint64 t) { return p.ms < t; });
    auto last = std::upper_bound(points_.begin(), points_.end(), toMs, [](qint64 t, const TTrendPoint& p) { return t < p.ms; });
    // first is the first point at or after fromMs and last is past the last point at or before
    // toMs; each is widened by one point where one exists.
    if (first != points_.begin()) --first;
    if (last != points_.end()) ++last;
    // Thinning keeps up to four points per column, so it only pays above that: on 800 columns it
    // starts past 3200 points.
    const bool thin = (last - first) > static_cast<std::ptrdiff_t>(std::max(columns, 1)) * 4;
    RunBuilder runs(view, fromMs, toMs, columns, thin);
    // With fewer than three points there is no usual step, and no step breaks the line.
    const std::optional<qint64> gap = GapMs();
    qint64 uncertainColumn = std::numeric_limits<qint64>::min();
    qint64 badColumn = uncertainColumn;
    const TTrendPoint* previous = nullptr;  // the last point of the current run
    for (auto it = first; it != last; ++it) {
        const TTrendPoint& p = *it;
        if (!p.hasNumber) {
            runs.Break();
            previous = nullptr;
            continue;
        }
        const TrendMark mark = p.Mark();
        if (mark == TrendMark::Bad) {
            // Drawn as a mark of its own, joined to nothing.
            runs.Break();
            previous = nullptr;
            AddMark(view.bad, p, runs, thin, badColumn);
            continue;
        }
        // With a 5000 ms gap, a point at 16,000 after one at 10,000 starts a new run.
        if (previous && gap && p.ms - previous->ms > *gap) runs.Break();
        runs.Add(p);
        // An uncertain point stays in the line and also gets a mark of its own.
        if (mark == TrendMark::Uncertain) {
            AddMark(view.uncertain, p, runs, thin, uncertainColumn);
            runs.MarkLast();
        }
        previous = &p;
    }
    runs.Break();
    return view;
}

std::optional<std::pair<double, double>> TTrendSeries::Span(qint64 fromMs, qint64 toMs) const {
    std::optional<std::pair<double, double>> span;
    auto first = std::lower_bound(points_.begin(), points_.end(), fromMs, [](const TTrendPoint& p, qint64 t) { return p.ms < t; });
    // Unlike View, no point beyond the edges is taken; bad and uncertain points with a number
    // count too. None when the range holds no number.
    for (auto it = first; it != points_.end() && it->ms <= toMs; ++it) {
        if (!it->hasNumber) continue;
        if (!span) span.emplace(it->number, it->number);
        span->first = std::min(span->first, it->number);
        span->second = std::max(span->second, it->number);
    }
    return span;
}

// ---------------------------------------------------------------- the items of a window

TTrendModel::TTrendModel(const QStringList& items) {
    // Names are trimmed and upper-cased before the repeat check, so " ab" and "AB" are one item;
    // items_ and series_ keep the same order.
    for (const QString& item : items) {
        const QString name = item.trimmed().toUpper();
        if (name.isEmpty() || items_.contains(name)) continue;
        items_.append(name);
        series_.emplace_back(name);
    }
}

const TTrendSeries* TTrendModel::Find(const QString& item) const {
    for (const TTrendSeries& s : series_)
        if (s.Item().compare(item, Qt::CaseInsensitive) == 0) return &s;
    return nullptr;
}

TTrendSeries* TTrendModel::FindMutable(const QString& item) { return const_cast<TTrendSeries*>(Find(item)); }

void TTrendModel::Load(qint64 fromMs, qint64 toMs, const std::vector<TTrendRecord>& rows) {
    std::vector<std::vector<TTrendPoint>> points(series_.size());
    // A row goes to the first series whose name matches; rows of items not shown are dropped.
    for (const TTrendRecord& r : rows) {
        for (std::size_t i = 0; i < series_.size(); ++i)
            if (series_[i].Item().compare(r.item, Qt::CaseInsensitive) == 0) {
                points[i].push_back(TrendPointOf(r.ms, r.value, r.quality));
                break;
            }
    }
    for (std::size_t i = 0; i < series_.size(); ++i) {
        // Live points past the history's end came while it was read: still news.
        for (const TTrendPoint& p : series_[i].Points())
            if (p.ms > toMs) points[i].push_back(p);
        series_[i].Load(std::move(points[i]));
    }
    loadedFrom_ = fromMs;
    loadedTo_ = toMs;
}

bool TTrendModel::Add(const TTrendRecord& record) {
    TTrendSeries* s = FindMutable(record.item);
    if (!s) return false;
    return s->Add(TrendPointOf(record.ms, record.value, record.quality));
}

void TTrendModel::DropBefore(qint64 ms) {
    for (TTrendSeries& s : series_) s.DropBefore(ms);
    // loadedFrom_ only moves later, never back.
    loadedFrom_ = std::max(loadedFrom_, ms);
}

std::size_t TTrendModel::PointCount() const {
    std::size_t n = 0;
    for (const TTrendSeries& s : series_) n += s.Points().size();
    return n;
}

std::optional<std::pair<double, double>> TTrendModel::Span(qint64 fromMs, qint64 toMs) const {
    std::optional<std::pair<double, double>> span;
    for (const TTrendSeries& s : series_) {
        const auto one = s.Span(fromMs, toMs);
        if (!one) continue;
        // The first item with a number seeds the span; items without one are skipped.
        if (!span) span = one;
        span->first = std::min(span->first, one->first);
        span->second = std::max(span->second, one->second);
    }
    return span;
}

namespace {
// A field is quoted only when it holds a comma, a quote or a line break; inner quotes are doubled,
// so a"b becomes "a""b".
QString CsvField(const QString& field) {
    if (!field.contains(QLatin1Char(',')) && !field.contains(QLatin1Char('"')) && !field.contains(QLatin1Char('\n')) &&
        !field.contains(QLatin1Char('\r')))
        return field;
    QString quoted = field;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}
}  // namespace

std::size_t TTrendModel::WriteCsv(QTextStream& out, qint64 fromMs, qint64 toMs) const {
    // The header is written even when no point is in range; the count returned leaves it out.
    out << "item,time,value,quality\n";
    std::size_t lines = 0;
    for (const TTrendSeries& s : series_) {
        for (const TTrendPoint& p : s.Points()) {
            if (p.ms < fromMs || p.ms > toMs) continue;
            out << CsvField(s.Item()) << ','
                << QDateTime::fromMSecsSinceEpoch(p.ms, Qt::UTC).toString(Qt::ISODateWithMs) << ','
                << CsvField(p.text) << ',' << (p.quality >= 0 ? QString::number(p.quality) : QString()) << '\n';
            ++lines;
        }
    }
    return lines;
}

} // namespace zk
