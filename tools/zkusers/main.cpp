// zkusers: the operators of ZKRtu, kept in the registry file (Users/<name>/Password and
// Users/<name>/Access), or for a site of several servers in the shared setup database, from
// which each machine's zksetup copies them into its registry.
//
//   zkusers [--registry FILE] [--pg CONNINFO] list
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
#include "tools/zksetup/pg_login_users.h"
#include "tools/zksetup/setup_store.h"

#include <QSettings>
#include <memory>

namespace {

using zk::Registry;

// Compared with the byte length of the std::string, so a password in a multibyte encoding reaches
// this limit with fewer characters.
constexpr std::size_t kMaxPassword = 128;  // what the login dialog accepts

// Printed to standard output by -h or --help, which then exits with 0; errors go through Usage to
// standard error instead.
const char* const kUsage =
    "Usage: zkusers [--registry FILE] [--pg CONNINFO] list\n"
    "       zkusers [--registry FILE] [--pg CONNINFO] add NAME [--access LEVEL] [--enciphered]\n"
    "       zkusers [--registry FILE] [--pg CONNINFO] passwd NAME [--enciphered]\n"
    "       zkusers [--registry FILE] [--pg CONNINFO] access NAME LEVEL\n"
    "       zkusers [--registry FILE] [--pg CONNINFO] remove NAME\n"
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
    "  --pg CONNINFO    the users shared by every server of a site, in their setup\n"
    "                   database (a libpq connection string or postgresql:// URI);\n"
    "                   default: the registry's Setup/Postgres, as zksetup reads it.\n"
    "                   Each machine's zksetup copies them into its own registry.\n"
    "  --enciphered     store the password in the suite's enciphered form instead of a\n"
    "                   salted hash (at most 29 characters, no ':')\n"
    "  -h, --help       show this help\n"
    "  --version        show the version\n"
    "\n"
    "The file is created readable by its owner only. Exit codes: 0 success, 1 failure,\n"
    "2 bad command line.\n";

// Where the users are kept: one machine's registry file, or the site's setup database.
class UserBook {
public:
    virtual ~UserBook() = default;
    // Names as the book lists them; list prints one line for each name, in this order.
    virtual std::vector<std::string> Users() = 0;
    virtual bool Has(const std::string& user) = 0;
    // Nullopt when the user or that field is missing; name is "Password" or "Access".
    virtual std::optional<std::string> Value(const std::string& user, const char* name) = 0;
    // Stages a value; Save writes what was staged.
    virtual void Set(const std::string& user, const char* name, const std::string& value) = 0;
    // Like Set, only stages the removal; nothing changes until Save.
    virtual void Remove(const std::string& user) = 0;
    // False (with the reason told) when the change could not be kept.
    virtual bool Save() = 0;
    // Whether the book can be written (a registry file is made private when missing).
    virtual bool Open() { return true; }
};

// Returns 2, the exit code for a bad command line, so callers can return its value directly.
int Usage(const std::string& error) {
    std::cerr << "zkusers: " << error << "\nTry 'zkusers --help'.\n";
    return 2;
}

// The access text a LEVEL stands for; nullopt when it is not one.
std::optional<std::string> AccessText(const std::string& level) {
    // The three keywords are matched ignoring case. For example, "Full" gives "1" and "none" gives
    // "0".
    if (zk::SameText(level, "full")) return std::string("1");
    if (zk::SameText(level, "read-only")) return std::string("2");
    if (zk::SameText(level, "none")) return std::string("0");
    // rfind from position 0 tests only for the prefix. For example, "custom:0100020000" passes the
    // digit check and yields "30100020000", one digit per custom right after the leading 3.
    if (level.rfind("custom:", 0) == 0) {
        const std::string digits = level.substr(7);
        if (digits.empty() || digits.size() > 10) return std::nullopt;
        for (char c : digits)
            if (c != '0' && c != '1' && c != '2') return std::nullopt;
        return "3" + digits;
    }
    // A stored access text is taken as it stands when it starts with 1, 2 or 3, holds at most 29
    // characters, has no ':' and uses only printable ASCII. Raw "0" is rejected here; "none" gives
    // it.
    if (!level.empty() && level.size() <= 29 && level.find(':') == std::string::npos &&
        (level[0] == '1' || level[0] == '2' || level[0] == '3')) {
        for (char c : level)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return std::nullopt;
        return level;
    }
    return std::nullopt;
}

// Returns an empty string when the name is acceptable, otherwise the reason to print. The
// 64-character limit counts bytes.
std::string CheckName(const std::string& name) {
    if (name.empty()) return "the user name is empty";
    if (zk::SameText(name, "NONE")) return "'NONE' means nobody and cannot be a user";
    if (name.size() > 64) return "the user name is longer than 64 characters";
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // The name becomes part of the key Users/<name>/..., so '/' or '\' would split the key
        // path, and '=', '[' and ']' are INI syntax.
        if (u < 0x20 || u == 0x7f || c == '/' || c == '\\' || c == '=' || c == '[' || c == ']')
            return "the user name may not hold control characters, '/', '\\', '=', '[' or ']'";
    }
    return {};
}

