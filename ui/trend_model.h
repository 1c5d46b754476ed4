#pragma once
// The numbers behind a trend window, without any widget: the points of each item over the
// loaded range (history read from the data store, then live points as they arrive), where
// its line breaks, which points are marked, what a chart of a given width needs to draw, and
// the CSV of a range.
//
// A line breaks where a point has no number ("No value", a text), where a point is bad, and
// where the step to the next point is far longer than the item's usual step (a station that
// did not answer for a while): a straight line across such a stretch would invent values.
#include <QPointF>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

class QTextStream;

namespace zk {

enum class TrendMark : std::uint8_t { Good, Uncertain, Bad };
const char* TrendMarkName(TrendMark mark);
// From an OPC DA quality word; -1 (not known) counts as good: nothing to warn about.
TrendMark MarkOfQuality(int opcQuality);

// One archived or live value of an item.
struct TTrendRecord {
    QString item;
    qint64 ms = 0;     // source time, milliseconds since 1970-01-01 UTC
    QString value;     // as stored
    int quality = -1;  // OPC DA quality word; -1: not known
};

struct TTrendPoint {
    qint64 ms = 0;
    double number = 0.0;
    bool hasNumber = false;
    int quality = -1;
    QString text;
    TrendMark Mark() const { return MarkOfQuality(quality); }
};

// What a chart draws of one item over a range. x is milliseconds since 1970 UTC.
struct TTrendView {
    std::vector<std::vector<QPointF>> runs;  // connected stretches of two points or more
    std::vector<QPointF> lone;               // good points between two breaks
    std::vector<QPointF> uncertain;
    std::vector<QPointF> bad;
    std::size_t PointCount() const;
};

class TTrendSeries {
public:
    // A step longer than this many usual steps breaks the line.
    static constexpr int kGapFactor = 5;
    // The usual step never counts as shorter than this (values of the same instant).
    static constexpr qint64 kMinGapMs = 1000;

    explicit TTrendSeries(QString item) : item_(std::move(item)) {}
    const QString& Item() const { return item_; }

    // Replaces the points; they need not be in time order.
    void Load(std::vector<TTrendPoint> points);
    // A live point: in time order (a late one is put in its place); false when the same
    // value at the same time is there already.
    bool Add(TTrendPoint point);
    // Forgets the points before `ms`, keeping the last one before it (the line runs in from
    // the left edge).
    void DropBefore(qint64 ms);

    const std::vector<TTrendPoint>& Points() const { return points_; }
    // The median step between points; none with fewer than three points.
    std::optional<qint64> UsualStepMs() const { return usualStep_; }
    // Steps longer than this break the line; none: no step does.
    std::optional<qint64> GapMs() const;

    // What to draw between fromMs and toMs on `columns` pixel columns: every point when they
    // are few, else per column and run the first, lowest, highest and last point, so a
    // redraw costs the same for 1,000 or 1,000,000 points and no peak is lost.
    TTrendView View(qint64 fromMs, qint64 toMs, int columns) const;
    // The lowest and highest number between fromMs and toMs.
    std::optional<std::pair<double, double>> Span(qint64 fromMs, qint64 toMs) const;

private:
    void Measure();
    QString item_;
    std::vector<TTrendPoint> points_;
    std::optional<qint64> usualStep_;
    std::size_t measuredAt_ = 0;  // points when the usual step was last measured
};

TTrendPoint TrendPointOf(qint64 ms, const QString& value, int quality);

class TTrendModel {
public:
    // Item names are kept upper case, as the archive keeps them; repeats are dropped.
    explicit TTrendModel(const QStringList& items);

    const QStringList& Items() const { return items_; }
    const std::vector<TTrendSeries>& Series() const { return series_; }
    const TTrendSeries* Find(const QString& item) const;

    // The history of [fromMs, toMs] replaces what was loaded. Live points newer than toMs
    // that arrived while the history was on its way are kept; rows of other items ignored.
    void Load(qint64 fromMs, qint64 toMs, const std::vector<TTrendRecord>& rows);
    // A live value; false when the item is not shown or the point is there already.
    bool Add(const TTrendRecord& record);
    // Forgets points before `ms` (a trend that follows the present keeps a window, not all
    // it ever saw).
    void DropBefore(qint64 ms);

    qint64 LoadedFrom() const { return loadedFrom_; }
    qint64 LoadedTo() const { return loadedTo_; }
    std::size_t PointCount() const;
    // Over every item.
    std::optional<std::pair<double, double>> Span(qint64 fromMs, qint64 toMs) const;

    // "item,time,value,quality" and a line per point between fromMs and toMs, items in the
    // order shown and then by time; time in ISO 8601 UTC with milliseconds, quality the OPC
    // DA word (empty: not known), as zkdatastore's export writes it. Returns the lines written.
    std::size_t WriteCsv(QTextStream& out, qint64 fromMs, qint64 toMs) const;

private:
    TTrendSeries* FindMutable(const QString& item);
    QStringList items_;
    std::vector<TTrendSeries> series_;
    qint64 loadedFrom_ = 0;
    qint64 loadedTo_ = 0;
};

} // namespace zk
