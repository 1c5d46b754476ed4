/*
 * Models one row per station from its health items, and sorts and filters those rows for the
 * Stations table. Each Row keeps the text to show next to a parsed value for sorting (a time, a
 * count or a health state), and rowOf_ maps each station name in upper case to its row. Load
 * rebuilds every row from a station list and the database's current events. Apply maps each health
 * change to its station and field, updates known rows, appends unknown stations in one insert and
 * reports touched rows in contiguous runs. The filter acts only on request, matches text in five
 * fields and breaks every tie by station.
 */
#include "ui/stations_model.h"

#include <QColor>

#include <algorithm>
#include <charconv>

#include "core/list_helpers.h"
#include "core/setup_records.h"
#include "core/setup_server.h"
#include "core/text_format.h"

namespace zk {

namespace {

// A "%j" time as the server wrote it; 0 for none or a text that is not one.
ProgramTime TimeOf(const std::string& text) {
    // An empty text means no time; a text that ScanList cannot read as "%j" also gives 0, so such
    // rows sort with the ones that have no time.
    if (text.empty()) return 0;
    std::int32_t t = 0;
    return ScanList(text, "%j", {ScanDest(&t)}) ? t : 0;
}

// Most urgent first, so a sort by health puts the stations that need the operator on top.
int Urgency(const std::optional<StationState>& state) {
    // No known health ranks after all five states, so unknown stations sink to the bottom of an
    // ascending sort.
    if (!state) return 5;
    switch (*state) {
    case StationState::Failing: return 0;
    case StationState::Late: return 1;
    case StationState::NeverPolled: return 2;
    case StationState::Ok: return 3;
    case StationState::Disabled: return 4;
    }
    // Reached only by a value outside the five states.
    return 5;
}

QVariant HealthBackground(const std::optional<StationState>& state) {
    // No background for an unknown health, so the view's default colour shows.
    if (!state) return {};
    switch (*state) {
    case StationState::Ok: return QColor(205, 240, 205);
    case StationState::Late: return QColor(255, 240, 190);
    case StationState::Failing: return QColor(255, 190, 190);
    case StationState::NeverPolled: return QColor(225, 230, 245);
    case StationState::Disabled: return QColor(228, 228, 228);
    }
    return {};
}

} // namespace

std::optional<StationState> StationStateFromName(std::string_view text) {
    // The text must equal a state's name exactly, letter case included; any other text gives no
    // state.
    for (StationState s : {StationState::NeverPolled, StationState::Ok, StationState::Late, StationState::Failing,
                           StationState::Disabled})
        if (text == StationStateName(s)) return s;
    return std::nullopt;
}

// ---------------------------------------------------------------- model

TStationsModel::TStationsModel(PlaceLookup place, QObject* parent) : QAbstractTableModel(parent), place_(std::move(place)) {}

TStationsModel::Row TStationsModel::MakeRow(const std::string& station) {
    Row row;
    row.station = QString::fromStdString(station);
    row.key = row.station.toUpper();
    // Without a place lookup, port and route stay empty.
    if (place_) {
        const TStationPlace p = place_(station);
        row.port = p.port;
        row.route = p.route;
    }
    return row;
}

void TStationsModel::Set(Row& row, StationField field, const std::string& value) {
    // Each field keeps the server's text for display; times, health and the count are also parsed
    // for sorting and colour.
    switch (field) {
    case StationField::Health:
        row.health = QString::fromStdString(value);
        row.state = StationStateFromName(value);
        break;
    case StationField::LastGood:
        row.lastGood = QString::fromStdString(value);
        row.lastGoodAt = TimeOf(value);
        break;
    case StationField::LastFailure:
        row.lastFailure = QString::fromStdString(value);
        row.lastFailureAt = TimeOf(value);
        break;
    case StationField::NextPoll:
        row.nextPoll = QString::fromStdString(value);
        row.nextPollAt = TimeOf(value);
        break;
    case StationField::FailReason: row.reason = QString::fromStdString(value); break;
    case StationField::Failures: {
        int n = 0;
        const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // The whole text must be a number: "12" gives 12, while "12x", "" and a value too large
        // for an int all give 0.
        row.failures = ec == std::errc() && ptr == value.data() + value.size() ? n : 0;
        break;
    }
    }
}

void TStationsModel::Load(const std::vector<std::string>& stations, const TZKDataBase& data) {
    beginResetModel();
    rows_.clear();
    rowOf_.clear();
    rows_.reserve(stations.size());
    for (const std::string& station : stations) {
        // Empty names are skipped.
        if (station.empty()) continue;
        Row row = MakeRow(station);
        // A station listed twice, in any letter case, keeps its first row.
        if (!rowOf_.try_emplace(row.key, static_cast<int>(rows_.size())).second) continue;
        // Fields whose event is missing or has no value keep their defaults: empty text, time 0,
        // no failures and no state.
        for (StationField f : {StationField::Health, StationField::LastGood, StationField::LastFailure,
                               StationField::FailReason, StationField::Failures, StationField::NextPoll})
            if (auto e = data.Event(StationHealthItemName(station, f)); e && e->quality != Quality::NoValue)
                Set(row, f, e->value);
        rows_.push_back(std::move(row));
    }
    endResetModel();
}

void TStationsModel::Apply(const std::vector<TTagChange>& changes) {
    // dirty_ collects the indexes of existing rows touched by this batch only.
    dirty_.clear();
    // New stations take indexes from the old row count upwards, in the order they first appear in
    // the batch.
    const int first = static_cast<int>(rows_.size());
    std::vector<Row> fresh;  // stations the server took on since the window opened
    for (const TTagChange& change : changes) {
        const auto item = StationHealthItem(change.name);
        if (!item) continue;
        const QString key = QString::fromUtf8(item->first.data(), static_cast<qsizetype>(item->first.size())).toUpper();
        Row* row = nullptr;
        if (auto it = rowOf_.find(key); it == rowOf_.end()) {
            // The index is reserved before the row reaches rows_, so a later change of the same
            // station in this batch finds it and goes to its fresh row.
            rowOf_.emplace(key, first + static_cast<int>(fresh.size()));
            fresh.push_back(MakeRow(std::string(item->first)));
            // The pointer is used only within this pass of the loop, before the next push_back can
            // move the elements of fresh.
            row = &fresh.back();
        } else if (it->second >= first) {
            // The station was first seen earlier in this batch, so its index minus first is its
            // place in fresh.
            row = &fresh[static_cast<std::size_t>(it->second - first)];
        } else {
            row = &rows_[static_cast<std::size_t>(it->second)];
            // A station changing several fields adds its index more than once; the runs below
            // absorb the repeats.
            dirty_.push_back(it->second);
        }
        // A change without a value clears the field: its text turns empty, a time turns 0, the
        // count turns 0 and the state turns to none.
        Set(*row, item->second, change.quality == Quality::NoValue ? std::string() : change.value);
    }
    if (!fresh.empty()) {
        // All new stations go in as one insert, already filled, so the view gets one signal for
        // them.
        beginInsertRows({}, first, first + static_cast<int>(fresh.size()) - 1);
        for (Row& row : fresh) rows_.push_back(std::move(row));
        endInsertRows();
    }
    std::sort(dirty_.begin(), dirty_.end());
    // Sorted indexes are grouped into runs of equal or consecutive rows, with one dataChanged per
    // run: [7, 3, 4, 4, 9] sorts to [3, 4, 4, 7, 9] and gives the runs 3 to 4, 7, and 9.
    for (std::size_t i = 0; i < dirty_.size();) {
        std::size_t j = i;
        while (j + 1 < dirty_.size() && dirty_[j + 1] <= dirty_[j] + 1) ++j;
        // The whole row: its colour follows the health.
        emit dataChanged(index(dirty_[i], 0), index(dirty_[j], ColumnCount - 1));
        i = j + 1;
    }
}

int TStationsModel::RowOf(const QString& station) const {
    auto it = rowOf_.find(station.toUpper());
    // Gives -1 for an unknown station; letter case does not matter.
    return it == rowOf_.end() ? -1 : it->second;
}

int TStationsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TStationsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant TStationsModel::data(const QModelIndex& index, int role) const {
    // Indexes past the end give no data.
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        switch (index.column()) {
        case ColStation: return row.station;
        case ColHealth: return row.health;
        case ColLastGood: return row.lastGood;
        case ColNextPoll: return row.nextPoll;
        case ColLastFailure: return row.lastFailure;
        case ColReason: return row.reason;
        // The count is returned as an int, so views show it as a number.
        case ColFailures: return row.failures;
        case ColPort: return row.port;
        case ColRoute: return row.route;
        default: return {};
        }
    }
    // Unknown health gives no background; each known state has its own colour.
    if (role == Qt::BackgroundRole) return HealthBackground(row.state);
    if (role == Qt::ForegroundRole && row.state) {
        // Only a known health sets the text colour: grey for disabled stations, black for the
        // others.
        return *row.state == StationState::Disabled ? QColor(90, 90, 90) : QColor(Qt::black);
    }
    if (role == Qt::TextAlignmentRole && index.column() == ColFailures)
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

QVariant TStationsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
    case ColStation: return QStringLiteral("Station");
    case ColHealth: return QStringLiteral("Health");
    case ColLastGood: return QStringLiteral("Last Good Poll");
    case ColNextPoll: return QStringLiteral("Next Poll");
    case ColLastFailure: return QStringLiteral("Last Failure");
    case ColReason: return QStringLiteral("Reason");
    case ColFailures: return QStringLiteral("Failures");
    case ColPort: return QStringLiteral("Port");
    case ColRoute: return QStringLiteral("Route");
    default: return {};
    }
}

