/*
 * Shows one station's values in a sortable table and keeps them current. The table views a
 * TStationValuesFilter over a TStationValuesModel. A TTagViewFeed pushes changes of this station's
 * items into batch_. Flush runs on a timer, or is called by the owner, and applies what waits to
 * the model or reloads it whole. The Trend button and its context-menu action are enabled only
 * while the chosen rows hold at least one numeric value, and RequestTrend passes those names out
 * through TrendRequested.
 */
#include "ui/station_values_form.h"

#include <QAction>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "ui/live_table.h"

#include <algorithm>

namespace zk {

TStationValuesForm::TStationValuesForm(TZKDataBase& database, const QString& station, std::map<QString, QString> units,
                                       int flushMs, QWidget* parent)
    : QWidget(parent), database_(database), model_(new TStationValuesModel(station, std::move(units), this)),
      filter_(new TStationValuesFilter(this)) {
    setObjectName(QStringLiteral("StationValuesForm"));
    setWindowTitle(QStringLiteral("Values of %1").arg(station));

    systemBox_ = new QCheckBox(QStringLiteral("Show system items"), this);
    systemBox_->setObjectName(QStringLiteral("chkShowSystem"));
    systemBox_->setToolTip(QStringLiteral("Also show the station's '$' items (counters, inbox, poll status, ...)"));
    countLabel_ = new QLabel(this);
    countLabel_->setObjectName(QStringLiteral("lblCount"));
    trendButton_ = new QPushButton(QStringLiteral("&Trend…"), this);
    trendButton_->setObjectName(QStringLiteral("btnTrend"));
    trendButton_->setToolTip(QStringLiteral("Show a trend of the chosen items that hold numbers"));
    trendAction_ = new QAction(QStringLiteral("&Trend…"), this);
    trendAction_->setObjectName(QStringLiteral("actTrend"));
    auto* bar = new QHBoxLayout;
    bar->addWidget(systemBox_);
    bar->addStretch(1);
    bar->addWidget(countLabel_);
    bar->addSpacing(12);
    bar->addWidget(trendButton_);

    filter_->setSourceModel(model_);
    table_ = MakeLiveTable(this, filter_, QStringLiteral("tblValues"));
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->horizontalHeader()->setSectionResizeMode(TStationValuesModel::ColValue, QHeaderView::Stretch);
    const QFontMetrics metrics = table_->fontMetrics();
    // Widths come from sample texts measured in the table's font plus padding, so the longest
    // expected entry of each column fits; Value stretches to take the rest.
    table_->setColumnWidth(TStationValuesModel::ColItem, metrics.horizontalAdvance(QStringLiteral("$LASTUPDATE:2")) + 30);
    table_->setColumnWidth(TStationValuesModel::ColUnits, metrics.horizontalAdvance(QStringLiteral("Units")) + 40);
    table_->setColumnWidth(TStationValuesModel::ColTime, metrics.horizontalAdvance(QStringLiteral("2026-12-13 05:10:08")) + 24);
    table_->setColumnWidth(TStationValuesModel::ColQuality,
                           metrics.horizontalAdvance(QStringLiteral("Uncertain (last usable value)")) + 24);
    // Sorting goes through the filter's sort role, so the item column orders by the upper-case
    // item name and letter case does not matter.
    table_->sortByColumn(TStationValuesModel::ColItem, Qt::AscendingOrder);
    table_->setContextMenuPolicy(Qt::ActionsContextMenu);
    table_->addAction(trendAction_);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(bar);
    layout->addWidget(table_, 1);
    resize(720, 300);

    // Subscribed before the first read: a change between the two is applied again, not lost.
    const std::string stationText = station.toStdString();
    // The predicate captures its own std::string copy of the station, so the feed drops other
    // stations' items with the same case-insensitive rule the model uses.
    feed_ = std::make_unique<TTagViewFeed>(database_, batch_, [stationText](std::string_view name) {
        return IsItemOfStation(name, stationText);
    });
    Reload();

    connect(systemBox_, &QCheckBox::toggled, this, [this](bool on) {
        filter_->SetShowSystem(on);
        RefreshCount();
    });
    // Any change of the chosen rows checks again whether Trend has a numeric item to act on.
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { RefreshTrend(); });
    connect(trendButton_, &QPushButton::clicked, this, [this] { RequestTrend(); });
    connect(trendAction_, &QAction::triggered, this, [this] { RequestTrend(); });
    if (flushMs > 0) StartTicking(this, flushMs, [this] { Flush(); });
}

TStationValuesForm::~TStationValuesForm() { feed_.reset(); }

void TStationValuesForm::Reload() {
    // A full load resets the model, which drops the selection and can change the row count, so
    // both the trend state and the count are computed again.
    model_->Load(database_.Values());
    RefreshTrend();
    RefreshCount();
}

void TStationValuesForm::Flush() {
    const TBatchOutcome outcome = ApplyTakenBatch(batch_, *model_, [this] { Reload(); });
    // Nothing means no change waited; Reloaded has already refreshed everything through Reload.
    if (outcome == TBatchOutcome::Nothing || outcome == TBatchOutcome::Reloaded) return;
    // Only new rows change the totals; updated values keep the row count, and the filter hides by
    // name, which an update never changes.
    if (outcome == TBatchOutcome::RowsAdded) RefreshCount();
    RefreshTrend();  // a chosen value may have become a number, or stopped being one
}

QStringList TStationValuesForm::ChosenNumericItems() const {
    QModelIndexList rows = table_->selectionModel()->selectedRows();
    // selectedRows lists rows in the order they were chosen; sorting by proxy row gives the
    // top-to-bottom order the operator sees.
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    QStringList items;
    for (const QModelIndex& index : rows) {
        // The proxy row differs from the model row once the table is sorted or system items are
        // hidden, so the index is mapped back first.
        const TStationValuesModel::Row& row = model_->RowAt(filter_->mapToSource(index).row());
        if (row.isNumber) items << row.name;
    }
    return items;
}

void TStationValuesForm::RequestTrend() {
    const QStringList items = ChosenNumericItems();
    if (!items.isEmpty()) emit TrendRequested(items);
}

void TStationValuesForm::RefreshTrend() {
    const bool any = !ChosenNumericItems().isEmpty();
    trendButton_->setEnabled(any);
    trendAction_->setEnabled(any);
}

void TStationValuesForm::RefreshCount() {
    // The first number counts what the filter shows and the second counts every row, for example
    // "12 of 20 items" with 8 '$' items hidden while the box is off.
    countLabel_->setText(QStringLiteral("%1 of %2 items").arg(filter_->rowCount()).arg(model_->rowCount()));
}

} // namespace zk
