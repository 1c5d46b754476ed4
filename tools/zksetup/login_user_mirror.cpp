/*
 * Keeps the registry file's users in line with a list read through a callback. Each call of Mirror
 * reads the shared users and drops names the registry cannot take. It then compares both sides
 * sorted by name and, only when they differ, removes every registry user, writes the shared ones
 * and syncs the file. The only state kept between calls is toldEmpty_, which limits the
 * empty-table message to once per run of empty reads and is cleared by any non-empty read.
 * Messages go to the Report callback, or to standard error when none was given.
 */
#include "tools/zksetup/login_user_mirror.h"

#include "platform/qt/registry.h"
#include "tools/zksetup/setup_store.h"

#include <algorithm>
#include <iostream>

namespace zk {
namespace {

// Latin-1 maps each byte to one character, so stored bytes of any value 0–255 go into the registry
// unchanged, and Stored turns them back with toLatin1.
QString Bytes(const std::string& s) { return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size())); }

// Answers nullopt when the user has no such value, which keeps an absent value apart from an empty
// one when Mirror compares the two lists.
std::optional<std::string> Stored(const Registry& registry, const QString& user, const char* value) {
    const auto text = registry.UserValue(user, QString::fromLatin1(value));
    if (!text) return std::nullopt;
    return text->toLatin1().toStdString();
}

std::vector<LoginUser> RegistryUsers(const Registry& registry) {
    std::vector<LoginUser> users;
    for (const QString& user : registry.Users())
        users.push_back({user.toStdString(), Stored(registry, user, "Password"), Stored(registry, user, "Access")});
    return users;
}

// A name the registry file cannot hold as one group (anyone with access to the database may
// write to the table).
bool RegistryCanHold(const std::string& name) {
    // True only for a non-empty name with neither '/' nor '\'; for example 'ops/admin' answers
    // false and Mirror skips it with a message.
    return !name.empty() && name.find_first_of("/\\") == std::string::npos;
}

// Both lists are sorted with this bytewise order so that the element-wise == in Mirror compares
// the same users with each other.
bool ByName(const LoginUser& a, const LoginUser& b) { return a.name < b.name; }

} // namespace

LoginUserMirror::LoginUserMirror(ReadShared read, QString registryPath, Report report)
    : read_(std::move(read)), registryPath_(std::move(registryPath)), report_(std::move(report)) {}

void LoginUserMirror::Say(const std::string& line) {
    if (report_) report_(line);
    else std::cerr << "zksetup: " << line << "\n";
}

LoginUserMirror::Outcome LoginUserMirror::Mirror() {
    std::vector<LoginUser> shared;
    try {
        shared = read_();
    } catch (const SetupStoreError&) {
        // The outage is reported by the store; the registry keeps the last copy meanwhile.
        return Outcome::Away;
    }
    // The filtering comes before the emptiness test, so a shared table whose every name is refused
    // counts as empty and leaves the registry alone.
    std::erase_if(shared, [this](const LoginUser& u) {
        if (RegistryCanHold(u.name)) return false;
        Say("the shared login user '" + u.name + "' cannot be kept in the registry (its name holds '/' or '\\'); skipped");
        return true;
    });
    Registry registry(registryPath_);
    auto local = RegistryUsers(registry);
    if (shared.empty()) {
        if (local.empty()) return Outcome::Same;
        // Said once per run of empty reads; toldEmpty_ is cleared below as soon as a read brings
        // users again.
        if (!toldEmpty_)
            Say("the shared setup database has no login users; this machine keeps its own " +
                std::to_string(local.size()) + " (add them with zkusers --pg …)");
        toldEmpty_ = true;
        return Outcome::SharedEmpty;
    }
    toldEmpty_ = false;
    std::sort(shared.begin(), shared.end(), ByName);
    std::sort(local.begin(), local.end(), ByName);
    // Equality includes both optional values, so a user present on both sides but with a password
    // on only one of them still causes a rewrite.
    if (shared == local) return Outcome::Same;
    if (!registry.CreatePrivate()) {
        Say("cannot create " + registryPath_.toStdString() + " for the shared login users");
        return Outcome::Failed;
    }
    // Every local user is removed first, so users missing from the shared list disappear; the
    // shared ones are then written afresh.
    for (const auto& user : local) registry.RemoveUser(QString::fromStdString(user.name));
    for (const auto& user : shared) {
        const QString name = QString::fromStdString(user.name);
        // An absent value is left unset rather than written as an empty text, so it reads back as
        // nullopt next time.
        if (user.password) registry.SetUserValue(name, QStringLiteral("Password"), Bytes(*user.password));
        if (user.access) registry.SetUserValue(name, QStringLiteral("Access"), Bytes(*user.access));
    }
    if (!registry.Sync()) {
        Say("cannot write the shared login users to " + registryPath_.toStdString());
        return Outcome::Failed;
    }
    Say("login users taken from the shared setup database: " + std::to_string(shared.size()) +
        (shared.size() == 1 ? " user" : " users"));
    return Outcome::Written;
}

std::string_view LoginUserMirrorOutcomeName(LoginUserMirror::Outcome outcome) {
    switch (outcome) {
    case LoginUserMirror::Outcome::Written: return "Written";
    case LoginUserMirror::Outcome::Same: return "Same";
    case LoginUserMirror::Outcome::SharedEmpty: return "SharedEmpty";
    case LoginUserMirror::Outcome::Away: return "Away";
    case LoginUserMirror::Outcome::Failed: return "Failed";
    }
    return "?";
}

} // namespace zk