Qt::ItemFlags TStationsModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

// ---------------------------------------------------------------- filter

TStationsFilter::TStationsFilter(QObject* parent) : QSortFilterProxyModel(parent) {
    // Not dynamic: with thousands of stations polled every minute a dynamic proxy moves rows
    // one signal at a time; the window refreshes the order on a slow timer instead.
    setDynamicSortFilter(false);
}

void TStationsFilter::SetText(const QString& text) {
    // The same text again changes nothing; a new text filters and sorts at once.
    if (text == text_) return;
    text_ = text;
    Refresh();
}

void TStationsFilter::Refresh() {
    invalidateFilter();
    // sortColumn is -1 until a sort has been set, and in that case only filtering is done.
    if (sortColumn() >= 0) sort(sortColumn(), sortOrder());
}

bool TStationsFilter::filterAcceptsRow(int sourceRow, const QModelIndex&) const {
    // No text shows every station.
    if (text_.isEmpty()) return true;
    const auto& row = static_cast<const TStationsModel*>(sourceModel())->RowAt(sourceRow);
    // A row passes when any of these five fields contains the text in any letter case; times and
    // the failure count are not searched.
    for (const QString* field : {&row.station, &row.health, &row.port, &row.route, &row.reason})
        if (field->contains(text_, Qt::CaseInsensitive)) return true;
    return false;
}

