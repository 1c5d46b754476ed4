/*
 * Chooses the archive backend from the target text and provides the item-name, ordering and
 * station helpers that the stores and the archiver share.
 */
#include "tools/zkdatastore/archive_store.h"

#include <algorithm>

#include "core/value_record.h"

#include "tools/zkdatastore/sqlite_archive.h"
#ifdef ZK_HAVE_LIBPQ
#include "tools/zkdatastore/pg_archive.h"
#endif

namespace zk {

bool IsPostgresTarget(const std::string& target) {
    return target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0;
}

std::unique_ptr<IArchiveStore> OpenArchive(const std::string& target) {
    if (IsPostgresTarget(target)) {
#ifdef ZK_HAVE_LIBPQ
        return std::make_unique<PgArchive>(target);
#else
        throw ArchiveError("this zkdatastore was built without PostgreSQL support (libpq)");
#endif
    }
    return std::make_unique<SqliteArchive>(target);
}

std::string ArchiveItemName(const std::string& item) {
    std::string upper = item;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

std::vector<const ArchiveRow*> InIndexOrder(const std::vector<ArchiveRow>& rows) {
    std::vector<const ArchiveRow*> order;
    order.reserve(rows.size());
    // The pointers point into rows, so rows must stay alive and unchanged while the result is
    // used.
    for (const ArchiveRow& r : rows) order.push_back(&r);
    std::stable_sort(order.begin(), order.end(), [](const ArchiveRow* a, const ArchiveRow* b) {
        if (const int c = a->item.compare(b->item); c != 0) return c < 0;
        return a->stampMs < b->stampMs;
    });
    return order;
}

// With no dot, find gives npos and substr returns the whole name.
std::string_view ArchiveStation(std::string_view item) { return item.substr(0, item.find('.')); }

std::string_view ArchiveRow::Station() const { return ArchiveStation(item); }

std::optional<double> ArchiveRow::Number() const { return NumericValue(value); }

} // namespace zk
