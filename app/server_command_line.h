#pragma once
// The command line of the server programs, zkrtu and zkrtu-gui: both answer --help and
// --version without starting anything (no server core, no display, no bus) and refuse an
// unknown option with status 2.
#include <optional>
#include <string>

namespace zk {

struct ServerCommandLine {
    bool debug = false;      // first argument DEBUG
    bool headless = false;   // --headless (zkrtu only)
    std::string serverName;  // --server NAME; empty: the registry's, else the setup's
    // Set when the program is to leave at once with this status: after --help or --version
    // (0) or a bad command line (2).
    std::optional<int> exit;
};

// `program` is "zkrtu" or "zkrtu-gui"; `acceptsHeadless` whether --headless is an option.
ServerCommandLine ParseServerCommandLine(int argc, char** argv, const char* program, bool acceptsHeadless);

} // namespace zk
