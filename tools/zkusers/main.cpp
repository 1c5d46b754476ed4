// zkusers: the operators of ZKRtu, kept in the registry file (Users/<name>/Password and
// Users/<name>/Access).
//
//   zkusers [--registry FILE] list
//   zkusers [--registry FILE] add NAME [--access LEVEL] [--enciphered]
//   zkusers [--registry FILE] passwd NAME [--enciphered]
//   zkusers [--registry FILE] access NAME LEVEL
//   zkusers [--registry FILE] remove NAME
//
// New passwords are stored as yescrypt hashes; --enciphered stores the suite's older
// enciphered form instead, for programs that only read that. The access text is always
// enciphered: the suite passes it on in that form.
#include "platform/version.h"
#include <QCoreApplication>

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/access_level.h"
#include "app/password.h"
#include "core/list_helpers.h"
#include "platform/qt/registry.h"

namespace {

using zk::Registry;

constexpr std::size_t kMaxPassword = 128;  // what the login dialog accepts

const char* const kUsage =
    "Usage: zkusers [--registry FILE] list\n"
    "       zkusers [--registry FILE] add NAME [--access LEVEL] [--enciphered]\n"
    "       zkusers [--registry FILE] passwd NAME [--enciphered]\n"
    "       zkusers [--registry FILE] access NAME LEVEL\n"
    "       zkusers [--registry FILE] remove NAME\n"
    "\n"
    "Manages the operators who log in to ZKRtu (File > Login). The password is read from\n"
    "the terminal (twice, not shown) or, when standard input is not a terminal, from its\n"
    "first line.\n"
    "\n"
    "LEVEL: full (default for add), read-only, none, or custom:DDDDDDDDDD with one digit per\n"
    "custom right 1 to 10 (0 nothing, 1 or 2 the right; position 6 is editing the setup and\n"
    "the station functions), or an access text as the suite's tools store it (1, 2, 3...).\n"
    "\n"
    "Options:\n"
    "  --registry FILE  the registry file (default: $ZKRTU_REGISTRY, else\n"
    "                   $XDG_CONFIG_HOME/zkrtu/registry.ini)\n"
    "  --enciphered     store the password in the suite's enciphered form instead of a\n"
    "                   salted hash (at most 29 characters, no ':')\n"
    "  -h, --help       show this help\n"
    "  --version        show the version\n"
    "\n"
    "The file is created readable by its owner only. Exit codes: 0 success, 1 failure,\n"
    "2 bad command line.\n";

int Usage(const std::string& error) {
    std::cerr << "zkusers: " << error << "\nTry 'zkusers --help'.\n";
    return 2;
}

// The access text a LEVEL stands for; nullopt when it is not one.
std::optional<std::string> AccessText(const std::string& level) {
    if (zk::SameText(level, "full")) return std::string("1");
    if (zk::SameText(level, "read-only")) return std::string("2");
    if (zk::SameText(level, "none")) return std::string("0");
    if (level.rfind("custom:", 0) == 0) {
        const std::string digits = level.substr(7);
        if (digits.empty() || digits.size() > 10) return std::nullopt;
        for (char c : digits)
            if (c != '0' && c != '1' && c != '2') return std::nullopt;
        return "3" + digits;
    }
    if (!level.empty() && level.size() <= 29 && level.find(':') == std::string::npos &&
        (level[0] == '1' || level[0] == '2' || level[0] == '3')) {
        for (char c : level)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return std::nullopt;
        return level;
    }
    return std::nullopt;
}

std::string CheckName(const std::string& name) {
    if (name.empty()) return "the user name is empty";
    if (zk::SameText(name, "NONE")) return "'NONE' means nobody and cannot be a user";
    if (name.size() > 64) return "the user name is longer than 64 characters";
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '/' || c == '\\' || c == '=' || c == '[' || c == ']')
            return "the user name may not hold control characters, '/', '\\', '=', '[' or ']'";
    }
    return {};
}

std::optional<std::string> ReadLine(bool echo) {
    termios old{};
    const bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (tty && !echo) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool ok = static_cast<bool>(std::getline(std::cin, line));
    if (tty && !echo) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        std::cerr << "\n";
    }
    if (!ok) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::optional<std::string> ReadPassword(const std::string& user) {
    if (!::isatty(STDIN_FILENO)) {
        auto line = ReadLine(true);
        if (!line) std::cerr << "zkusers: no password on standard input\n";
        return line;
    }
    std::cerr << "Password for " << user << ": ";
    auto first = ReadLine(false);
    std::cerr << "Again: ";
    auto second = ReadLine(false);
    if (!first || !second || *first != *second) {
        std::cerr << "zkusers: the passwords differ\n";
        return std::nullopt;
    }
    return first;
}

