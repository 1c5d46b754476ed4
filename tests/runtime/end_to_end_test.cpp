// The whole path as the programs run it, on a private bus: zkstation plays the demo
// stations on a pty, zksetup serves the demo setup (plus ST3, which nobody answers to),
// zkrtu runs headless with its communication monitor on COM1, and zkdde is the client that
// queues polls and reads the items.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include "tests/support/demo_site.h"

using zk::test::SourceFile;

class EndToEndTest : public QObject {
    Q_OBJECT

    zk::test::DemoSite site_;
    QProcess station_, setup_, server_, advise_, store_;

    QString Dde(const QStringList& args) { return site_.Dde(args); }
    QString Request(const QString& topic, const QString& item) { return site_.Request(topic, item); }
    static void Stop(QProcess& p) { zk::test::StopProcess(p); }

private slots:
    void initTestCase() {
        QVERIFY(site_.Valid());
        site_.Env().insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        QVERIFY(site_.StartStation(station_, QStringLiteral("demo-stations.ini"), QStringLiteral("com1")));
        QVERIFY(site_.WriteRegistry({QStringLiteral("COM1")}));

        // The demo setup with one more station on COM1 that never answers, and short waits
        // for it so that its failure comes within seconds.
        QFile demo(SourceFile(QStringLiteral("examples/demo-setup.ini")));
        QVERIFY(demo.open(QIODevice::ReadOnly));
        QString text = QString::fromLocal8Bit(demo.readAll());
        text.replace(text.indexOf(QStringLiteral("Stations = ST1,ST2")), 18, QStringLiteral("Stations = ST1,ST2,ST3"));
        text += QStringLiteral("\n[Station ST3]\nRtuName = ST3\nAddresses = ST3\nPorts = COM1\nPollType = 3\n"
                               "AckDelays = 1\nResponseTimeouts = 1\n");
        QVERIFY(site_.WriteFile(QStringLiteral("site.ini"), text));
        QVERIFY(site_.ServeSetup(setup_, site_.Path(QStringLiteral("site.ini"))));

        // The server core needs no window system: a platform plugin that does not exist
        // would end any program that loads one.
        QProcessEnvironment noWindows;
        noWindows.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("no-such-platform"));
        QVERIFY(site_.StartServer(server_, noWindows));
        // The monitor of COM1 answers port information once it runs.
        QTRY_VERIFY_WITH_TIMEOUT(Request(QStringLiteral("COMMAND"), QStringLiteral("COMINFO,COM1,RXCOUNT")) == QStringLiteral("0") ||
                                     Request(QStringLiteral("COMMAND"), QStringLiteral("COMINFO,COM1,RXCOUNT")).toInt() > 0,
                                 20000);
    }

    void pollFromQueueToItems() {
        QVERIFY(site_.StartAdvise(advise_, QStringLiteral("POLL,ST1,CURRENT")));
        QCOMPARE(Dde({QStringLiteral("poke"), QStringLiteral("CONTROL"), QStringLiteral("POLL,ST1,CURRENT"),
                      QStringLiteral("10")}),
                 QString());
        QTRY_COMPARE_WITH_TIMEOUT(Request(QStringLiteral("CONTROL"), QStringLiteral("POLL,ST1,CURRENT")),
                                  QStringLiteral("1"), 20000);
        // The advised states arrive until the final "1"; read them as they come.
        QStringList states;
        QTRY_VERIFY_WITH_TIMEOUT(zk::test::DemoSite::ReadAdvisedStates(advise_, states), 5000);
        QVERIFY2(states.contains(QStringLiteral("8")) && states.last() == QStringLiteral("1"), qPrintable(states.join(',')));
        QVERIFY(states.indexOf(QStringLiteral("8")) < states.lastIndexOf(QStringLiteral("1")));
        Stop(advise_);

        const QString stage = Request(QStringLiteral("DATA"), QStringLiteral("ST1.STAGE"));
        QVERIFY(!stage.isEmpty());
        const QString current = Request(QStringLiteral("DATA"), QStringLiteral("$CURRENT"));
        QVERIFY2(current.contains(QStringLiteral(",ST1.STAGE,") + stage), qPrintable(current));
        QCOMPARE(Request(QStringLiteral("DATA"), QStringLiteral("ST1.$CURRENT")), current);
        QVERIFY(Request(QStringLiteral("DATA"), QStringLiteral("$LASTUPDATE")).endsWith(QStringLiteral(",ST1")));
        QCOMPARE(Request(QStringLiteral("DATA"), QStringLiteral("ST1.$POLLSTATUS")), QStringLiteral("1"));

        // The monitor's counters as the port information gives them agree with each other.
        const QStringList stats = Request(QStringLiteral("COMMAND"), QStringLiteral("COMINFO,COM1,STATS")).split(QLatin1Char(','));
        QCOMPARE(stats.size(), 8);
        const QString rx = Request(QStringLiteral("COMMAND"), QStringLiteral("COMINFO,COM1,RXCOUNT"));
        QVERIFY(rx.toInt() >= 1);
        QCOMPARE(stats[2], rx);
        QCOMPARE(Request(QStringLiteral("COMMAND"), QStringLiteral("COMINFO,COM1,RXBAD")), QStringLiteral("0"));
    }

    // A time-tagged poll brings ST1's record logged at midnight: the archive keeps it at that
    // time, beside the readings of the current polls, and the live item keeps the newest reading.
    void historyPollLandsInTheArchiveAtItsLoggedTime() {
        const QString archive = site_.Path(QStringLiteral("archive.db"));
        QVERIFY(site_.Start(store_, zk::test::BuiltProgram(QStringLiteral("tools/zkdatastore/zkdatastore")),
                            {QStringLiteral("--db"), archive}));
        QVERIFY(zk::test::WaitOnSessionBus(QStringLiteral("org.zkrtu.DataStore"), 20000));
        const auto poll = [&](const QString& command) {
            Dde({QStringLiteral("poke"), QStringLiteral("CONTROL"), command, QStringLiteral("10")});
            QTRY_COMPARE_WITH_TIMEOUT(Request(QStringLiteral("CONTROL"), command), QStringLiteral("1"), 30000);
        };
        // Following ZKRtu's changes before the polls start.
        const auto storeStatus = [] {
            const QDBusMessage reply = QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
                QStringLiteral("org.zkrtu.DataStore"), QStringLiteral("/org/zkrtu/DataStore"),
                QStringLiteral("org.zkrtu.DataStore"), QStringLiteral("Status")));
            return reply.arguments().value(0).toString();
        };
        QTRY_VERIFY2_WITH_TIMEOUT(storeStatus().contains(QStringLiteral("following ZKRtu")), qPrintable(storeStatus()), 20000);
        poll(QStringLiteral("POLL,ST1,CURRENT"));
        const QString live = Request(QStringLiteral("DATA"), QStringLiteral("ST1.STAGE"));
        const QString today = QDate::currentDate().toString(QStringLiteral("MM/dd/yyyy"));
        poll(QStringLiteral("POLL,ST1,MANUAL,%1 00:00:00,%1 00:01:00").arg(today));
        QCOMPARE(Request(QStringLiteral("DATA"), QStringLiteral("ST1.STAGE")), live);

        const QString midnight = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(" 00:00:00.000");
        QStringList rows;
        const auto readArchive = [&] {
            QProcess query;
            query.setProcessEnvironment(site_.Env());
            query.start(zk::test::BuiltProgram(QStringLiteral("tools/zkdatastore/zkdatastore")),
                        {QStringLiteral("--db"), archive, QStringLiteral("query"), QStringLiteral("ST1.STAGE"),
                         QStringLiteral("--csv"), QStringLiteral("--from"), QDate::currentDate().toString(Qt::ISODate)});
            query.waitForFinished(20000);
            rows = QString::fromUtf8(query.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            return rows.filter(QStringLiteral("ST1.STAGE,") + midnight + QLatin1Char(',')).size() == 1;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(readArchive(), qPrintable(rows.join(QLatin1Char('|'))), 20000);
        // The record comes first by time; the newest row is the live reading.
        QVERIFY2(rows.value(1).startsWith(QStringLiteral("ST1.STAGE,") + midnight), qPrintable(rows.join(QLatin1Char('|'))));
        QVERIFY2(rows.last().contains(QLatin1Char(',') + live + QLatin1Char(',')), qPrintable(rows.join(QLatin1Char('|'))));
        Stop(store_);
    }

    void silentStationEndsWithTwo() {
        QCOMPARE(Dde({QStringLiteral("poke"), QStringLiteral("CONTROL"), QStringLiteral("POLL,ST3,CURRENT"),
                      QStringLiteral("10")}),
                 QString());
        QTRY_COMPARE_WITH_TIMEOUT(Request(QStringLiteral("CONTROL"), QStringLiteral("POLL,ST3,CURRENT")),
                                  QStringLiteral("2"), 60000);
        QCOMPARE(Request(QStringLiteral("DATA"), QStringLiteral("ST3.$POLLSTATUS")), QStringLiteral("2"));
        // The line is free again for the stations that answer.
        Dde({QStringLiteral("poke"), QStringLiteral("CONTROL"), QStringLiteral("POLL,ST2,CURRENT"), QStringLiteral("10")});
        QTRY_COMPARE_WITH_TIMEOUT(Request(QStringLiteral("CONTROL"), QStringLiteral("POLL,ST2,CURRENT")),
                                  QStringLiteral("1"), 20000);
    }

    // The automation object of the running server: a foreign client reads what the polls
    // stored, and the Python example, linked to ST1.STAGE, hears of the next poll's value.
    void automationClientsSeeThePolledItems() {
        auto call = [&](const QStringList& args) {
            QProcess p;
            p.setProcessEnvironment(site_.Env());
            p.start(QStringLiteral("gdbus"),
                    QStringList{QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                                QStringLiteral("org.zkrtu.ZKRtu.Automation"), QStringLiteral("--object-path"),
                                QStringLiteral("/org/zkrtu/ZKRtu/Automation"), QStringLiteral("--method")} +
                        args);
            if (!p.waitForFinished(15000)) return QStringLiteral("<no answer>");
            return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
        };
        const QString stage = Request(QStringLiteral("DATA"), QStringLiteral("ST1.STAGE"));
        QCOMPARE(call({QStringLiteral("org.zkrtu.ZKRtu.Automation1.GetSingleItem"), QStringLiteral("'ST1.STAGE'")}),
                 QStringLiteral("('%1',)").arg(stage));

        QProcess probe;
        probe.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral("import dbus, gi")});
        if (!probe.waitForFinished(20000) || probe.exitCode() != 0)
            QSKIP("python3-dbus and python3-gi are not installed (scripts/setup)");
        QProcess python;
        python.setProcessEnvironment(site_.Env());
        python.start(QStringLiteral("/usr/bin/python3"),
                     {SourceFile(QStringLiteral("examples/automation_client.py")), QStringLiteral("--item"),
                      QStringLiteral("ST1.STAGE"), QStringLiteral("--events"), QStringLiteral("1"),
                      QStringLiteral("--seconds"), QStringLiteral("30")});
        QVERIFY(python.waitForStarted(10000));
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += python.readAllStandardOutput()).contains("listening\n") ||
                                     python.state() == QProcess::NotRunning,
                                 15000);
        QVERIFY2(out.contains("listening\n"), out.constData());
        Dde({QStringLiteral("poke"), QStringLiteral("CONTROL"), QStringLiteral("POLL,ST1,CURRENT"), QStringLiteral("10")});
        QTRY_VERIFY_WITH_TIMEOUT(python.state() == QProcess::NotRunning, 30000);
        out += python.readAllStandardOutput();
        QCOMPARE(python.exitCode(), 0);
        QVERIFY2(out.contains("OnItemChange {7C3A5E21-94B0-4D6F-A1E8-2F5B9C0D3E47} ST1.STAGE "), out.constData());
    }

    void cleanupTestCase() {
        Stop(advise_);
        Stop(store_);
        Stop(server_);
        Stop(setup_);
        Stop(station_);
    }
};

QTEST_GUILESS_MAIN(EndToEndTest)
#include "end_to_end_test.moc"
