#include "tools/zkdatastore/sqlite_archive.h"

#include <sqlite3.h>

#include <set>

#include "core/value_record.h"

namespace zk {
namespace {

// One prepared statement, finalized on every path out.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            throw ArchiveError(std::string("archive: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void Text(int i, const std::string& v) { sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
    void Int(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
    // Not copied: `v` must stay as it is until the statement has been stepped.
    void Kept(int i, std::string_view v) { sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC); }
    void Real(int i, double v) { sqlite3_bind_double(stmt_, i, v); }
    void Null(int i) { sqlite3_bind_null(stmt_, i); }
    // True while rows come; throws on an error.
    bool Step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw ArchiveError(std::string("archive: ") + sqlite3_errmsg(db_));
    }
    void Reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    std::string ColumnText(int i) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
    }
    std::int64_t ColumnInt(int i) const { return sqlite3_column_int64(stmt_, i); }
    bool ColumnNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

ArchiveRow RowOf(const Statement& s) {
    ArchiveRow r;
    r.item = s.ColumnText(0);
    r.value = s.ColumnText(1);
    r.stampMs = s.ColumnInt(2);
    if (!s.ColumnNull(3)) r.quality = static_cast<int>(s.ColumnInt(3));
    if (!s.ColumnNull(4)) r.serverMs = s.ColumnInt(4);
    r.server = s.ColumnText(5);
    return r;
}

// The columns an archive has had from the start, then those added later (in this order,
// which is also the order an upgraded file has them in).
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS archive("
    " item TEXT NOT NULL, value TEXT NOT NULL, stamp INTEGER NOT NULL, quality INTEGER,"
    " station TEXT NOT NULL DEFAULT '', number REAL, server_stamp INTEGER, server TEXT NOT NULL DEFAULT '')";
} // namespace

struct AddedColumn {
    const char* name;
    const char* definition;
    bool derived;  // filled from item and value for the rows already there
};

namespace {

constexpr AddedColumn kAddedColumns[] = {
    {"station", "station TEXT NOT NULL DEFAULT ''", true},
    {"number", "number REAL", true},
    {"server_stamp", "server_stamp INTEGER", false},
    // Rows from before the server's name was kept belong to no named server.
    {"server", "server TEXT NOT NULL DEFAULT ''", false},
};
constexpr const char* kCreateIndexes =
    "CREATE INDEX IF NOT EXISTS archive_item_stamp ON archive(item, stamp);"
    "CREATE INDEX IF NOT EXISTS archive_station_stamp ON archive(station, stamp)";

std::string ArgText(sqlite3_value* v) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_value_bytes(v))) : std::string();
}

// The upgrade fills the derived columns with the same rules as Append, not with SQL that
// would read numbers a little differently.
void StationFunction(sqlite3_context* c, int, sqlite3_value** argv) {
    const std::string item = ArgText(argv[0]);
    const std::string_view station = ArchiveStation(item);
    sqlite3_result_text(c, station.data(), static_cast<int>(station.size()), SQLITE_TRANSIENT);
}

void NumberFunction(sqlite3_context* c, int, sqlite3_value** argv) {
    if (const auto n = NumericValue(ArgText(argv[0]))) sqlite3_result_double(c, *n);
    else sqlite3_result_null(c);
}

} // namespace

void SqliteArchive::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

SqliteArchive::SqliteArchive(const std::string& path, int busyMs) : path_(path) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) Fail("cannot open");
    // A query running in another process may hold a read lock for a moment; a writer that
    // holds the file for longer than this is reported, not waited for.
    sqlite3_busy_timeout(raw, busyMs);
    // The first statements read the file: a damaged or foreign file fails here, clearly.
    Exec("PRAGMA journal_mode=WAL");
    // Every committed batch is on disk when the commit returns.
    Exec("PRAGMA synchronous=FULL");
    // The index on item and time takes every insert; with the default 2 MB page cache a
    // large archive reads its pages back from the file on each batch.
    Exec("PRAGMA cache_size=-65536");
    Exec(kCreateTable);
    if (!MissingColumns().empty()) Upgrade();
    Exec(kCreateIndexes);
}

std::vector<const AddedColumn*> SqliteArchive::MissingColumns() {
    std::set<std::string> present;
    Statement s(db_.get(), "PRAGMA table_info(archive)");
    while (s.Step()) present.insert(s.ColumnText(1));
    std::vector<const AddedColumn*> missing;
    for (const AddedColumn& c : kAddedColumns)
        if (!present.count(c.name)) missing.push_back(&c);
    return missing;
}