// Reads one line from standard input. Nullopt means end of input or a read error.
std::optional<std::string> ReadLine(bool echo) {
    termios old{};
    // If tcgetattr fails, input is treated as not a terminal, and the echo setting is never
    // touched or restored.
    const bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (tty && !echo) {
        termios quiet = old;
        // TCSAFLUSH also discards input typed before the prompt, so typed-ahead text cannot become
        // the password.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool ok = static_cast<bool>(std::getline(std::cin, line));
    if (tty && !echo) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        // The Enter key was not echoed, so the newline is printed here; it goes to stderr, like
        // the prompts.
        std::cerr << "\n";
    }
    if (!ok) return std::nullopt;
    // Drops the CR of a CRLF line, so piped Windows-style input gives the same password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// When stdin is not a terminal, the first line is taken as the password, without a prompt or
// confirmation. Prompts go to stderr, so stdout carries only results.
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
    // A failed read of either line is reported the same way as a mismatch.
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
    // Only EncipherPassword's limits (29 characters, no ':') are named; any failure of
    // HashPassword gets the generic message.
    if (!stored) {
        std::cerr << (enciphered ? "zkusers: the enciphered form holds at most 29 characters and no ':'\n"
                                 : "zkusers: the password could not be hashed\n");
        return std::nullopt;
    }
    return stored;
}

// Latin-1 maps each byte to one character, and Value turns it back with toLatin1, so stored bytes
// round-trip unchanged.
QString Bytes(const std::string& s) { return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size())); }

// Set and Remove act on the Registry object in memory; Save calls Sync to write the file.
class RegistryBook final : public UserBook {
public:
    explicit RegistryBook(const QString& path) : registry_(path) {}
    std::vector<std::string> Users() override {
        std::vector<std::string> out;
        for (const QString& user : registry_.Users()) out.push_back(user.toStdString());
        return out;
    }
    bool Has(const std::string& user) override { return registry_.HasUser(QString::fromStdString(user)); }
    std::optional<std::string> Value(const std::string& user, const char* name) override {
        const auto value = registry_.UserValue(QString::fromStdString(user), QString::fromLatin1(name));
        if (!value) return std::nullopt;
        return value->toLatin1().toStdString();
    }
    void Set(const std::string& user, const char* name, const std::string& value) override {
        registry_.SetUserValue(QString::fromStdString(user), QString::fromLatin1(name), Bytes(value));
    }
    void Remove(const std::string& user) override { registry_.RemoveUser(QString::fromStdString(user)); }
    // Creates the registry file private when it is missing. Run calls this only after the user
    // name has passed CheckName, so a rejected command leaves no new file behind.
    bool Open() override {
        if (registry_.CreatePrivate()) return true;
        std::cerr << "zkusers: cannot create " << registry_.Path().toStdString() << "\n";
        return false;
    }
    bool Save() override {
        if (!registry_.Sync()) {
            std::cerr << "zkusers: cannot write " << registry_.Path().toStdString() << "\n";
            return false;
        }
        // The save still counts as a success; the permissions are only reported.
        if (registry_.ReadableByOthers())
            std::cerr << "zkusers: warning: other users can read " << registry_.Path().toStdString()
                      << "; make it private with 'chmod 600 " << registry_.Path().toStdString() << "'\n";
        return true;
    }

private:
    Registry registry_;
};

