#pragma once
// The setup in one SQLite database file. Every write is one transaction, so a crash or kill
// leaves either the old or the new record, never half of one.
#include "tools/zksetup/setup_store.h"

#include <memory>
#include <string>

struct sqlite3;

namespace zk {

class SqliteSetupStore final : public ISetupStore {
    class Transaction;

public:
    // What opening does when the file is not there: an import makes a new database, while
    // reading one that does not exist is a mistake (a wrong path, another home folder) that
    // must not pass as an empty setup.
    enum class Missing { Create, Refuse };
    // Opens the database file; throws SetupStoreError.
    // How a commit reaches the disk. The setup itself is synced at every commit; a copy that is
    // rebuilt from the shared database at every start and reconnect (the outage copy) only
    // needs to survive a crash of zksetup intact, and mirrors a write on every poll's LastPoll:
    // write-ahead log, synced at checkpoints.
    enum class Sync { EveryCommit, Checkpoints };
    explicit SqliteSetupStore(const std::string& path, Missing missing = Missing::Create,
                              Sync sync = Sync::EveryCommit);
    ~SqliteSetupStore() override;
    SqliteSetupStore(const SqliteSetupStore&) = delete;
    SqliteSetupStore& operator=(const SqliteSetupStore&) = delete;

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

    // See ISetupReplacement: one SQLite transaction from the start.
    class Replacement final : public ISetupReplacement {
    public:
        explicit Replacement(SqliteSetupStore& store);
        ~Replacement() override;
        Replacement(const Replacement&) = delete;
        Replacement& operator=(const Replacement&) = delete;
        void Put(const StoredRecord& record) override;
        void Commit(const SetupContent& rest) override;

    private:
        SqliteSetupStore& store_;
        std::unique_ptr<Transaction> transaction_;
    };

private:
    class Statement;
    struct DbCloser {
        void operator()(sqlite3* db) const;
    };

    void Exec(const char* sql);
    void UpsertRecord(const StoredRecord& record);
    void UpsertValue(const std::string& key, const std::string& value);
    void WriteUser(const SetupUser& user);

    std::unique_ptr<sqlite3, DbCloser> db_;
};

} // namespace zk
