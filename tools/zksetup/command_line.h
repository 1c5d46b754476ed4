#pragma once
// zksetup's command line.
#include <optional>
#include <string>
#include <vector>

namespace zk {

struct ZkSetupOptions {
    enum class Command { Serve, Import, Export, Check, Diff, Help };
    Command Action = Command::Serve;
    bool SystemBus = false;
    std::string DbPath;  // empty: zksetup.db in the home folder
    std::string PgConnInfo;  // PostgreSQL instead of SQLite; empty: the registry's, else SQLite
    std::string ServerName;  // own server name; see ServerNameGiven
    bool ServerNameGiven = false;  // --server given (else the registry's)
    std::string CachePath;   // local copy of a PostgreSQL setup; empty: zksetup-cache-<server>.db at home
    std::string File;    // import/export/check/diff file; "-" is standard input/output; check: empty is the store
    bool Notify = false; // after an import, tell clients through the running service
    bool Force = false;  // import a setup the check finds errors in
    bool DryRun = false; // import: print what would change, store nothing
    bool Strict = false; // check: warnings fail too
};

struct ZkSetupCommandLine {
    std::optional<ZkSetupOptions> Options;
    std::string Error;  // set when Options is empty
};

ZkSetupCommandLine ParseZkSetupCommandLine(const std::vector<std::string>& args);
std::string ZkSetupUsage();

} // namespace zk
