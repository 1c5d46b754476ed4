// The OPC server as the programs run it, on a private bus: zkstation plays the demo stations
// on a pty, zksetup serves the demo setup, zkrtu runs headless, and zkopc subscribes to a
// station value while polls written through zkopc bring new values in.
#include <QProcess>
#include <QtTest>

#include "tests/support/demo_site.h"

using zk::test::BuiltProgram;
using zk::test::SourceFile;

class OpcEndToEndTest : public QObject {
    Q_OBJECT

    zk::test::DemoSite site_;
    QProcess station_, setup_, server_, subscribe_;

    std::pair<int, QString> Opc(const QStringList& args) { return site_.Opc(args); }
    static void Stop(QProcess& p) { zk::test::StopProcess(p); }

private slots:
    void initTestCase() {
        QVERIFY(site_.Valid());
        QVERIFY(site_.StartStation(station_, QStringLiteral("demo-stations.ini"), QStringLiteral("com1")));
        QVERIFY(site_.WriteRegistry({QStringLiteral("COM1")}));
        QVERIFY(site_.ServeSetup(setup_, SourceFile(QStringLiteral("examples/demo-setup.ini"))));

        QProcessEnvironment noWindows;
        noWindows.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("no-such-platform"));
        QVERIFY(site_.StartServer(server_, noWindows));
        QVERIFY(zk::test::WaitOnSessionBus(QStringLiteral("org.zkrtu.ZKRtu.OPC"), 20000));
        // The station items exist once the setup is loaded.
        QTRY_VERIFY_WITH_TIMEOUT(Opc({QStringLiteral("read"), QStringLiteral("DATA.ST1.STAGE")}).first == 0, 20000);
    }

    void subscribedValuesArriveWithPolls() {
        subscribe_.setProcessEnvironment(site_.Env());
        subscribe_.start(BuiltProgram(QStringLiteral("tools/zkopc/zkopc")),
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
