#pragma once
// A trend window: the history and the live values of one or more numeric items, drawn with
// Qt Charts. The last 24 hours by default (a range selector chooses another span); drag a
// rubber band or turn the wheel over the chart to zoom, drag with the right button (or the
// arrow buttons) to pan, "Now" to follow the present again. Gaps stay gaps, uncertain points
// are orange triangles and bad points red squares. "Export CSV..." writes the range shown.
//
// The history comes from the data store through an ITrendHistory; the live values through a
// TTrendLiveBatch taken by a timer, so a port worker never waits for the window. What the
// chart is given is thinned to the pixels it has (TTrendSeries::View), so a redraw costs the
// same for a day or a year of values.
#include <QChartView>
#include <QScatterSeries>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

#include "core/tag_database.h"
#include "ui/trend_model.h"
#include "ui/trend_source.h"

class QComboBox;
class QDateTimeAxis;
class QLabel;
class QLineSeries;
class QTimer;
class QToolButton;
class QValueAxis;

namespace zk {

// The chart with the wheel and right-button drag of a trend; the rubber band is QChartView's.
class TTrendChartView final : public QChartView {
    Q_OBJECT
public:
    explicit TTrendChartView(QChart* chart, QWidget* parent = nullptr);

signals:
    // factor < 1 zooms in; `atX` is the plot's x (0..1 of its width) to keep in place.
    void zoomAsked(double factor, double atX);
    // A share of the plot's width to move by (positive: later).
    void panAsked(double share);

protected:
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    double PlotShare(double x) const;
    bool dragging_ = false;
    double dragX_ = 0.0;
};

class TTrendForm final : public QWidget {
    Q_OBJECT
public:
    // Live values are applied this often.
    static constexpr int kFlushMs = 1000;
    static constexpr qint64 kDefaultSpanMs = 24LL * 3600 * 1000;
    // A read that failed (no data store yet) is tried again after this many flushes.
    static constexpr int kRetryFlushes = 30;
    // Line series kept per item; the runs past this many are drawn as dots.
    static constexpr int kMaxRunsPerItem = 200;

    // `history` is used for every read, `live` (none: history only) for the live values.
    // flushMs 0: no timers; the owner calls Flush (the tests do).
    TTrendForm(const QStringList& items, ITrendHistory& history, TZKDataBase* live, int flushMs = kFlushMs,
               QWidget* parent = nullptr);
    ~TTrendForm() override;

    // Applies the live values that wait (the timer calls it); while following, the range
    // moves on to the present. After a failed read it reads again now and then: a data store
    // that comes up later (zkrtu's watchdog starts it within a minute) fills the window.
    void Flush();
    // Reads the history of the range shown (the whole span up to now while following).
    void Reload();
    // Shows [fromMs, toMs]; stops following the present. Reads what is not loaded yet.
    void ShowRange(qint64 fromMs, qint64 toMs);
    // The span chosen in the range selector, ending now, following the present.
    void ShowLast(qint64 spanMs);
    void Zoom(double factor, double atShare = 0.5);
    void Pan(double share);
    // The range shown as CSV (TTrendModel::WriteCsv); false with `error` set when the file
    // cannot be written.
    bool ExportCsv(const QString& path, QString* error = nullptr) const;

    const TTrendModel& Model() const { return model_; }
    qint64 ViewFrom() const { return viewFrom_; }
    qint64 ViewTo() const { return viewTo_; }
    bool Following() const { return following_; }
    bool Loading() const { return pending_ != 0; }
    QChart* Chart() const { return chart_; }
    TTrendChartView* ChartView() const { return view_; }
    QLabel* StatusLabel() const { return status_; }
    QComboBox* RangeBox() const { return rangeBox_; }
    // What the last redraw handed to the chart, over all items (for the tests and the bench).
    std::size_t DrawnPoints() const { return drawnPoints_; }
    // Rebuilds the series of the range shown (called after every change).
    void Redraw();

private:
    struct ItemSeries {
        std::vector<QLineSeries*> runs;
        QScatterSeries* lone = nullptr;
        QColor colour;
    };
    void SetView(qint64 fromMs, qint64 toMs, bool following);
    void LoadIfNeeded();
    void OnAxisRange();
    void ShowStatus();
    void AskExport();
    QLineSeries* RunSeries(std::size_t item, std::size_t run);
    // A series of dots on both axes.
    QScatterSeries* AddDots(const QString& name, QScatterSeries::MarkerShape shape, double size, const QColor& fill,
                            const QColor& border);
    int PlotColumns() const;

    TTrendModel model_;
    ITrendHistory& history_;
    TTrendLiveBatch batch_;
    std::unique_ptr<TTrendLiveFeed> feed_;
    QChart* chart_;
    TTrendChartView* view_;
    QDateTimeAxis* timeAxis_;
    QValueAxis* valueAxis_;
    std::vector<ItemSeries> series_;
    QScatterSeries* uncertain_;
    QScatterSeries* bad_;
    QComboBox* rangeBox_;
    QLabel* status_;
    QTimer* flushTimer_ = nullptr;
    QTimer* loadTimer_ = nullptr;
    qint64 spanMs_ = kDefaultSpanMs;
    qint64 viewFrom_ = 0;
    qint64 viewTo_ = 0;
    bool following_ = true;
    bool settingAxes_ = false;
    quint64 pending_ = 0;     // the read whose answer counts; 0: none under way
    quint64 nextRead_ = 0;
    QString readError_;
    int flushesSinceFailure_ = 0;
    std::size_t drawnPoints_ = 0;
};

} // namespace zk
