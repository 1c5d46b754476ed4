// "Window > Stations" in the main window of the server as zkrtu-gui puts it together, in this
// process, on the demo site: zksetup serves the demo setup on a private bus and zkstation plays
// ST1 and ST2 on a pty for COM1 (the network port listens on a free port, and nothing
// connects to it). The window lists the setup's stations with their ports, follows a poll of
// ST1 to OK, and a double-click opens ST1's values with the units the setup names, the system
// items behind their switch, and "Trend…" asking for the numeric items chosen.
#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QtTest>

#include <memory>

#include "app/server_core.h"
#include "frontends/command_dispatcher.h"
#include "tests/support/demo_site.h"
#include "ui/stations_wiring.h"
#include "ui/window_commands.h"
#include "ui/zk_durireza_form.h"

using namespace zk;

class StationsWiringTest : public QObject {
    Q_OBJECT

    test::DemoSite site_;
    QProcess station_;
    QProcess setup_;
    std::unique_ptr<ServerCore> core_;
    std::unique_ptr<TZKDurIrezaForm> window_;
    std::unique_ptr<TStationsWiring> wiring_;
    std::unique_ptr<TWindowCommands> commands_;

    QString Cell(const QString& station, int column) {
        TStationsModel& model = wiring_->Form()->Model();
        const int row = model.RowOf(station);
        return row < 0 ? QStringLiteral("<none>") : model.index(row, column).data().toString();
    }

private slots:
    void initTestCase() {
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        QVERIFY(site_.Valid());
        QVERIFY(QDir(site_.Path(QStringLiteral("home"))).mkpath(QStringLiteral("LOG")));
        QVERIFY(site_.StartStation(station_, QStringLiteral("demo-stations.ini"), QStringLiteral("com1")));
        QVERIFY(site_.WriteRegistry({QStringLiteral("COM1")}));
        qputenv("ZKRTU_REGISTRY", site_.Path(QStringLiteral("registry.ini")).toLocal8Bit());
        // The demo setup as it is, but for the network port: a free one, not the demo's 5600.
        QFile ini(test::SourceFile(QStringLiteral("examples/demo-setup.ini")));
        QVERIFY(ini.open(QIODevice::ReadOnly));
        QString text = QString::fromUtf8(ini.readAll());
        text.replace(QStringLiteral("LocalPort = 5600"), QStringLiteral("LocalPort = %1").arg(test::FreeTcpPort()));
        QVERIFY(site_.WriteFile(QStringLiteral("setup.ini"), text));
        QVERIFY(site_.ServeSetup(setup_, site_.Path(QStringLiteral("setup.ini"))));

        ServerCoreOptions options;
        options.registryPath = site_.Path(QStringLiteral("registry.ini"));
        options.statusToStderr = false;
        core_ = std::make_unique<ServerCore>(options);
        int exitCode = 0;
        QVERIFY(core_->ClaimInstance(exitCode));
        window_ = std::make_unique<TZKDurIrezaForm>(core_->Status(), false);
        core_->Build(*window_, true);
        window_->Bind(&core_->Lifecycle());
        wiring_ = std::make_unique<TStationsWiring>(*window_, core_->Lifecycle());
        commands_ = std::make_unique<TWindowCommands>(core_->Lifecycle(), core_->Ports());
        core_->Start();
        window_->show();
        QTRY_VERIFY_WITH_TIMEOUT(core_->Lifecycle().HasDatabases() && !core_->Lifecycle().General().Stations.empty(),
                                 20000);
    }

    void cleanupTestCase() {
        // As zkrtu-gui ends: the windows go before the core whose status they show.
        commands_.reset();
        wiring_.reset();
        if (window_) window_->Bind(nullptr);
        window_.reset();
        core_.reset();
        test::StopProcess(setup_);
        test::StopProcess(station_);
    }

    void listsTheStationsAndFollowsAPollToOk() {
        QAction* action = window_->Action(QString::fromLatin1(TStationsWiring::kActionName));
        QVERIFY(action && action->isEnabled());
        action->trigger();
        TStationsForm* form = wiring_->Form();
        QVERIFY(form && form->isVisible());
        QVERIFY(qobject_cast<QMdiSubWindow*>(form->parentWidget()));
        QCOMPARE(form->Model().rowCount(), 5);  // ST1, ST2, ST4, NT1, NT2
        QCOMPARE(Cell("ST1", TStationsModel::ColPort), QString("COM1"));
        QCOMPARE(Cell("NT1", TStationsModel::ColPort), QString("NET1"));
        // The health part publishes within a second of the start; the window follows.
        QTRY_VERIFY_WITH_TIMEOUT(!Cell("ST1", TStationsModel::ColHealth).isEmpty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!Cell("ST1", TStationsModel::ColNextPoll).isEmpty(), 10000);
        action->trigger();
        QCOMPARE(wiring_->Form(), form);

        // A poll of ST1 that the station answers: OK with its time, without a reread.
        QSignalSpy resets(&form->Model(), &QAbstractItemModel::modelReset);
        // The port may still be opening when the first poll goes: a few polls, each given
        // time to end.
        bool ok = false;
        for (int attempt = 0; attempt < 4 && !ok; ++attempt) {
            QVERIFY(commands_->Execute("POLL,ST1,CURRENT", "10"));
            ok = QTest::qWaitFor([&] { return Cell("ST1", TStationsModel::ColHealth) == "OK"; }, 15000);
        }
        QVERIFY(ok);
        QVERIFY(!Cell("ST1", TStationsModel::ColLastGood).isEmpty());
        QCOMPARE(resets.count(), 0);

        form->FilterEdit()->setText("com1");
        QCOMPARE(form->Filter().rowCount(), 2);  // ST1 and ST2
        // Closed, the window goes with its subscription; opened again it has its filter.
        QPointer<TStationsForm> closing = form;
        form->parentWidget()->close();
        QTRY_VERIFY(closing.isNull());
        action->trigger();
        form = wiring_->Form();
        QVERIFY(form);
        QCOMPARE(form->FilterEdit()->text(), QString("com1"));
        QCOMPARE(form->Filter().rowCount(), 2);
        QCOMPARE(Cell("ST1", TStationsModel::ColHealth), QString("OK"));
        form->FilterEdit()->clear();

        // ZK_STATIONS_PICTURE=file.png: the main window as it stands now.
        const QString picture = qEnvironmentVariable("ZK_STATIONS_PICTURE");
        if (!picture.isEmpty()) QVERIFY(window_->grab().save(picture));
    }