bool TStationsFilter::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    const auto* model = static_cast<const TStationsModel*>(sourceModel());
    const TStationsModel::Row& a = model->RowAt(left.row());
    const TStationsModel::Row& b = model->RowAt(right.row());
    // Equal values give no answer, so the station key decides.
    auto before = [](const auto& x, const auto& y) -> std::optional<bool> {
        if (x == y) return std::nullopt;
        return x < y;
    };
    std::optional<bool> order;
    // The station column, and any column not listed, falls through with no order and so sorts by
    // key alone.
    switch (left.column()) {
    case TStationsModel::ColHealth: order = before(Urgency(a.state), Urgency(b.state)); break;
    // Times compare as their parsed numbers, not as text.
    case TStationsModel::ColLastGood: order = before(a.lastGoodAt, b.lastGoodAt); break;
    case TStationsModel::ColNextPoll: order = before(a.nextPollAt, b.nextPollAt); break;
    case TStationsModel::ColLastFailure: order = before(a.lastFailureAt, b.lastFailureAt); break;
    case TStationsModel::ColFailures: order = before(a.failures, b.failures); break;
    // Reason compares with letter case, while port and route compare in upper case.
    case TStationsModel::ColReason: order = before(a.reason, b.reason); break;
    case TStationsModel::ColPort: order = before(a.port.toUpper(), b.port.toUpper()); break;
    case TStationsModel::ColRoute: order = before(a.route.toUpper(), b.route.toUpper()); break;
    default: break;
    }
    // Ties by station, so equal values keep a stable, readable order.
    return order ? *order : a.key < b.key;
}

} // namespace zk
