// A dial-up station end to end, on a private bus: zkstation plays the demo's direct stations
// on COM1, a Hayes modem with the login-dialogue station ST4 on COM2, and a modem whose line
// is always busy on COM3; zksetup serves the demo setup, zkrtu runs headless, and zkdde
// queues the polls and reads the items.
#include <QFile>
#include <QProcess>
#include <QtTest>

#include "tests/support/demo_site.h"

using zk::test::SourceFile;

// The slots run in the order they are declared against one set of processes started in
// initTestCase, so the busy-line test runs after the dial-up poll and its server. cleanupTestCase
// stops all six.
class ModemEndToEndTest : public QObject {
    Q_OBJECT

    zk::test::DemoSite site_;
    // One process per program: three zkstation instances for COM1, COM2 and COM3, the setup
    // server, the headless server, and a process that follows the advised states of one item.
    QProcess direct_, modem_, busy_, setup_, server_, advise_;

    QString Path(const QString& name) const { return site_.Path(name); }
    QString Request(const QString& topic, const QString& item) { return site_.Request(topic, item); }
    // Writes the value 10 to a CONTROL item through the site's dde tool. The tests expect its
    // output to be empty.
    QString Poke(const QString& command) {
        return site_.Dde({QStringLiteral("poke"), QStringLiteral("CONTROL"), command, QStringLiteral("10")});
    }
    // Counts the occurrences of "modem: dialling" in a station's log, or returns -1 when the log
    // cannot be opened. A poll answered at the first dial gives 1; Redials 2 on a busy line gives
    // 3.
    int Dials(const QString& log) {
        QFile f(Path(log));
        if (!f.open(QIODevice::ReadOnly)) return -1;
        return static_cast<int>(f.readAll().count("modem: dialling"));
    }
    static void Stop(QProcess& p) { zk::test::StopProcess(p); }

private slots:
    void initTestCase() {
        QVERIFY(site_.Valid());
        // Inserted before any program of this test case is started from the site.
        site_.Env().insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

        QVERIFY(site_.StartStation(direct_, QStringLiteral("demo-stations.ini"), QStringLiteral("com1")));
        // The COM2 modem asks for a login before the station answers, and takes 500 ms to dial.
        // Its log is the file Dials reads after the ST4 poll.
        QVERIFY(site_.StartStation(modem_, QStringLiteral("demo-dialup.ini"), QStringLiteral("com2"),
                                   {QStringLiteral("--modem"), QStringLiteral("--login"), QStringLiteral("zk:secret"),
                                    QStringLiteral("--dial-ms"), QStringLiteral("500"), QStringLiteral("--log"),
                                    Path(QStringLiteral("com2.log"))}));
        // The COM3 modem answers every dial as busy, so ST5 can never be reached. Its log counts
        // the dials the server makes before it gives up.
        QVERIFY(site_.StartStation(busy_, QStringLiteral("demo-dialup.ini"), QStringLiteral("com3"),
                                   {QStringLiteral("--modem"), QStringLiteral("--dial-fault"), QStringLiteral("busy"),
                                    QStringLiteral("--dial-ms"), QStringLiteral("500"), QStringLiteral("--log"),
                                    Path(QStringLiteral("com3.log"))}));
        // Names the three ports the stations play, matching the Ports line written into the setup
        // below.
        QVERIFY(site_.WriteRegistry({QStringLiteral("COM1"), QStringLiteral("COM2"), QStringLiteral("COM3")}));

        // The demo setup without its poll groups (the test polls by hand) and without its
        // network port, and one more modem port whose line is always busy, with station ST5
        // behind it.
        QFile demo(SourceFile(QStringLiteral("examples/demo-setup.ini")));
        QVERIFY(demo.open(QIODevice::ReadOnly));
        QString text = QString::fromLocal8Bit(demo.readAll());
        // Replaces the first occurrence of a whole line, newline included, and returns false when
        // that exact line is not in the file. A changed demo file then fails the QVERIFY instead
        // of silently serving the unchanged setup.
        const auto replaceLine = [&text](const QString& from, const QString& to) {
            const QString line = from + QLatin1Char('\n');
            const auto at = text.indexOf(line);
            if (at < 0) return false;
            text.replace(at, line.size(), to + QLatin1Char('\n'));
            return true;
        };
        // ST5 takes the place of the network stations, COM3 that of NET1, and an empty PollGroups
        // leaves every poll to the pokes of the tests.
        QVERIFY(replaceLine(QStringLiteral("Stations = ST1,ST2,ST4,NT1,NT2"), QStringLiteral("Stations = ST1,ST2,ST4,ST5")));
        QVERIFY(replaceLine(QStringLiteral("Ports = COM1,COM2,NET1"), QStringLiteral("Ports = COM1,COM2,COM3")));
        QVERIFY(replaceLine(QStringLiteral("PollGroups = 1,2"), QStringLiteral("PollGroups =")));
        // Redials = 2 means one dial and two redials on COM3, which
        // busyLineFailsAfterItsRedialsWhileComOneGoesOn counts as 3 in the COM3 log.
        text += QStringLiteral("\n[Port COM3]\nPortType = 3\nBaud = 9600\nComProtocol = RLP\nRedials = 2\n"
                               "ConnectTimeout = 30000\n"
                               "\n[Station ST5]\nRtuName = ST5\nAddresses = ST5\nPorts = COM3\nConnectStrings = 5550000\n"
                               "PollType = 3\n");
        QVERIFY(site_.WriteFile(QStringLiteral("site.ini"), text));
        QVERIFY(site_.ServeSetup(setup_, Path(QStringLiteral("site.ini"))));

        QVERIFY(site_.StartServer(server_));
        // Waits until a COMINFO request for COM2 gets a real answer, neither empty nor "<no
        // answer>", before any test pokes a poll.
        QTRY_VERIFY_WITH_TIMEOUT(!Request(QStringLiteral("COMMAND"), QStringLiteral("COMINFO,COM2,RXCOUNT")).isEmpty() &&
                                     Request(QStringLiteral("COMMAND"), QStringLiteral("COMINFO,COM2,RXCOUNT")) !=
                                         QStringLiteral("<no answer>"),
                                 20000);
    }

