// The OPC UA server in the running server: zkstation playing the demo stations on a pty,
// zksetup serving the demo setup, zkrtu headless with [OPCUA] switched on at a free loopback
// port and two users made with zkusers. open62541's client browses the stations, reads a
// value with its times and quality, starts a poll with the Poll method and follows its
// status item to the end; read-only and anonymous sessions are refused commands; a secure
// channel needs a client certificate the operator trusted.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include "tests/opcua/opcua_client.h"
#include "tests/support/demo_site.h"
#include "tests/support/free_tcp_port.h"

class OpcUaEndToEndTest : public QObject {
    Q_OBJECT

    zk::test::DemoSite site_;
    QProcess station_, setup_, server_;
    QByteArray serverOutput_;
    int port_ = 0;

    std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }

    bool ServerSaid(const QByteArray& text) {
        serverOutput_ += server_.readAll();
        return serverOutput_.contains(text);
    }

private slots:
    void initTestCase() {
        QVERIFY(site_.Valid());
        port_ = zk::test::FreeLoopbackPort();
        QVERIFY(site_.StartDemoWithUsers(station_, setup_, server_, "[OPCUA]\nEnabled=1\nPort=" + QByteArray::number(port_) + "\n"));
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
        const QString folder = zk::test::SourceFile(QStringLiteral("tests/opcua/node"));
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

    // The certificate made on the first start, in the server's home folder; a client not yet
    // trusted is refused and named, and let in once its certificate is moved to trusted/.
    void secureChannelsNeedATrustedCertificate() {
        const QString pki = site_.Path(QStringLiteral("home/opcua/pki"));
        QVERIFY(ServerSaid("OPC UA: made the application instance certificate " +
                           (pki + QStringLiteral("/own/cert.der")).toLocal8Bit()));
        QFile own(pki + QStringLiteral("/own/cert.der"));
        QVERIFY(own.open(QIODevice::ReadOnly));
        const QByteArray serverCertificate = own.readAll();
        const zk::test::ClientIdentity client = zk::test::MakeClient("historian");
        const auto secure = zk::test::SecureOptions(client, serverCertificate.toStdString(), zk::test::kBasic,
                                                    UA_MESSAGESECURITYMODE_SIGNANDENCRYPT);
        {
            zk::test::UaTestClient refused(secure);
            QVERIFY(refused.Connect(Url(), "anna", "secret") != UA_STATUSCODE_GOOD);
        }
        QTRY_VERIFY_WITH_TIMEOUT(ServerSaid("OPC UA: refused the certificate of /CN=historian: not trusted; it is in " +
                                            pki.toLocal8Bit() + "/rejected/"),
                                 10000);
        const QStringList rejected = QDir(pki + QStringLiteral("/rejected")).entryList(QDir::Files);
        QCOMPARE(rejected.size(), 1);
        QVERIFY(QFile::rename(pki + QStringLiteral("/rejected/") + rejected[0],
                              pki + QStringLiteral("/trusted/") + rejected[0]));
        zk::test::UaTestClient trusted(secure);
        QCOMPARE(trusted.Connect(Url(), "anna", "secret"), UA_STATUSCODE_GOOD);
        QVERIFY(trusted.Read("Objects/ZKRtu/Stations/ST1/STAGE").number.has_value());
    }

    void cleanupTestCase() {
        zk::test::StopProcess(server_);
        zk::test::StopProcess(setup_);
        zk::test::StopProcess(station_);
    }
};

QTEST_GUILESS_MAIN(OpcUaEndToEndTest)
#include "opcua_end_to_end_test.moc"
