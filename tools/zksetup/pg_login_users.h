#pragma once
// The login users of a site with several servers, kept once in the shared setup database
// (table login_users) instead of in each machine's registry. The stored forms are the
// registry's: the password as zkusers stores it (a hash or the enciphered form), the access
// enciphered; both are bytes, one character each.
#include "tools/zksetup/setup_events.h"

#include <optional>
#include <string>
#include <vector>

namespace zk {

struct LoginUser {
    std::string name;
    std::optional<std::string> password;
    std::optional<std::string> access;
    bool operator==(const LoginUser&) const = default;
};

class PgLoginUsers {
public:
    // Opens the database and brings its layout up to date (a setup database is made when
    // there is none). Throws SetupStoreError when it cannot be reached or refuses.
    explicit PgLoginUsers(const std::string& conninfo);

    // Every user, by name (bytewise, so every machine lists them alike).
    std::vector<LoginUser> List();
    std::optional<LoginUser> Get(const std::string& name);
    // Adds the user or changes the values given; a value left empty stays as it is.
    void Put(const LoginUser& user);
    bool Remove(const std::string& name);
    // Tells every zksetup on the database that the users changed; `identity` names the
    // program that changed them.
    void AnnounceChange(const std::string& identity);

private:
    void Fail(const std::string& what);

    std::string describe_;
    PgConnection conn_;
};

} // namespace zk
