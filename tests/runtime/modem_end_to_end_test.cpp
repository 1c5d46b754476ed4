// A dial-up station end to end, on a private bus: zkstation plays the demo's direct stations
// on COM1, a Hayes modem with the login-dialogue station ST4 on COM2, and a modem whose line
// is always busy on COM3; zksetup serves the demo setup, zkrtu runs headless, and zkdde
// queues the polls and reads the items.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

const QString kBuild = QStringLiteral(ZK_BINARY_DIR);
const QString kSource = QStringLiteral(ZK_SOURCE_DIR);

bool OnBus(const QString& name) {
    auto* bus = QDBusConnection::sessionBus().interface();
    return bus && bus->isServiceRegistered(name).value();
}

} // namespace

class ModemEndToEndTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QProcessEnvironment env_ = QProcessEnvironment::systemEnvironment();
    QProcess direct_, modem_, busy_, setup_, server_, advise_;

    QString Path(const QString& name) const { return dir_.path() + QLatin1Char('/') + name; }

    void Start(QProcess& p, const QString& program, const QStringList& args) {
        p.setProcessEnvironment(env_);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, args);
        QVERIFY2(p.waitForStarted(10000), qPrintable(program));
    }
    void StartStation(QProcess& p, const QString& config, const QString& link, QStringList extra) {
        QStringList args = {QStringLiteral("--config"), kSource + QStringLiteral("/examples/") + config,
                            QStringLiteral("--pty"), Path(link), QStringLiteral("--quiet")};
        args += extra;
        Start(p, kBuild + QStringLiteral("/tools/zkstation/zkstation"), args);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(Path(link)), 10000);
    }
    QString Dde(const QStringList& args) {
        QProcess p;
        p.setProcessEnvironment(env_);
        p.start(kBuild + QStringLiteral("/tools/zkdde/zkdde"), args);
        if (!p.waitForFinished(15000)) return QStringLiteral("<no answer>");
        return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
    }
    QString Request(const QString& topic, const QString& item) { return Dde({QStringLiteral("request"), topic, item}); }
    QString Poke(const QString& command) {
        return Dde({QStringLiteral("poke"), QStringLiteral("CONTROL"), command, QStringLiteral("10")});
    }
    int Dials(const QString& log) {
        QFile f(Path(log));
        if (!f.open(QIODevice::ReadOnly)) return -1;
        return static_cast<int>(f.readAll().count("modem: dialling"));
    }
    static void Stop(QProcess& p) {
        if (p.state() == QProcess::NotRunning) return;
        ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
        if (!p.waitForFinished(10000)) {
            p.kill();
            p.waitForFinished(5000);
        }
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        env_.insert(QStringLiteral("ZKRTU_REGISTRY"), Path(QStringLiteral("registry.ini")));
        env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        QDir().mkpath(Path(QStringLiteral("home")));

        StartStation(direct_, QStringLiteral("demo-stations.ini"), QStringLiteral("com1"), {});
        StartStation(modem_, QStringLiteral("demo-dialup.ini"), QStringLiteral("com2"),
                     {QStringLiteral("--modem"), QStringLiteral("--login"), QStringLiteral("zk:secret"),
                      QStringLiteral("--dial-ms"), QStringLiteral("500"), QStringLiteral("--log"), Path(QStringLiteral("com2.log"))});
        StartStation(busy_, QStringLiteral("demo-dialup.ini"), QStringLiteral("com3"),
                     {QStringLiteral("--modem"), QStringLiteral("--dial-fault"), QStringLiteral("busy"),
                      QStringLiteral("--dial-ms"), QStringLiteral("500"), QStringLiteral("--log"), Path(QStringLiteral("com3.log"))});

        QFile registry(Path(QStringLiteral("registry.ini")));
        QVERIFY(registry.open(QIODevice::WriteOnly));
        registry.write(QStringLiteral("[Settings]\nHome=%1/\n[Ports]\nCOM1=%2\nCOM2=%3\nCOM3=%4\n")
                           .arg(Path(QStringLiteral("home")), Path(QStringLiteral("com1")), Path(QStringLiteral("com2")),
                                Path(QStringLiteral("com3")))
                           .toLocal8Bit());
        registry.close();

        // The demo setup without its poll groups (the test polls by hand) and without its
        // network port, and one more modem port whose line is always busy, with station ST5
        // behind it.
        QFile demo(kSource + QStringLiteral("/examples/demo-setup.ini"));
        QVERIFY(demo.open(QIODevice::ReadOnly));
        QString text = QString::fromLocal8Bit(demo.readAll());
        const auto replaceLine = [&text](const QString& from, const QString& to) {
            const QString line = from + QLatin1Char('\n');
            const auto at = text.indexOf(line);
            if (at < 0) return false;
            text.replace(at, line.size(), to + QLatin1Char('\n'));
            return true;
        };
        QVERIFY(replaceLine(QStringLiteral("Stations = ST1,ST2,ST4,NT1,NT2"), QStringLiteral("Stations = ST1,ST2,ST4,ST5")));
        QVERIFY(replaceLine(QStringLiteral("Ports = COM1,COM2,NET1"), QStringLiteral("Ports = COM1,COM2,COM3")));
        QVERIFY(replaceLine(QStringLiteral("PollGroups = 1,2"), QStringLiteral("PollGroups =")));
        text += QStringLiteral("\n[Port COM3]\nPortType = 3\nBaud = 9600\nComProtocol = RLP\nRedials = 2\n"
                               "ConnectTimeout = 30000\n"
                               "\n[Station ST5]\nRtuName = ST5\nAddresses = ST5\nPorts = COM3\nConnectStrings = 5550000\n"
                               "PollType = 3\n");
        QFile site(Path(QStringLiteral("site.ini")));
        QVERIFY(site.open(QIODevice::WriteOnly));
        site.write(text.toLocal8Bit());
        site.close();

        const QString zksetup = kBuild + QStringLiteral("/tools/zksetup/zksetup");
        const QString db = Path(QStringLiteral("setup.db"));
        QProcess import;
        import.setProcessEnvironment(env_);
        import.start(zksetup, {QStringLiteral("--db"), db, QStringLiteral("import"), Path(QStringLiteral("site.ini"))});
        QVERIFY(import.waitForFinished(15000));
        QCOMPARE(import.exitCode(), 0);
        Start(setup_, zksetup, {QStringLiteral("--db"), db});
        QTRY_VERIFY_WITH_TIMEOUT(OnBus(QStringLiteral("org.zkrtu.Setup")), 10000);

        server_.setProcessEnvironment(env_);
        server_.setProcessChannelMode(QProcess::MergedChannels);
        server_.start(kBuild + QStringLiteral("/ui/zkrtu"), {QStringLiteral("--headless")});
        QVERIFY(server_.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(!Request(QStringLiteral("COMMAND"), QStringLiteral("COMINFO,COM2,RXCOUNT")).isEmpty() &&
                                     Request(QStringLiteral("COMMAND"), QStringLiteral("COMINFO,COM2,RXCOUNT")) !=
                                         QStringLiteral("<no answer>"),
                                 20000);
    }

    void dialUpPollGoesConnectingSendingDone() {
        Start(advise_, kBuild + QStringLiteral("/tools/zkdde/zkdde"),
              {QStringLiteral("advise"), QStringLiteral("CONTROL"), QStringLiteral("POLL,ST4,CURRENT")});
        QTest::qWait(500);   // the advise link is up before the command goes
        QCOMPARE(Poke(QStringLiteral("POLL,ST4,CURRENT")), QString());
        QTRY_COMPARE_WITH_TIMEOUT(Request(QStringLiteral("CONTROL"), QStringLiteral("POLL,ST4,CURRENT")),
                                  QStringLiteral("1"), 60000);
        QStringList states;
        auto readStates = [&] {
            for (const QString& line :
                 QString::fromLocal8Bit(advise_.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
                states << line.trimmed().section(QLatin1Char(' '), -1);
            return !states.isEmpty() && states.last() == QStringLiteral("1");
        };
        QTRY_VERIFY_WITH_TIMEOUT(readStates(), 5000);
        const QString seen = states.join(QLatin1Char(','));
        QVERIFY2(states.contains(QStringLiteral("9")) && states.contains(QStringLiteral("8")), qPrintable(seen));
        QVERIFY2(states.indexOf(QStringLiteral("9")) < states.indexOf(QStringLiteral("8")), qPrintable(seen));
        QVERIFY2(states.indexOf(QStringLiteral("8")) < states.lastIndexOf(QStringLiteral("1")), qPrintable(seen));
        Stop(advise_);
        QVERIFY(!Request(QStringLiteral("DATA"), QStringLiteral("ST4.STAGE")).isEmpty());
        QCOMPARE(Request(QStringLiteral("DATA"), QStringLiteral("ST4.$POLLSTATUS")), QStringLiteral("1"));
        QCOMPARE(Dials(QStringLiteral("com2.log")), 1);
    }

    void busyLineFailsAfterItsRedialsWhileComOneGoesOn() {
        QCOMPARE(Poke(QStringLiteral("POLL,ST5,CURRENT")), QString());
        QTRY_COMPARE_WITH_TIMEOUT(Request(QStringLiteral("CONTROL"), QStringLiteral("POLL,ST5,CURRENT")),
                                  QStringLiteral("9"), 20000);
        // COM1 has its own worker: its station is polled while COM3 dials.
        QCOMPARE(Poke(QStringLiteral("POLL,ST1,CURRENT")), QString());
        QTRY_COMPARE_WITH_TIMEOUT(Request(QStringLiteral("CONTROL"), QStringLiteral("POLL,ST1,CURRENT")),
                                  QStringLiteral("1"), 20000);
        QCOMPARE(Request(QStringLiteral("CONTROL"), QStringLiteral("POLL,ST5,CURRENT")), QStringLiteral("9"));

        QTRY_COMPARE_WITH_TIMEOUT(Request(QStringLiteral("CONTROL"), QStringLiteral("POLL,ST5,CURRENT")),
                                  QStringLiteral("2"), 90000);
        QCOMPARE(Dials(QStringLiteral("com3.log")), 3);   // Redials 2: three dials in all
    }

    void cleanupTestCase() {
        Stop(advise_);
        Stop(server_);
        Stop(setup_);
        Stop(busy_);
        Stop(modem_);
        Stop(direct_);
    }
};

QTEST_GUILESS_MAIN(ModemEndToEndTest)
#include "modem_end_to_end_test.moc"
