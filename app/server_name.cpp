/*
 * Chooses this server's own name, reads it from the registry and forms its identity. A non-blank,
 * trimmed command-line name wins over the registry's trimmed Settings/ServerName.
 */
#include "app/server_name.h"

#include <QSettings>

#include "app/ini_settings.h"
#include "app/server_identity.h"

namespace zk {

namespace {

// Strips space, tab, CR and LF at both ends, so "  north\r\n" gives "north"; text that is all
// blanks gives empty.
std::string Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

} // namespace

std::string ChooseOwnServerName(std::string_view commandLine, std::string_view registry) {
    std::string name = Trimmed(commandLine);
    // A --server value of only blanks falls back to the registry's name.
    return name.empty() ? Trimmed(registry) : name;
}

std::string LoadRegistryServerName(const QString& registryPath) {
    QSettings ini(registryPath, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("Settings"));
    return Trimmed(IniText(ini, "ServerName"));
}

std::string EffectiveServerName(std::string_view own, std::string_view general) {
    return std::string(own.empty() ? general : own);
}

std::string ServerIdentityFor(std::string_view own) {
    std::string identity = kServerIdentity;
    // An own name "north" gives kServerIdentity + "/north"; an empty name leaves kServerIdentity
    // alone.
    if (!own.empty()) identity.append("/").append(own);
    return identity;
}

} // namespace zk
