#include "tools/zkdatastore/sqlite_archive.h"

#include <sqlite3.h>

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
    return r;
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
    Exec("CREATE TABLE IF NOT EXISTS archive("
         " item TEXT NOT NULL, value TEXT NOT NULL, stamp INTEGER NOT NULL, quality INTEGER)");
    Exec("CREATE INDEX IF NOT EXISTS archive_item_stamp ON archive(item, stamp)");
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
        Statement insert(db_.get(), "INSERT INTO archive(item, value, stamp, quality) VALUES(?1, ?2, ?3, ?4)");
        for (const ArchiveRow& r : rows) {
            insert.Text(1, r.item);
            insert.Text(2, r.value);
            insert.Int(3, r.stampMs);
            if (r.quality) insert.Int(4, *r.quality);
            else insert.Null(4);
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
    std::string sql = "SELECT item, value, stamp, quality FROM archive WHERE 1";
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
    Statement s(db_.get(), "SELECT item, value, MAX(stamp), quality FROM archive GROUP BY item");
    std::vector<ArchiveRow> rows;
    while (s.Step()) rows.push_back(RowOf(s));
    return rows;
}

std::int64_t SqliteArchive::RowCount() {
    Statement s(db_.get(), "SELECT COUNT(*) FROM archive");
    return s.Step() ? s.ColumnInt(0) : 0;
}

} // namespace zk
