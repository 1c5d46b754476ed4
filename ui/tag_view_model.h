#pragma once
// The live table of the Tag View window: the DATA items with value, measurement time and
// quality; rows of uncertain and bad values are coloured.
//
// Changes are notified on whatever thread wrote them, mostly the port workers, at up to
// thousands a second. They cross to the GUI thread through TTagChangeBatch: a short lock, the
// newest change per item kept, nothing that waits for the GUI. The GUI thread takes the whole
// batch at most a few times a second and applies it to TTagViewModel in one go: one
// dataChanged per run of changed rows, one insertion for the items it has not seen, never a
// reset unless the database itself replaced its items.
#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QString>

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/tag_database.h"

namespace zk {

struct TTagChange {
    std::string name;
    std::string value;
    double timeStamp = 0.0;   // when the value was measured (its server time when not known)
    bool changed = false;
    Quality quality = Quality::Good;
};

// The hand-over between the notifying threads and the GUI thread. Bounded: once more distinct
// items wait than the limit allows, the waiting changes are dropped and the taker is told to
// read the whole database again instead, which costs one snapshot and loses nothing.
class TTagChangeBatch {
public:
    static constexpr std::size_t kDefaultLimit = 250'000;
    explicit TTagChangeBatch(std::size_t limit = kDefaultLimit) : limit_(limit) {}

    // Any thread; never waits for more than another Push or a Take's swap.
    void Push(std::string_view name, std::string_view value, double timeStamp, bool changed,
              Quality quality = Quality::Good);
    // Any thread: the database replaced its items; what waits is stale.
    void MarkReplaced();

    struct Taken {
        std::vector<TTagChange> changes;  // in the order each item first changed
        bool reload = false;              // read the whole database (replaced or overflowed)
    };
    // GUI thread: everything waiting, leaving the batch empty.
    Taken Take();
    bool Empty() const;
    // Changes folded into an earlier one of the same item since the start (for the tests).
    std::size_t Coalesced() const;

private:
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    mutable std::mutex mutex_;
    std::vector<TTagChange> changes_;
    std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;
    bool reload_ = false;
    std::size_t coalesced_ = 0;
    std::size_t limit_;
};

// Subscribes a batch to one database for its own lifetime. The destructor returns only once
// no notifying thread is inside Push any more, so the batch may go right after it.
class TTagViewFeed final : public IItemObserver {
public:
    // Which items a window wants; asked on the notifying thread, so it must be cheap and
    // touch nothing the GUI changes. Empty: every item.
    using Wanted = std::function<bool(std::string_view name)>;
    TTagViewFeed(TZKDataBase& database, TTagChangeBatch& batch, Wanted wanted = {});
    ~TTagViewFeed() override;
    TTagViewFeed(const TTagViewFeed&) = delete;
    TTagViewFeed& operator=(const TTagViewFeed&) = delete;

    void ItemNotified(const TItemEvent& event) override;
    void ItemsReplaced() override;

private:
    TZKDataBase& database_;
    TTagChangeBatch& batch_;
    Wanted wanted_;
};

// What a window's flush did with a taken batch.
enum class TBatchOutcome { Nothing, Reloaded, Applied, RowsAdded };

// GUI thread: hands what waits in `batch` to a window's model: `reload` when the database must
// be read whole, otherwise the changes applied to `model`. Every live window flushes this way.
template <class Model, class Reload>
TBatchOutcome ApplyTakenBatch(TTagChangeBatch& batch, Model& model, Reload&& reload) {
    TTagChangeBatch::Taken taken = batch.Take();
    if (taken.reload) {
        reload();
        return TBatchOutcome::Reloaded;
    }
    if (taken.changes.empty()) return TBatchOutcome::Nothing;
    const int before = model.rowCount();
    model.Apply(taken.changes);
    return model.rowCount() != before ? TBatchOutcome::RowsAdded : TBatchOutcome::Applied;
}

// "Good", "Uncertain (last usable value)", "Bad (communication failure)", ...
QString TagQualityText(Quality quality);
// A tag time stamp (local floating date-time) as the operator reads it.
QString TagTimeText(double timeStamp);
// The station of an item name: the part before the first '.', empty for a server-wide item.
QString TagStation(const QString& name);
// A system item: the part after the station (the whole name of a server-wide item) starts
// with '$' ("ST1.$INBOX", "$ISPOLLING"). They sit among the sensors in their hundreds and
// mostly read "No value"; the windows hide them unless asked.
bool IsSystemItem(const QString& name);
// The colours of a row whose value is not good (Qt::BackgroundRole and Qt::ForegroundRole),
// an empty QVariant for other roles and for good values and items never written.
QVariant TagQualityColour(Quality quality, int role);

// The item rows in the order the items first appeared; the proxy below sorts and filters.
class TTagViewModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { ColName, ColValue, ColTime, ColQuality, ColumnCount };
    static constexpr int SortRole = Qt::UserRole + 1;

    explicit TTagViewModel(QObject* parent = nullptr);

    // Replaces every row with the items given (opening, or after the database replaced its
    // items): a reset, the only one.
    void Load(const std::vector<TItemEvent>& items);
    // Applies one taken batch: dataChanged per run of changed rows, one insertion of the new
    // items at the end.
    void Apply(std::vector<TTagChange>& changes);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The station of a row (for the filter) and every station seen, sorted.
    struct Row {
        QString name;
        QString nameKey;  // upper case: the sort compares it as it is, as the database orders names
        QString station;
        QString value;
        double number = 0.0;  // the value as a number, when isNumber
        bool isNumber = false;
        double timeStamp = 0.0;
        bool changed = false;
        Quality quality = Quality::NoValue;
    };
    const Row& RowAt(int row) const { return rows_[static_cast<std::size_t>(row)]; }
    const QString& RowStation(int row) const { return RowAt(row).station; }
    const QString& RowName(int row) const { return RowAt(row).name; }
    QStringList Stations() const;
    int RowOf(std::string_view name) const;

signals:
    // A station appeared that no row had before.
    void stationsChanged();

private:
    void AddStation(const QString& station, bool& added);
    static void SetValue(Row& row, const std::string& value);

    std::vector<Row> rows_;
    std::unordered_map<std::string, int> rowOf_;
    std::map<QString, int> stations_;  // station -> rows
    std::vector<int> dirty_;           // scratch of Apply, kept for its capacity
};

// Filters by station (empty: all) and by a case-insensitive part of the name; sorts by the
// model's sort keys. Neither filter looks at values, so a value change never moves a row in
// or out. Nothing re-sorts by itself (see the constructor): new rows wait at the end and
// changed values keep their rows' places until whoever owns the proxy sorts again.
class TTagViewFilter final : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit TTagViewFilter(QObject* parent = nullptr);
    void SetStation(const QString& station);
    void SetNameFilter(const QString& text);
    // System items ('$') are hidden until this is switched on.
    void SetShowSystem(bool show);
    bool ShowSystem() const { return showSystem_; }
    const QString& Station() const { return station_; }
    const QString& NameFilter() const { return name_; }

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
    // Straight on the rows: through data() every comparison built two QVariants, and a sort of
    // 100,000 rows makes 1.7 million comparisons.
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    void Refilter();
    QString station_;
    QString name_;
    bool showSystem_ = false;
};

} // namespace zk
