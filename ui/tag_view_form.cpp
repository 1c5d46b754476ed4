/*
 * Builds the Tag View window: a bar with the station combo, the name filter, the system-items box
 * and a count above a live table, with the proxy filter between the view and the model. The
 * constructor subscribes a feed that pushes database changes into batch_, then reads every value
 * once. Later, Flush hands what waits to the model through ApplyTakenBatch, or rereads everything
 * when the batch asks for it. Each control updates the proxy and the count, then emits
 * stateChanged with State(), which reads the controls and the header's sort indicator. Resort
 * sorts again only while unsorted_ is set.
 */
#include "ui/tag_view_form.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/live_table.h"

namespace zk {

namespace {
// Entry 0 of the combo stands for no station filter, so station names start at index 1.
const QString kAllStations = QStringLiteral("(All stations)");
}

TTagViewForm::TTagViewForm(TZKDataBase& database, const TTagViewState& state, int flushMs, QWidget* parent)
    : QWidget(parent), database_(database), model_(new TTagViewModel(this)), filter_(new TTagViewFilter(this)),
      wantedStation_(state.station) {
    setObjectName(QStringLiteral("TagViewForm"));
    setWindowTitle(QStringLiteral("Tag View"));

    stationBox_ = new QComboBox(this);
    stationBox_->setObjectName(QStringLiteral("cmbStation"));
    stationBox_->setToolTip(QStringLiteral("Show the items of one station or of all"));
    stationBox_->setMinimumContentsLength(12);
    stationBox_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    nameEdit_ = new QLineEdit(this);
    nameEdit_->setObjectName(QStringLiteral("edtNameFilter"));
    nameEdit_->setPlaceholderText(QStringLiteral("part of the item name"));
    nameEdit_->setToolTip(QStringLiteral("Show the items whose name contains this text (any letter case)"));
    nameEdit_->setClearButtonEnabled(true);
    systemBox_ = new QCheckBox(QStringLiteral("Show system items"), this);
    systemBox_->setObjectName(QStringLiteral("chkShowSystem"));
    systemBox_->setToolTip(QStringLiteral("Also show the '$' items of the stations and the server"));
    countLabel_ = new QLabel(this);
    countLabel_->setObjectName(QStringLiteral("lblCount"));

    auto* stationLabel = new QLabel(QStringLiteral("&Station:"), this);
    stationLabel->setBuddy(stationBox_);
    auto* nameLabel = new QLabel(QStringLiteral("&Item name contains:"), this);
    nameLabel->setBuddy(nameEdit_);
    auto* bar = new QHBoxLayout;
    bar->addWidget(stationLabel);
    bar->addWidget(stationBox_);
    bar->addSpacing(12);
    bar->addWidget(nameLabel);
    bar->addWidget(nameEdit_, 1);
    bar->addSpacing(12);
    bar->addWidget(systemBox_);
    bar->addSpacing(12);
    bar->addWidget(countLabel_);

    filter_->setSourceModel(model_);
    table_ = MakeLiveTable(this, filter_, QStringLiteral("tblTags"));
    table_->setAlternatingRowColors(true);
    // The value takes what the window has to spare ($CURRENT and $REALTIME are long); the
    // name, time and quality keep widths that fit their texts.
    table_->horizontalHeader()->setSectionResizeMode(TTagViewModel::ColValue, QHeaderView::Stretch);
    const QFontMetrics metrics = table_->fontMetrics();
    // Widths are measured from sample texts in the table's own font plus padding, so they follow
    // the font size.
    table_->setColumnWidth(TTagViewModel::ColName, metrics.horizontalAdvance(QStringLiteral("ST1.$LASTUPDATE:2")) + 40);
    table_->setColumnWidth(TTagViewModel::ColTime, metrics.horizontalAdvance(QStringLiteral("2026-12-13 05:10:08.546")) + 24);
    table_->setColumnWidth(TTagViewModel::ColQuality, metrics.horizontalAdvance(QStringLiteral("uncertain")) + 32);
    // Restores the saved sort before sortIndicatorChanged is connected below, so restoring emits
    // no stateChanged; State() later reads this indicator back.
    table_->sortByColumn(state.sortColumn, state.sortOrder);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(bar);
    layout->addWidget(table_, 1);
    resize(760, 460);

    // The controls and the filter take the saved state before their signals are connected, so
    // nothing here emits stateChanged.
    nameEdit_->setText(state.nameFilter);
    filter_->SetNameFilter(state.nameFilter);
    filter_->SetStation(state.station);
    systemBox_->setChecked(state.showSystem);
    filter_->SetShowSystem(state.showSystem);

    // Subscribed before the first read: a change between the two is applied again, not lost.
    feed_ = std::make_unique<TTagViewFeed>(database_, batch_);
    // wantedStation_ is already set, so the RefreshStations inside Reload selects the remembered
    // station on the first fill.
    Reload();

    connect(model_, &TTagViewModel::stationsChanged, this, [this] { RefreshStations(); });
    connect(stationBox_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Index 0 is "(All stations)" and -1 is an empty combo; both clear the station filter.
        // wantedStation_ follows the operator's choice so that a later refill keeps it.
        const QString station = index <= 0 ? QString() : stationBox_->itemText(index);
        wantedStation_ = station;
        filter_->SetStation(station);
        RefreshCount();
        emit stateChanged(State());
    });
    connect(nameEdit_, &QLineEdit::textChanged, this, [this](const QString& text) {
        filter_->SetNameFilter(text);
        RefreshCount();
        emit stateChanged(State());
    });
    connect(systemBox_, &QCheckBox::toggled, this, [this](bool on) {
        filter_->SetShowSystem(on);
        RefreshCount();
        emit stateChanged(State());
    });
    connect(table_->horizontalHeader(), &QHeaderView::sortIndicatorChanged, this, [this] {
        unsorted_ = false;  // the click sorted
        emit stateChanged(State());
    });
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    // Without a selection no menu appears; the items are emitted only when Trend is picked, not
    // when the menu is dismissed.
    connect(table_, &QTableView::customContextMenuRequested, this, [this](const QPoint& at) {
        const QStringList items = SelectedItems();
        if (items.isEmpty()) return;
        QMenu menu(this);
        QAction* trend = menu.addAction(QStringLiteral("&Trend\u2026"));
        trend->setObjectName(QStringLiteral("actTrend"));
        if (menu.exec(table_->viewport()->mapToGlobal(at)) == trend) emit trendRequested(items);
    });
    // Flush runs every flushMs and Resort every kResortMs on the GUI thread; both start only with
    // a positive flushMs.
    if (flushMs > 0) {
        StartTicking(this, flushMs, [this] { Flush(); });
        StartTicking(this, kResortMs, [this] { Resort(); });
    }
}

