#pragma once
// The archive in PostgreSQL (libpq): the same one table and indexes as the SQLite archive,
// plus the times as timestamptz (source_time, server_time) for SQL clients and plotting
// tools. Batches go in with COPY, one transaction each.
#include <memory>
#include <string>

#include "tools/zkdatastore/archive_store.h"

struct pg_conn;

namespace zk {

class PgArchive final : public IArchiveStore {
public:
    explicit PgArchive(const std::string& uri);  // throws ArchiveError
    ~PgArchive() override;

    void Append(const std::vector<ArchiveRow>& rows) override;
    void Query(const ArchiveQuery& query, const std::function<bool(const ArchiveRow&)>& each) override;
    std::vector<ArchiveRow> Latest() override;
    std::int64_t RowCount() override;
    std::string Describe() const override { return describe_; }
    std::string UpgradeNote() const override { return upgradeNote_; }

private:
    // Whether the archive table has this column.
    bool HasColumn(const char* column);
    // Adds and fills the columns added since the first layout, in one transaction.
    void Upgrade();
    // Adds the server column to an archive of a zkdatastore from before it.
    void AddServerColumn();
    // `command` is a COPY ... FROM STDIN; `data` its rows in COPY's text format.
    void CopyIn(const char* command, const std::string& data);
    // Ends a failed transaction, where the connection still allows it.
    void Rollback();
    void Exec(const char* sql);
    // A connection lost since the last call (the server restarted) is opened again once.
    void EnsureConnected();
    [[noreturn]] void Fail(const std::string& what);

    struct Closer {
        void operator()(pg_conn* c) const;
    };
    std::string uri_;
    std::string describe_;
    std::string upgradeNote_;
    std::unique_ptr<pg_conn, Closer> conn_;
};

} // namespace zk
