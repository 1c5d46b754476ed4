/*
 * Turns zkdatastore's arguments into DataStoreOptions or an error text, and converts the user's
 * local time texts to and from milliseconds since the epoch. Options and positional words may be
 * mixed in any order. The words are read as a command only after every option has been handled,
 * and the --from/--to pair is checked last. A result carries either options or an error, never
 * both.
 */
#include "tools/zkdatastore/command_line.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace zk {

std::string DataStoreUsage() {
    return "usage: zkdatastore [--db PATH|postgresql://...] [--address BUS-ADDRESS] [--service NAME] [--server NAME]\n"
           "       zkdatastore [--db ...] query ITEM [--from TIME] [--to TIME] [--csv]\n"
           "       zkdatastore [--db ...] export [FILE] [--from TIME] [--to TIME]\n"
           "Without a command it runs as ZKRtu's data store: it owns org.zkrtu.DataStore on the\n"
           "session bus and archives every change of ZKRtu's DATA items.\n"
           "  --db TARGET      the archive: a SQLite file or a PostgreSQL URI (postgresql://user@host/db\n"
           "                   or postgresql:///db?host=/socket/dir); default: the registry's\n"
           "                   DataStore/Archive, else datastore.db in the home folder\n"
           "  --address ADDR   a D-Bus address instead of the session bus\n"
           "  --system         the system bus instead of the session bus (also ZKRTU_BUS=system)\n"
           "  --service NAME   the program name of the server (default ZKRtu)\n"
           "  --server NAME    the name of the server whose values this archives, kept in every\n"
           "                   row (default: the registry's Settings/ServerName; several servers\n"
           "                   of one site archive into one PostgreSQL database)\n"
           "  query ITEM       print the item's history: time and value per line (and the\n"
           "                   server, for rows that name one)\n"
           "  export [FILE]    every item's history as CSV (default: standard output)\n"
           "  --from, --to     local times: 2026-12-13, \"2026-12-13 14:00\", 2026-12-13T14:00:05.250,\n"
           "                   or now; --to is inclusive\n"
           "  --csv            query prints CSV (item,time,value,quality,server_time,server)\n"
           "  -h, --help       this text\n"
           "  --version        the version\n"
           "Exit status: 0 done, 1 the archive or the bus failed, 2 usage.\n";
}

std::optional<std::int64_t> ParseUserTime(const std::string& text) {
    const QString t = QString::fromStdString(text).trimmed();
    // "now" is matched without regard to case after trimming spaces, and reads the clock at parse
    // time.
    if (t.compare(QStringLiteral("now"), Qt::CaseInsensitive) == 0) return QDateTime::currentMSecsSinceEpoch();
    static const QStringList formats = {
        QStringLiteral("yyyy-MM-dd"),          QStringLiteral("yyyy-MM-dd HH:mm"),
        QStringLiteral("yyyy-MM-dd HH:mm:ss"), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"),
        QStringLiteral("yyyy-MM-ddTHH:mm"),    QStringLiteral("yyyy-MM-ddTHH:mm:ss"),
        QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")};
    // The formats are tried in turn and the first that yields a valid local time wins, so a text
    // matching none, such as "13.12.2026", gives nothing. A bare date means local midnight, so
    // --to 2026-12-13 ends at 00:00:00.000 of that day.
    for (const QString& f : formats) {
        const QDateTime when = QDateTime::fromString(t, f);  // local time
        if (when.isValid()) {
            return when.toMSecsSinceEpoch();
        }
    }
    return std::nullopt;
}

std::string FormatUserTime(std::int64_t ms) {
    // Uses the machine's local time zone, matching how ParseUserTime reads its input.
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toStdString();
}

DataStoreCommandLine ParseDataStoreCommandLine(const std::vector<std::string>& args) {
    DataStoreCommandLine out;
    DataStoreOptions o;
    std::vector<std::string> words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Consumes the argument after the option into `into`; a missing one sets the error with
        // the option's name and leaves i unchanged.
        auto value = [&](std::string& into) {
            if (i + 1 >= args.size()) {
                out.error = a + " needs a value";
                return false;
            }
            into = args[++i];
            return true;
        };
        // Reads a value and parses it as a user time; an unreadable time names both the text and
        // the option in the error.
        auto time = [&](std::optional<std::int64_t>& into) {
            std::string text;
            if (!value(text)) return false;
            into = ParseUserTime(text);
            if (!into) {
                out.error = "cannot read the time \"" + text + "\" of " + a +
                            "; write it as 2026-12-13, \"2026-12-13 14:00\" or 2026-12-13T14:00:05";
                return false;
            }
            return true;
        };
        // Help returns at once, ignoring everything after it, but an error in an argument before
        // it has already returned.
        if (a == "-h" || a == "--help") {
            o.action = DataStoreOptions::Command::Help;
            out.options = o;
            return out;
        } else if (a == "--db") {
            if (!value(o.db)) return out;
            if (o.db.empty()) {
                out.error = "--db needs a file or a postgresql:// URI";
                return out;
            }
        } else if (a == "--address") {
            if (!value(o.address)) return out;
        } else if (a == "--system") {
            // --system and --session may both appear; the last one given decides.
            o.bus = BusKind::System;
        } else if (a == "--session") {
            o.bus = BusKind::Session;
        } else if (a == "--service") {
            if (!value(o.service)) return out;
        } else if (a == "--server") {
            if (!value(o.server)) return out;
        } else if (a == "--from") {
            if (!time(o.fromMs)) return out;
        } else if (a == "--to") {
            if (!time(o.toMs)) return out;
        } else if (a == "--csv") {
            o.csv = true;
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            out.error = "unknown option " + a;
            return out;
        } else {
            // Words are collected wherever they stand, so "query --from now ST1.STAGE" and "query
            // ST1.STAGE --from now" mean the same.
            words.push_back(a);
        }
    }
    // No word leaves the default Serve action; the first word names the command and the rest are
    // its arguments.
    if (!words.empty()) {
        if (words[0] == "query") {
            if (words.size() != 2) {
                out.error = "query needs one ITEM, e.g. zkdatastore query ST1.STAGE";
                return out;
            }
            o.action = DataStoreOptions::Command::Query;
            o.item = words[1];
        } else if (words[0] == "export") {
            if (words.size() > 2) {
                out.error = "export takes at most one FILE";
                return out;
            }
            o.action = DataStoreOptions::Command::Export;
            if (words.size() == 2) o.file = words[1];
        } else {
            out.error = "unknown command " + words[0];
            return out;
        }
    }
    // Equal times are allowed, since --to is inclusive; only a start after the end is refused.
    if (o.fromMs && o.toMs && *o.fromMs > *o.toMs) {
        out.error = "--from is later than --to";
        return out;
    }
    out.options = o;
    return out;
}

} // namespace zk