TTagViewForm::~TTagViewForm() { feed_.reset(); }

// A full read: Load resets the model, and the proxy and view rebuild from it, then the combo and
// the count follow the new rows. Flush also calls this when the batch asks for a reload.
void TTagViewForm::Reload() {
    model_->Load(database_.Values());
    RefreshStations();
    RefreshCount();
}

void TTagViewForm::Flush() {
    const TBatchOutcome outcome = ApplyTakenBatch(batch_, *model_, [this] { Reload(); });
    // With Nothing there is no work; with Reloaded, Reload has already refreshed the count and the
    // reset left the proxy sorted.
    if (outcome == TBatchOutcome::Nothing || outcome == TBatchOutcome::Reloaded) return;
    RefreshCount();
    // New rows wait at the end of the order until the next re-sort; changed values move rows
    // only in an order that depends on them.
    if (outcome == TBatchOutcome::RowsAdded || filter_->sortColumn() != TTagViewModel::ColName) unsorted_ = true;
}

void TTagViewForm::Resort() {
    // The flag is cleared before sorting; with no change since the last sort the call costs
    // nothing.
    if (!unsorted_) return;
    unsorted_ = false;
    filter_->sort(filter_->sortColumn(), filter_->sortOrder());
}

void TTagViewForm::RefreshStations() {
    const QStringList stations = model_->Stations();
    QStringList items;
    items.reserve(stations.size() + 1);
    items << kAllStations << stations;
    // The combo is rebuilt only when its entries differ, one by one, from "(All stations)" plus
    // the model's stations; refilling an unchanged list would clear the current choice for
    // nothing.
    bool same = stationBox_->count() == items.size();
    for (int i = 0; same && i < items.size(); ++i) same = stationBox_->itemText(i) == items[i];
    if (same) return;
    // Blocks currentIndexChanged while refilling, so clear() and addItems neither overwrite
    // wantedStation_ nor emit stateChanged.
    const QSignalBlocker block(stationBox_);
    stationBox_->clear();
    stationBox_->addItems(items);
    // A remembered station that has no rows yet stays chosen; it shows once its items appear.
    int index = 0;
    if (!wantedStation_.isEmpty()) {
        // With stations {A, B}, a wanted B gives indexOf 1, so index 2; a wanted C gives -1 + 1 =
        // 0, so C is appended as entry 3 and chosen.
        index = static_cast<int>(stations.indexOf(wantedStation_)) + 1;
        if (index == 0) {
            stationBox_->addItem(wantedStation_);
            index = stationBox_->count() - 1;
        }
    }
    stationBox_->setCurrentIndex(index);
}

void TTagViewForm::RefreshCount() {
    // The proxy's rows over the model's, as in "120 of 5000 items".
    countLabel_->setText(QStringLiteral("%1 of %2 items").arg(filter_->rowCount()).arg(model_->rowCount()));
}

QStringList TTagViewForm::SelectedItems() const {
    QStringList items;
    for (const QModelIndex& index : table_->selectionModel()->selectedRows(TTagViewModel::ColName))
        items << model_->RowName(filter_->mapToSource(index).row());
    return items;
}

TTagViewState TTagViewForm::State() const {
    TTagViewState state;
    // The wanted station rather than the combo text, so a remembered station without rows is still
    // kept.
    state.station = wantedStation_;
    state.nameFilter = nameEdit_->text();
    state.showSystem = systemBox_->isChecked();
    state.sortColumn = table_->horizontalHeader()->sortIndicatorSection();
    state.sortOrder = table_->horizontalHeader()->sortIndicatorOrder();
    return state;
}

} // namespace zk
