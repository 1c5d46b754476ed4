/*
 * Turns argv into a ServerCommandLine. It stops at the first --help, -h or --version, printing
 * usage or the version to stdout with exit 0. It refuses the first bad argument by printing the
 * reason and usage to stderr with exit 2. Usage is put together from three fixed text blocks; the
 * --headless bracket and its text are left out when the program does not accept that option. The
 * bus flags are accepted and skipped here.
 */
#include "app/server_command_line.h"

#include <cstdio>

#include "core/list_helpers.h"
#include "platform/version.h"

namespace zk {

namespace {

constexpr const char* kUsageBody =
    "\n"
    "The ZK Rtu telemetry front-end server. It takes its setup from the setup server\n"
    "zksetup (started when it is not running), polls the stations of the setup's ports and\n"
    "serves tags and commands on the D-Bus session bus (or the system bus).\n"
    "\n"
    "  DEBUG        (first argument) show the Debug menu in the window\n";

constexpr const char* kHeadlessText =
    "  --headless   run without windows: status and port lines go to stderr and to\n"
    "               LOG/zkrtu.log in the home folder (chosen when there is no display)\n";

constexpr const char* kUsageTail =
    "  --server NAME\n"
    "               this server's name when several servers share one setup: it runs\n"
    "               the poll groups whose Server is NAME, publishes MQTT under zkrtu/NAME\n"
    "               and passes --server NAME to the zksetup it starts (default: the\n"
    "               registry's Settings/ServerName, else the setup's ServerName)\n"
    "  --system     serve and call on the D-Bus system bus (an unattended site; also\n"
    "               ZKRTU_BUS=system in the environment); --session is the default\n"
    "  --help       print this text and exit\n"
    "  --version    print the version and exit\n"
    "\n"
    "An empty setup: import one with 'zksetup import FILE.ini' (see docs/setup.md).\n"
    "SIGTERM or SIGINT shut the server down in order, saving the value file.\n";

void Usage(std::FILE* to, const char* program, bool acceptsHeadless) {
    std::fprintf(to, "Usage: %s [DEBUG]%s [--server NAME] [--system|--session] [--help] [--version]\n%s%s%s", program,
                 acceptsHeadless ? " [--headless]" : "", kUsageBody, acceptsHeadless ? kHeadlessText : "", kUsageTail);
}

// Returns the line as parsed so far with exit set to 2, so the parser can return it directly.
ServerCommandLine& Refuse(ServerCommandLine& line, const char* program, bool acceptsHeadless, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    Usage(stderr, program, acceptsHeadless);
    line.exit = 2;
    return line;
}

} // namespace

ServerCommandLine ParseServerCommandLine(int argc, char** argv, const char* program, bool acceptsHeadless) {
    ServerCommandLine line;
    // DEBUG counts only as argv[1]; the loop below lets that one argument through instead of
    // calling it unknown.
    line.debug = argc > 1 && SameText(argv[1], "DEBUG");
    // Arguments are taken left to right, so the first decisive one wins: "--bogus --help" is
    // refused with 2, while "--help --bogus" prints usage and exits 0.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            Usage(stdout, program, acceptsHeadless);
            line.exit = 0;
            return line;
        }
        if (a == "--version") {
            std::printf("%s %s\n", program, ZK_VERSION_TEXT);
            line.exit = 0;
            return line;
        }
        // When --headless is not accepted it falls through to the last branch and is refused as an
        // unknown option.
        if (a == "--headless" && acceptsHeadless) line.headless = true;
        else if (a == "--server" || a.rfind("--server=", 0) == 0) {
            // Joined form "--server=NAME": substr(9) drops the nine characters of "--server=", so
            // "--server=north" gives "north". The separate form takes the next argument as the
            // name whatever it looks like, even "--system".
            const bool joined = a != "--server";
            if (!joined && i + 1 >= argc) return Refuse(line, program, acceptsHeadless, "--server needs a name");
            line.serverName = joined ? a.substr(9) : argv[++i];
            // An empty name (as in "--server=") or a name of only blanks and tabs is refused; any
            // other name is stored as given, untrimmed.
            if (line.serverName.find_first_not_of(" \t") == std::string::npos)
                return Refuse(line, program, acceptsHeadless, "--server needs a name");
        } else if (a == "--system" || a == "--session") continue;
        else if (!(i == 1 && line.debug))
            return Refuse(line, program, acceptsHeadless, "unknown option '" + a + "'");
    }
    // exit stays empty, meaning the program should go on and start.
    return line;
}

} // namespace zk
