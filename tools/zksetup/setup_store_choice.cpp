/*
 * Turns a SetupStoreLocation into the text clients and messages see and back again, and opens the
 * matching store. PostgreSQL is available only when built with ZK_HAVE_LIBPQ. Without it, opening
 * a PostgreSQL location throws SetupStoreError, and so does any attempt to render its connection
 * string; Shown catches that error and prints a fixed line instead.
 */
#include "tools/zksetup/setup_store_choice.h"

#include "tools/zksetup/sqlite_setup_store.h"
#ifdef ZK_HAVE_LIBPQ
#include "tools/zksetup/pg_setup_store.h"
#endif

#include <filesystem>

namespace zk {
namespace {

// Marks a PostgreSQL location in a DatabasePath answer; FromClientAnswer strips it off again.
constexpr std::string_view kPostgresPrefix = "postgresql:";

// Without libpq it throws instead of returning the connection string as given.
std::string WithoutPassword(const std::string& conninfo) {
#ifdef ZK_HAVE_LIBPQ
    return PgSetupStore::ConnInfoWithoutPassword(conninfo);
#else
    (void)conninfo;
    throw SetupStoreError("this zksetup was built without PostgreSQL (libpq)");
#endif
}

} // namespace

std::string SetupStoreLocation::ForClients() const {
    if (Type == Kind::Postgres) return std::string(kPostgresPrefix) + WithoutPassword(Where);
    std::error_code ec;
    // The non-throwing overload: on error the stored path is returned unchanged. Example:
    // "setup.db" opened from /var/zk becomes "/var/zk/setup.db", and "a/../setup.db" is normalized
    // the same way.
    auto absolute = std::filesystem::absolute(Where, ec);
    return ec ? Where : absolute.lexically_normal().string();
}

std::string SetupStoreLocation::Shown() const {
    if (Type == Kind::Sqlite) return Where;
    try {
        // The error is caught here, so building a message never fails.
        return "PostgreSQL " + WithoutPassword(Where);
    } catch (const SetupStoreError&) {
        return "PostgreSQL (a connection string that does not read)";
    }
}

SetupStoreLocation SetupStoreLocation::FromClientAnswer(const std::string& answer) {
    // A file path the service answers is absolute, so it never starts with the prefix.
    if (answer.rfind(kPostgresPrefix, 0) == 0) return {Kind::Postgres, answer.substr(kPostgresPrefix.size())};
    // Anything else, including an empty answer, is taken as an SQLite file.
    return {Kind::Sqlite, answer};
}

// Create and MustExist map onto each store's own Missing::Create and Missing::Refuse.
std::unique_ptr<ISetupStore> OpenSetupStore(const SetupStoreLocation& location, StoreOpening opening) {
    if (location.Type == SetupStoreLocation::Kind::Postgres) {
#ifdef ZK_HAVE_LIBPQ
        return std::make_unique<PgSetupStore>(location.Where, opening == StoreOpening::Create
                                                                  ? PgSetupStore::Missing::Create
                                                                  : PgSetupStore::Missing::Refuse);
#else
        throw SetupStoreError("this zksetup was built without PostgreSQL (libpq)");
#endif
    }
    return std::make_unique<SqliteSetupStore>(location.Where, opening == StoreOpening::Create
                                                                  ? SqliteSetupStore::Missing::Create
                                                                  : SqliteSetupStore::Missing::Refuse);
}

} // namespace zk
