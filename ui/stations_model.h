#pragma once
// The live table of the Stations window: one row per station with its health, when it last
// answered, when it is polled next, its last failure and why, the failures in a row, and
// the port and route the setup polls it on. Rows are coloured by health.
//
// The health lives in the per-station DATA items the server's station health writes
// (S.$HEALTH, S.$LASTGOOD, S.$LASTFAILURE, S.$FAILREASON, S.$FAILURES, S.$NEXTPOLL). The
// window follows their changes through a TTagChangeBatch fed only with those items: the
// notifying threads (port workers, the lifecycle's checks) push and never wait for the GUI,
// and the GUI thread applies what waits a few times a second. Nothing reads the databases on
// a timer.
#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/station_health.h"
#include "app/station_place.h"
#include "core/station_fields.h"
#include "core/program_time.h"
#include "ui/tag_view_model.h"

namespace zk {

struct TStationSetup;

// "OK" -> Ok, ...; nothing for a text the server does not write (an item not yet written).
std::optional<StationState> StationStateFromName(std::string_view text);


class TStationsModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column {
        ColStation,
        ColHealth,
        ColLastGood,
        ColNextPoll,
        ColLastFailure,
        ColReason,
        ColFailures,
        ColPort,
        ColRoute,
        ColumnCount
    };
    // The setup's place of a station, asked once per station when its row is made.
    using PlaceLookup = std::function<TStationPlace(const std::string& station)>;

    explicit TStationsModel(PlaceLookup place = {}, QObject* parent = nullptr);

    // Replaces every row: the stations given, in that order, with what `data` holds for them
    // now (opening, or after the database replaced its items).
    void Load(const std::vector<std::string>& stations, const TZKDataBase& data);
    // Applies one taken batch of health items: dataChanged per run of changed rows, one
    // insertion of the stations not seen before.
    void Apply(const std::vector<TTagChange>& changes);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    struct Row {
        QString station;
        QString key;  // upper case: names compare without letter case
        QString health;  // as written; empty before the server wrote it
        std::optional<StationState> state;
        QString lastGood, lastFailure, nextPoll;  // as written ("%j" times), empty for never
        ProgramTime lastGoodAt = 0, lastFailureAt = 0, nextPollAt = 0;
        QString reason;
        int failures = 0;
        QString port, route;
    };
    const Row& RowAt(int row) const { return rows_[static_cast<std::size_t>(row)]; }
    int RowOf(const QString& station) const;

private:
    Row MakeRow(const std::string& station);
    static void Set(Row& row, StationField field, const std::string& value);

    PlaceLookup place_;
    std::vector<Row> rows_;
    std::unordered_map<QString, int> rowOf_;  // by key
    std::vector<int> dirty_;                  // scratch of Apply, kept for its capacity
};

// Filters by a case-insensitive part of the station, health, port, route or reason; sorts by
// the column's own order (times as times, health from failing to disabled). Like the Tag View
// it does not re-sort or re-filter per change: the window calls Refresh now and then.
class TStationsFilter final : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit TStationsFilter(QObject* parent = nullptr);
    void SetText(const QString& text);
    const QString& Text() const { return text_; }
    // Filters and sorts again after changes.
    void Refresh();

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    QString text_;
};

} // namespace zk
