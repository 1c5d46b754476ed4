#pragma once
// zksetup's command line.
#include <optional>
#include <string>
#include <vector>

namespace zk {

struct ZkSetupOptions {
    enum class Command { Serve, Import, Export, Help };
    Command Action = Command::Serve;
    bool SystemBus = false;
    std::string DbPath;  // empty: zksetup.db in the home folder
    std::string File;    // import/export file; "-" is standard input/output
    bool Notify = false; // after an import, tell clients through the running service
};

struct ZkSetupCommandLine {
    std::optional<ZkSetupOptions> Options;
    std::string Error;  // set when Options is empty
};

ZkSetupCommandLine ParseZkSetupCommandLine(const std::vector<std::string>& args);
std::string ZkSetupUsage();

} // namespace zk
