#pragma once
// Which store holds the setup (an SQLite file or a PostgreSQL database), opened the same way
// for serving, import, export, check and diff, so that no command needs to know which.
#include "tools/zksetup/setup_store.h"

#include <memory>
#include <string>

namespace zk {

struct SetupStoreLocation {
    enum class Kind { Sqlite, Postgres };
    Kind Type = Kind::Sqlite;
    std::string Where;  // the database file, or the PostgreSQL connection string

    // What the running service's DatabasePath answers, so that a second zksetup reaches the
    // same store: the absolute file, or "postgresql:" and the connection string without its
    // password (which must never reach a bus or a status line).
    std::string ForClients() const;
    // For messages: the file, or "PostgreSQL " and the connection string without password.
    std::string Shown() const;
    // The inverse of ForClients.
    static SetupStoreLocation FromClientAnswer(const std::string& answer);
};

enum class StoreOpening { Create, MustExist };

// Opens the store; MustExist throws SetupStoreMissing when there is no setup there (a wrong
// path or database must not pass as an empty setup). Throws SetupStoreError.
std::unique_ptr<ISetupStore> OpenSetupStore(const SetupStoreLocation& location, StoreOpening opening);

} // namespace zk
