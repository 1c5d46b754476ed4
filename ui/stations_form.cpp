/*
 * Builds the Stations window: a filter line, a count, a Values button and a table viewing a
 * TStationsFilter over a TStationsModel. A TTagViewFeed pushes changes of station health items
 * into batch_. Flush applies them to the model and sets stale_ when the visible order or filter
 * may be out of date. Refresh runs on a slower timer and filters and sorts again only while stale_
 * is set. The filter text and sort are restored from a TStationsState and reported back through
 * stateChanged; the chosen station goes out through stationActivated.
 */
#include "ui/stations_form.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "ui/live_table.h"

namespace zk {

TStationsForm::TStationsForm(TZKDataBase& database, StationList stations, TStationsModel::PlaceLookup place,
                             const TStationsState& state, int flushMs, QWidget* parent)
    : QWidget(parent), database_(database), stations_(std::move(stations)),
      model_(new TStationsModel(std::move(place), this)), filter_(new TStationsFilter(this)) {
    setObjectName(QStringLiteral("StationsForm"));
    setWindowTitle(QStringLiteral("Stations"));

    filterEdit_ = new QLineEdit(this);
    filterEdit_->setObjectName(QStringLiteral("edtFilter"));
    filterEdit_->setPlaceholderText(QStringLiteral("part of a station, health, port, route or reason"));
    filterEdit_->setToolTip(QStringLiteral("Show the stations whose name, health, port, route or failure reason "
                                           "contains this text (any letter case)"));
    filterEdit_->setClearButtonEnabled(true);
    auto* filterLabel = new QLabel(QStringLiteral("&Filter:"), this);
    filterLabel->setBuddy(filterEdit_);
    countLabel_ = new QLabel(this);
    countLabel_->setObjectName(QStringLiteral("lblCount"));
    valuesButton_ = new QPushButton(QStringLiteral("&Values…"), this);
    valuesButton_->setObjectName(QStringLiteral("btnValues"));
    valuesButton_->setToolTip(QStringLiteral("Show the values of the chosen station (or double-click its row)"));
    // Disabled until a row becomes current, since until then there is no station to show.
    valuesButton_->setEnabled(false);
    auto* bar = new QHBoxLayout;
    bar->addWidget(filterLabel);
    bar->addWidget(filterEdit_, 1);
    bar->addSpacing(12);
    bar->addWidget(countLabel_);
    bar->addSpacing(12);
    bar->addWidget(valuesButton_);

    filter_->setSourceModel(model_);
    table_ = MakeLiveTable(this, filter_, QStringLiteral("tblStations"));
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    QHeaderView* header = table_->horizontalHeader();
    header->setSectionResizeMode(TStationsModel::ColReason, QHeaderView::Stretch);
    const QFontMetrics metrics = table_->fontMetrics();
    // One width serves all three time columns, taken from a sample time text plus padding.
    const int time = metrics.horizontalAdvance(QStringLiteral("12/13/2026 05:10:08")) + 20;
    table_->setColumnWidth(TStationsModel::ColStation, metrics.horizontalAdvance(QStringLiteral("STATION10")) + 30);
    table_->setColumnWidth(TStationsModel::ColHealth, metrics.horizontalAdvance(QStringLiteral("NEVER POLLED")) + 24);
    table_->setColumnWidth(TStationsModel::ColLastGood, time);
    table_->setColumnWidth(TStationsModel::ColNextPoll, time);
    table_->setColumnWidth(TStationsModel::ColLastFailure, time);
    table_->setColumnWidth(TStationsModel::ColFailures, metrics.horizontalAdvance(QStringLiteral("Failures")) + 24);
    table_->setColumnWidth(TStationsModel::ColPort, metrics.horizontalAdvance(QStringLiteral("COM1, COM2")) + 24);
    table_->setColumnWidth(TStationsModel::ColRoute, metrics.horizontalAdvance(QStringLiteral("COM1: RELAY_ST1")) + 24);
    // The saved sort is applied before sortIndicatorChanged is connected, so restoring it emits no
    // stateChanged.
    table_->sortByColumn(state.sortColumn, state.sortOrder);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(bar);
    layout->addWidget(table_, 1);
    resize(1260, 320);

    // The saved text goes to the edit and to the proxy directly, because the textChanged
    // connection that would pass it on is made only further down.
    filterEdit_->setText(state.filter);
    filter_->SetText(state.filter);

    // Subscribed before the first read: a change between the two is applied again, not lost.
    feed_ = std::make_unique<TTagViewFeed>(database_, batch_,
                                           [](std::string_view name) { return StationHealthItem(name).has_value(); });
    Reload();

    connect(filterEdit_, &QLineEdit::textChanged, this, [this](const QString& text) {
        filter_->SetText(text);
        RefreshCount();
        // The owner keeps each new state so the window can reopen as it was left.
        emit stateChanged(State());
    });
    connect(header, &QHeaderView::sortIndicatorChanged, this, [this] { emit stateChanged(State()); });
    connect(table_, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        if (!index.isValid()) return;
        // The double-clicked proxy row is mapped to the model row to find its station.
        emit stationActivated(model_->RowAt(filter_->mapToSource(index).row()).station);
    });
    connect(table_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this] { valuesButton_->setEnabled(!CurrentStation().isEmpty()); });
    connect(valuesButton_, &QPushButton::clicked, this, [this] {
        if (const QString station = CurrentStation(); !station.isEmpty()) emit stationActivated(station);
    });
    if (flushMs > 0) {
        StartTicking(this, flushMs, [this] { Flush(); });
        // Both timers start only with a positive flushMs, so without it Refresh also waits for its
        // owner.
        StartTicking(this, kRefreshMs, [this] { Refresh(); });
    }
}

