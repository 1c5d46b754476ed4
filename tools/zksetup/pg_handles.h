#pragma once
// libpq's handles as owners, and the reading of connection strings, for every part of
// zksetup that talks to PostgreSQL (the store, the events, the login users).
#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zk {

struct PgResultCloser {
    void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, PgResultCloser>;

// The keywords a connection string (key=value text or postgresql:// URI) sets, with their
// values; nullopt, with libpq's reason in `why`, when it does not read.
inline std::optional<std::vector<std::pair<std::string, std::string>>> PgConnInfoSettings(const std::string& conninfo,
                                                                                           std::string* why = nullptr) {
    struct OptionsCloser {
        void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
    };
    char* error = nullptr;
    std::unique_ptr<PQconninfoOption, OptionsCloser> options(PQconninfoParse(conninfo.c_str(), &error));
    if (!options) {
        std::string reason = error ? error : "out of memory";
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
        if (why) *why = reason;
        PQfreemem(error);
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (const PQconninfoOption* o = options.get(); o->keyword; ++o)
        if (o->val && *o->val) out.emplace_back(o->keyword, o->val);
    return out;
}

} // namespace zk
