// The OPC server as the programs run it, on a private bus: zkstation plays the demo stations
// on a pty, zksetup serves the demo setup, zkrtu runs headless, and zkopc subscribes to a
// station value while polls written through zkopc bring new values in.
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

class OpcEndToEndTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QProcessEnvironment env_ = QProcessEnvironment::systemEnvironment();
    QProcess station_, setup_, server_, subscribe_;

    QString Path(const QString& name) const { return dir_.path() + QLatin1Char('/') + name; }

    void Start(QProcess& p, const QString& program, const QStringList& args) {
        p.setProcessEnvironment(env_);
        p.start(program, args);
        QVERIFY2(p.waitForStarted(10000), qPrintable(program));
    }
    // zkopc's exit code and what it printed.
    std::pair<int, QString> Opc(const QStringList& args) {
        QProcess p;
        p.setProcessEnvironment(env_);
        p.start(kBuild + QStringLiteral("/tools/zkopc/zkopc"), args);
        if (!p.waitForFinished(15000)) return {-1, QStringLiteral("<no answer>")};
        return {p.exitCode(), QString::fromLocal8Bit(p.readAllStandardOutput() + p.readAllStandardError()).trimmed()};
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
        QDir().mkpath(Path(QStringLiteral("home")));
        Start(station_, kBuild + QStringLiteral("/tools/zkstation/zkstation"),
              {QStringLiteral("--config"), kSource + QStringLiteral("/examples/demo-stations.ini"), QStringLiteral("--pty"),
               Path(QStringLiteral("com1")), QStringLiteral("--quiet")});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(Path(QStringLiteral("com1"))), 10000);
        QFile registry(Path(QStringLiteral("registry.ini")));
        QVERIFY(registry.open(QIODevice::WriteOnly));
        registry.write(QStringLiteral("[Settings]\nHome=%1/\n[Ports]\nCOM1=%2\n")
                           .arg(Path(QStringLiteral("home")), Path(QStringLiteral("com1")))
                           .toLocal8Bit());
        registry.close();

        const QString zksetup = kBuild + QStringLiteral("/tools/zksetup/zksetup");
        const QString db = Path(QStringLiteral("setup.db"));
        QProcess import;
        import.setProcessEnvironment(env_);
        import.start(zksetup, {QStringLiteral("--db"), db, QStringLiteral("import"), kSource + QStringLiteral("/examples/demo-setup.ini")});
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
        QTRY_VERIFY_WITH_TIMEOUT(OnBus(QStringLiteral("org.zkrtu.ZKRtu.OPC")), 20000);
        // The station items exist once the setup is loaded.
        QTRY_VERIFY_WITH_TIMEOUT(Opc({QStringLiteral("read"), QStringLiteral("DATA.ST1.STAGE")}).first == 0, 20000);
    }

    void subscribedValuesArriveWithPolls() {
        subscribe_.setProcessEnvironment(env_);
        subscribe_.start(kBuild + QStringLiteral("/tools/zkopc/zkopc"),
                         {QStringLiteral("subscribe"), QStringLiteral("--rate"), QStringLiteral("200"), QStringLiteral("DATA.ST1.STAGE")});
        QVERIFY(subscribe_.waitForStarted(10000));
        QStringList lines;
        auto readLines = [&] {
            for (const QString& l : QString::fromLocal8Bit(subscribe_.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
                lines << l.trimmed();
            return lines.size();
        };
        // The first update reports the item once, whatever it holds.
        QTRY_VERIFY_WITH_TIMEOUT(readLines() >= 1, 10000);
        // Polls written as OPC writes to CONTROL run as commands and bring values in.
        for (int poll = 1; poll <= 2; ++poll) {
            const int before = lines.size();
            QCOMPARE(Opc({QStringLiteral("write"), QStringLiteral("CONTROL.POLL,ST1,CURRENT"), QStringLiteral("10")}).first, 0);
            QTRY_COMPARE_WITH_TIMEOUT(Opc({QStringLiteral("read"), QStringLiteral("CONTROL.POLL,ST1,CURRENT")}).second,
                                      QStringLiteral("1"), 20000);
            QTRY_VERIFY_WITH_TIMEOUT(readLines() > before, 5000);
        }
        qInfo().noquote() << lines.join(QLatin1Char('\n'));
        const QString last = lines.last();
        QVERIFY2(last.contains(QStringLiteral("  DATA.ST1.STAGE  ")) && last.endsWith(QStringLiteral("  good")), qPrintable(last));
        const QString value = last.section(QStringLiteral("  "), 2, 2);
        QVERIFY2(!value.isEmpty(), qPrintable(last));
        QCOMPARE(Opc({QStringLiteral("read"), QStringLiteral("DATA.ST1.STAGE")}).second, value);

        // EXECUTE carries a command as ITEM=VALUE.
        QCOMPARE(Opc({QStringLiteral("write"), QStringLiteral("CONTROL.EXECUTE"), QStringLiteral("POLL,ST2,CURRENT=10")}).first, 0);
        QCOMPARE(Opc({QStringLiteral("read"), QStringLiteral("CONTROL.EXECUTE")}).second, QStringLiteral("POLL,ST2,CURRENT=10"));
        QTRY_COMPARE_WITH_TIMEOUT(Opc({QStringLiteral("read"), QStringLiteral("CONTROL.POLL,ST2,CURRENT")}).second,
                                  QStringLiteral("1"), 20000);
    }

    void cleanupTestCase() {
        Stop(subscribe_);
        Stop(server_);
        Stop(setup_);
        Stop(station_);
    }
};

QTEST_GUILESS_MAIN(OpcEndToEndTest)
#include "opc_end_to_end_test.moc"