// The stored form of a new password; nullopt (with the reason told) when it cannot be kept.
std::optional<std::string> StoredPassword(const std::string& password, bool enciphered) {
    if (password.empty()) {
        std::cerr << "zkusers: an empty password is refused\n";
        return std::nullopt;
    }
    if (password.size() > kMaxPassword) {
        std::cerr << "zkusers: the password is longer than " << kMaxPassword << " characters\n";
        return std::nullopt;
    }
    auto stored = enciphered ? zk::EncipherPassword(password) : zk::HashPassword(password);
    if (!stored) {
        std::cerr << (enciphered ? "zkusers: the enciphered form holds at most 29 characters and no ':'\n"
                                 : "zkusers: the password could not be hashed\n");
        return std::nullopt;
    }
    return stored;
}

QString Bytes(const std::string& s) { return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size())); }

bool Save(Registry& registry) {
    if (!registry.Sync()) {
        std::cerr << "zkusers: cannot write " << registry.Path().toStdString() << "\n";
        return false;
    }
    if (registry.ReadableByOthers())
        std::cerr << "zkusers: warning: other users can read " << registry.Path().toStdString()
                  << "; make it private with 'chmod 600 " << registry.Path().toStdString() << "'\n";
    return true;
}

std::string LevelOf(Registry& registry, const QString& user) {
    const auto access = registry.UserValue(user, QStringLiteral("Access"));
    if (!access) return "NONE";
    return zk::AccessLevelName(zk::DecodeAccess(zk::DecipherStoredValue(access->toLatin1().toStdString())));
}

} // namespace

int main(int argc, char** argv) {
    if (zk::PrintVersionIfAsked(argc, argv, "zkusers")) return 0;
    QCoreApplication app(argc, argv);
    std::vector<std::string> positional;
    std::string registryPath;
    std::string level;
    bool levelGiven = false;
    bool enciphered = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (a == "--registry" || a == "--access") {
            if (i + 1 >= argc) return Usage(a + " needs a value");
            (a == "--registry" ? registryPath : level) = argv[++i];
            if (a == "--access") levelGiven = true;
        } else if (a == "--enciphered") {
            enciphered = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return Usage("unknown option '" + a + "'");
        } else {
            positional.push_back(a);
        }
    }
    if (positional.empty()) return Usage("a command is needed: list, add, passwd, access or remove");
    const std::string command = positional[0];
    const std::size_t wanted = command == "list" ? 1 : command == "access" ? 3 : 2;
    if (command != "list" && command != "add" && command != "passwd" && command != "access" && command != "remove")
        return Usage("unknown command '" + command + "'");
    if (positional.size() != wanted) return Usage(command + " takes " + std::to_string(wanted - 1) + " argument(s)");
    if (levelGiven && command != "add") return Usage("--access goes with add (use 'access NAME LEVEL')");
    if (enciphered && command != "add" && command != "passwd") return Usage("--enciphered goes with add and passwd");

    Registry registry(registryPath.empty() ? zk::DefaultRegistryPath() : QString::fromStdString(registryPath));
    if (command == "list") {
        for (const QString& user : registry.Users()) {
            const auto password = registry.UserValue(user, QStringLiteral("Password"));
            const char* form = !password ? "no password"
                               : zk::StoredPasswordForm(password->toLatin1().toStdString()) == zk::PasswordForm::Hash
                                   ? "hashed"
                                   : "enciphered";
            std::cout << user.toStdString() << "\t" << LevelOf(registry, user) << "\t" << form << "\n";
        }
        return 0;
    }

    const std::string name = positional[1];
    const QString user = QString::fromStdString(name);
    if (const std::string bad = CheckName(name); !bad.empty()) {
        std::cerr << "zkusers: " << bad << "\n";
        return 1;
    }
    if (!registry.CreatePrivate()) {
        std::cerr << "zkusers: cannot create " << registry.Path().toStdString() << "\n";
        return 1;
    }
    const bool exists = registry.HasUser(user);
    if (command == "add" && exists) {
        std::cerr << "zkusers: " << name << " exists already (change it with passwd or access)\n";
        return 1;
    }
    if (command != "add" && !exists) {
        std::cerr << "zkusers: there is no user " << name << "\n";
        return 1;
    }
    if (command == "remove") {
        registry.RemoveUser(user);
        return Save(registry) ? 0 : 1;
    }
    if (command == "access" || command == "add") {
        const std::string levelText = command == "access" ? positional[2] : levelGiven ? level : "full";
        auto access = AccessText(levelText);
        if (!access) return Usage("'" + levelText + "' is no access level");
        std::optional<std::string> stored;
        if (command == "add") {
            auto password = ReadPassword(name);
            if (!password) return 1;
            stored = StoredPassword(*password, enciphered);
            if (!stored) return 1;
            registry.SetUserValue(user, QStringLiteral("Password"), Bytes(*stored));
        }
        registry.SetUserValue(user, QStringLiteral("Access"), Bytes(zk::EncipherText(*access)));
        if (!Save(registry)) return 1;
        std::cout << name << "\t" << LevelOf(registry, user) << "\n";
        return 0;
    }
    // passwd
    auto password = ReadPassword(name);
    if (!password) return 1;
    auto stored = StoredPassword(*password, enciphered);
    if (!stored) return 1;
    registry.SetUserValue(user, QStringLiteral("Password"), Bytes(*stored));
    return Save(registry) ? 0 : 1;
}
