/*
 * Reads and writes the login_users table of the shared setup database over its own libpq
 * connection, and sends the notification the other servers listen for when users change. The
 * constructor first opens a PgSetupStore only to create or upgrade the tables and to take its
 * description for messages, then connects separately. Each method runs one parameterised statement
 * on that connection and turns any failed status into a SetupStoreError through Fail. There is no
 * reconnect or retry here, so a dropped connection makes the next call throw.
 */
#include "tools/zksetup/pg_login_users.h"

#include "tools/zksetup/pg_setup_store.h"

#include "tools/zksetup/pg_handles.h"

#include <libpq-fe.h>

#include <memory>

namespace zk {
namespace {

using Result = PgResult;

// A SQL NULL becomes nullopt; the length comes from libpq rather than from a terminator because
// binary bytea results may hold zero bytes.
std::optional<std::string> Column(PGresult* r, int row, int col) {
    if (PQgetisnull(r, row, col)) return std::nullopt;
    return std::string(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
}

} // namespace

PgLoginUsers::PgLoginUsers(const std::string& conninfo) {
    // The store makes or upgrades the tables, so the users table is there whichever program
    // opens the database first.
    describe_ = PgSetupStore(conninfo).Describe();
    conn_ = ConnectPostgres(conninfo);
    if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) Fail("cannot connect");
}

void PgLoginUsers::Fail(const std::string& what) {
    throw SetupStoreError("setup database " + describe_ + ": " + what + ": " + PostgresError(conn_.get()));
}

std::vector<LoginUser> PgLoginUsers::List() {
    // The last argument asks for binary results, so bytea columns arrive as raw bytes; COLLATE "C"
    // gives the bytewise order every machine shares.
    Result r(PQexecParams(conn_.get(), "SELECT name, password, access FROM login_users ORDER BY name COLLATE \"C\"", 0,
                          nullptr, nullptr, nullptr, nullptr, 1));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) Fail("cannot read the login users");
    std::vector<LoginUser> users;
    for (int row = 0; row < PQntuples(r.get()); ++row)
        users.push_back({*Column(r.get(), row, 0), Column(r.get(), row, 1), Column(r.get(), row, 2)});
    return users;
}

std::optional<LoginUser> PgLoginUsers::Get(const std::string& name) {
    const char* values[] = {name.c_str()};
    const int lengths[] = {static_cast<int>(name.size())};
    // The name goes in binary format; for a text parameter that is its bytes as they stand.
    const int formats[] = {1};
    Result r(PQexecParams(conn_.get(), "SELECT name, password, access FROM login_users WHERE name = $1::text", 1,
                          nullptr, values, lengths, formats, 1));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) Fail("cannot read the login user " + name);
    if (PQntuples(r.get()) == 0) return std::nullopt;
    return LoginUser{*Column(r.get(), 0, 0), Column(r.get(), 0, 1), Column(r.get(), 0, 2)};
}

void PgLoginUsers::Put(const LoginUser& user) {
    // The copies keep the pointers below valid; an absent value is passed as a null pointer, which
    // libpq sends as SQL NULL.
    const std::string password = user.password.value_or(std::string());
    const std::string access = user.access.value_or(std::string());
    const char* values[] = {user.name.c_str(), user.password ? password.c_str() : nullptr,
                            user.access ? access.c_str() : nullptr};
    const int lengths[] = {static_cast<int>(user.name.size()), static_cast<int>(password.size()),
                           static_cast<int>(access.size())};
    const int formats[] = {1, 1, 1};
    // COALESCE keeps the stored value where the new one is NULL, so Put with only an access
    // changes just the access; a new user gets NULL for the absent field.
    Result r(PQexecParams(conn_.get(),
                          "INSERT INTO login_users(name, password, access) VALUES($1::text, $2::bytea, $3::bytea)"
                          " ON CONFLICT(name) DO UPDATE SET password = COALESCE(EXCLUDED.password, login_users.password),"
                          " access = COALESCE(EXCLUDED.access, login_users.access)",
                          3, nullptr, values, lengths, formats, 0));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) Fail("cannot store the login user " + user.name);
}

bool PgLoginUsers::Remove(const std::string& name) {
    const char* values[] = {name.c_str()};
    const int lengths[] = {static_cast<int>(name.size())};
    const int formats[] = {1};
    Result r(PQexecParams(conn_.get(), "DELETE FROM login_users WHERE name = $1::text", 1, nullptr, values, lengths,
                          formats, 0));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) Fail("cannot remove the login user " + name);
    // PQcmdTuples gives the affected row count as text, so the answer is true only when a row was
    // actually deleted and false when no such user existed.
    return std::string(PQcmdTuples(r.get())) != "0";
}

void PgLoginUsers::AnnounceChange(const std::string& identity) {
    // The payload encodes a Users event naming `identity`; pg_notify sends it on
    // kSetupEventChannel, and with null lengths and formats both parameters go as text.
    const std::string payload = EncodeSetupEvent(NewSetupEventOrigin(), {SetupEvent::Kind::Users, identity, {}, {}});
    const char* values[] = {kSetupEventChannel, payload.c_str()};
    Result r(PQexecParams(conn_.get(), "SELECT pg_notify($1, $2)", 2, nullptr, values, nullptr, nullptr, 0));
    // pg_notify runs as a SELECT, so success is PGRES_TUPLES_OK rather than COMMAND_OK.
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) Fail("cannot tell the other servers");
}

} // namespace zk