TStationsForm::~TStationsForm() { feed_.reset(); }

void TStationsForm::Reload() {
    // An unset station list loads no rows; stations then appear only as health changes arrive
    // through Apply.
    model_->Load(stations_ ? stations_() : std::vector<std::string>{}, database_);
    // The proxy does not sort or filter by itself, so a full load is followed by an explicit
    // refresh.
    filter_->Refresh();
    RefreshCount();
}

void TStationsForm::Flush() {
    const TBatchOutcome outcome = ApplyTakenBatch(batch_, *model_, [this] { Reload(); });
    // Nothing means no change waited; Reloaded has already refreshed the order, the filter and the
    // count.
    if (outcome == TBatchOutcome::Nothing || outcome == TBatchOutcome::Reloaded) return;
    if (outcome == TBatchOutcome::RowsAdded) RefreshCount();
    // Rows move only in an order or a filter that looks at what changed; the station order
    // without a filter moves nothing but new rows.
    stale_ = stale_ || outcome == TBatchOutcome::RowsAdded || filter_->sortColumn() != TStationsModel::ColStation ||
             !filter_->Text().isEmpty();
}

void TStationsForm::Refresh() {
    if (!stale_) return;
    // The flag is cleared before refreshing, so changes flushed later set it again for the next
    // tick.
    stale_ = false;
    filter_->Refresh();
    RefreshCount();
}

void TStationsForm::RefreshCount() {
    // Visible rows first, then every station the model holds.
    countLabel_->setText(QStringLiteral("%1 of %2 stations").arg(filter_->rowCount()).arg(model_->rowCount()));
}

QString TStationsForm::CurrentStation() const {
    const QModelIndex current = table_->currentIndex();
    // No current row gives an empty name, which the callers treat as no choice.
    if (!current.isValid()) return {};
    return model_->RowAt(filter_->mapToSource(current).row()).station;
}

TStationsState TStationsForm::State() const {
    TStationsState state;
    state.filter = filterEdit_->text();
    // The sort is read from the header's indicator, which holds the column and order the operator
    // last chose.
    state.sortColumn = table_->horizontalHeader()->sortIndicatorSection();
    state.sortOrder = table_->horizontalHeader()->sortIndicatorOrder();
    return state;
}

} // namespace zk