// The site's users in the shared setup database; a saved change is announced to every
// zksetup on it, which copies the users into its machine's registry.
class SharedBook final : public UserBook {
public:
    // Holds at most one staged user record and one pending removal. Each zkusers command touches a
    // single user, so this is enough.
    explicit SharedBook(const std::string& conninfo) : users_(conninfo) {}
    std::vector<std::string> Users() override {
        std::vector<std::string> out;
        for (const auto& user : users_.List()) out.push_back(user.name);
        return out;
    }
    bool Has(const std::string& user) override { return users_.Get(user).has_value(); }
    std::optional<std::string> Value(const std::string& user, const char* name) override {
        // Staged values are returned ahead of the database, so LevelOf right after Set shows what
        // Save will store.
        if (staged_ && staged_->name == user) return std::string(name) == "Password" ? staged_->password : staged_->access;
        const auto found = users_.Get(user);
        if (!found) return std::nullopt;
        return std::string(name) == "Password" ? found->password : found->access;
    }
    void Set(const std::string& user, const char* name, const std::string& value) override {
        // Staging for a different user starts a new record with both fields empty, replacing the
        // earlier staged one.
        if (!staged_ || staged_->name != user) staged_ = zk::LoginUser{user, {}, {}};
        (std::string(name) == "Password" ? staged_->password : staged_->access) = value;
    }
    // Only the last removal is kept.
    void Remove(const std::string& user) override { removed_ = user; }
    // The removal is applied before the put. Staged state is cleared only once both succeed; after
    // a SetupStoreError it is left as it was, and false is returned.
    bool Save() override {
        try {
            if (removed_) users_.Remove(*removed_);
            if (staged_) users_.Put(*staged_);
            staged_.reset();
            removed_.reset();
            // Per the class comment, this tells every zksetup on the database to copy the users
            // into its registry.
            users_.AnnounceChange("zkusers");
            return true;
        } catch (const zk::SetupStoreError& e) {
            std::cerr << "zkusers: " << e.what() << "\n";
            return false;
        }
    }

private:
    zk::PgLoginUsers users_;
    std::optional<zk::LoginUser> staged_;
    std::optional<std::string> removed_;
};

// Gives the level name shown by list and after add or access. A user without an Access value shows
// as "NONE", the word CheckName refuses as a user name.
std::string LevelOf(UserBook& book, const std::string& user) {
    const auto access = book.Value(user, "Access");
    if (!access) return "NONE";
    return zk::AccessLevelName(zk::DecodeAccess(zk::DecipherStoredValue(*access)));
}

// The shared database zksetup reads from the registry when it is not given --pg.
std::string RegistryPostgres(const QString& registryPath) {
    return QSettings(registryPath, QSettings::IniFormat).value(QStringLiteral("Setup/Postgres")).toString().trimmed().toStdString();
}

