/*
 * Carries DATA item changes from the database's notifying threads to the Tag View's model and
 * shapes them for display. TTagViewFeed, registered as an item observer for its lifetime, drops
 * history records and unwanted names and pushes the rest into a TTagChangeBatch. The batch keeps
 * at most one waiting change per name under a mutex, and turns into a single reload flag when too
 * many names wait or the items were replaced. The GUI thread takes the whole batch at once and
 * gives it to TTagViewModel::Apply, or rereads through Load. TTagViewFilter narrows and orders the
 * rows by reading the model's rows directly.
 */
#include "ui/tag_view_model.h"

#include <QColor>
#include <QDateTime>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace zk {

// ---------------------------------------------------------------- hand-over

void TTagChangeBatch::Push(std::string_view name, std::string_view value, double timeStamp, bool changed,
                           Quality quality) {
    // Every member is guarded by mutex_; Take swaps them out under the same lock.
    std::lock_guard lock(mutex_);
    if (reload_) return;  // the taker reads everything anyway
    // A name already waiting is overwritten in place, so only the newest value, time and quality
    // of an item between two takes reach the GUI; coalesced_ counts these overwrites.
    if (auto it = index_.find(name); it != index_.end()) {
        TTagChange& waiting = changes_[it->second];
        waiting.value.assign(value);  // keeps the string's room: no allocation per change
        waiting.timeStamp = timeStamp;
        waiting.changed = changed;
        waiting.quality = quality;
        ++coalesced_;
        return;
    }
    if (changes_.size() >= limit_) {
        // Too many distinct items wait: the GUI is far behind. A full reread is cheaper than
        // growing without bound and loses nothing.
        changes_.clear();
        index_.clear();
        // The change that reached the limit is dropped with the rest; from here on Push returns at
        // once until Take clears reload_.
        reload_ = true;
        return;
    }
    // index_ maps a name to its slot in changes_; both grow together and are cleared together, so
    // the slots stay valid.
    index_.emplace(std::string(name), changes_.size());
    changes_.push_back({std::string(name), std::string(value), timeStamp, changed, quality});
}

void TTagChangeBatch::MarkReplaced() {
    std::lock_guard lock(mutex_);
    // Pending changes belong to the replaced items, so they are dropped, and the taker is told to
    // reread everything.
    changes_.clear();
    index_.clear();
    reload_ = true;
}

TTagChangeBatch::Taken TTagChangeBatch::Take() {
    Taken taken;
    std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index;
    {
        std::lock_guard lock(mutex_);
        // Swapping hands the contents over without copying and leaves changes_ and index_ empty
        // for the workers; reload_ is read and cleared in the same step, so a reload is reported
        // once.
        taken.changes.swap(changes_);
        index.swap(index_);
        taken.reload = std::exchange(reload_, false);
    }
    // The old index is freed here, outside the lock the workers wait on.
    return taken;
}

bool TTagChangeBatch::Empty() const {
    std::lock_guard lock(mutex_);
    // True only when no change and no reload waits.
    return changes_.empty() && !reload_;
}

std::size_t TTagChangeBatch::Coalesced() const {
    std::lock_guard lock(mutex_);
    return coalesced_;
}

TTagViewFeed::TTagViewFeed(TZKDataBase& database, TTagChangeBatch& batch, Wanted wanted)
    : database_(database), batch_(batch), wanted_(std::move(wanted)) {
    // From here on ItemNotified may run on the database's writing threads; the destructor's
    // removal ends that.
    database_.AddItemObserver(this);
}

TTagViewFeed::~TTagViewFeed() { database_.RemoveItemObserver(this); }

void TTagViewFeed::ItemNotified(const TItemEvent& event) {
    // An older record that arrived late did not change the item: the row keeps the newest.
    if (event.history) return;
    // An empty wanted_ lets every name through; otherwise it decides name by name.
    if (wanted_ && !wanted_(event.name)) return;
    batch_.Push(event.name, event.value, event.MeasuredAt(), event.changed, event.quality);
}

// Only marks the batch; the reread happens on the GUI thread when the batch is taken.
void TTagViewFeed::ItemsReplaced() { batch_.MarkReplaced(); }

// ---------------------------------------------------------------- texts

QString TagQualityText(Quality quality) { return QString::fromLatin1(QualityText(quality)); }