    void dialUpPollGoesConnectingSendingDone() {
        // The advise starts before the poke so that it sees every state of the item, including the
        // early ones.
        QVERIFY(site_.StartAdvise(advise_, QStringLiteral("POLL,ST4,CURRENT")));
        QCOMPARE(Poke(QStringLiteral("POLL,ST4,CURRENT")), QString());
        QTRY_COMPARE_WITH_TIMEOUT(Request(QStringLiteral("CONTROL"), QStringLiteral("POLL,ST4,CURRENT")),
                                  QStringLiteral("1"), 60000);
        QStringList states;
        QTRY_VERIFY_WITH_TIMEOUT(zk::test::DemoSite::ReadAdvisedStates(advise_, states), 5000);
        const QString seen = states.join(QLatin1Char(','));
        QVERIFY2(states.contains(QStringLiteral("9")) && states.contains(QStringLiteral("8")), qPrintable(seen));
        // The states must go 9, then 8, then end at 1: the connecting, sending and done of the
        // slot's name. The seen sequence is printed on failure.
        QVERIFY2(states.indexOf(QStringLiteral("9")) < states.indexOf(QStringLiteral("8")), qPrintable(seen));
        QVERIFY2(states.indexOf(QStringLiteral("8")) < states.lastIndexOf(QStringLiteral("1")), qPrintable(seen));
        Stop(advise_);
        QVERIFY(!Request(QStringLiteral("DATA"), QStringLiteral("ST4.STAGE")).isEmpty());
        QCOMPARE(Request(QStringLiteral("DATA"), QStringLiteral("ST4.$POLLSTATUS")), QStringLiteral("1"));
        // Exactly one dial: the poll must not have redialled after the login.
        QCOMPARE(Dials(QStringLiteral("com2.log")), 1);
    }

    void busyLineFailsAfterItsRedialsWhileComOneGoesOn() {
        QCOMPARE(Poke(QStringLiteral("POLL,ST5,CURRENT")), QString());
        // State 9 within 20 s shows the COM3 port is busy dialling before the COM1 poll is poked.
        QTRY_COMPARE_WITH_TIMEOUT(Request(QStringLiteral("CONTROL"), QStringLiteral("POLL,ST5,CURRENT")),
                                  QStringLiteral("9"), 20000);
        // COM1 has its own worker: its station is polled while COM3 dials.
        QCOMPARE(Poke(QStringLiteral("POLL,ST1,CURRENT")), QString());
        QTRY_COMPARE_WITH_TIMEOUT(Request(QStringLiteral("CONTROL"), QStringLiteral("POLL,ST1,CURRENT")),
                                  QStringLiteral("1"), 20000);
        // ST5 is still at 9 after ST1 completed, so the ST1 poll finished while the COM3 dialling
        // was still going on.
        QCOMPARE(Request(QStringLiteral("CONTROL"), QStringLiteral("POLL,ST5,CURRENT")), QStringLiteral("9"));

        // The poll ends as failed (2) only after all its redials, hence the long 90 s wait.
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
