/*
 * Turns a station's items into a table model, plus a proxy that hides its system items. rows_
 * holds one Row per item, and rowOf_ maps each full name in upper case to that row's index, so the
 * two must change together. Load rebuilds both inside a model reset, and Apply either refills a
 * row in place or appends a new one inside an insert. IsItemOfStation is the one test both paths
 * use to drop other stations' items. data serves display text, a typed SortRole value and the full
 * name, and the filter sorts through SortRole.
 */
#include "ui/station_values_model.h"

#include <QColor>

#include <limits>
#include <utility>

namespace zk {

bool IsItemOfStation(std::string_view name, std::string_view station) {
    // An empty station matches nothing, and the name needs the station, a dot and at least one
    // more character: with station "st1", "ST1.FLOW" passes, "ST1." is too short, and "ST10.FLOW"
    // fails because its fourth character is '0'.
    if (station.empty() || name.size() <= station.size() + 1 || name[station.size()] != '.') return false;
    for (std::size_t i = 0; i < station.size(); ++i) {
        // Only ASCII a to z are folded to upper case; every other byte must match exactly.
        auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
        if (up(name[i]) != up(station[i])) return false;
    }
    return true;
}

// stationText_ is built from station_ after the move into it, which works because station_ is
// declared first and so is initialised first.
TStationValuesModel::TStationValuesModel(QString station, std::map<QString, QString> units, QObject* parent)
    : QAbstractTableModel(parent), station_(std::move(station)), stationText_(station_.toStdString()),
      units_(std::move(units)) {}

TStationValuesModel::Row TStationValuesModel::MakeRow(const std::string& name) const {
    Row row;
    row.name = QString::fromStdString(name);
    // The item is whatever follows the station and its dot, spelled as in the name.
    row.item = row.name.mid(station_.size() + 1);
    // Items without an entry in units_ keep empty units.
    if (auto it = units_.find(row.item.toUpper()); it != units_.end()) row.units = it->second;
    return row;
}

void TStationValuesModel::Fill(Row& row, const std::string& value, double timeStamp, Quality quality) const {
    row.value = QString::fromStdString(value);
    const auto number = NumericValue(value);
    row.isNumber = number.has_value();
    // A text value leaves number at 0.0; isNumber is what tells a real zero apart.
    row.number = number.value_or(0.0);
    row.timeStamp = timeStamp;
    row.quality = quality;
}

void TStationValuesModel::Load(const std::vector<TItemEvent>& items) {
    beginResetModel();
    rows_.clear();
    rowOf_.clear();
    for (const TItemEvent& e : items) {
        if (!IsItemOfStation(e.name, stationText_)) continue;
        Row row = MakeRow(e.name);
        // The index is taken before the push because rows_.size() is where the row will land; a
        // second name differing only in case finds the key taken and is skipped, so the first one
        // wins.
        if (!rowOf_.try_emplace(row.name.toUpper(), static_cast<int>(rows_.size())).second) continue;
        Fill(row, e.value, e.MeasuredAt(), e.quality);
        rows_.push_back(std::move(row));
    }
    endResetModel();
}

void TStationValuesModel::Apply(const std::vector<TTagChange>& changes) {
    // A station has tens of items: a signal per changed row costs nothing worth saving.
    for (const TTagChange& change : changes) {
        if (!IsItemOfStation(change.name, stationText_)) continue;
        const QString key = QString::fromStdString(change.name).toUpper();
        auto it = rowOf_.find(key);
        if (it == rowOf_.end()) {
            // New items go to the end, so the indexes already in rowOf_ stay valid.
            const int at = static_cast<int>(rows_.size());
            Row row = MakeRow(change.name);
            Fill(row, change.value, change.timeStamp, change.quality);
            beginInsertRows({}, at, at);
            rows_.push_back(std::move(row));
            rowOf_.emplace(key, at);
            endInsertRows();
            continue;
        }
        // A known item is refilled in place and its whole row is reported changed, since value,
        // time, quality and the quality colours can all differ.
        Fill(rows_[static_cast<std::size_t>(it->second)], change.value, change.timeStamp, change.quality);
        emit dataChanged(index(it->second, 0), index(it->second, ColumnCount - 1));
    }
}

int TStationValuesModel::RowOf(const QString& name) const {
    auto it = rowOf_.find(name.toUpper());
    // Gives -1 when the name is not in the table; letter case does not matter.
    return it == rowOf_.end() ? -1 : it->second;
}

int TStationValuesModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TStationValuesModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant TStationValuesModel::data(const QModelIndex& index, int role) const {
    // Indexes past the end, such as a stale one, yield no data.
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    // The tooltip shows the same text as the cell, so a cut-off value can be read whole.
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        switch (index.column()) {
        case ColItem: return row.item;
        case ColValue: return row.value;
        case ColUnits: return row.units;
        case ColTime: return TagTimeText(row.timeStamp);
        case ColQuality: return TagQualityText(row.quality);
        default: return {};
        }
    }
    if (role == SortRole) {
        switch (index.column()) {
        // Upper case makes the item sort ignore letter case.
        case ColItem: return row.item.toUpper();
        // Numbers by their value and before texts: "9" before "10".
        case ColValue: return row.isNumber ? QVariant(row.number) : QVariant(std::numeric_limits<double>::max());
        case ColUnits: return row.units;
        // Times sort by their numeric stamp, not by their text.
        case ColTime: return row.timeStamp;
        case ColQuality: return static_cast<int>(row.quality);
        default: return {};
        }
    }
    if (role == NameRole) return row.name;
    if (role == Qt::TextAlignmentRole && index.column() == ColValue && row.isNumber)
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    // Both colours come from the row's quality, so the whole row marks an uncertain or bad value.
    if (role == Qt::BackgroundRole || role == Qt::ForegroundRole) return TagQualityColour(row.quality, role);
    return {};
}

QVariant TStationValuesModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
    case ColItem: return QStringLiteral("Sensor");
    case ColValue: return QStringLiteral("Value");
    case ColUnits: return QStringLiteral("Units");
    case ColTime: return QStringLiteral("Source Time");
    case ColQuality: return QStringLiteral("Quality");
    default: return {};
    }
}

Qt::ItemFlags TStationValuesModel::flags(const QModelIndex& index) const {
    // Rows can be selected but not edited.
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

TStationValuesFilter::TStationValuesFilter(QObject* parent) : QSortFilterProxyModel(parent) {
    // The proxy sorts by the model's SortRole values, so numbers and times order as values rather
    // than as displayed text.
    setSortRole(TStationValuesModel::SortRole);
    // A station's tens of rows re-sort per change at no cost worth a timer.
    setDynamicSortFilter(true);
}

void TStationValuesFilter::SetShowSystem(bool show) {
    // Setting the current value again skips a needless re-filter.
    if (show == showSystem_) return;
    showSystem_ = show;
    invalidateFilter();
}

bool TStationValuesFilter::filterAcceptsRow(int sourceRow, const QModelIndex&) const {
    // The source model must be a TStationValuesModel; the test looks at the full item name.
    return showSystem_ || !IsSystemItem(static_cast<const TStationValuesModel*>(sourceModel())->RowAt(sourceRow).name);
}

} // namespace zk
