#pragma once
// The setup in a PostgreSQL database, shared by the zksetups of several servers. The same
// records, encoding, case-insensitive keys and listing order as the SQLite store; every write
// is one transaction. The tables carry a schema version, so that a later zksetup can change
// the layout in place and an older one refuses a layout it does not know.
#include "tools/zksetup/setup_store.h"

#include <memory>
#include <string>
#include <vector>

struct pg_conn;

namespace zk {

class PgSetupStore final : public ISetupStore {
    class Transaction;

public:
    // The layout this program writes; a database of a higher version is refused.
    static constexpr int kSchemaVersion = 2;
    enum class Missing { Create, Refuse };

    // `conninfo`: a libpq connection string or postgresql:// URI. Without a connect_timeout
    // one of 5 seconds is added, so that an unreachable host never holds the caller long.
    // Makes or upgrades the tables (Missing::Create); with Missing::Refuse a database without
    // a setup throws SetupStoreMissing. Throws SetupStoreError.
    explicit PgSetupStore(const std::string& conninfo, Missing missing = Missing::Create);
    ~PgSetupStore() override;
    PgSetupStore(const PgSetupStore&) = delete;
    PgSetupStore& operator=(const PgSetupStore&) = delete;

    // The connection string in key='value' form without any password, for status lines and
    // for a second zksetup to reach the same database (the password comes from libpq's
    // password file or PGPASSWORD). Throws SetupStoreError when it does not parse.
    static std::string ConnInfoWithoutPassword(const std::string& conninfo);

    // "PostgreSQL HOST/DB"
    const std::string& Describe() const { return describe_; }
    int SchemaVersion();
    // Whether the server answers now (a round trip; reopens a lost connection once).
    bool Ping();

    std::optional<SetupArray> GetRecord(SetupRecordKind kind, const std::string& key1,
                                        const std::string& key2 = {}) override;
    void PutRecord(const StoredRecord& record) override;
    std::vector<StoredRecord> ListRecords(SetupRecordKind kind, const std::string* key1 = nullptr) override;
    std::vector<StoredRecord> ListRecordsAfter(SetupRecordKind kind, const std::pair<std::string, std::string>& after,
                                                int limit) override;
    bool RenameSensor(const std::string& station, const std::string& oldName, const std::string& newName) override;
    std::optional<std::string> GetValue(const std::string& key) override;
    void PutValue(const std::string& key, const std::string& value) override;
    std::vector<std::pair<std::string, std::string>> ListValues() override;
    std::vector<std::pair<std::string, std::string>> ListValuesAfter(const std::string& afterKey, int limit) override;
    SetupUser GetUser() override;
    void PutUser(const SetupUser& user) override;
    void ReplaceAll(const SetupContent& content) override;
    SetupContent Snapshot() override;
    std::unique_ptr<ISetupReplacement> BeginReplacement() override;

private:
    class Replacement;
    class Query;
    struct Closer {
        void operator()(pg_conn* c) const;
    };

    // Runs one call; when the connection was lost (the server restarted) it is opened again
    // and the call runs once more. Every call is a whole transaction, so running it again is safe.
    template <class F>
    auto Run(F&& f) -> decltype(f());
    void Connect();
    void Exec(const char* sql);
    void Migrate(Missing missing);
    void UpsertRecord(const StoredRecord& record);
    void UpsertValue(const std::string& key, const std::string& value);
    void WriteUser(const SetupUser& user);
    std::vector<StoredRecord> ListRecordsNow(SetupRecordKind kind, const std::string* key1);
    std::optional<SetupArray> GetRecordNow(SetupRecordKind kind, const std::string& key1, const std::string& key2);
    [[noreturn]] void Fail(const char* why);

    std::vector<std::string> keywords_;
    std::vector<std::string> values_;
    std::string describe_;
    std::unique_ptr<pg_conn, Closer> conn_;
};

} // namespace zk