QString TagTimeText(double timeStamp) {
    // Zero, negative, NaN and infinite stamps show as empty text; the negated test also catches
    // NaN, for which every comparison is false.
    if (!(timeStamp > 0.0) || !std::isfinite(timeStamp)) return {};
    const double days = std::floor(timeStamp);
    // Days count from 1899-12-30 and the fraction is the time of day, rounded to whole
    // milliseconds: 1.5 gives 1899-12-31 12:00:00, and 45000.25 gives 45000 days later at
    // 06:00:00.
    const auto ms = static_cast<qint64>(std::llround((timeStamp - days) * 86'400'000.0));
    const QDateTime base(QDate(1899, 12, 30).addDays(static_cast<qint64>(days)), QTime(0, 0));
    return base.addMSecs(ms).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

QString TagStation(const QString& name) {
    // The text before the first dot: "AB.X.Y" gives "AB". A name without a dot has no station and
    // stays out of the station list.
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.left(dot);
}

bool IsSystemItem(const QString& name) {
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    // The character after the first dot, or the first character when there is no dot: "AB.$X" and
    // "$X" are system items, "AB." is not.
    const qsizetype at = dot < 0 ? 0 : dot + 1;
    return at < name.size() && name[at] == QLatin1Char('$');
}

QVariant TagQualityColour(Quality quality, int role) {
    // No value and good quality keep the view's default colours; bad gets pale red and every other
    // level pale yellow.
    if (quality == Quality::NoValue) return {};
    const QualityLevel level = LevelOf(quality);
    if (level == QualityLevel::Good) return {};
    // Pale, so the text stays readable; the text itself black whatever the colour scheme.
    if (role == Qt::BackgroundRole) return level == QualityLevel::Bad ? QColor(255, 205, 205) : QColor(255, 240, 190);
    if (role == Qt::ForegroundRole) return QColor(Qt::black);
    return {};
}

// ---------------------------------------------------------------- model

TTagViewModel::TTagViewModel(QObject* parent) : QAbstractTableModel(parent) {}

// stations_ counts rows per station. added turns true only when a station is met for the first
// time, and it is never reset here, so one flag covers a whole load or batch.
void TTagViewModel::AddStation(const QString& station, bool& added) {
    if (station.isEmpty()) return;
    auto [it, inserted] = stations_.try_emplace(station, 0);
    ++it->second;
    added = added || inserted;
}

void TTagViewModel::SetValue(Row& row, const std::string& value) {
    row.value = QString::fromStdString(value);
    // from_chars: QString::toDouble cost as much as the rest of a change's update together.
    const char* end = value.data() + value.size();
    // The whole text must parse as a double: "12.5" is a number, but "12.5 V", "" and " 12" are
    // not and sort as text.
    const auto [ptr, ec] = std::from_chars(value.data(), end, row.number);
    row.isNumber = ec == std::errc() && ptr == end && !value.empty();
}

void TTagViewModel::Load(const std::vector<TItemEvent>& items) {
    beginResetModel();
    rows_.clear();
    rowOf_.clear();
    stations_.clear();
    rows_.reserve(items.size());
    rowOf_.reserve(items.size());
    bool added = false;
    for (const auto& item : items) {
        // A name seen before in the same load is skipped, and its first record keeps the row.
        if (!rowOf_.try_emplace(item.name, static_cast<int>(rows_.size())).second) continue;
        Row row;
        row.name = QString::fromStdString(item.name);
        row.nameKey = row.name.toUpper();
        row.station = TagStation(row.name);
        SetValue(row, item.value);
        row.timeStamp = item.MeasuredAt();
        row.changed = item.changed;
        row.quality = item.quality;
        AddStation(row.station, added);
        rows_.push_back(std::move(row));
    }
    // The reset makes the proxy and views drop everything they held; stationsChanged follows every
    // load because the station list was rebuilt.
    endResetModel();
    emit stationsChanged();
}

void TTagViewModel::Apply(std::vector<TTagChange>& changes) {
    // dirty_ collects the rows updated in place; names without a row are set aside for one
    // insertion at the end.
    dirty_.clear();
    std::vector<TTagChange*> fresh;
    for (TTagChange& change : changes) {
        auto it = rowOf_.find(change.name);
        if (it == rowOf_.end()) {
            fresh.push_back(&change);
            continue;
        }
        Row& row = rows_[static_cast<std::size_t>(it->second)];
        SetValue(row, change.value);
        row.timeStamp = change.timeStamp;
        row.changed = change.changed;
        row.quality = change.quality;
        dirty_.push_back(it->second);
    }
    // One signal per run of adjacent rows: the views repaint what they show, the proxy maps
    // each run once.
    std::sort(dirty_.begin(), dirty_.end());
    for (std::size_t i = 0; i < dirty_.size();) {
        std::size_t j = i;
        while (j + 1 < dirty_.size() && dirty_[j + 1] <= dirty_[j] + 1) ++j;
        emit dataChanged(index(dirty_[i], ColValue), index(dirty_[j], ColQuality));
        i = j + 1;
    }
    if (fresh.empty()) return;
    const int first = static_cast<int>(rows_.size());
    // New rows go after the existing ones, so no index held in rowOf_ moves.
    beginInsertRows({}, first, first + static_cast<int>(fresh.size()) - 1);
    bool added = false;
    for (TTagChange* change : fresh) {
        rowOf_.emplace(change->name, static_cast<int>(rows_.size()));
        Row row;
        row.name = QString::fromStdString(change->name);
        row.nameKey = row.name.toUpper();
        row.station = TagStation(row.name);
        SetValue(row, change->value);
        row.timeStamp = change->timeStamp;
        row.changed = change->changed;
        row.quality = change->quality;
        AddStation(row.station, added);
        rows_.push_back(std::move(row));
    }
    endInsertRows();
    if (added) emit stationsChanged();
}

int TTagViewModel::RowOf(std::string_view name) const {
    // Returns -1 when the name has no row.
    auto it = rowOf_.find(std::string(name));
    return it == rowOf_.end() ? -1 : it->second;
}

QStringList TTagViewModel::Stations() const {
    QStringList list;
    list.reserve(static_cast<qsizetype>(stations_.size()));
    for (const auto& [station, count] : stations_) list << station;
    return list;
}

int TTagViewModel::rowCount(const QModelIndex& parent) const {
    // A flat table: only the invalid root has rows.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TTagViewModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant TTagViewModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        switch (index.column()) {
        case ColName: return row.name;
        case ColValue: return row.value;
        case ColTime: return TagTimeText(row.timeStamp);
        case ColQuality: return TagQualityText(row.quality);
        default: return {};
        }
    }
    // Sort data keeps the raw time stamp and the quality code rather than their texts.
    if (role == SortRole) {
        switch (index.column()) {
        case ColName: return row.name;
        case ColValue: return row.value;
        case ColTime: return row.timeStamp;
        case ColQuality: return static_cast<int>(row.quality);
        default: return {};
        }
    }
    if (role == Qt::BackgroundRole || role == Qt::ForegroundRole) return TagQualityColour(row.quality, role);
    return {};
}

