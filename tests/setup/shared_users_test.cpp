// The login users of a site of several servers: kept once in the shared setup database by
// zkusers, and copied by each machine's zksetup into its registry, where every login reads them.
#include "app/access_level.h"
#include "app/password.h"
#include "platform/qt/registry.h"
#include "tools/zksetup/login_user_mirror.h"
#include "tools/zksetup/pg_login_users.h"
#include "tools/zksetup/pg_setup_store.h"
#include "tools/zksetup/setup_events_serve.h"
#include "tests/support/bus_test.h"
#include "tests/support/postgres_server.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <poll.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <vector>

namespace zk {
namespace {

using Users = std::map<std::string, std::pair<std::string, std::string>>;  // name: password, access

// Builds the same name to (password, access) map the cases compare against. A value the registry
// lacks becomes an empty string. toLatin1 turns each character back into one byte, so the
// non-ASCII access bytes of kSite compare byte for byte.
Users RegistryUsers(const QString& path) {
    Registry registry(path);
    Users out;
    for (const QString& user : registry.Users())
        out[user.toStdString()] = {registry.UserValue(user, QStringLiteral("Password")).value_or(QString()).toLatin1().toStdString(),
                                   registry.UserValue(user, QStringLiteral("Access")).value_or(QString()).toLatin1().toStdString()};
    return out;
}

// CreatePrivate and Sync must both succeed, so the file exists before the caller reads
// bytesBefore. fromLatin1 maps each byte to one character, which lets RegistryUsers get the same
// bytes back. A failed ASSERT returns only from this helper, not from the test.
void WriteRegistryUsers(const QString& path, const Users& users) {
    Registry registry(path);
    ASSERT_TRUE(registry.CreatePrivate());
    for (const auto& [name, values] : users) {
        registry.SetUserValue(QString::fromStdString(name), QStringLiteral("Password"), QString::fromLatin1(values.first));
        registry.SetUserValue(QString::fromStdString(name), QStringLiteral("Access"), QString::fromLatin1(values.second));
    }
    ASSERT_TRUE(registry.Sync());
}

// The vector follows std::map order, which is byte order, so "Ana" comes before "bob".
std::vector<LoginUser> AsShared(const Users& users) {
    std::vector<LoginUser> out;
    for (const auto& [name, values] : users) out.push_back({name, values.first, values.second});
    return out;
}

// Gives an empty array when the file cannot be opened. A registry that was never written therefore
// still compares equal when it is checked again after the run.
QByteArray FileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Keeps only the permission bits. A failed stat gives 0, so a missing file never passes a 0600
// check.
mode_t FileMode(const QString& path) {
    struct stat st{};
    return ::stat(path.toLocal8Bit().constData(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The enciphered access texts are bytes beyond ASCII: the copy keeps them as they are.
const Users kSite{{"Ana", {"$y$hash-a", std::string("\x91\xff\x02", 3)}}, {"bob", {"$y$hash-b", "\x93\x80"}}};
// The machine's own user before any copy. emptyLine's count of 1 is this single user.
const Users kLocal{{"old", {"$y$hash-o", "\x92"}}};

TEST(LoginUserMirror, SharedUsersReplaceTheRegistrysWhenTheyDiffer) {
    test::CoreApp("shared_users_tests");
    struct Case {
        const char* name;
        Users before;
        std::optional<Users> shared;  // nullopt: the database is away
        LoginUserMirror::Outcome outcome;
        Users after;
        std::vector<std::string> lines;
    };
    const std::string emptyLine =
        "the shared setup database has no login users; this machine keeps its own 1 (add them with zkusers --pg …)";
    const std::vector<Case> cases{
        {"replaced", kLocal, kSite, LoginUserMirror::Outcome::Written, kSite,
         {"login users taken from the shared setup database: 2 users"}},
        {"first copy", {}, kSite, LoginUserMirror::Outcome::Written, kSite,
         {"login users taken from the shared setup database: 2 users"}},
        {"equal", kSite, kSite, LoginUserMirror::Outcome::Same, kSite, {}},
        {"shared empty", kLocal, Users{}, LoginUserMirror::Outcome::SharedEmpty, kLocal, {emptyLine}},
        {"both empty", {}, Users{}, LoginUserMirror::Outcome::Same, {}, {}},
        {"away", kLocal, std::nullopt, LoginUserMirror::Outcome::Away, kLocal, {}},
    };
    // Each case gets its own temporary directory, so no registry carries over from the case
    // before.
    for (const auto& c : cases) {
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("registry.ini"));
        // With no users before, no file is written at all. bytesBefore is then empty, and "both
        // empty" checks that the file stays absent.
        if (!c.before.empty()) WriteRegistryUsers(path, c.before);
        const QByteArray bytesBefore = FileBytes(path);
        std::vector<std::string> lines;
        LoginUserMirror mirror(
            [&]() -> std::vector<LoginUser> {
                // A missing shared table stands for an unreachable database. The thrown
                // SetupStoreError must come out as Away, with the registry untouched and no line
                // reported.
                if (!c.shared) throw SetupStoreError("setup database: cannot connect");
                return AsShared(*c.shared);
            },
            path, [&](const std::string& line) { lines.push_back(line); });
        // Twice: the second finds nothing more to do, and says nothing again.
        EXPECT_EQ(mirror.Mirror(), c.outcome) << c.name;
        // The inputs are unchanged, so a repeated SharedEmpty or Away is also allowed. After
        // Written, the registry now equals the shared users. Comparing lines with c.lines proves
        // this second call reported nothing.
        const auto again = mirror.Mirror();
        EXPECT_TRUE(again == LoginUserMirror::Outcome::Same || again == c.outcome) << c.name;
        EXPECT_EQ(RegistryUsers(path), c.after) << c.name;
        EXPECT_EQ(lines, c.lines) << c.name;
        // Only a written registry is checked for owner-only mode. Every other outcome must leave
        // the file byte-identical.
        if (c.outcome == LoginUserMirror::Outcome::Written) {
            EXPECT_EQ(FileMode(path), 0600u) << c.name;
        } else {
            EXPECT_EQ(FileBytes(path), bytesBefore) << c.name << ": the file is not written";
        }
    }
}

class SharedUsersOnPostgres : public ::testing::Test {
protected:
    void SetUp() override {
        test::CoreApp("shared_users_tests");
        // The test is skipped, with the server's reason, when no temporary PostgreSQL server can
        // be had.
        if (!server_.Available()) GTEST_SKIP() << server_.Why();
        ASSERT_TRUE(dir_.isValid());
    }

    struct Ran {
        int code = -1;
        std::string out;
    };
    // The real zkusers, as an operator runs it; `input` is its standard input.
    Ran Zkusers(QStringList args, const QString& input = {}, const QString& registry = {}) {
        // Standard error goes to the test's own stderr, so only standard output is compared. A
        // time-out or crash returns the default Ran, code -1 with empty output, which fails every
        // step.
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        args.prepend(registry.isEmpty() ? dir_.filePath(QStringLiteral("zkusers.ini")) : registry);
        args.prepend(QStringLiteral("--registry"));
        p.start(QStringLiteral(ZKUSERS_BIN), args);
        p.write(input.toUtf8());
        p.closeWriteChannel();
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit) return {};
        return {p.exitCode(), p.readAllStandardOutput().toStdString()};
    }
    // Puts "--pg <uri>" in front of the subcommand and its arguments.
    QStringList Pg(QStringList args) { return QStringList{QStringLiteral("--pg"), QString::fromStdString(server_.Uri())} + args; }

    test::TempPostgres server_;
    QTemporaryDir dir_;
};

// A listener on the setup channel, as every zksetup of the site has one.
class Listener {
public:
    explicit Listener(const std::string& uri) : conn_(PQconnectdb(uri.c_str()), &PQfinish) {
        // The LISTEN must be issued before any zkusers runs, or an early notification would be
        // missed. Its result is discarded unchecked.
        PQclear(PQexec(conn_.get(), "LISTEN zkrtu_setup"));
    }
    // The kinds of the events that arrived, waiting (with a generous bound) for at least one.
    std::vector<std::string> Kinds() {
        std::vector<std::string> kinds;
        // Up to 200 polls of 100 ms each, about 20 seconds, stopping after the first round that
        // decodes any kind. A notification that does not decode is freed and skipped.
        for (int round = 0; round < 200 && kinds.empty(); ++round) {
            pollfd fd{PQsocket(conn_.get()), POLLIN, 0};
            ::poll(&fd, 1, 100);
            PQconsumeInput(conn_.get());
            while (PGnotify* n = PQnotifies(conn_.get())) {
                if (auto d = DecodeSetupEvent(n->extra)) kinds.emplace_back(SetupEventKindName(d->event.kind));
                PQfreemem(n);
            }
        }
        return kinds;
    }

private:
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
};

TEST_F(SharedUsersOnPostgres, ZkusersKeepsTheSitesUsersAndTellsEveryServer) {
    Listener listener(server_.Uri());
    struct Step {
        const char* what;
        QStringList args;
        QString input;
        int code;
        std::string out;
    };
    // The steps share one database and depend on each other. "ana" is a second user beside "Ana",
    // created with the default FULL access. Removing "ana" leaves only "Ana" for list. A repeated
    // add and removing an unknown name both exit with 1.
    const std::vector<Step> steps{
        {"add", {"add", "Ana", "--access", "read-only"}, "secret-1\n", 0, "Ana\tREAD-ONLY\n"},
        {"add twice", {"add", "Ana"}, "x\n", 1, ""},
        {"names match exactly", {"add", "ana"}, "other\n", 0, "ana\tFULL\n"},
        {"passwd", {"passwd", "Ana"}, "secret-2\n", 0, ""},
        {"access", {"access", "Ana", "full"}, {}, 0, "Ana\tFULL\n"},
        {"remove", {"remove", "ana"}, {}, 0, ""},
        {"remove missing", {"remove", "nobody"}, {}, 1, ""},
        {"list", {"list"}, {}, 0, "Ana\tFULL\thashed\n"},
    };
    for (const auto& s : steps) {
        const Ran ran = Zkusers(Pg(s.args), s.input);
        EXPECT_EQ(ran.code, s.code) << s.what;
        EXPECT_EQ(ran.out, s.out) << s.what;
        // Each successful change, not list, must publish exactly one "users" event. Failed steps
        // are not checked for events.
        if (s.code == 0 && s.what != std::string("list")) {
            EXPECT_EQ(listener.Kinds(), std::vector<std::string>{"users"}) << s.what;
        }
    }
    // Stored as the registry stores them: the hash of the last password, the enciphered level.
    PgLoginUsers users(server_.Uri());
    const auto ana = users.Get("Ana");
    ASSERT_TRUE(ana && ana->password && ana->access);
    EXPECT_TRUE(VerifyPassword(*ana->password, "secret-2"));
    EXPECT_EQ(StoredPasswordForm(*ana->password), PasswordForm::Hash);
    EXPECT_EQ(DecipherStoredValue(*ana->access), "1");
    EXPECT_EQ(users.List().size(), 1u);
    EXPECT_EQ(RegistryUsers(dir_.filePath(QStringLiteral("zkusers.ini"))), Users{}) << "the registry is not written";

    // Without --pg, the registry's Setup/Postgres names the database, as for zksetup.
    const QString configured = dir_.filePath(QStringLiteral("configured.ini"));
    // The QSettings temporary is destroyed at the end of the statement, which writes the file
    // before zkusers reads it.
    QSettings(configured, QSettings::IniFormat).setValue(QStringLiteral("Setup/Postgres"), QString::fromStdString(server_.Uri()));
    // No --pg here: the database comes only from the registry named by --registry.
    const Ran listed = Zkusers({QStringLiteral("list")}, {}, configured);
    EXPECT_EQ(listed.out, "Ana\tFULL\thashed\n");
}

// Two machines' zksetup on one database: a user added with zkusers on any machine reaches
// the other's registry through the event, and the file stays private.
TEST_F(SharedUsersOnPostgres, AUserAddedOnOneMachineReachesTheOthersRegistry) {
    // Both machines run their work on this one executor, and it is driven by the Qt event loop in
    // RunEventsUntil.
    ManualExecutor executor;
    const QString first = dir_.filePath(QStringLiteral("one.ini"));
    const QString second = dir_.filePath(QStringLiteral("two.ini"));
    // Only the second machine starts with users of its own. The first has no registry file yet.
    WriteRegistryUsers(second, kLocal);
    auto machine = [&](const char* copy, const QString& registry) {
        // Each machine gets its own store factory, local copy database and registry path, but the
        // same server URI.
        return std::make_unique<SharedSetup>(
            SharedSetupParts{server_.Uri(), [uri = server_.Uri()] { return std::make_unique<PgSetupStore>(uri); }, {},
                             dir_.filePath(QString::fromLatin1(copy)).toStdString(), registry},
            executor);
    };
    auto one = machine("one.db", first);
    auto two = machine("two.db", second);
    // The shared table is still empty when the machines start, so the SharedEmpty rule keeps
    // kLocal.
    EXPECT_EQ(RegistryUsers(second), kLocal) << "an empty shared table takes nobody's users away";

    ASSERT_EQ(Zkusers(Pg({"add", "Operator", "--access", "read-only"}), "pw\n").code, 0);
    // Pumps events for up to 20 seconds until the notification has made the second machine copy
    // the new user.
    ASSERT_TRUE(test::RunEventsUntil([&] { return RegistryUsers(second).count("Operator") == 1; }, 20000));
    // A size of 1 shows that "old" was removed, not kept beside the site's user.
    EXPECT_EQ(RegistryUsers(second).size(), 1u) << "the site's users replace the machine's own";
    EXPECT_TRUE(VerifyPassword(RegistryUsers(second).at("Operator").first, "pw"));
    EXPECT_EQ(DecipherStoredValue(RegistryUsers(second).at("Operator").second), "2") << "read-only, enciphered as zkusers keeps it";
    EXPECT_EQ(FileMode(second), 0600u);
    // The first machine's registry is created by the copy, and it too must be owner-only.
    ASSERT_TRUE(test::RunEventsUntil([&] { return RegistryUsers(first).count("Operator") == 1; }, 20000));
    EXPECT_EQ(FileMode(first), 0600u);
}

} // namespace
} // namespace zk
