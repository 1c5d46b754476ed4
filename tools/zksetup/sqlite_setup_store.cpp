/*
 * Keeps the setup in one SQLite file with three tables: records, whose body holds EncodeSetupArray
 * bytes keyed by kind and two case-insensitive keys; named_values; and a current_user table of at
 * most one row. Statement wraps a prepared statement and turns every SQLite error into
 * SetupStoreError. Transaction wraps BEGIN IMMEDIATE and rolls back in its destructor unless
 * Commit ran. Each public write opens its own transaction around a private Upsert or Write helper.
 * Replacement holds one transaction across clearing, every Put and Commit, and ReplaceAll goes
 * through it too. Reads throw on a body that does not decode.
 */
#include "tools/zksetup/sqlite_setup_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>

namespace zk {

void SqliteSetupStore::DbCloser::operator()(sqlite3* db) const { sqlite3_close(db); }

// One prepared statement, finalized on scope exit.
class SqliteSetupStore::Statement {
public:
    // A length of -1 makes SQLite read the SQL up to its terminating NUL.
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            throw SetupStoreError(std::string("setup database: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& Bind(int i, const std::string& text) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary argument may be destroyed
        // before Step runs.
        Check(sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& BindBlob(int i, const std::string& bytes) {
        // Copied for the same reason: callers pass EncodeSetupArray's temporary result.
        Check(sqlite3_bind_blob(stmt_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& Bind(int i, int value) {
        Check(sqlite3_bind_int(stmt_, i, value));
        return *this;
    }
    // True while a row is available.
    bool Step() {
        // Anything but ROW or DONE throws, including SQLITE_BUSY once the busy timeout has run
        // out.
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw SetupStoreError(std::string("setup database: ") + sqlite3_errmsg(db_));
    }
    std::string Text(int col) const {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        // The text is fetched before its byte count so that the count matches the converted text;
        // a NULL column gives an empty string.
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
    }
    std::string Blob(int col) const {
        auto p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
        // A zero-length blob comes back as a null pointer and is returned as an empty string.
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
    }
    int Int(int col) const { return sqlite3_column_int(stmt_, col); }
    // Counts the rows changed by the connection's most recent statement, not by this one in
    // particular.
    int Changes() const { return sqlite3_changes(db_); }

private:
    void Check(int rc) {
        if (rc != SQLITE_OK) throw SetupStoreError(std::string("setup database: ") + sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back unless committed.
class SqliteSetupStore::Transaction {
public:
    // IMMEDIATE takes the write lock at the start, so a competing writer waits here under the busy
    // timeout rather than failing at its first write.
    explicit Transaction(SqliteSetupStore& store) : store_(store) { store_.Exec("BEGIN IMMEDIATE"); }
    ~Transaction() {
        // Errors are ignored because a destructor must not throw; this runs while a
        // SetupStoreError from inside the transaction unwinds.
        if (!committed_) sqlite3_exec(store_.db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void Commit() {
        store_.Exec("COMMIT");
        // Set only after COMMIT succeeded, so a failed COMMIT still rolls back in the destructor.
        committed_ = true;
    }

private:
    SqliteSetupStore& store_;
    bool committed_ = false;
};

namespace {

// Turns a body that does not decode into an exception, so callers never get part of a record.
SetupArray DecodeOrThrow(const std::string& bytes) {
    auto array = DecodeSetupArray(bytes);
    if (!array) throw SetupStoreError("setup database: damaged record");
    return *array;
}

} // namespace

SqliteSetupStore::SqliteSetupStore(const std::string& path, Missing missing, Sync sync) {
    sqlite3* raw = nullptr;
    // Without the CREATE flag, a missing file fails with SQLITE_CANTOPEN, which becomes
    // SetupStoreMissing below.
    const int create = missing == Missing::Create ? SQLITE_OPEN_CREATE : 0;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | create | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc == SQLITE_CANTOPEN && missing == Missing::Refuse) {
        // sqlite3_open_v2 can hand back a handle even when it fails; db_ does not own it yet, so
        // it is closed here.
        sqlite3_close(raw);
        throw SetupStoreMissing("no setup database at " + path +
                              " (import a setup first, or name the database with --db)");
    }
    // db_ takes the handle before the check, so a throw from here on still closes it as the member
    // is destroyed.
    db_.reset(raw);
    if (rc != SQLITE_OK)
        throw SetupStoreError("cannot open setup database " + path + ": " +
                              (raw ? sqlite3_errmsg(raw) : "out of memory"));
    // Another zksetup (an import while the service runs) may hold the lock for a moment.
    sqlite3_busy_timeout(raw, 5000);
    if (sync == Sync::Checkpoints) {
        // Write-ahead log with NORMAL syncs at checkpoints; the other branch's FULL syncs at every
        // commit.
        Exec("PRAGMA journal_mode=WAL");
        Exec("PRAGMA synchronous=NORMAL");
    } else {
        Exec("PRAGMA synchronous=FULL");
    }
    // COLLATE NOCASE makes the primary key and every key comparison ignore ASCII letter case, so
    // "ST1" and "st1" are one station; kinds without keys store empty strings.
    Exec("CREATE TABLE IF NOT EXISTS records("
         " kind INTEGER NOT NULL, key1 TEXT NOT NULL COLLATE NOCASE, key2 TEXT NOT NULL COLLATE NOCASE,"
         " body BLOB NOT NULL, PRIMARY KEY(kind, key1, key2))");
    Exec("CREATE TABLE IF NOT EXISTS named_values(key TEXT PRIMARY KEY COLLATE NOCASE, value TEXT NOT NULL)");
    // CHECK(id = 1) allows at most one user row.
    Exec("CREATE TABLE IF NOT EXISTS current_user(id INTEGER PRIMARY KEY CHECK(id = 1),"
         " name TEXT NOT NULL, access TEXT NOT NULL)");
}

SqliteSetupStore::~SqliteSetupStore() = default;

void SqliteSetupStore::Exec(const char* sql) {
    char* error = nullptr;
    // SQLite allocates the error text; it is copied before sqlite3_free releases it.
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string text = error ? error : "unknown error";
        sqlite3_free(error);
        throw SetupStoreError("setup database: " + text);
    }
}

std::optional<SetupArray> SqliteSetupStore::GetRecord(SetupRecordKind kind, const std::string& key1,
                                                      const std::string& key2) {
    // The keys match case-insensitively through the columns' collation.
    Statement s(db_.get(), "SELECT body FROM records WHERE kind=?1 AND key1=?2 AND key2=?3");
    s.Bind(1, static_cast<int>(kind)).Bind(2, key1).Bind(3, key2);
    if (!s.Step()) return std::nullopt;
    return DecodeOrThrow(s.Blob(0));
}

void SqliteSetupStore::UpsertRecord(const StoredRecord& r) {
    // An update keeps the row (and so its place in listings); only new records go last.
    Statement s(db_.get(),
                "INSERT INTO records(kind, key1, key2, body) VALUES(?1, ?2, ?3, ?4)"
                " ON CONFLICT(kind, key1, key2) DO UPDATE SET body=excluded.body");
    // The kind is stored as its integer value.
    s.Bind(1, static_cast<int>(r.Kind)).Bind(2, r.Key1).Bind(3, r.Key2).BindBlob(4, EncodeSetupArray(r.Data));
    s.Step();
}

void SqliteSetupStore::PutRecord(const StoredRecord& record) {
    // If UpsertRecord throws, the Transaction destructor rolls the write back.
    Transaction t(*this);
    UpsertRecord(record);
    t.Commit();
}

std::vector<StoredRecord> SqliteSetupStore::ListRecords(SetupRecordKind kind, const std::string* key1) {
    std::vector<StoredRecord> out;
    // rowid order is the order of first storage, because an upsert keeps the existing row; with
    // key1 given this lists one station's sensors.
    Statement s(db_.get(), key1 ? "SELECT key1, key2, body FROM records WHERE kind=?1 AND key1=?2 ORDER BY rowid"
                                : "SELECT key1, key2, body FROM records WHERE kind=?1 ORDER BY rowid");
    s.Bind(1, static_cast<int>(kind));
    if (key1) s.Bind(2, *key1);
    while (s.Step()) out.push_back({kind, s.Text(0), s.Text(1), DecodeOrThrow(s.Blob(2))});
    return out;
}

std::vector<StoredRecord> SqliteSetupStore::ListRecordsAfter(SetupRecordKind kind,
                                                            const std::pair<std::string, std::string>& after,
                                                            int limit) {
    std::vector<StoredRecord> out;
    // The primary key's order: the keys' own collation ignores letter case.
    Statement s(db_.get(), "SELECT key1, key2, body FROM records WHERE kind=?1 AND (key1, key2) > (?2, ?3)"
                           " ORDER BY key1, key2 LIMIT ?4");
    // The limit is clamped at zero because SQLite treats a negative LIMIT as no limit. The row
    // comparison uses the columns' NOCASE collation, so paging stations after ("B", "") returns
    // "c" before "D".
    s.Bind(1, static_cast<int>(kind)).Bind(2, after.first).Bind(3, after.second).Bind(4, std::max(limit, 0));
    while (s.Step()) out.push_back({kind, s.Text(0), s.Text(1), DecodeOrThrow(s.Blob(2))});
    return out;
}

bool SqliteSetupStore::RenameSensor(const std::string& station, const std::string& oldName,
                                    const std::string& newName) {
    Transaction t(*this);
    // Both lookups run inside the transaction, so the checks and the update see the same state.
    auto record = GetRecord(SetupRecordKind::Sensor, station, oldName);
    // A missing sensor or an empty new name is refused without any change.
    if (!record || newName.empty()) return false;
    const bool sameSensor = GetRecord(SetupRecordKind::Sensor, station, newName).has_value();
    // Only a change of case may land on an existing key (the sensor itself).
    if (sameSensor && !std::equal(oldName.begin(), oldName.end(), newName.begin(), newName.end(),
                                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                              std::tolower(static_cast<unsigned char>(b)); }))
        return false;
    const int namePos = SetupFieldIndex(SetupRecordKind::Sensor, "Name");
    // The Name field in the body, if the record has one, is changed as well, so body and key
    // agree.
    if (namePos >= 0 && static_cast<std::size_t>(namePos) < record->size()) (*record)[namePos] = newName;
    // An UPDATE keeps the rowid, so the renamed sensor keeps its place in ListRecords.
    Statement s(db_.get(), "UPDATE records SET key2=?1, body=?2 WHERE kind=?3 AND key1=?4 AND key2=?5");
    s.Bind(1, newName).BindBlob(2, EncodeSetupArray(*record)).Bind(3, static_cast<int>(SetupRecordKind::Sensor));
    s.Bind(4, station).Bind(5, oldName);
    s.Step();
    t.Commit();
    return true;
}

std::optional<std::string> SqliteSetupStore::GetValue(const std::string& key) {
    Statement s(db_.get(), "SELECT value FROM named_values WHERE key=?1");
    s.Bind(1, key);
    if (!s.Step()) return std::nullopt;
    return s.Text(0);
}

void SqliteSetupStore::UpsertValue(const std::string& key, const std::string& value) {
    Statement s(db_.get(), "INSERT INTO named_values(key, value) VALUES(?1, ?2)"
                           " ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    s.Bind(1, key).Bind(2, value);
    s.Step();
}

void SqliteSetupStore::PutValue(const std::string& key, const std::string& value) {
    Transaction t(*this);
    UpsertValue(key, value);
    t.Commit();
}

std::vector<std::pair<std::string, std::string>> SqliteSetupStore::ListValues() {
    std::vector<std::pair<std::string, std::string>> out;
    Statement s(db_.get(), "SELECT key, value FROM named_values ORDER BY rowid");
    while (s.Step()) out.emplace_back(s.Text(0), s.Text(1));
    return out;
}

std::vector<std::pair<std::string, std::string>> SqliteSetupStore::ListValuesAfter(const std::string& afterKey,
                                                                                  int limit) {
    std::vector<std::pair<std::string, std::string>> out;
    // The primary key's order: the key's own collation ignores letter case.
    Statement s(db_.get(), "SELECT key, value FROM named_values WHERE key > ?1 ORDER BY key LIMIT ?2");
    s.Bind(1, afterKey).Bind(2, std::max(limit, 0));
    while (s.Step()) out.emplace_back(s.Text(0), s.Text(1));
    return out;
}

SetupUser SqliteSetupStore::GetUser() {
    Statement s(db_.get(), "SELECT name, access FROM current_user WHERE id=1");
    // With no row stored, the user is "NONE" with empty access.
    if (!s.Step()) return {"NONE", ""};
    return {s.Text(0), s.Text(1)};
}

void SqliteSetupStore::WriteUser(const SetupUser& user) {
    Statement s(db_.get(), "INSERT INTO current_user(id, name, access) VALUES(1, ?1, ?2)"
                           " ON CONFLICT(id) DO UPDATE SET name=excluded.name, access=excluded.access");
    s.Bind(1, user.User).Bind(2, user.Access);
    s.Step();
}

void SqliteSetupStore::PutUser(const SetupUser& user) {
    Transaction t(*this);
    WriteUser(user);
    t.Commit();
}

// Begins the transaction and empties records and named values; current_user is left alone, so the
// user survives unless `rest` carries one.
SqliteSetupStore::Replacement::Replacement(SqliteSetupStore& store)
    : store_(store), transaction_(std::make_unique<Transaction>(store)) {
    store_.Exec("DELETE FROM records");
    store_.Exec("DELETE FROM named_values");
}

SqliteSetupStore::Replacement::~Replacement() = default;

// Written at once inside the open transaction; a repeated key leaves the last body.
void SqliteSetupStore::Replacement::Put(const StoredRecord& record) { store_.UpsertRecord(record); }

void SqliteSetupStore::Replacement::Commit(const SetupContent& rest) {
    for (const auto& r : rest.Records) store_.UpsertRecord(r);
    for (const auto& [key, value] : rest.Values) store_.UpsertValue(key, value);
    if (rest.User) store_.WriteUser(*rest.User);
    // If anything throws before this, destroying the Replacement rolls back, and the deleted rows
    // return.
    transaction_->Commit();
}

// A temporary Replacement: on an exception its destructor rolls back, so the store keeps its old
// contents.
void SqliteSetupStore::ReplaceAll(const SetupContent& content) { Replacement(*this).Commit(content); }

std::unique_ptr<ISetupReplacement> SqliteSetupStore::BeginReplacement() {
    return std::make_unique<Replacement>(*this);
}

SetupContent SqliteSetupStore::Snapshot() {
    SetupContent content;
    // A read transaction so that the snapshot is one consistent state.
    Transaction t(*this);
    // The kinds come in this fixed order, and each kind in the order its records were first
    // stored.
    for (auto kind : {SetupRecordKind::General, SetupRecordKind::Server, SetupRecordKind::DataServer,
                      SetupRecordKind::Com, SetupRecordKind::Station, SetupRecordKind::Sensor,
                      SetupRecordKind::PollGroup}) {
        auto records = ListRecords(kind);
        content.Records.insert(content.Records.end(), records.begin(), records.end());
    }
    content.Values = ListValues();
    // User is always set here, to "NONE" when no row exists.
    content.User = GetUser();
    t.Commit();
    return content;
}

} // namespace zk
