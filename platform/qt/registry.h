#pragma once
// The registry of the suite on this platform: an INI file read and written through QSettings.
//
//   [Settings]  Home=/path/to/home/
//   [Users]     <name>\Password=..., <name>\Access=...   (enciphered texts)
//   Current_User=NONE                                     (top level)
//
// The file lives at a configurable path so that tests and several installations can keep
// their own; DefaultRegistryPath() is where the programs look when not told otherwise.
#include <QSettings>
#include <QString>
#include <QStringList>

#include <optional>

namespace zk {

class Registry {
public:
    explicit Registry(const QString& iniPath);

    QString Path() const { return settings_.fileName(); }

    // "Home" under Settings, as stored (empty when absent).
    QString HomeValue() const;
    void SetHomeValue(const QString& home);

    // Users are enabled when the Users key has at least one user under it.
    bool UsersEnabled() const;
    QStringList Users() const;
    bool HasUser(const QString& user) const;
    // A user's "Password" or "Access" value; nullopt when the user or the value is missing.
    std::optional<QString> UserValue(const QString& user, const QString& valueName) const;
    void SetUser(const QString& user, const QString& password, const QString& access);
    void SetUserValue(const QString& user, const QString& valueName, const QString& value);
    // False when there was no such user.
    bool RemoveUser(const QString& user);

    QString CurrentUser() const;
    void SetCurrentUser(const QString& user);

    // Writes pending changes; false when the file cannot be written.
    bool Sync();

    // The file holds passwords: created readable by its owner alone (kept so by later
    // writes, which replace it with the same mode). False when it cannot be created.
    bool CreatePrivate() const;
    // Whether users other than the owner may read the file.
    bool ReadableByOthers() const;

private:
    mutable QSettings settings_;
};

// $ZKRTU_REGISTRY when set, else $XDG_CONFIG_HOME/zkrtu/registry.ini (~/.config/zkrtu/...).
QString DefaultRegistryPath();

// $XDG_DATA_HOME/zkrtu/ (~/.local/share/zkrtu/), ending with '/'.
QString DefaultHomeFolder();

// The home folder: the registry's "Home" when it names an existing directory, otherwise
// `fallback` (DefaultHomeFolder() when empty), which is created when missing. Always ends
// with '/'.
QString InitHome(const Registry& registry, const QString& fallback = {});

// Adds the trailing '/' the rest of the system relies on.
QString WithTrailingSlash(const QString& folder);

} // namespace zk