QVariant TTagViewModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
    case ColName: return QStringLiteral("Item");
    case ColValue: return QStringLiteral("Value");
    case ColTime: return QStringLiteral("Time Stamp");
    case ColQuality: return QStringLiteral("Quality");
    default: return {};
    }
}

Qt::ItemFlags TTagViewModel::flags(const QModelIndex& index) const {
    // Read-only: selectable for copying, never editable.
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

// ---------------------------------------------------------------- filter

TTagViewFilter::TTagViewFilter(QObject* parent) : QSortFilterProxyModel(parent) {
    setSortRole(TTagViewModel::SortRole);
    setSortCaseSensitivity(Qt::CaseInsensitive);
    // Not dynamic: a dynamic proxy sorted by value moves every changed row one signal at a
    // time (0.6 s for 10,000 changes over 100,000 rows, see bench/ui). The filters never look
    // at values and new rows are still filtered (they wait at the end of the order); the
    // window sorts again on a slow timer of its own.
    setDynamicSortFilter(false);
}

void TTagViewFilter::SetStation(const QString& station) {
    // Each setter returns early on an unchanged value, so repeated calls neither refilter nor
    // re-sort the table.
    if (station == station_) return;
    station_ = station;
    Refilter();
}

void TTagViewFilter::SetNameFilter(const QString& text) {
    if (text == name_) return;
    name_ = text;
    Refilter();
}

void TTagViewFilter::SetShowSystem(bool show) {
    if (show == showSystem_) return;
    showSystem_ = show;
    Refilter();
}

void TTagViewFilter::Refilter() {
    invalidateFilter();
    // Without dynamic sorting, rows a wider filter lets in would sit unsorted at the end.
    if (sortColumn() >= 0) sort(sortColumn(), sortOrder());
}

bool TTagViewFilter::filterAcceptsRow(int sourceRow, const QModelIndex&) const {
    const auto* model = static_cast<const TTagViewModel*>(sourceModel());
    // An empty station or text lets every row pass its test; the station compares in any letter
    // case, and the name must contain the text in any letter case.
    if (!showSystem_ && IsSystemItem(model->RowName(sourceRow))) return false;
    if (!station_.isEmpty() && model->RowStation(sourceRow).compare(station_, Qt::CaseInsensitive) != 0) return false;
    return name_.isEmpty() || model->RowName(sourceRow).contains(name_, Qt::CaseInsensitive);
}

bool TTagViewFilter::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    const auto* model = static_cast<const TTagViewModel*>(sourceModel());
    const TTagViewModel::Row& a = model->RowAt(left.row());
    const TTagViewModel::Row& b = model->RowAt(right.row());
    // The proxy compares two cells of the same column, so the left column picks the order.
    switch (left.column()) {
    case TTagViewModel::ColValue:
        // Numbers by their value and before texts: "9" before "10".
        if (a.isNumber != b.isNumber) return a.isNumber;
        if (a.isNumber) {
            if (a.number != b.number) return a.number < b.number;
        } else if (const int c = a.value.compare(b.value); c != 0) {
            return c < 0;
        }
        break;
    case TTagViewModel::ColTime:
        if (a.timeStamp != b.timeStamp) return a.timeStamp < b.timeStamp;
        break;
    case TTagViewModel::ColQuality:
        // Quality sorts by its enum's order, not by its text.
        if (a.quality != b.quality) return a.quality < b.quality;
        break;
    default: break;
    }
    // Ties by name, so equal values keep a stable, readable order.
    return a.nameKey < b.nameKey;
}

} // namespace zk
