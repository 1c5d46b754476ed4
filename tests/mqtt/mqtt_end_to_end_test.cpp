// The MQTT front end in the running server: a mosquitto broker on a loopback port,
// zkstation playing the demo stations on a pty, zksetup serving the demo setup, and zkrtu
// headless with [MQTT] switched on and commands allowed. A poll published with mosquitto_pub
// runs on the line; its status and the station's values reach an MQTT subscriber.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdlib>

#include "tests/mqtt/mqtt_test_support.h"
#include "tests/support/mosquitto_broker.h"

namespace {

// Programs are started from the build tree and the demo files are read from the source tree; both
// paths come from compile definitions.
const QString kBuild = QStringLiteral(ZK_BINARY_DIR);
const QString kSource = QStringLiteral(ZK_SOURCE_DIR);

// This is false when there is no session bus as well as when the name is not registered, so a
// missing bus makes the QTRY wait below time out instead of failing at once.
bool OnBus(const QString& name) {
    auto* bus = QDBusConnection::sessionBus().interface();
    return bus && bus->isServiceRegistered(name).value();
}

} // namespace

// initTestCase starts the processes once and cleanupTestCase stops them. The one test slot depends
// on all of them staying up between the two.
class MqttEndToEndTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // Each child started through Start inherits this environment, including ZKRTU_REGISTRY once
    // initTestCase adds it. The server gets a copy with one more variable.
    QProcessEnvironment env_ = QProcessEnvironment::systemEnvironment();
    std::unique_ptr<zk::test::TempMosquitto> broker_;
    QProcess station_, setup_, server_;

    QString Path(const QString& name) const { return dir_.path() + QLatin1Char('/') + name; }

    // Output and errors share one channel. If the program has not started within 10 s, the test
    // fails and the message names the program.
    void Start(QProcess& p, const QString& program, const QStringList& args) {
        p.setProcessEnvironment(env_);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, args);
        QVERIFY2(p.waitForStarted(10000), qPrintable(program));
    }
    // SIGTERM comes first so the program can shut down by itself. It is killed only if it has not
    // finished after 10 s. A process that never started returns at once, so cleanup also works
    // after a skip or a failed start.
    static void Stop(QProcess& p) {
        if (p.state() == QProcess::NotRunning) return;
        ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
        if (!p.waitForFinished(10000)) {
            p.kill();
            p.waitForFinished(5000);
        }
    }
    // The given arguments follow the host, port and QoS 1. The result is mosquitto_pub's exit
    // code, or -1 if it has not finished within 15 s.
    int Publish(const QStringList& args) {
        QProcess p;
        p.start(QStringLiteral("mosquitto_pub"),
                QStringList{QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                            QString::number(broker_->Port()), QStringLiteral("-q"), QStringLiteral("1")} + args);
        if (!p.waitForFinished(15000)) return -1;
        return p.exitCode();
    }

