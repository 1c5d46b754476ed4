#pragma once
// The archive in a SQLite file, in WAL mode: readers (zkdatastore query) never wait for the
// writer, and every committed batch survives the process being killed.
#include <memory>
#include <string>
#include <vector>

#include "tools/zkdatastore/archive_store.h"

struct sqlite3;

namespace zk {

struct AddedColumn;

class SqliteArchive final : public IArchiveStore {
public:
    // `busyMs`: how long a write waits for a lock another process holds before it fails.
    explicit SqliteArchive(const std::string& path, int busyMs = 5000);  // throws ArchiveError
    ~SqliteArchive() override;

    void Append(const std::vector<ArchiveRow>& rows) override;
    void Query(const ArchiveQuery& query, const std::function<bool(const ArchiveRow&)>& each) override;
    std::vector<ArchiveRow> Latest() override;
    std::int64_t RowCount() override;
    std::string Describe() const override { return "SQLite " + path_; }
    std::string UpgradeNote() const override { return upgradeNote_; }

private:
    // The definitions of the columns a file of an older zkdatastore lacks.
    std::vector<const AddedColumn*> MissingColumns();
    // Adds and fills them, in one transaction.
    void Upgrade();
    void Exec(const char* sql);
    [[noreturn]] void Fail(const std::string& what) const;

    struct Closer {
        void operator()(sqlite3* db) const;
    };
    std::string path_;
    std::string upgradeNote_;
    std::unique_ptr<sqlite3, Closer> db_;
};

} // namespace zk