    void doubleClickOpensTheStationsValues() {
        TStationsForm* form = wiring_->Form();
        QVERIFY(form);
        form->Table()->sortByColumn(TStationsModel::ColStation, Qt::AscendingOrder);
        const QModelIndex st1 = form->Filter().mapFromSource(form->Model().index(form->Model().RowOf("ST1"), 0));
        QVERIFY(st1.isValid());
        // As a hand does it: the first click of the two chooses the row, the second opens it.
        const QPoint at = form->Table()->visualRect(st1).center();
        QTest::mouseClick(form->Table()->viewport(), Qt::LeftButton, {}, at);
        QCOMPARE(form->CurrentStation(), QString("ST1"));
        QVERIFY(form->ValuesButton()->isEnabled());
        QTest::mouseDClick(form->Table()->viewport(), Qt::LeftButton, {}, at);
        TStationValuesForm* values = wiring_->ValuesForm("st1");
        QVERIFY(values && values->isVisible());
        QCOMPARE(values->windowTitle(), QString("Values of ST1"));

        // Its sensors, with the units of the setup; its '$' items wait behind their switch.
        TStationValuesModel& model = values->Model();
        auto shown = [values] {
            QStringList names;
            for (int r = 0; r < values->Filter().rowCount(); ++r)
                names << values->Filter().index(r, 0).data(TStationValuesModel::NameRole).toString();
            return names;
        };
        QVERIFY(!values->SystemBox()->isChecked());
        for (const char* sensor : {"ST1.STAGE", "ST1.RAIN", "ST1.BATT"}) QVERIFY2(shown().contains(sensor), sensor);
        QVERIFY(!shown().join(',').contains('$'));
        const int sensors = values->Filter().rowCount();
        QCOMPARE(model.index(model.RowOf("ST1.STAGE"), TStationValuesModel::ColUnits).data().toString(), QString("m"));
        QCOMPARE(model.index(model.RowOf("ST1.RAIN"), TStationValuesModel::ColUnits).data().toString(), QString("mm"));
        QCOMPARE(model.index(model.RowOf("ST1.STAGE"), TStationValuesModel::ColQuality).data().toString(), QString("Good"));
        QVERIFY(!model.index(model.RowOf("ST1.STAGE"), TStationValuesModel::ColTime).data().toString().isEmpty());
        values->SystemBox()->setChecked(true);
        QVERIFY(shown().contains("ST1.$HEALTH"));
        QVERIFY(values->Filter().rowCount() > sensors + 10);
        values->SystemBox()->setChecked(false);

        // "Trend…" asks for the numeric items chosen, nothing before one is.
        QVERIFY(!values->TrendButton()->isEnabled());
        QSignalSpy trends(wiring_.get(), &TStationsWiring::TrendRequested);
        values->Table()->selectAll();
        QVERIFY(values->TrendButton()->isEnabled());
        values->TrendButton()->click();
        QCOMPARE(trends.count(), 1);
        const QStringList items = trends.first().first().toStringList();
        for (const char* sensor : {"ST1.STAGE", "ST1.RAIN", "ST1.BATT"}) QVERIFY2(items.contains(sensor), sensor);
        for (const QString& item : items) QVERIFY2(model.RowAt(model.RowOf(item)).isNumber, qPrintable(item));

        // Asked again, the same window comes to the front.
        wiring_->OpenStation("ST1");
        QCOMPARE(wiring_->ValuesForm("ST1"), values);
    }

    // The wiring goes before the lifecycle (zkrtu-gui's order): its open windows go with it.
    void theWiringTakesItsWindowsAlong() {
        QPointer<TStationsForm> form = wiring_->Form();
        QPointer<TStationValuesForm> values = wiring_->ValuesForm("ST1");
        QVERIFY(form && values);
        wiring_.reset();
        QVERIFY(form.isNull());
        QVERIFY(values.isNull());
        core_->Lifecycle().Data().WriteValue("ST1.$HEALTH", "LATE");
        QVERIFY(core_->Lifecycle().Data().Notify("ST1.$HEALTH"));
    }
};

QTEST_MAIN(StationsWiringTest)
#include "stations_wiring_test.moc"