private slots:
    // The order matters. The broker has to exist before the registry is written, since its port
    // goes in there. The station's pty has to exist before COM1 can point at it. The import has to
    // finish before zksetup serves the database, and the setup service has to be on the bus before
    // the server starts.
    void initTestCase() {
        broker_ = std::make_unique<zk::test::TempMosquitto>();
        // Without a usable mosquitto, every slot is skipped with the reason the broker gives.
        if (!broker_->Available()) QSKIP(broker_->Why().c_str());
        QVERIFY(dir_.isValid());
        env_.insert(QStringLiteral("ZKRTU_REGISTRY"), Path(QStringLiteral("registry.ini")));
        QDir().mkpath(Path(QStringLiteral("home")));

        Start(station_, kBuild + QStringLiteral("/tools/zkstation/zkstation"),
              {QStringLiteral("--config"), kSource + QStringLiteral("/examples/demo-stations.ini"), QStringLiteral("--pty"),
               Path(QStringLiteral("com1")), QStringLiteral("--quiet")});
        // zkstation creates the pty path itself, so the registry can only name it once it exists.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(Path(QStringLiteral("com1"))), 10000);

        QFile registry(Path(QStringLiteral("registry.ini")));
        QVERIFY(registry.open(QIODevice::WriteOnly));
        // COM1 is mapped to the station's pty, and the MQTT section switches the front end on with
        // commands allowed. Its port is the one the temporary broker got.
        registry.write(QStringLiteral("[Settings]\nHome=%1/\n[Ports]\nCOM1=%2\n"
                                      "[MQTT]\nEnabled=1\nHost=127.0.0.1\nPort=%3\nAllowCommands=1\n")
                           .arg(Path(QStringLiteral("home")), Path(QStringLiteral("com1")))
                           .arg(broker_->Port())
                           .toLocal8Bit());
        registry.close();

        const QString zksetup = kBuild + QStringLiteral("/tools/zksetup/zksetup");
        const QString db = Path(QStringLiteral("setup.db"));
        QProcess import;
        import.setProcessEnvironment(env_);
        import.start(zksetup, {QStringLiteral("--db"), db, QStringLiteral("import"),
                               kSource + QStringLiteral("/examples/demo-setup.ini")});
        QVERIFY(import.waitForFinished(15000));
        QCOMPARE(import.exitCode(), 0);
        Start(setup_, zksetup, {QStringLiteral("--db"), db});
        // The server is started only after the setup service is registered on the session bus.
        QTRY_VERIFY_WITH_TIMEOUT(OnBus(QStringLiteral("org.zkrtu.Setup")), 10000);

        QProcessEnvironment serverEnv = env_;
        // The server is given a platform plugin name that does not exist, so it has to run under
        // --headless without a display platform.
        serverEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("no-such-platform"));
        server_.setProcessEnvironment(serverEnv);
        server_.setProcessChannelMode(QProcess::MergedChannels);
        // The server's own name, not the demo setup's ServerName (ZKRTU), names its topics.
        server_.start(kBuild + QStringLiteral("/ui/zkrtu"), {QStringLiteral("--headless"), QStringLiteral("--server"),
                                                            QStringLiteral("ZK7")});
        // Only the start is checked here; whether the server reached the broker is seen through
        // its status topic in the test slot.
        QVERIFY(server_.waitForStarted(10000));
    }

    void pollPublishedWithMosquittoPubRunsAndIsSeen() {
        zk::test::MqttSubscriber sub(broker_->Port(), "zkrtu/ZK7/#", "zk-e2e-subscriber");
        // The server is online once it has reached the broker.
        QVERIFY2(sub.WaitUntil([](const auto& last) {
            auto i = last.find("zkrtu/ZK7/status");
            return i != last.end() && i->second == "online";
        }, std::chrono::seconds(30)), "zkrtu did not come online on the broker");

        QCOMPARE(Publish({QStringLiteral("-t"), QStringLiteral("zkrtu/ZK7/command"), QStringLiteral("-m"),
                          QStringLiteral("H%POLL,ST1,CURRENT")}),
                 0);
        // The wait is for the poll's item to read "1". Only after that are the recorded states
        // examined.
        QVERIFY2(sub.WaitUntil([](const auto& last) {
            auto i = last.find("zkrtu/ZK7/CONTROL/H%25POLL,ST1,CURRENT/value");
            return i != last.end() && i->second == "1";
        }, std::chrono::seconds(30)), "the poll did not finish");
        // Its states arrived in order: queued, running, done.
        std::vector<std::string> states;
        for (const auto& [topic, payload] : sub.Messages())
            if (topic == "zkrtu/ZK7/CONTROL/H%25POLL,ST1,CURRENT/value") states.push_back(payload);
        QVERIFY(!states.empty());
        // Only the first state ("10") and the presence of "8" somewhere in the list are checked,
        // not the full sequence.
        QCOMPARE(states.front(), std::string("10"));
        QVERIFY(std::find(states.begin(), states.end(), "8") != states.end());

        auto last = sub.Last();
        const std::string stage = last["zkrtu/ZK7/DATA/ST1.STAGE/value"];
        QVERIFY(!stage.empty());
        const std::string json = last["zkrtu/ZK7/DATA/ST1.STAGE"];
        // rfind with position 0 is a prefix test. The JSON must open with the same value text,
        // followed by a time whose year starts with "20".
        QVERIFY2(json.rfind("{\"value\":\"" + stage + "\",\"time\":\"20", 0) == 0, json.c_str());
        QVERIFY2(json.find("\"quality\":\"good\",") != std::string::npos, json.c_str());
        // The number is the text's value, written as JSON writes numbers ("2.40" goes out as 2.4).
        const auto numberAt = json.find("\"number\":");
        QVERIFY2(numberAt != std::string::npos, json.c_str());
        // An offset of 9 skips the nine characters of "number": exactly. Comparing with strtod on
        // both sides makes "2.40" and 2.4 equal.
        QCOMPARE(std::strtod(json.c_str() + numberAt + 9, nullptr), std::strtod(stage.c_str(), nullptr));
        // The station's $CURRENT value must contain the STAGE reading that was published on its
        // own topic.
        QVERIFY(last["zkrtu/ZK7/DATA/ST1.$CURRENT/value"].find(",ST1.STAGE," + stage) != std::string::npos);
    }

    // The server goes first, then what it depends on. The broker goes last, so the server does not
    // lose its broker while it is still running.
    void cleanupTestCase() {
        Stop(server_);
        Stop(setup_);
        Stop(station_);
        broker_.reset();
    }
};

// The test process itself needs only a core application, with no GUI.
QTEST_GUILESS_MAIN(MqttEndToEndTest)
#include "mqtt_end_to_end_test.moc"
