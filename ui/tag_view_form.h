#pragma once
// "Tag View": the live values of the DATA items for the operator, read-only. A station combo
// and a name filter narrow the table; a click on a column heading sorts by it.
//
// Changes arrive through a TTagChangeBatch fed by the database on the writing threads; a
// timer of the GUI thread applies what waits every kFlushMs, so the table follows 10,000
// changes a second without the port workers ever waiting for the window.
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "ui/tag_view_model.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QTableView;

namespace zk {

// What the operator chose, kept by the wiring so that the window opens again as it was left.
struct TTagViewState {
    QString station;  // empty: all stations
    QString nameFilter;
    bool showSystem = false;  // the '$' items of the stations and the server
    int sortColumn = TTagViewModel::ColName;
    Qt::SortOrder sortOrder = Qt::AscendingOrder;
};

class TTagViewForm final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kFlushMs = 150;
    // The order is brought up to date this often while values change (value, time or quality
    // order) or new items arrive (any order): a re-sort of 100,000 rows costs tens of
    // milliseconds, too much for every flush.
    static constexpr int kResortMs = 2000;

    // flushMs 0: no timers; the owner calls Flush and Resort (the tests do).
    TTagViewForm(TZKDataBase& database, const TTagViewState& state, int flushMs = kFlushMs,
                 QWidget* parent = nullptr);
    // Unsubscribes first: once the feed is gone no notifying thread can reach the batch.
    ~TTagViewForm() override;

    // Applies what waits in the batch (the timer calls it).
    void Flush();
    // Sorts again when changes arrived since the last sort and the order depends on values.
    void Resort();
    TTagViewState State() const;

    TTagViewModel& Model() { return *model_; }
    TTagViewFilter& Filter() { return *filter_; }
    QTableView* Table() const { return table_; }
    QComboBox* StationBox() const { return stationBox_; }
    QLineEdit* NameEdit() const { return nameEdit_; }
    QCheckBox* SystemBox() const { return systemBox_; }
    QLabel* CountLabel() const { return countLabel_; }

    // The names of the selected rows, in the order shown.
    QStringList SelectedItems() const;

signals:
    void stateChanged(const zk::TTagViewState& state);
    // "Trend..." in the table's context menu, for the selected items.
    void trendRequested(const QStringList& items);

private:
    void Reload();
    void RefreshStations();
    void RefreshCount();

    TZKDataBase& database_;
    TTagChangeBatch batch_;
    TTagViewModel* model_;
    TTagViewFilter* filter_;
    std::unique_ptr<TTagViewFeed> feed_;  // declared last: destroyed before what it feeds
    QComboBox* stationBox_;
    QLineEdit* nameEdit_;
    QCheckBox* systemBox_;
    QLabel* countLabel_;
    QTableView* table_;
    bool unsorted_ = false;
    QString wantedStation_;  // the remembered station, until a row of it appears
};

} // namespace zk
