// The numbers behind a trend window, without a window: where lines break, which points are
// marked, what a chart of a given width is handed, live points in their place and the CSV.
#include <gtest/gtest.h>

#include <QString>
#include <QTextStream>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/data_database.h"
#include "ui/trend_model.h"
#include "ui/trend_source.h"

namespace zk {
namespace {

// Times throughout are milliseconds since the epoch, so a minute is 60000.
constexpr qint64 kMinute = 60'000;
constexpr qint64 kStart = 1'800'000'000'000;  // 2027-01-15, any instant will do

// One point per minute from a pattern: g good, u uncertain, b bad, x bad without a number,
// n a text ("No value"), _ no point that minute.
TTrendSeries SeriesOf(const std::string& pattern) {
    // The pattern's position i always gives time kStart + i minutes, even for '_', so skipped
    // minutes leave a real time gap. The numbers 100 + i make every value distinct.
    std::vector<TTrendPoint> points;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const qint64 ms = kStart + static_cast<qint64>(i) * kMinute;
        const QString number = QString::number(100 + static_cast<int>(i));
        switch (pattern[i]) {
        // The quality words 192, 68 and 24 give the good, uncertain and bad marks, as the
        // quality-mark test below expects.
        case 'g': points.push_back(TrendPointOf(ms, number, 192)); break;
        case 'u': points.push_back(TrendPointOf(ms, number, 68)); break;
        case 'b': points.push_back(TrendPointOf(ms, number, 24)); break;
        case 'x': points.push_back(TrendPointOf(ms, QString(), 0)); break;
        // A text with a good quality: it is not a number, so it cannot sit on the line and breaks
        // it.
        case 'n': points.push_back(TrendPointOf(ms, QStringLiteral("No value"), 192)); break;
        default: break;
        }
    }
    TTrendSeries s(QStringLiteral("ST1.STAGE"));
    s.Load(std::move(points));
    return s;
}

// The length of each connected piece of line in the view, in order, so a break shows up as several
// sizes.
std::vector<std::size_t> RunSizes(const TTrendView& v) {
    std::vector<std::size_t> sizes;
    for (const auto& r : v.runs) sizes.push_back(r.size());
    return sizes;
}

// Of note: a 20-minute silence breaks the line but two missed minutes do not, when one minute is
// the usual step. With only two points there is no usual step, so even the 20-minute gap leaves
// them joined. A lone good value between texts becomes a dot rather than a line.
TEST(TrendSeries, GapsBreakTheLineAndMarksShowQuality) {
    const std::string hole(20, '_');
    struct Case {
        const char* what;
        std::string pattern;
        std::vector<std::size_t> runs;
        std::size_t lone, uncertain, bad;
    } cases[] = {
        {"steady", "gggggg", {6}, 0, 0, 0},
        {"a station silent for 20 minutes", "ggg" + hole + "ggg", {3, 3}, 0, 0, 0},
        {"two polls missed: still joined", "ggg__ggg", {6}, 0, 0, 0},
        {"no value", "gggnggg", {3, 3}, 0, 0, 0},
        {"a bad value stands apart, marked", "gggbggg", {3, 3}, 0, 0, 1},
        {"a bad point without a number", "gggxggg", {3, 3}, 0, 0, 0},
        {"an uncertain value stays on the line, marked", "ggguggg", {7}, 0, 1, 0},
        {"a good value alone between texts is a dot", "gggngnggg", {3, 3}, 1, 0, 0},
        {"an uncertain value alone is its mark only", "gggnunggg", {3, 3}, 0, 1, 0},
        {"two points: no usual step, no time gap", "g" + hole + "g", {2}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const TTrendSeries s = SeriesOf(c.pattern);
        // The view spans exactly the pattern's minutes at a chart width of 800.
        const TTrendView v = s.View(kStart, kStart + static_cast<qint64>(c.pattern.size()) * kMinute, 800);
        EXPECT_EQ(RunSizes(v), c.runs) << c.what;
        EXPECT_EQ(v.lone.size(), c.lone) << c.what;
        EXPECT_EQ(v.uncertain.size(), c.uncertain) << c.what;
        EXPECT_EQ(v.bad.size(), c.bad) << c.what;
    }
}

TEST(TrendSeries, QualityWordsMapToMarks) {
    const std::pair<int, TrendMark> cases[] = {
        {192, TrendMark::Good},      {216, TrendMark::Good},      {-1, TrendMark::Good},
        {68, TrendMark::Uncertain},  {84, TrendMark::Uncertain},  {64, TrendMark::Uncertain},
        {128, TrendMark::Uncertain}, {24, TrendMark::Bad},        {8, TrendMark::Bad},
        {0, TrendMark::Bad},
    };
    // 0 counts as bad, and -1 (no quality given) as good.
    for (const auto& [word, mark] : cases) EXPECT_EQ(MarkOfQuality(word), mark) << word;
}

TEST(TrendSeries, ManyPointsAreThinnedToTheColumnsKeepingPeaksAndGaps) {
    std::vector<TTrendPoint> points;
    const qint64 step = 1000;
    // 100000 points one second apart. Seconds 40000 to 41999 are skipped, a 2000 s hole, and two
    // spikes (999 and -999) hide among small values.
    for (int i = 0; i < 100'000; ++i) {
        if (i >= 40'000 && i < 42'000) continue;  // a half-hour hole
        const double v = i == 77'777 ? 999.0 : i == 12'345 ? -999.0 : (i % 100) * 0.01;
        points.push_back(TrendPointOf(kStart + i * step, QString::number(v), 192));
    }
    TTrendSeries s(QStringLiteral("BIG"));
    s.Load(std::move(points));
    // The usual step is found to be the one-second spacing, which is what lets the hole split the
    // line into two runs.
    ASSERT_TRUE(s.UsualStepMs());
    EXPECT_EQ(*s.UsualStepMs(), step);
    const TTrendView v = s.View(kStart, kStart + 100'000 * step, 500);
    EXPECT_EQ(v.runs.size(), 2u);
    // At 500 columns the thinned view keeps at most four points per column, counting one column
    // beyond each edge (502), yet both spikes survive.
    EXPECT_LE(v.PointCount(), 4u * 502);
    double lo = 0, hi = 0;
    for (const auto& run : v.runs)
        for (const QPointF& p : run) {
            lo = std::min(lo, p.y());
            hi = std::max(hi, p.y());
        }
    EXPECT_EQ(hi, 999.0);
    EXPECT_EQ(lo, -999.0);
    // Zoomed in to a few hundred points: every one of them, plus one beyond each edge.
    const TTrendView close = s.View(kStart + 50'000 * step, kStart + 50'299 * step, 500);
    ASSERT_EQ(close.runs.size(), 1u);
    EXPECT_EQ(close.runs[0].size(), 302u);
}

TEST(TrendModel, LiveValuesFindTheirPlaceAndAHistoryReadKeepsNewerOnes) {
    // Item names are matched without regard to case and come out in upper case, with the repeat
    // dropped. Records for items not in the list are ignored, so the first load keeps 2 points.
    TTrendModel model({QStringLiteral("st1.stage"), QStringLiteral("ST1.STAGE"), QStringLiteral("ST1.BATT")});
    EXPECT_EQ(model.Items(), (QStringList{QStringLiteral("ST1.STAGE"), QStringLiteral("ST1.BATT")}));
    model.Load(kStart, kStart + 10 * kMinute,
               {{QStringLiteral("ST1.STAGE"), kStart, QStringLiteral("2.40"), 192},
                {QStringLiteral("ST1.STAGE"), kStart + 2 * kMinute, QStringLiteral("2.50"), 192},
                {QStringLiteral("ST9.OTHER"), kStart, QStringLiteral("1"), 192}});
    EXPECT_EQ(model.PointCount(), 2u);
    // Add matches the item in any case and puts the point in time order between the two loaded
    // ones. The same item at the same time again is refused, as is an item not in the list. A time
    // past the loaded range is taken.
    EXPECT_TRUE(model.Add({QStringLiteral("st1.stage"), kStart + kMinute, QStringLiteral("2.45"), 192}));
    EXPECT_FALSE(model.Add({QStringLiteral("ST1.STAGE"), kStart + kMinute, QStringLiteral("2.45"), 192})) << "twice";
    EXPECT_FALSE(model.Add({QStringLiteral("ST9.OTHER"), kStart, QStringLiteral("1"), 192}));
    EXPECT_TRUE(model.Add({QStringLiteral("ST1.STAGE"), kStart + 11 * kMinute, QStringLiteral("2.60"), 68}));
    std::vector<QString> texts;
    for (const TTrendPoint& p : model.Find(QStringLiteral("ST1.STAGE"))->Points()) texts.push_back(p.text);
    EXPECT_EQ(texts, (std::vector<QString>{"2.40", "2.45", "2.50", "2.60"}));
    // A read of the history up to minute 10 replaces what it covers, not the live minute 11.
    model.Load(kStart, kStart + 10 * kMinute, {{QStringLiteral("ST1.STAGE"), kStart + 5 * kMinute, QStringLiteral("3"), 192}});
    texts.clear();
    for (const TTrendPoint& p : model.Find(QStringLiteral("ST1.STAGE"))->Points()) texts.push_back(p.text);
    EXPECT_EQ(texts, (std::vector<QString>{"3", "2.60"}));
    // Across 0 to 20 minutes only the values 3 and 2.60 remain, giving the span from 2.6 to 3.
    const auto span = model.Span(kStart, kStart + 20 * kMinute);
    ASSERT_TRUE(span);
    EXPECT_EQ(span->first, 2.6);
    EXPECT_EQ(span->second, 3.0);
    // Everything before minute 11 goes except the last earlier point (3 at minute 5), so the line
    // can still enter the chart from the left.
    model.DropBefore(kStart + 11 * kMinute);
    EXPECT_EQ(model.PointCount(), 2u) << "the last point before the edge stays, for the line into the chart";
}

TEST(TrendModel, CsvOfTheRangeShown) {
    TTrendModel model({QStringLiteral("ST1.STAGE"), QStringLiteral("ST1.NOTE")});
    model.Load(0, kStart + kMinute,
               {{QStringLiteral("ST1.STAGE"), kStart - kMinute, QStringLiteral("2.30"), 192},
                {QStringLiteral("ST1.STAGE"), kStart, QStringLiteral("2.40"), 192},
                {QStringLiteral("ST1.STAGE"), kStart, QStringLiteral("2.40"), 192},  // archived twice: one point
                {QStringLiteral("ST1.NOTE"), kStart + 500, QStringLiteral("gate \"A\", open"), -1},
                {QStringLiteral("ST1.STAGE"), kStart + kMinute, QStringLiteral("No value"), 0}});
    QString text;
    QTextStream out(&text);
    // The point a minute before kStart is outside the range written, and the point archived twice
    // is written once, so 3 rows. Rows follow the item list (STAGE, then NOTE) and times are
    // written in UTC with milliseconds. A quality of -1 leaves the field empty, and the quotes
    // inside the note are doubled inside a quoted field.
    EXPECT_EQ(model.WriteCsv(out, kStart, kStart + kMinute), 3u);
    out.flush();
    EXPECT_EQ(text,
              "item,time,value,quality\n"
              "ST1.STAGE,2027-01-15T08:00:00.000Z,2.40,192\n"
              "ST1.STAGE,2027-01-15T08:01:00.000Z,No value,0\n"
              "ST1.NOTE,2027-01-15T08:00:00.500Z,\"gate \"\"A\"\", open\",\n");
}

// The live hand-over: the shown items only, every value while there is room, and past the
// bound nothing but the request to read the history again.
TEST(TrendLiveFeed, PassesTheShownItemsFromWritingThreadsAndStaysBounded) {
    test::DataDatabase db;
    TTrendLiveBatch batch;
    std::size_t taken = 0;
    {
        // The feed is asked for the item in lower case yet receives the upper-case writes, and
        // ST2.OTHER never arrives. The default bound holds all 5000 records, so no reread is asked
        // for.
        TTrendLiveFeed feed(db.data, {QStringLiteral("st1.stage")}, batch);
        std::vector<std::thread> writers;
        for (const char* item : {"ST1.STAGE", "ST2.OTHER"})
            writers.emplace_back([&db, item] {
                for (int i = 0; i < 5000; ++i) db.Write(item, std::to_string(i));
            });
        for (auto& w : writers) w.join();
        const auto t = batch.Take();
        EXPECT_FALSE(t.reread);
        for (const TTrendRecord& r : t.records) EXPECT_EQ(r.item, QStringLiteral("ST1.STAGE"));
        taken = t.records.size();
        EXPECT_EQ(taken, 5000u);
        EXPECT_GT(t.records.back().ms, 0);
        EXPECT_EQ(t.records.back().quality, 192);
    }
    // Unsubscribed while a writer goes on: nothing reaches the batch any more.
    std::atomic<bool> stop{false};
    // The writer keeps going while a second feed on another batch is created and destroyed. The
    // first feed went at the end of the block above, so the first batch must stay empty despite
    // the steady writes.
    std::thread writer([&] {
        while (!stop) db.Write("ST1.STAGE", "1");
    });
    {
        TTrendLiveBatch other;
        TTrendLiveFeed feed(db.data, {QStringLiteral("ST1.STAGE")}, other);
        while (other.Take().records.empty()) std::this_thread::yield();
    }
    stop = true;
    writer.join();
    EXPECT_TRUE(batch.Take().records.empty());

    // Bound of three: the fourth record overflows, so the take holds no records and asks for a
    // reread. Taking resets that state, so the next push arrives normally as one record.
    TTrendLiveBatch small(3);
    for (int i = 0; i < 4; ++i) small.Push({QStringLiteral("ST1.STAGE"), i, QStringLiteral("1"), 192});
    auto over = small.Take();
    EXPECT_TRUE(over.reread);
    EXPECT_TRUE(over.records.empty());
    small.Push({QStringLiteral("ST1.STAGE"), 9, QStringLiteral("1"), 192});
    over = small.Take();
    EXPECT_FALSE(over.reread);
    EXPECT_EQ(over.records.size(), 1u);
}

} // namespace
} // namespace zk
