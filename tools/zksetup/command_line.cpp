/*
 * Holds zksetup's help text and turns its argument list into options or an error message.
 * ParseZkSetupCommandLine walks the arguments once: flags set booleans, value options go through
 * TakeValue, any other word starting with '-' is refused, and the rest are positional. Help
 * returns at once and skips every later check. After the loop, the first positional word picks the
 * command and the second is its FILE. Cross-option rules then refuse options that do not fit the
 * command or each other.
 */
#include "tools/zksetup/command_line.h"

namespace zk {

// The options and rules listed here must match what ParseZkSetupCommandLine accepts. For example,
// --strict is listed for check, and the parser refuses it with any other command.
std::string ZkSetupUsage() {
    return "Usage: zksetup [OPTIONS]                 serve the setup on D-Bus\n"
           "       zksetup [OPTIONS] import FILE     replace the stored setup with a setup file\n"
           "       zksetup [OPTIONS] export FILE     write the stored setup as a setup file\n"
           "       zksetup [OPTIONS] check [FILE]    report what cannot work in a setup file (or the store)\n"
           "       zksetup [OPTIONS] diff FILE       show what importing FILE would change in the store\n"
           "\n"
           "zksetup holds the configuration of ZKRtu (ports, stations, sensors, poll groups, named\n"
           "values, the current user) in an SQLite or PostgreSQL database and answers ZKRtu's requests for it\n"
           "as the D-Bus service org.zkrtu.Setup (object /org/zkrtu/Setup, interface\n"
           "org.zkrtu.Setup1).\n"
           "\n"
           "Options:\n"
           "  --db FILE    SQLite database file (default: the store the running setup service\n"
           "               serves, else the registry's Setup/Postgres, else zksetup.db in the\n"
           "               home folder, see below)\n"
           "  --pg CONNINFO  keep the setup in PostgreSQL instead: a libpq connection string\n"
           "               ('host=db1 dbname=zkrtu user=zk') or postgresql:// URI; several\n"
           "               servers' zksetups share one database. Passwords belong in ~/.pgpass\n"
           "               or PGPASSWORD; connect_timeout=5 is added when none is given\n"
           "  --cache FILE  with --pg: the local copy answered from while PostgreSQL is away\n"
           "               (default: zksetup-cache-<server name or default>.db in the home folder)\n"
           "  --server NAME  the server this zksetup serves (default: the registry's\n"
           "               Settings/ServerName): GetServer and PutServer act on its own\n"
           "               [Server NAME] record\n"
           "  --session    serve on the session bus (default)\n"
           "  --system     serve on the system bus\n"
           "  --notify     after a successful import, tell the running service's clients that\n"
           "               the setup changed (they reinitialize)\n"
           "  --force      import even when the check finds errors\n"
           "  --dry-run    import: print what would change and store nothing\n"
           "  --strict     check: warnings count as errors\n"
           "  -h, --help   show this help\n"
           "  --version    show the version\n"
           "\n"
           "An import is all-or-nothing: any unknown field, wrong value type or malformed line is\n"
           "reported as FILE:LINE and the stored setup stays as it was. Before anything is stored\n"
           "the setup is checked as 'check' does: errors refuse the import (unless --force),\n"
           "warnings are printed. FILE may be '-' for standard input (import, check, diff) or\n"
           "standard output (export). export, check and diff never create a database.\n"
           "\n"
           "The home folder is the registry's Settings/Home (registry file: $ZKRTU_REGISTRY or\n"
           "$XDG_CONFIG_HOME/zkrtu/registry.ini) or else $XDG_DATA_HOME/zkrtu/.\n"
           "\n"
           "Exit codes: 0 success, 1 failure (database, bus, refused import), 2 bad command line.\n"
           "check: 0 clean, 1 warnings only (2 with --strict), 2 errors or a file that does not read.\n";
}

namespace {

// No means args[i] is some other argument, Yes means a value was taken, and Missing means the
// option is there without a usable value.
enum class Taken { No, Yes, Missing };

// "--opt VALUE" or "--opt=VALUE" at args[i] into `value` (advancing i past VALUE); an empty
// VALUE is Missing.
Taken TakeValue(const std::vector<std::string>& args, std::size_t& i, const std::string& option,
                std::string& value) {
    const std::string& a = args[i];
    if (a == option) {
        if (i + 1 >= args.size()) return Taken::Missing;
        // The pre-increment makes the caller's loop skip VALUE: for '--db x.db', i moves from
        // '--db' to 'x.db'.
        value = args[++i];
    } else if (a.rfind(option + "=", 0) == 0) {
        value = a.substr(option.size() + 1);
    } else {
        return Taken::No;
    }
    // Both '--db=' and '--db ""' end here as Missing, so an empty value is never kept as given.
    return value.empty() ? Taken::Missing : Taken::Yes;
}

} // namespace

ZkSetupCommandLine ParseZkSetupCommandLine(const std::vector<std::string>& args) {
    ZkSetupOptions o;
    std::vector<std::string> positional;
    bool busGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Help wins over everything after it and over the checks below the loop. An earlier
        // unknown option has already returned its error, though.
        if (a == "-h" || a == "--help") {
            o.Action = ZkSetupOptions::Command::Help;
            return {o, {}};
        } else if (a == "--system" || a == "--session") {
            // Repeating the same bus flag is refused too, because busGiven is set by either one.
            if (busGiven) return {std::nullopt, "choose one of --session and --system"};
            busGiven = true;
            o.SystemBus = a == "--system";
        } else if (a == "--notify") {
            o.Notify = true;
        } else if (a == "--force") {
            o.Force = true;
        } else if (a == "--dry-run") {
            o.DryRun = true;
        } else if (a == "--strict") {
            o.Strict = true;
        } else if (auto taken = TakeValue(args, i, "--db", o.DbPath); taken != Taken::No) {
            if (taken == Taken::Missing) return {std::nullopt, "--db needs a FILE"};
        } else if (auto taken = TakeValue(args, i, "--pg", o.PgConnInfo); taken != Taken::No) {
            if (taken == Taken::Missing) return {std::nullopt, "--pg needs a CONNINFO"};
        } else if (auto taken = TakeValue(args, i, "--cache", o.CachePath); taken != Taken::No) {
            if (taken == Taken::Missing) return {std::nullopt, "--cache needs a FILE"};
        } else if (auto taken = TakeValue(args, i, "--server", o.ServerName); taken != Taken::No) {
            if (taken == Taken::Missing) return {std::nullopt, "--server needs a NAME"};
            o.ServerNameGiven = true;
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            return {std::nullopt, "unknown option '" + a + "'"};
        } else {
            positional.push_back(a);
        }
    }
    using Command = ZkSetupOptions::Command;
    if (positional.empty()) {
        o.Action = Command::Serve;
    } else {
        const std::string& command = positional[0];
        if (command == "import") o.Action = Command::Import;
        else if (command == "export") o.Action = Command::Export;
        else if (command == "check") o.Action = Command::Check;
        else if (command == "diff") o.Action = Command::Diff;
        else return {std::nullopt, "unknown command '" + command + "'"};
        const bool fileOptional = o.Action == Command::Check;
        // The count includes the command word. 'import' alone (size 1) and 'check a b' (size 3)
        // are refused, while 'check' alone and 'diff f' pass.
        if (positional.size() > 2 || (positional.size() == 1 && !fileOptional))
            return {std::nullopt, command + " needs exactly one FILE"};
        if (positional.size() == 2) o.File = positional[1];
    }
    // These checks run after the loop, so the order of options does not matter: '--force import f'
    // and 'import f --force' parse alike.
    if (!o.DbPath.empty() && !o.PgConnInfo.empty())
        return {std::nullopt, "choose one of --db (SQLite) and --pg (PostgreSQL)"};
    if (o.Notify && o.Action != Command::Import) return {std::nullopt, "--notify goes with import"};
    if (o.Force && o.Action != Command::Import) return {std::nullopt, "--force goes with import"};
    if (o.DryRun && o.Action != Command::Import) return {std::nullopt, "--dry-run goes with import"};
    if (o.Strict && o.Action != Command::Check) return {std::nullopt, "--strict goes with check"};
    // This is reached only for import, because the checks above already refuse --dry-run and
    // --notify with any other command.
    if (o.DryRun && o.Notify) return {std::nullopt, "--dry-run stores nothing: there is nothing to --notify"};
    return {o, {}};
}

} // namespace zk
