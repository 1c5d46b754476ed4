#pragma once
// A station's values for the operator, read-only: its sensors with value, units, source time
// and quality; the station's '$' system items behind "Show system items", off at first.
// "Trend…" (a button and the table's context menu) asks for a trend of the numeric items
// chosen: the window only says so through TrendRequested, whoever owns it draws the trend.
//
// Changes arrive through a TTagChangeBatch fed with this station's items only; a timer of the
// GUI thread applies what waits every kFlushMs.
#include <QWidget>

#include <map>
#include <memory>

#include "ui/station_values_model.h"

class QAction;
class QCheckBox;
class QLabel;
class QPushButton;
class QTableView;

namespace zk {

class TStationValuesForm final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kFlushMs = 250;

    // flushMs 0: no timer; the owner calls Flush (the tests do).
    TStationValuesForm(TZKDataBase& database, const QString& station, std::map<QString, QString> units,
                       int flushMs = kFlushMs, QWidget* parent = nullptr);
    // Unsubscribes first: once the feed is gone no notifying thread can reach the batch.
    ~TStationValuesForm() override;

    void Flush();
    // The full names of the chosen rows whose values are numbers, in the table's order.
    QStringList ChosenNumericItems() const;
    // Emits TrendRequested for the chosen numeric items; nothing when there are none.
    void RequestTrend();

    const QString& Station() const { return model_->Station(); }
    TStationValuesModel& Model() { return *model_; }
    TStationValuesFilter& Filter() { return *filter_; }
    QTableView* Table() const { return table_; }
    QCheckBox* SystemBox() const { return systemBox_; }
    QPushButton* TrendButton() const { return trendButton_; }
    QAction* TrendAction() const { return trendAction_; }

signals:
    // A trend of these items ("ST1.STAGE", ...) is wanted.
    void TrendRequested(QStringList items);

private:
    void Reload();
    void RefreshTrend();
    void RefreshCount();

    TZKDataBase& database_;
    TTagChangeBatch batch_;
    TStationValuesModel* model_;
    TStationValuesFilter* filter_;
    std::unique_ptr<TTagViewFeed> feed_;  // declared after what it feeds: destroyed first
    QCheckBox* systemBox_;
    QLabel* countLabel_;
    QPushButton* trendButton_;
    QAction* trendAction_;
    QTableView* table_;
};

} // namespace zk