void SqliteArchive::Upgrade() {
    // Another zkdatastore (a query beside the server) may be upgrading the same file: the
    // write lock decides who does, and the loser finds the columns there.
    Exec("BEGIN IMMEDIATE");
    try {
        const auto missing = MissingColumns();
        if (!missing.empty()) {
            std::string added;
            bool derived = false;
            for (const AddedColumn* column : missing) {
                Exec((std::string("ALTER TABLE archive ADD COLUMN ") + column->definition).c_str());
                added += (added.empty() ? "" : ", ") + std::string(column->name);
                derived = derived || column->derived;
            }
            // Only the derived columns need a pass over the rows; the others are complete
            // with their default.
            if (derived) {
                for (const auto& [name, fn] :
                     {std::pair{"zk_station", &StationFunction}, std::pair{"zk_number", &NumberFunction}})
                    if (sqlite3_create_function_v2(db_.get(), name, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, fn,
                                                   nullptr, nullptr, nullptr) != SQLITE_OK)
                        Fail("cannot upgrade");
                Exec("UPDATE archive SET station = zk_station(item), number = zk_number(value)");
            }
            Statement count(db_.get(), "SELECT COUNT(*) FROM archive");
            const std::int64_t rows = count.Step() ? count.ColumnInt(0) : 0;
            Exec(kCreateIndexes);
            Exec("COMMIT");
            upgradeNote_ = "archive " + path_ + " upgraded from the older layout: " + added + " added, " +
                           std::to_string(rows) + (derived ? " rows filled in" : " rows kept with no server");
        } else {
            Exec("COMMIT");
        }
    } catch (...) {
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

SqliteArchive::~SqliteArchive() = default;

void SqliteArchive::Fail(const std::string& what) const {
    throw ArchiveError("archive " + path_ + ": " + what + ": " + (db_ ? sqlite3_errmsg(db_.get()) : "out of memory"));
}

void SqliteArchive::Exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string text = error ? error : sqlite3_errmsg(db_.get());
        sqlite3_free(error);
        throw ArchiveError("archive " + path_ + ": " + text);
    }
}

void SqliteArchive::Append(const std::vector<ArchiveRow>& rows) {
    if (rows.empty()) return;
    Exec("BEGIN IMMEDIATE");
    try {
        Statement insert(db_.get(),
                         "INSERT INTO archive(item, value, stamp, quality, station, number, server_stamp, server)"
                         " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        for (const ArchiveRow* row : InIndexOrder(rows)) {
            const ArchiveRow& r = *row;
            insert.Kept(1, r.item);
            insert.Kept(2, r.value);
            insert.Int(3, r.stampMs);
            if (r.quality) insert.Int(4, *r.quality);
            else insert.Null(4);
            insert.Kept(5, r.Station());
            if (const auto n = r.Number()) insert.Real(6, *n);
            else insert.Null(6);
            if (r.serverMs) insert.Int(7, *r.serverMs);
            else insert.Null(7);
            insert.Kept(8, r.server);
            insert.Step();
            insert.Reset();
        }
        Exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void SqliteArchive::Query(const ArchiveQuery& q, const std::function<bool(const ArchiveRow&)>& each) {
    // Only the conditions asked for, so that the planner uses the index on item and time.
    std::string sql = "SELECT item, value, stamp, quality, server_stamp, server FROM archive WHERE 1";
    if (q.item) sql += " AND item = ?1";
    if (q.fromMs) sql += " AND stamp >= ?2";
    if (q.toMs) sql += " AND stamp <= ?3";
    sql += " ORDER BY item, stamp, rowid";
    Statement s(db_.get(), sql.c_str());
    if (q.item) s.Text(1, ArchiveItemName(*q.item));
    if (q.fromMs) s.Int(2, *q.fromMs);
    if (q.toMs) s.Int(3, *q.toMs);
    while (s.Step())
        if (!each(RowOf(s))) return;
}

std::vector<ArchiveRow> SqliteArchive::Latest() {
    // SQLite takes the other columns from the row that holds the MAX.
    Statement s(db_.get(), "SELECT item, value, MAX(stamp), quality, server_stamp, server FROM archive GROUP BY item");
    std::vector<ArchiveRow> rows;
    while (s.Step()) rows.push_back(RowOf(s));
    return rows;
}

std::int64_t SqliteArchive::RowCount() {
    Statement s(db_.get(), "SELECT COUNT(*) FROM archive");
    return s.Step() ? s.ColumnInt(0) : 0;
}

} // namespace zk
