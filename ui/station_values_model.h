#pragma once
// The table of a station's values: its DATA items (S.NAME) with value, units where the setup
// names them, source time and quality; rows of uncertain and bad values coloured as in the
// Tag View. Fed like the Tag View, through a TTagChangeBatch, with that station's items only.
#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QString>

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ui/tag_view_model.h"

namespace zk {

// Whether `name` is an item of `station` ("ST1.FLOW" of "st1"; not "ST10.FLOW").
bool IsItemOfStation(std::string_view name, std::string_view station);

class TStationValuesModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { ColItem, ColValue, ColUnits, ColTime, ColQuality, ColumnCount };
    static constexpr int SortRole = Qt::UserRole + 1;
    // The full item name ("ST1.STAGE"), for whoever acts on a row.
    static constexpr int NameRole = Qt::UserRole + 2;

    // `units`: the units of the station's items, by the item's part after the station in
    // upper case ("STAGE" -> "m").
    explicit TStationValuesModel(QString station, std::map<QString, QString> units = {}, QObject* parent = nullptr);

    const QString& Station() const { return station_; }
    // Every row afresh from the station's items among `items` (opening, or after the
    // database replaced its items).
    void Load(const std::vector<TItemEvent>& items);
    // Changes of the station's items (others are passed over); new items are appended.
    void Apply(const std::vector<TTagChange>& changes);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    struct Row {
        QString name;  // the full item name
        QString item;  // after "S."
        QString value;
        bool isNumber = false;
        double number = 0.0;
        QString units;
        double timeStamp = 0.0;  // when measured; the server's time when the station did not say
        Quality quality = Quality::NoValue;
    };
    const Row& RowAt(int row) const { return rows_[static_cast<std::size_t>(row)]; }
    int RowOf(const QString& name) const;

private:
    void Fill(Row& row, const std::string& value, double timeStamp, Quality quality) const;
    Row MakeRow(const std::string& name) const;

    QString station_;
    std::string stationText_;
    std::map<QString, QString> units_;
    std::vector<Row> rows_;
    std::unordered_map<QString, int> rowOf_;  // by the name in upper case
};

// Hides the system items until the switch is on; sorts by the column's own order.
class TStationValuesFilter final : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit TStationValuesFilter(QObject* parent = nullptr);
    void SetShowSystem(bool show);
    bool ShowSystem() const { return showSystem_; }

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    bool showSystem_ = false;
};

} // namespace zk
