// The OPC UA server in the running server: zkstation playing the demo stations on a pty,
// zksetup serving the demo setup, zkrtu headless with [OPCUA] switched on at a free loopback
// port and two users made with zkusers. open62541's client browses the stations, reads a
// value with its times and quality, starts a poll with the Poll method and follows its
// status item to the end; read-only and anonymous sessions are refused commands.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include "tests/opcua/opcua_client.h"
#include "tests/support/free_tcp_port.h"

namespace {

const QString kBuild = QStringLiteral(ZK_BINARY_DIR);
const QString kSource = QStringLiteral(ZK_SOURCE_DIR);

bool OnBus(const QString& name) {
    auto* bus = QDBusConnection::sessionBus().interface();
    return bus && bus->isServiceRegistered(name).value();
}

} // namespace

class OpcUaEndToEndTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QProcessEnvironment env_ = QProcessEnvironment::systemEnvironment();
    QProcess station_, setup_, server_;
    QByteArray serverOutput_;
    int port_ = 0;

    QString Path(const QString& name) const { return dir_.path() + QLatin1Char('/') + name; }
    std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }

    void Start(QProcess& p, const QString& program, const QStringList& args) {
        p.setProcessEnvironment(env_);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, args);
        QVERIFY2(p.waitForStarted(10000), qPrintable(program));
    }
    static void Stop(QProcess& p) {
        if (p.state() == QProcess::NotRunning) return;
        ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
        if (!p.waitForFinished(10000)) {
            p.kill();
            p.waitForFinished(5000);
        }
    }
    bool AddUser(const QString& name, const QString& access) {
        QProcess p;
        p.setProcessEnvironment(env_);
        p.start(kBuild + QStringLiteral("/tools/zkusers/zkusers"),
                {QStringLiteral("add"), name, QStringLiteral("--access"), access});
        p.write("secret\n");
        p.closeWriteChannel();
        return p.waitForFinished(15000) && p.exitCode() == 0;
    }
    bool ServerSaid(const QByteArray& text) {
        serverOutput_ += server_.readAll();
        return serverOutput_.contains(text);
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        port_ = zk::test::FreeLoopbackPort();
        env_.insert(QStringLiteral("ZKRTU_REGISTRY"), Path(QStringLiteral("registry.ini")));
        QDir().mkpath(Path(QStringLiteral("home")));

        Start(station_, kBuild + QStringLiteral("/tools/zkstation/zkstation"),
              {QStringLiteral("--config"), kSource + QStringLiteral("/examples/demo-stations.ini"), QStringLiteral("--pty"),
               Path(QStringLiteral("com1")), QStringLiteral("--quiet")});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(Path(QStringLiteral("com1"))), 10000);

        QFile registry(Path(QStringLiteral("registry.ini")));
        QVERIFY(registry.open(QIODevice::WriteOnly));
        registry.write(QStringLiteral("[Settings]\nHome=%1/\n[Ports]\nCOM1=%2\n[OPCUA]\nEnabled=1\nPort=%3\n")
                           .arg(Path(QStringLiteral("home")), Path(QStringLiteral("com1")))
                           .arg(port_)
                           .toLocal8Bit());
        registry.close();
        QVERIFY(AddUser(QStringLiteral("anna"), QStringLiteral("full")));
        QVERIFY(AddUser(QStringLiteral("bob"), QStringLiteral("read-only")));

        const QString zksetup = kBuild + QStringLiteral("/tools/zksetup/zksetup");
        const QString db = Path(QStringLiteral("setup.db"));
        QProcess import;
        import.setProcessEnvironment(env_);
        import.start(zksetup, {QStringLiteral("--db"), db, QStringLiteral("import"),
                               kSource + QStringLiteral("/examples/demo-setup.ini")});
        QVERIFY(import.waitForFinished(15000));
        QCOMPARE(import.exitCode(), 0);
        Start(setup_, zksetup, {QStringLiteral("--db"), db});
        QTRY_VERIFY_WITH_TIMEOUT(OnBus(QStringLiteral("org.zkrtu.Setup")), 10000);

        QProcessEnvironment serverEnv = env_;
        serverEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("no-such-platform"));
        server_.setProcessEnvironment(serverEnv);
        server_.setProcessChannelMode(QProcess::MergedChannels);
        server_.start(kBuild + QStringLiteral("/ui/zkrtu"), {QStringLiteral("--headless")});
        QVERIFY(server_.waitForStarted(10000));
        const QByteArray listening = "OPC UA server listening on opc.tcp://127.0.0.1:" + QByteArray::number(port_);
        QTRY_VERIFY_WITH_TIMEOUT(ServerSaid(listening), 30000);
    }

    void browseReadAndPollAsAnOperator() {
        zk::test::UaTestClient client;
        QCOMPARE(client.Connect(Url(), "anna", "secret"), UA_STATUSCODE_GOOD);
        // The stations appear once the setup has been read.
        QTRY_VERIFY_WITH_TIMEOUT(client.Browse("Objects/ZKRtu/Stations").size() > 0, 30000);
        const std::vector<std::string> stations = client.Browse("Objects/ZKRtu/Stations");
        QVERIFY(std::find(stations.begin(), stations.end(), "ST1") != stations.end());
        // Its health items follow within a second.
        QTRY_VERIFY_WITH_TIMEOUT(client.Read("Objects/ZKRtu/Stations/ST1/$HEALTH").text.has_value(), 10000);

        const std::string status = "Objects/ZKRtu/Topics/CONTROL/POLL,ST1,CURRENT";
        const auto [rc, text] = client.Call("Poll", {"ST1", "CURRENT"});
        QCOMPARE(rc, UA_STATUSCODE_GOOD);
        // Queued, or already on the line when the port was idle.
        QVERIFY2(text.rfind("Command POLL,ST1,CURRENT accepted, status ", 0) == 0, text.c_str());
        // The status item is there now and ends in "1" (done).
        QTRY_VERIFY_WITH_TIMEOUT(client.Read(status).number == std::optional<double>(1.0), 30000);

        const auto stage = client.Read("Objects/ZKRtu/Stations/ST1/STAGE");
        QCOMPARE(stage.status, UA_STATUSCODE_GOOD);
        QVERIFY(stage.number.has_value());
        QVERIFY(stage.source > 0);
        QVERIFY(stage.server >= stage.source);
    }

    void aWriteRunsThePollAndTheSubscriptionSeesItsResult() {
        zk::test::UaTestClient client;
        QCOMPARE(client.Connect(Url(), "anna", "secret"), UA_STATUSCODE_GOOD);
        const std::string status = "Objects/ZKRtu/Topics/CONTROL/POLL,ST1,CURRENT";
        QTRY_VERIFY_WITH_TIMEOUT(client.Read(status).number == std::optional<double>(1.0), 30000);
        QVERIFY(client.Monitor(status, true) == UA_STATUSCODE_GOOD);
        QVERIFY(client.RunUntil([&] { return !client.Notified().empty(); }));
        const UA_DateTime before = client.Notified().back().source;
        QCOMPARE(client.WriteText(status, "10"), UA_STATUSCODE_GOOD);
        // The poll runs and ends done again, measured later than before.
        QVERIFY(client.RunUntil([&] {
            const auto& last = client.Notified().back();
            return last.source > before && last.number == std::optional<double>(1.0);
        }, std::chrono::seconds(30)));
    }

    // The same main path with a client we did not write: node-opcua-client, installed by
    // scripts/setup into tests/opcua/node.
    void nodeOpcuaClientBrowsesReadsAndPolls() {
        const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
        if (node.isEmpty()) QSKIP("node is not installed (scripts/setup installs nodejs)");
        const QString folder = kSource + QStringLiteral("/tests/opcua/node");
        if (!QFile::exists(folder + QStringLiteral("/node_modules/node-opcua-client/package.json")))
            QSKIP("node-opcua-client is not installed in tests/opcua/node (scripts/setup installs it)");
        QProcess client;
        client.setProcessChannelMode(QProcess::MergedChannels);
        client.setWorkingDirectory(folder);
        client.start(node, {folder + QStringLiteral("/client_check.js"), QString::fromStdString(Url()),
                            QStringLiteral("anna"), QStringLiteral("secret")});
        QVERIFY(client.waitForStarted(10000));
        const bool finished = client.waitForFinished(120000);
        const QByteArray said = client.readAll();
        QVERIFY2(finished, said.constData());
        QVERIFY2(client.exitCode() == 0, said.constData());
        QVERIFY2(said.contains("ok subscription saw the poll end"), said.constData());
        qInfo("%s", said.constData());
    }

    void readOnlyAndAnonymousSessionsMayNotRunCommands() {
        const std::string status = "Objects/ZKRtu/Topics/CONTROL/POLL,ST1,CURRENT";
        zk::test::UaTestClient anonymous;
        QCOMPARE(anonymous.Connect(Url()), UA_STATUSCODE_GOOD);
        QCOMPARE(anonymous.WriteText(status, "10"), UA_STATUSCODE_BADUSERACCESSDENIED);
        zk::test::UaTestClient bob;
        QCOMPARE(bob.Connect(Url(), "bob", "secret"), UA_STATUSCODE_GOOD);
        QCOMPARE(bob.Call("Poll", {"ST1", "CURRENT"}).first, UA_STATUSCODE_BADUSERACCESSDENIED);
        zk::test::UaTestClient guess;
        QVERIFY(guess.Connect(Url(), "anna", "wrong") != UA_STATUSCODE_GOOD);
        QTRY_VERIFY_WITH_TIMEOUT(ServerSaid("login of anna from OPC UA failed"), 10000);
    }

    void cleanupTestCase() {
        Stop(server_);
        Stop(setup_);
        Stop(station_);
    }
};

QTEST_GUILESS_MAIN(OpcUaEndToEndTest)
#include "opcua_end_to_end_test.moc"
