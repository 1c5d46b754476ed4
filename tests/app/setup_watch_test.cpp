// What zkrtu says about the setup server it reached, on a private session bus: the server
// name it serves when that is not this server's, and the state of its shared database, asked
// at connection and followed through its StoreState signal (a forged one is refused like
// every other setup event, tests/app/login_test.cpp). A stand-in for zksetup answers
// on its own thread (the client's calls block); it can also answer like a zksetup older than
// these methods.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QThread>

#include <atomic>
#include <string>
#include <vector>

#include "app/setup_connection.h"
#include "app/setup_dbus.h"
#include "core/status_sink.h"
#include "platform/executor.h"
#include "tests/support/bus_test.h"

namespace zk {
namespace {

class StandInSetup final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.zkrtu.Setup1")
public:
    // Set before each connection; read on the stand-in's thread while the client waits.
    std::atomic<bool> older{false};
    std::atomic<bool> reachable{true};
    QString served;
    QString text;

public slots:
    QString ServerName() {
        Refuse();
        return served;
    }
    bool StoreStatus(QString& line) {
        Refuse();
        line = text;
        return reachable;
    }

private:
    // What the bus library of a zksetup without the method answers.
    void Refuse() {
        if (older) sendErrorReply(QDBusError::UnknownMethod, QStringLiteral("No such method"));
    }
};

class Lines final : public IStatusSink {
public:
    void PostStatus(const std::string& text) override { lines.push_back(text); }
    std::vector<std::string> lines;
};

class SetupWatchTest : public ::testing::Test {
protected:
    SetupWatchTest() : service_(QStringLiteral("stand-in-zksetup")) {
        test::CoreApp("app_setup_watch_tests");
        standIn_.moveToThread(&thread_);
        thread_.start();
        Bus().registerObject(kSetupObjectPath, &standIn_, QDBusConnection::ExportAllSlots);
        Bus().registerService(kSetupServiceName);
    }
    ~SetupWatchTest() override {
        thread_.quit();
        thread_.wait();
    }
    QDBusConnection& Bus() { return service_.Bus(); }

    // A connection of a server named `own`, told what it hears in `lines`.
    std::unique_ptr<DBusSetupConnection> Connect(const std::string& own, Lines& lines) {
        SetupClientOptions options;
        options.Identity = QStringLiteral("{me}");
        options.TimeoutMs = 5000;
        auto connection = std::make_unique<DBusSetupConnection>(options);
        connection->SetStatus(&lines);
        connection->SetServerName(own);
        SetupStarter starter = MakeSetupStarter(connection->Client(), own);
        starter.Run = [](const std::string&) { return false; };
        connection->SetStarter(starter);
        ISetupServer* connected = nullptr;
        // The stand-in runs: nothing is started, and the answer comes at once.
        connection->Connect(executor_, [&connected](ISetupServer* server) { connected = server; });
        EXPECT_NE(connected, nullptr);
        return connection;
    }
    void Emit(QDBusConnection& from, bool reachable, const QString& text) {
        QDBusMessage m = QDBusMessage::createSignal(kSetupObjectPath, kSetupInterface, QStringLiteral("StoreState"));
        m.setArguments({reachable, text});
        ASSERT_TRUE(from.send(m));
    }

    ManualExecutor executor_;
    test::SessionBusClient service_;
    QThread thread_;
    StandInSetup standIn_;
};

TEST_F(SetupWatchTest, SaysWhatTheSetupServerServesAndItsDatabaseState) {
    const std::string away =
        "Setup database unreachable (could not connect to server): answering from the local copy of "
        "2026-12-14 03:10:05; changes are refused until it is back";
    struct Case {
        const char* what;
        bool older;
        const char* served;
        const char* own;
        bool reachable;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"another server's record", false, "ZK2", "ZK1", true,
         {"The setup server serves server ZK2, not ZK1: poll groups and ports follow its server record"}},
        {"its own, letter case aside", false, "ZK1", "zk1", true, {}},
        {"a single server", false, "", "", true, {}},
        {"started while the database is away", false, "ZK1", "ZK1", false, {away}},
        {"a zksetup older than both methods", true, "ZK2", "ZK1", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standIn_.older = c.older;
        standIn_.served = QString::fromLatin1(c.served);
        standIn_.reachable = c.reachable;
        standIn_.text = QString::fromStdString(away);
        Lines lines;
        auto connection = Connect(c.own, lines);
        EXPECT_EQ(lines.lines, c.said);
    }
}

TEST_F(SetupWatchTest, FollowsTheDatabaseState) {
    standIn_.served = QStringLiteral("ZK1");
    Lines lines;
    auto connection = Connect("ZK1", lines);
    ASSERT_TRUE(lines.lines.empty());
    Emit(Bus(), false, QStringLiteral("Setup database unreachable (gone)"));
    Emit(Bus(), true, QStringLiteral("Setup database reachable again"));
    ASSERT_TRUE(test::RunEventsUntil([&] { return lines.lines.size() >= 2; }, 10000)) << lines.lines.size();
    EXPECT_EQ(lines.lines, (std::vector<std::string>{"Setup database unreachable (gone)", "Setup database reachable again"}));
}

// The zksetup a named server starts serves that server's record: the name goes on its
// command line beside the bus choice; without a name the command line is what it was.
TEST(SetupStarter, PassesTheOwnNameBesideTheBusChoice) {
    test::CoreApp("app_setup_watch_tests");
    struct Case {
        bool systemBus;
        const char* own;
        const char* arguments;
    };
    const Case cases[] = {
        {false, "", ""},
        {true, "", "--system"},
        {false, "ZK1", "--server \"ZK1\""},
        {true, "Pump House", "--system --server \"Pump House\""},
    };
    for (const Case& c : cases) {
        SetupClientOptions options;
        options.SystemBus = c.systemBus;
        SetupClient client(options);
        EXPECT_EQ(MakeSetupStarter(client, c.own).Arguments, c.arguments) << c.own;
    }
}

} // namespace
} // namespace zk

#include "setup_watch_test.moc"
