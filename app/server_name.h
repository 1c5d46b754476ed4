#pragma once
// The name this server goes by when several servers share one setup: it picks the poll
// groups the server owns, names its MQTT topics, and tells its own setup changes from those
// of the others.
#include <QString>

#include <string>
#include <string_view>

namespace zk {

// The own name: the command line's (--server NAME), else the registry's Settings/ServerName;
// empty when neither names one (a single server, as the suite always was).
std::string ChooseOwnServerName(std::string_view commandLine, std::string_view registry);

// Settings/ServerName of the registry file, blanks around it dropped; empty when absent.
std::string LoadRegistryServerName(const QString& registryPath);

// The name that decides what this server does: the own name, else the general record's
// ServerName.
std::string EffectiveServerName(std::string_view own, std::string_view general);

// The identity sent with this server's setup announcements: kServerIdentity alone without an
// own name, kServerIdentity + "/" + name with one, so that servers sharing a setup each
// ignore only the changes they made themselves.
std::string ServerIdentityFor(std::string_view own);

// `line` with "--server NAME" appended for a helper program (zksetup, zkdatastore), the name
// quoted so that blanks and quotes in it survive SplitCommandLine; `line` unchanged without
// an own name. Inline: the setup client is also built on its own into zksetup's tests.
inline std::string WithServerNameArgument(std::string line, std::string_view own) {
    if (own.empty()) return line;
    std::string quoted = line.empty() ? "--server \"" : line + " --server \"";
    for (const char c : own) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

} // namespace zk
