/*
 * Keeps the setup records, named values and setup user in PostgreSQL tables, with keys matched
 * case-insensitively for ASCII letters. The constructor reads the connection string, connects, and
 * runs Migrate, which creates or upgrades the tables under an advisory lock inside one
 * transaction. Most public methods go through Run, which reconnects when the connection is down
 * and repeats the work once if it failed because the connection was lost. Each single write opens
 * its own Transaction, while Replacement holds one transaction open across many Put calls until
 * Commit. Query binds the parameters and throws through Fail on any error status.
 */
#include "tools/zksetup/pg_setup_store.h"

#include "tools/zksetup/pg_handles.h"

#include <libpq-fe.h>

#include <algorithm>
#include <iterator>
#include <cstdlib>

namespace zk {
namespace {

using Result = PgResult;

// Keys compare as SQLite's NOCASE does: ASCII letters only, so that both stores find the
// same records under the same keys.
std::string Fold(const std::string& key) {
    // Only the bytes A–Z change and bytes of 128 and above pass through, so "ÄBC" in UTF-8 folds
    // to "Äbc", as SQLite's NOCASE does.
    std::string out = key;
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return out;
}

std::string Trimmed(const char* text) {
    // A null message becomes empty; the trailing newlines and spaces libpq appends are dropped so
    // messages stay on one line.
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::vector<std::pair<std::string, std::string>> ParseConnInfo(const std::string& conninfo) {
    std::string why;
    auto settings = PgConnInfoSettings(conninfo, &why);
    // A connection string libpq cannot parse becomes the store's own error type, with libpq's
    // reason attached.
    if (!settings) throw SetupStoreError("setup database: the PostgreSQL connection string does not read: " + why);
    return std::move(*settings);
}

// Quotes a value for libpq's key=value syntax, putting a backslash before quotes and backslashes:
// ab'c becomes 'ab\'c'.
std::string Quoted(const std::string& value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// A body that does not decode aborts the whole read with a SetupStoreError instead of giving back
// a partial record.
SetupArray DecodeOrThrow(const char* bytes, int size) {
    auto array = DecodeSetupArray(std::string_view(bytes, static_cast<std::size_t>(size)));
    if (!array) throw SetupStoreError("setup database: damaged record");
    return *array;
}

// Snapshot walks the kinds in this order, so a snapshot's records come grouped by kind in this
// sequence.
constexpr SetupRecordKind kKindsInOrder[] = {SetupRecordKind::General, SetupRecordKind::Server,
                                             SetupRecordKind::DataServer, SetupRecordKind::Com,
                                             SetupRecordKind::Station, SetupRecordKind::Sensor,
                                             SetupRecordKind::PollGroup};

// Each step takes the layout from the version before it to its own; step i makes version i + 1.
// The keys are kept as written and folded (fold1, fold2) for the unique key; seq keeps the
// order records were first stored in, as SQLite's rowid does.
constexpr const char* kMigrations[] = {
    "CREATE TABLE setup_records(seq BIGSERIAL NOT NULL, kind INTEGER NOT NULL,"
    " key1 TEXT NOT NULL, key2 TEXT NOT NULL, fold1 TEXT NOT NULL, fold2 TEXT NOT NULL, body BYTEA NOT NULL,"
    " PRIMARY KEY(kind, fold1, fold2));"
    "CREATE INDEX setup_records_order ON setup_records(kind, seq);"
    "CREATE TABLE setup_values(seq BIGSERIAL NOT NULL, key TEXT NOT NULL, fold TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE setup_user(id INTEGER PRIMARY KEY CHECK(id = 1), name TEXT NOT NULL, access TEXT NOT NULL)",
    // The site's login users. Names match exactly, as at the login and in the registry; the
    // password and access are kept as the bytes the registry holds (enciphered texts use all
    // 256 values, which a text column would refuse).
    "CREATE TABLE login_users(name TEXT PRIMARY KEY, password BYTEA, access BYTEA)",
};
// Ties the schema version to the number of steps, so a step added without raising kSchemaVersion,
// or the reverse, fails to compile.
static_assert(std::size(kMigrations) == PgSetupStore::kSchemaVersion);

// Serializes zksetups that open the same new or old database at once.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7281946210)";

} // namespace

// One statement with its parameters bound (never spliced into the text). Texts go as text,
// record bodies as bytes; results come back as bytes (text and bytea columns only).
class PgSetupStore::Query {
public:
    // Binary marks a bytea value; all other values go as text and are cast in the SQL where a
    // number is needed.
    struct Param {
        std::string Value;
        bool Binary = false;
    };
    // The value pointers point into params, which outlives the call. Result format 1 returns every
    // column in binary, which is why only text and bytea columns are read. Any status other than
    // COMMAND_OK or TUPLES_OK throws, with the connection's message when libpq returned no result
    // at all.
    Query(PgSetupStore& store, const char* sql, std::vector<Param> params) {
        std::vector<const char*> values;
        std::vector<int> lengths, formats;
        for (const auto& p : params) {
            values.push_back(p.Value.c_str());
            lengths.push_back(static_cast<int>(p.Value.size()));
            formats.push_back(p.Binary ? 1 : 0);
        }
        result_.reset(PQexecParams(store.conn_.get(), sql, static_cast<int>(params.size()), nullptr, values.data(),
                                   lengths.data(), formats.data(), 1));
        const auto status = PQresultStatus(result_.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            store.Fail(result_ ? PQresultErrorMessage(result_.get()) : PQerrorMessage(store.conn_.get()));
    }
    int Rows() const { return PQntuples(result_.get()); }
    std::string Text(int row, int col) const {
        return std::string(PQgetvalue(result_.get(), row, col), static_cast<std::size_t>(PQgetlength(result_.get(), row, col)));
    }
    SetupArray Body(int row, int col) const {
        return DecodeOrThrow(PQgetvalue(result_.get(), row, col), PQgetlength(result_.get(), row, col));
    }

private:
    Result result_;
};

class PgSetupStore::Transaction {
public:
    // The BEGIN text can be replaced, as Snapshot does to open a read-only repeatable-read
    // transaction.
    explicit Transaction(PgSetupStore& store, const char* begin = "BEGIN") : store_(store) { store_.Exec(begin); }
    ~Transaction() {
        // Rolls back on any uncommitted exit, including an exception unwinding through. Its result
        // is discarded, so a rollback on a broken connection does not throw from the destructor.
        if (!committed_) Result(PQexec(store_.conn_.get(), "ROLLBACK"));
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void Commit() {
        // committed_ is set only after COMMIT succeeds; if COMMIT throws, the destructor still
        // sends ROLLBACK.
        store_.Exec("COMMIT");
        committed_ = true;
    }

private:
    PgSetupStore& store_;
    bool committed_ = false;
};

class PgSetupStore::Replacement final : public ISetupReplacement {
public:
    // The transaction begins before the two deletes, so other sessions see the old contents until
    // Commit. A Replacement destroyed without Commit rolls back the deletes and every Put.
    // setup_user is not cleared, only overwritten when rest.User is set.
    explicit Replacement(PgSetupStore& store) : store_(store), transaction_(store) {
        store_.Exec("DELETE FROM setup_records");
        store_.Exec("DELETE FROM setup_values");
    }
    void Put(const StoredRecord& record) override { store_.UpsertRecord(record); }
    void Commit(const SetupContent& rest) override {
        // Records in rest are upserted after those given to Put, so on a repeated key the body
        // from rest is the one kept.
        for (const auto& r : rest.Records) store_.UpsertRecord(r);
        for (const auto& [key, value] : rest.Values) store_.UpsertValue(key, value);
        if (rest.User) store_.WriteUser(*rest.User);
        transaction_.Commit();
    }

private:
    PgSetupStore& store_;
    Transaction transaction_;
};

void PgSetupStore::Closer::operator()(pg_conn* c) const { PQfinish(c); }

// Rebuilds the connection string with every set keyword but the password, each as key='value':
// password=x host=db gives host='db'.
std::string PgSetupStore::ConnInfoWithoutPassword(const std::string& conninfo) {
    std::string out;
    for (const auto& [key, value] : ParseConnInfo(conninfo))
        if (key != "password") out += (out.empty() ? "" : " ") + key + "=" + Quoted(value);
    return out;
}

PgSetupStore::PgSetupStore(const std::string& conninfo, Missing missing) {
    // describe_ is built only from host or hostaddr and dbname, so error messages never carry the
    // password.
    bool timeout = false;
    std::string host = "local socket", database;
    for (auto& [key, value] : ParseConnInfo(conninfo)) {
        timeout = timeout || key == "connect_timeout";
        if (key == "host" || key == "hostaddr") host = value;
        if (key == "dbname") database = value;
        keywords_.push_back(key);
        values_.push_back(value);
    }
    // When no connect_timeout was given, 5 seconds is added so an unreachable server fails the
    // call instead of waiting indefinitely.
    if (!timeout) {
        keywords_.push_back("connect_timeout");
        values_.push_back("5");
    }
    describe_ = "PostgreSQL " + host + "/" + database;
    Connect();
    // Keeps server NOTICE messages, such as those DDL may send, from reaching the client.
    Exec("SET client_min_messages = warning");
    Migrate(missing);
}

PgSetupStore::~PgSetupStore() = default;

void PgSetupStore::Connect() {
    // An existing handle is reset with its own parameters. A first call builds the null-terminated
    // key and value arrays from keywords_ and values_, whose strings stay owned by the object.
    if (conn_) {
        PQreset(conn_.get());
    } else {
        std::vector<const char*> keys, values;
        for (std::size_t i = 0; i < keywords_.size(); ++i) {
            keys.push_back(keywords_[i].c_str());
            values.push_back(values_[i].c_str());
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);
        conn_.reset(PQconnectdbParams(keys.data(), values.data(), 0));
    }
    if (!conn_) throw SetupStoreError("setup database: out of memory");
    if (PQstatus(conn_.get()) != CONNECTION_OK)
        Fail(("cannot connect: " + Trimmed(PQerrorMessage(conn_.get()))).c_str());
}

void PgSetupStore::Fail(const char* why) {
    throw SetupStoreError("setup database " + describe_ + ": " + Trimmed(why));
}

void PgSetupStore::Exec(const char* sql) {
    Result r(PQexec(conn_.get(), sql));
    const auto status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        Fail(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_.get()));
}

template <class F>
auto PgSetupStore::Run(F&& f) -> decltype(f()) {
    // A connection found down is reopened before the work. If the work throws while the connection
    // is still up, the error is rethrown as is. Only when the failure left the connection down is
    // it reopened and f run a second time, and an error from that second run propagates.
    if (PQstatus(conn_.get()) != CONNECTION_OK) Connect();
    try {
        return f();
    } catch (const SetupStoreError&) {
        if (PQstatus(conn_.get()) == CONNECTION_OK) throw;
    }
    Connect();
    return f();
}

// The check and upgrade run in one transaction that first takes a transaction-level advisory lock,
// so a second zksetup opening the same database waits for the first to commit, then finds the new
// version and changes nothing.
void PgSetupStore::Migrate(Missing missing) {
    Transaction t(*this);
    Exec(kMigrationLock);
    Query exists(*this, "SELECT 1 FROM pg_tables WHERE schemaname = current_schema() AND tablename = 'setup_schema'", {});
    if (exists.Rows() == 0) {
        // With Refuse, a database without setup_schema is left untouched, because the exception
        // rolls back the transaction.
        if (missing == Missing::Refuse)
            throw SetupStoreMissing("no setup in the database " + describe_ + " (import a setup first)");
        Exec("CREATE TABLE setup_schema(version INTEGER NOT NULL)");
    }
    Query current(*this, "SELECT COALESCE(max(version), 0)::text FROM setup_schema", {});
    // An empty setup_schema counts as version 0, so a fresh database runs every step.
    const int version = std::atoi(current.Text(0, 0).c_str());
    if (version > kSchemaVersion)
        throw SetupStoreError("the setup database " + describe_ + " has schema version " + std::to_string(version) +
                              ", newer than this zksetup knows (" + std::to_string(kSchemaVersion) +
                              "): use the zksetup that wrote it, or a newer one");
    // Returning here lets the Transaction destructor send ROLLBACK, which also releases the
    // advisory lock.
    if (version == kSchemaVersion) return;  // rolled back: nothing was changed
    // At version 1 with kSchemaVersion 2, only kMigrations[1] runs, creating login_users.
    for (int step = version; step < kSchemaVersion; ++step) Exec(kMigrations[step]);
    // The table keeps a single row, which now holds the new version.
    Exec("DELETE FROM setup_schema");
    Query(*this, "INSERT INTO setup_schema(version) VALUES($1::integer)", {{std::to_string(kSchemaVersion)}});
    t.Commit();
}

int PgSetupStore::SchemaVersion() {
    return Run([&] {
        Query q(*this, "SELECT COALESCE(max(version), 0)::text FROM setup_schema", {});
        return std::atoi(q.Text(0, 0).c_str());
    });
}

bool PgSetupStore::Ping() {
    try {
        // Any SetupStoreError, including one from Run's second attempt, answers false instead of
        // throwing.
        return Run([&] {
            Exec("SELECT 1");
            return true;
        });
    } catch (const SetupStoreError&) {
        return false;
    }
}

// Runs outside Run and outside any transaction of its own, so the caller decides both;
// RenameSensor calls it inside its transaction.
std::optional<SetupArray> PgSetupStore::GetRecordNow(SetupRecordKind kind, const std::string& key1,
                                                     const std::string& key2) {
    Query q(*this, "SELECT body FROM setup_records WHERE kind = $1::integer AND fold1 = $2 AND fold2 = $3",
            {{std::to_string(static_cast<int>(kind))}, {Fold(key1)}, {Fold(key2)}});
    if (q.Rows() == 0) return std::nullopt;
    return q.Body(0, 0);
}

std::optional<SetupArray> PgSetupStore::GetRecord(SetupRecordKind kind, const std::string& key1,
                                                  const std::string& key2) {
    return Run([&] { return GetRecordNow(kind, key1, key2); });
}

void PgSetupStore::UpsertRecord(const StoredRecord& r) {
    // An update keeps the row, its key as first written and its place in listings.
    Query(*this,
          "INSERT INTO setup_records(kind, key1, key2, fold1, fold2, body) VALUES($1::integer, $2, $3, $4, $5, $6)"
          " ON CONFLICT(kind, fold1, fold2) DO UPDATE SET body = excluded.body",
          {{std::to_string(static_cast<int>(r.Kind))}, {r.Key1}, {r.Key2}, {Fold(r.Key1)}, {Fold(r.Key2)},
           {EncodeSetupArray(r.Data), true}});
}

void PgSetupStore::PutRecord(const StoredRecord& record) {
    // Each single write gets its own transaction inside Run, so a repeat after a lost connection
    // repeats the whole transaction.
    Run([&] {
        Transaction t(*this);
        UpsertRecord(record);
        t.Commit();
    });
}

std::vector<StoredRecord> PgSetupStore::ListRecordsNow(SetupRecordKind kind, const std::string* key1) {
    // Ordered by seq, so records list in the order they were first stored; with key1 given, only
    // records whose fold1 matches it are listed.
    std::vector<Query::Param> params{{std::to_string(static_cast<int>(kind))}};
    if (key1) params.push_back({Fold(*key1)});
    Query q(*this,
            key1 ? "SELECT key1, key2, body FROM setup_records WHERE kind = $1::integer AND fold1 = $2 ORDER BY seq"
                 : "SELECT key1, key2, body FROM setup_records WHERE kind = $1::integer ORDER BY seq",
            std::move(params));
    std::vector<StoredRecord> out;
    out.reserve(static_cast<std::size_t>(q.Rows()));
    for (int i = 0; i < q.Rows(); ++i) out.push_back({kind, q.Text(i, 0), q.Text(i, 1), q.Body(i, 2)});
    return out;
}

std::vector<StoredRecord> PgSetupStore::ListRecords(SetupRecordKind kind, const std::string* key1) {
    return Run([&] { return ListRecordsNow(kind, key1); });
}

std::vector<StoredRecord> PgSetupStore::ListRecordsAfter(SetupRecordKind kind,
                                                        const std::pair<std::string, std::string>& after, int limit) {
    return Run([&] {
        // The primary key's order, so that a page is a range of its index.
        Query q(*this,
                "SELECT key1, key2, body FROM setup_records WHERE kind = $1::integer AND (fold1, fold2) > ($2, $3)"
                " ORDER BY fold1, fold2 LIMIT $4::integer",
                {{std::to_string(static_cast<int>(kind))}, {Fold(after.first)}, {Fold(after.second)},
                 {std::to_string(std::max(limit, 0))}});
        std::vector<StoredRecord> out;
        out.reserve(static_cast<std::size_t>(q.Rows()));
        for (int i = 0; i < q.Rows(); ++i) out.push_back({kind, q.Text(i, 0), q.Text(i, 1), q.Body(i, 2)});
        return out;
    });
}

bool PgSetupStore::RenameSensor(const std::string& station, const std::string& oldName, const std::string& newName) {
    return Run([&] {
        Transaction t(*this);
        auto record = GetRecordNow(SetupRecordKind::Sensor, station, oldName);
        // Answers false, and the transaction rolls back, when the sensor is missing or the new
        // name is empty.
        if (!record || newName.empty()) return false;
        // Only a change of case may land on an existing key (the sensor itself).
        if (Fold(oldName) != Fold(newName) && GetRecordNow(SetupRecordKind::Sensor, station, newName)) return false;
        const int namePos = SetupFieldIndex(SetupRecordKind::Sensor, "Name");
        // The Name field inside the body is changed too when the record reaches that position, so
        // body and key2 agree.
        if (namePos >= 0 && static_cast<std::size_t>(namePos) < record->size()) (*record)[namePos] = newName;
        Query(*this,
              "UPDATE setup_records SET key2 = $1, fold2 = $2, body = $3"
              " WHERE kind = $4::integer AND fold1 = $5 AND fold2 = $6",
              {{newName}, {Fold(newName)}, {EncodeSetupArray(*record), true},
               {std::to_string(static_cast<int>(SetupRecordKind::Sensor))}, {Fold(station)}, {Fold(oldName)}});
        t.Commit();
        return true;
    });
}

std::optional<std::string> PgSetupStore::GetValue(const std::string& key) {
    return Run([&]() -> std::optional<std::string> {
        Query q(*this, "SELECT value FROM setup_values WHERE fold = $1", {{Fold(key)}});
        if (q.Rows() == 0) return std::nullopt;
        return q.Text(0, 0);
    });
}

void PgSetupStore::UpsertValue(const std::string& key, const std::string& value) {
    Query(*this,
          "INSERT INTO setup_values(key, fold, value) VALUES($1, $2, $3)"
          " ON CONFLICT(fold) DO UPDATE SET value = excluded.value",
          {{key}, {Fold(key)}, {value}});
}

void PgSetupStore::PutValue(const std::string& key, const std::string& value) {
    Run([&] {
        Transaction t(*this);
        UpsertValue(key, value);
        t.Commit();
    });
}

std::vector<std::pair<std::string, std::string>> PgSetupStore::ListValues() {
    return Run([&] {
        Query q(*this, "SELECT key, value FROM setup_values ORDER BY seq", {});
        std::vector<std::pair<std::string, std::string>> out;
        for (int i = 0; i < q.Rows(); ++i) out.emplace_back(q.Text(i, 0), q.Text(i, 1));
        return out;
    });
}

std::vector<std::pair<std::string, std::string>> PgSetupStore::ListValuesAfter(const std::string& afterKey, int limit) {
    return Run([&] {
        // The primary key's order, so that a page is a range of its index.
        Query q(*this, "SELECT key, value FROM setup_values WHERE fold > $1 ORDER BY fold LIMIT $2::integer",
                {{Fold(afterKey)}, {std::to_string(std::max(limit, 0))}});
        std::vector<std::pair<std::string, std::string>> out;
        out.reserve(static_cast<std::size_t>(q.Rows()));
        for (int i = 0; i < q.Rows(); ++i) out.emplace_back(q.Text(i, 0), q.Text(i, 1));
        return out;
    });
}

SetupUser PgSetupStore::GetUser() {
    return Run([&]() -> SetupUser {
        Query q(*this, "SELECT name, access FROM setup_user WHERE id = 1", {});
        // With no row stored, the answer is the user "NONE" with empty access, as in Snapshot.
        if (q.Rows() == 0) return {"NONE", ""};
        return {q.Text(0, 0), q.Text(0, 1)};
    });
}

void PgSetupStore::WriteUser(const SetupUser& user) {
    Query(*this,
          "INSERT INTO setup_user(id, name, access) VALUES(1, $1, $2)"
          " ON CONFLICT(id) DO UPDATE SET name = excluded.name, access = excluded.access",
          {{user.User}, {user.Access}});
}

void PgSetupStore::PutUser(const SetupUser& user) {
    Run([&] {
        Transaction t(*this);
        WriteUser(user);
        t.Commit();
    });
}

void PgSetupStore::ReplaceAll(const SetupContent& content) {
    // The whole replacement runs in one Run, so a lost connection repeats the deletes and all the
    // writes together.
    Run([&] { Replacement(*this).Commit(content); });
}

std::unique_ptr<ISetupReplacement> PgSetupStore::BeginReplacement() {
    // Only reconnects up front; the later Put and Commit calls are not repeated, since a repeat
    // could not replay the earlier Puts of the open transaction.
    if (PQstatus(conn_.get()) != CONNECTION_OK) Connect();
    return std::make_unique<Replacement>(*this);
}

SetupContent PgSetupStore::Snapshot() {
    return Run([&] {
        SetupContent content;
        // One consistent state while other servers write.
        Transaction t(*this, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
        for (auto kind : kKindsInOrder) {
            auto records = ListRecordsNow(kind, nullptr);
            std::move(records.begin(), records.end(), std::back_inserter(content.Records));
        }
        Query values(*this, "SELECT key, value FROM setup_values ORDER BY seq", {});
        for (int i = 0; i < values.Rows(); ++i) content.Values.emplace_back(values.Text(i, 0), values.Text(i, 1));
        Query user(*this, "SELECT name, access FROM setup_user WHERE id = 1", {});
        content.User = user.Rows() == 0 ? SetupUser{"NONE", ""} : SetupUser{user.Text(0, 0), user.Text(0, 1)};
        // Committing only ends the read-only transaction; nothing is written.
        t.Commit();
        return content;
    });
}

} // namespace zk
