#pragma once
// "Stations": the network at a glance for the operator, read-only. One row per station,
// coloured by health; a filter line narrows the rows, a click on a heading sorts, and a
// double-click (or "Values…") asks for that station's values.
//
// Health changes arrive through a TTagChangeBatch fed only with the stations' health items;
// a timer of the GUI thread applies what waits every kFlushMs and brings the order and the
// filter up to date every kRefreshMs, so neither the port workers nor the lifecycle's checks
// ever wait for the window.
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/stations_model.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace zk {

// What the operator chose, kept by the wiring so that the window opens again as it was left.
struct TStationsState {
    QString filter;
    int sortColumn = TStationsModel::ColStation;
    Qt::SortOrder sortOrder = Qt::AscendingOrder;
};

class TStationsForm final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kFlushMs = 250;
    static constexpr int kRefreshMs = 1000;
    // The stations of the setup, asked at the opening and whenever the database replaced its
    // items.
    using StationList = std::function<std::vector<std::string>()>;

    // flushMs 0: no timers; the owner calls Flush and Refresh (the tests do).
    TStationsForm(TZKDataBase& database, StationList stations, TStationsModel::PlaceLookup place,
                  const TStationsState& state, int flushMs = kFlushMs, QWidget* parent = nullptr);
    // Unsubscribes first: once the feed is gone no notifying thread can reach the batch.
    ~TStationsForm() override;

    // Applies what waits in the batch (the timer calls it).
    void Flush();
    // Filters and sorts again when changes arrived since the last time.
    void Refresh();
    TStationsState State() const;
    // The station of the current row, empty when none is chosen.
    QString CurrentStation() const;

    TStationsModel& Model() { return *model_; }
    TStationsFilter& Filter() { return *filter_; }
    QTableView* Table() const { return table_; }
    QLineEdit* FilterEdit() const { return filterEdit_; }
    QLabel* CountLabel() const { return countLabel_; }
    QPushButton* ValuesButton() const { return valuesButton_; }

signals:
    void stateChanged(const zk::TStationsState& state);
    // The operator asked for the values of `station`.
    void stationActivated(const QString& station);

private:
    void Reload();
    void RefreshCount();

    TZKDataBase& database_;
    StationList stations_;
    TTagChangeBatch batch_;
    TStationsModel* model_;
    TStationsFilter* filter_;
    std::unique_ptr<TTagViewFeed> feed_;  // declared after what it feeds: destroyed first
    QLineEdit* filterEdit_;
    QLabel* countLabel_;
    QPushButton* valuesButton_;
    QTableView* table_;
    bool stale_ = false;
};

} // namespace zk
