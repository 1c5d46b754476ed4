#pragma once
// Where zkdatastore keeps the history: one table of changes (item, value text, time stamp,
// quality and server time where known, and the station and number derived from item and
// value, so that SQL clients and plotting tools need no parsing) with indexes on item and
// time and on station and time. SQLite is the embedded default; PostgreSQL serves
// installations that archive into a shared server.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zk {

struct ArchiveRow {
    std::string item;          // upper-case, as the DATA topic names items
    std::string value;
    std::int64_t stampMs = 0;  // measured (source time), milliseconds since 1970-01-01 UTC
    std::optional<int> quality;              // the OPC DA quality word (192 good); none: not known
    std::optional<std::int64_t> serverMs{};  // when ZKRtu stored it; none: not known
    // The server that polled it: its own name (empty for a single server, and for rows an
    // older zkdatastore wrote). Several servers of one site archive into one database.
    std::string server{};

    // The archive's `station` column: the item's name before its first '.' (a view into `item`).
    std::string_view Station() const;
    // The archive's `number` column: what the value reads as (none for texts such as "N/A").
    std::optional<double> Number() const;
};

// A store that cannot be opened, read or written; the text says which and why.
class ArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ArchiveQuery {
    std::optional<std::string> item;   // none: every item
    std::optional<std::int64_t> fromMs;
    std::optional<std::int64_t> toMs;  // inclusive
};

class IArchiveStore {
public:
    virtual ~IArchiveStore() = default;
    // Appends the rows in one transaction: all of them are stored, or (ArchiveError) none.
    virtual void Append(const std::vector<ArchiveRow>& rows) = 0;
    // The rows that match, by item and then time; `each` returns false to stop early.
    virtual void Query(const ArchiveQuery& query, const std::function<bool(const ArchiveRow&)>& each) = 0;
    // The newest row of every item.
    virtual std::vector<ArchiveRow> Latest() = 0;
    virtual std::int64_t RowCount() = 0;
    // "SQLite /path/archive.db" or "PostgreSQL host/db", for status lines.
    virtual std::string Describe() const = 0;
    // What opening did to an archive written by an older zkdatastore (empty: nothing), for
    // the status line.
    virtual std::string UpgradeNote() const { return {}; }
};

// A PostgreSQL connection URI ("postgresql://..." or "postgres://...") opens PostgreSQL, any
// other text is the path of a SQLite file. Throws ArchiveError.
std::unique_ptr<IArchiveStore> OpenArchive(const std::string& target);
bool IsPostgresTarget(const std::string& target);

// Item names are compared without regard to case; they are kept upper-case.
std::string ArchiveItemName(const std::string& item);
// The rows ordered by item and time (rows of the same item and time keep their order):
// written in this order, consecutive rows land beside each other in both indexes instead of
// all over them, which makes a batch markedly cheaper to store.
std::vector<const ArchiveRow*> InIndexOrder(const std::vector<ArchiveRow>& rows);
// An item's station: its name up to the first '.' ("ST1.STAGE" -> "ST1"); a name without a
// dot (a port's or the server's own item) is its own station.
std::string_view ArchiveStation(std::string_view item);

} // namespace zk
