/*
 * Reads the five parallel arrays of a record message into one record per index, starting at
 * argument `first`: item names, values, measured stamps, server stamps and quality names. A
 * missing argument or any length mismatch yields nullopt instead of a partial list.
 */
#include "frontends/dde_records.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QStringList>

namespace zk {

std::optional<std::vector<TDdeRecord>> ReadDdeRecords(const QList<QVariant>& args, int first) {
    // Five arguments from `first` on must exist, so with first = 1 the message needs at least six.
    if (first < 0 || args.size() < first + 5) return std::nullopt;
    // An `ax` arrives demarshalled when the receiver registered the type, else still packed.
    const auto stampsAt = [&](int i) {
        const QVariant& v = args[first + i];
        return v.canConvert<QDBusArgument>() ? qdbus_cast<QList<qint64>>(v) : v.value<QList<qint64>>();
    };
    const QStringList items = args[first].toStringList();
    const QStringList values = args[first + 1].toStringList();
    const QList<qint64> measured = stampsAt(2);
    const QList<qint64> stored = stampsAt(3);
    const QStringList qualities = args[first + 4].toStringList();
    const qsizetype n = items.size();
    // Every array must match the item count. Five empty arrays give an empty but valid list.
    if (values.size() != n || measured.size() != n || stored.size() != n || qualities.size() != n) return std::nullopt;
    std::vector<TDdeRecord> records;
    records.reserve(static_cast<std::size_t>(n));
    for (qsizetype i = 0; i < n; ++i) records.push_back({items[i], values[i], measured[i], stored[i], qualities[i]});
    return records;
}

} // namespace zk