// list needs neither Open nor a name. Every other command checks the name, opens the book and
// checks whether the user exists before changing anything.
int Run(UserBook& book, const std::string& command, const std::vector<std::string>& positional,
        const std::string& level, bool levelGiven, bool enciphered) {
    if (command == "list") {
        for (const std::string& user : book.Users()) {
            const auto password = book.Value(user, "Password");
            // Any stored value that StoredPasswordForm does not classify as Hash is reported as
            // enciphered.
            const char* form = !password ? "no password"
                               : zk::StoredPasswordForm(*password) == zk::PasswordForm::Hash ? "hashed"
                                                                                              : "enciphered";
            std::cout << user << "\t" << LevelOf(book, user) << "\t" << form << "\n";
        }
        return 0;
    }

    // main has already checked the argument count, so positional[1] exists for every command
    // except list.
    const std::string name = positional[1];
    if (const std::string bad = CheckName(name); !bad.empty()) {
        std::cerr << "zkusers: " << bad << "\n";
        return 1;
    }
    if (!book.Open()) return 1;
    const bool exists = book.Has(name);
    if (command == "add" && exists) {
        std::cerr << "zkusers: " << name << " exists already (change it with passwd or access)\n";
        return 1;
    }
    if (command != "add" && !exists) {
        std::cerr << "zkusers: there is no user " << name << "\n";
        return 1;
    }
    if (command == "remove") {
        book.Remove(name);
        return book.Save() ? 0 : 1;
    }
    if (command == "access" || command == "add") {
        // access takes the level from its third word; add takes --access when given, else "full".
        const std::string levelText = command == "access" ? positional[2] : levelGiven ? level : "full";
        auto access = AccessText(levelText);
        // The level is checked before the password is asked for, so a bad level never prompts. It
        // exits with 2 like any other command-line error.
        if (!access) return Usage("'" + levelText + "' is no access level");
        if (command == "add") {
            auto password = ReadPassword(name);
            if (!password) return 1;
            auto stored = StoredPassword(*password, enciphered);
            if (!stored) return 1;
            book.Set(name, "Password", *stored);
        }
        // The access text is stored enciphered whatever form the password takes.
        book.Set(name, "Access", zk::EncipherText(*access));
        // This is computed before Save, so it reflects the staged values; the line is printed only
        // if the save succeeds.
        const std::string shown = LevelOf(book, name);
        if (!book.Save()) return 1;
        std::cout << name << "\t" << shown << "\n";
        return 0;
    }
    // passwd
    auto password = ReadPassword(name);
    // Without a password nothing is staged, so the stored password stays as it was.
    if (!password) return 1;
    auto stored = StoredPassword(*password, enciphered);
    if (!stored) return 1;
    book.Set(name, "Password", *stored);
    return book.Save() ? 0 : 1;
}

} // namespace

// The version check runs before QCoreApplication is built. Options may appear anywhere among the
// words, and when one is repeated the last occurrence wins.
int main(int argc, char** argv) {
    if (zk::PrintVersionIfAsked(argc, argv, "zkusers")) return 0;
    QCoreApplication app(argc, argv);
    std::vector<std::string> positional;
    std::string registryPath;
    std::string pg;
    std::string level;
    bool levelGiven = false;
    bool enciphered = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (a == "--registry" || a == "--access" || a == "--pg") {
            if (i + 1 >= argc) return Usage(a + " needs a value");
            (a == "--registry" ? registryPath : a == "--pg" ? pg : level) = argv[++i];
            if (a == "--pg" && pg.empty()) return Usage("--pg needs a connection string");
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
    // The counts include the command word: list 1, access 3 and the others 2. For example, "access
    // bob" has 2 words against 3 and is answered "access takes 2 argument(s)".
    const std::size_t wanted = command == "list" ? 1 : command == "access" ? 3 : 2;
    if (command != "list" && command != "add" && command != "passwd" && command != "access" && command != "remove")
        return Usage("unknown command '" + command + "'");
    if (positional.size() != wanted) return Usage(command + " takes " + std::to_string(wanted - 1) + " argument(s)");
    if (levelGiven && command != "add") return Usage("--access goes with add (use 'access NAME LEVEL')");
    if (enciphered && command != "add" && command != "passwd") return Usage("--enciphered goes with add and passwd");

    // --pg takes precedence over the registry's Setup/Postgres. The book is the registry file only
    // when both are empty.
    const QString path = registryPath.empty() ? zk::DefaultRegistryPath() : QString::fromStdString(registryPath);
    if (pg.empty()) pg = RegistryPostgres(path);
    // SetupStoreError can come from constructing SharedBook as well as from inside Run.
    try {
        std::unique_ptr<UserBook> book;
        if (pg.empty()) book = std::make_unique<RegistryBook>(path);
        else book = std::make_unique<SharedBook>(pg);
        return Run(*book, command, positional, level, levelGiven, enciphered);
    } catch (const zk::SetupStoreError& e) {
        std::cerr << "zkusers: " << e.what() << "\n";
        return 1;
    }
}
