/*
 * Keeps the home folder, user entries and current user in an INI file through QSettings, and
 * derives default paths from environment variables. Each user is a subgroup under Users holding
 * named values such as Password and Access. The user list is the set of those subgroups, so a user
 * exists as soon as any value is written for it. Setters change only QSettings' copy, and Sync
 * writes it out and reports the status. CreatePrivate and ReadableByOthers work on the file itself
 * with POSIX calls.
 */
#include "platform/qt/registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zk {
namespace {

const QString kHomeKey = QStringLiteral("Settings/Home");
const QString kUsersGroup = QStringLiteral("Users");
const QString kCurrentUserKey = QStringLiteral("Current_User");

QString EnvOr(const char* name, const QString& fallback) {
    const QString v = qEnvironmentVariable(name);
    return v.isEmpty() ? fallback : v;
}

} // namespace

Registry::Registry(const QString& iniPath) : settings_(iniPath, QSettings::IniFormat) {}

QString Registry::HomeValue() const { return settings_.value(kHomeKey).toString(); }

void Registry::SetHomeValue(const QString& home) { settings_.setValue(kHomeKey, home); }

QStringList Registry::Users() const {
    settings_.beginGroup(kUsersGroup);
    QStringList users = settings_.childGroups();
    settings_.endGroup();
    return users;
}

bool Registry::UsersEnabled() const { return !Users().isEmpty(); }

bool Registry::HasUser(const QString& user) const {
    // User names are case-sensitive, as typed at the login.
    return !user.isEmpty() && Users().contains(user, Qt::CaseSensitive);
}

// Returns nullopt for an unknown user or an absent value, which keeps both apart from a stored
// empty value.
std::optional<QString> Registry::UserValue(const QString& user, const QString& valueName) const {
    if (!HasUser(user)) return std::nullopt;
    const QString key = kUsersGroup + '/' + user + '/' + valueName;
    if (!settings_.contains(key)) return std::nullopt;
    return settings_.value(key).toString();
}

// Does not check for an existing user: writing the values creates the subgroup.
void Registry::SetUser(const QString& user, const QString& password, const QString& access) {
    settings_.setValue(kUsersGroup + '/' + user + "/Password", password);
    settings_.setValue(kUsersGroup + '/' + user + "/Access", access);
}

void Registry::SetUserValue(const QString& user, const QString& valueName, const QString& value) {
    settings_.setValue(kUsersGroup + '/' + user + '/' + valueName, value);
}

bool Registry::RemoveUser(const QString& user) {
    if (!HasUser(user)) return false;
    // Drops the user's whole subgroup, every value with it.
    settings_.remove(kUsersGroup + '/' + user);
    return true;
}

// "NONE" when no current user was ever stored.
QString Registry::CurrentUser() const { return settings_.value(kCurrentUserKey, QStringLiteral("NONE")).toString(); }

void Registry::SetCurrentUser(const QString& user) { settings_.setValue(kCurrentUserKey, user); }

bool Registry::Sync() {
    settings_.sync();
    return settings_.status() == QSettings::NoError;
}

// Mode 0600 applies only when the file is newly created, and the umask can narrow it further. An
// existing file keeps its mode and content, since there is no O_TRUNC. A failed mkpath shows up as
// a failed open.
bool Registry::CreatePrivate() const {
    const QByteArray path = QFile::encodeName(Path());
    QDir().mkpath(QFileInfo(Path()).absolutePath());
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool Registry::ReadableByOthers() const {
    struct stat st {};
    // A file that cannot be stat'ed, including a missing one, counts as not readable by others.
    if (::stat(QFile::encodeName(Path()).constData(), &st) != 0) return false;
    return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

// ZKRTU_REGISTRY wins outright. Otherwise, with XDG_CONFIG_HOME unset and home /home/op, the path
// is /home/op/.config/zkrtu/registry.ini.
QString DefaultRegistryPath() {
    const QString explicitPath = qEnvironmentVariable("ZKRTU_REGISTRY");
    if (!explicitPath.isEmpty()) return explicitPath;
    const QString config = EnvOr("XDG_CONFIG_HOME", QDir::homePath() + "/.config");
    return config + "/zkrtu/registry.ini";
}

QString DefaultHomeFolder() {
    const QString data = EnvOr("XDG_DATA_HOME", QDir::homePath() + "/.local/share");
    return WithTrailingSlash(data + "/zkrtu");
}

QString WithTrailingSlash(const QString& folder) {
    return folder.endsWith('/') ? folder : folder + '/';
}

QString InitHome(const Registry& registry, const QString& fallback) {
    const QString stored = registry.HomeValue();
    // The stored folder is used only if it exists as a directory.
    if (!stored.isEmpty() && QFileInfo(stored).isDir()) return WithTrailingSlash(stored);
    // The registry is not updated with the fallback. The folder is created on every start that
    // reaches this line.
    const QString home = WithTrailingSlash(fallback.isEmpty() ? DefaultHomeFolder() : fallback);
    QDir().mkpath(home);
    return home;
}

} // namespace zk
