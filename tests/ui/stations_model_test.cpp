// The Stations window's table and a station's values without a window. The station health
// of the server runs on a manual executor over a real DATA database: a station that stops
// answering turns late, then failing, then ok again in the rows, carried by the same bounded
// hand-over the Tag View uses and fed with the health items only. A station's values show
// source time and quality and keep the '$' items behind their switch.
#include <QColor>
#include <QSignalSpy>
#include <QtTest>

#include <string>
#include <vector>

#include "app/poll_group.h"
#include "app/station_health.h"
#include "core/setup_records.h"
#include "core/status_sink.h"
#include "core/tag_database.h"
#include "core/text_format.h"
#include "platform/executor.h"
#include "ui/station_values_model.h"
#include "ui/stations_model.h"

using namespace zk;

namespace {

struct NoStatus final : IStatusSink {
    void PostStatus(const std::string&) override {}
};

// The health of NT1 and ST1 (polled every minute) and ST9 (no poll group), as the server keeps
// it, with the Stations table fed from the database.
struct Network {
    Network() : data(nullptr, catalogue, &executor.Clock()), health(data, status) {
        data.SetAutoCreate(true, "");
        TPollGroup group;
        group.Setup.Stations = "NT1, ST1";
        group.Setup.Interval = 60;
        group.Reschedule(Now());
        groups.Add(group);
        health.SetStations({"NT1", "ST1", "ST9"}, Now());
        health.Schedule(groups, Now());
        model.Load({"NT1", "ST1", "ST9"}, data);
        filter.setSourceModel(&model);
    }
    ProgramTime Now() const { return SecondsNow(executor.Clock()); }
    // Time passes on the executor; the health part checks once a second.
    void Pass(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            executor.AdvanceTime(std::chrono::seconds(1));
            health.Check(Now());
        }
    }
    // What the window's timer does.
    void Flush() {
        TTagChangeBatch::Taken taken = batch.Take();
        if (taken.reload)
            model.Load({"NT1", "ST1", "ST9"}, data);
        else
            model.Apply(taken.changes);
    }
    QString Cell(const char* station, int column, int role = Qt::DisplayRole) const {
        return model.index(model.RowOf(station), column).data(role).toString();
    }
    QColor Colour(const char* station) const {
        return model.index(model.RowOf(station), TStationsModel::ColStation).data(Qt::BackgroundRole).value<QColor>();
    }
    QStringList Shown() const {
        QStringList list;
        for (int r = 0; r < filter.rowCount(); ++r) list << filter.index(r, TStationsModel::ColStation).data().toString();
        return list;
    }

    ManualExecutor executor;
    NoStatus status;
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data;
    TPollGroupList groups;
    TStationHealth health;
    TTagChangeBatch batch;
    TTagViewFeed feed{data, batch, [](std::string_view name) { return StationHealthItem(name).has_value(); }};
    TStationsModel model{[](const std::string& station) {
        return TStationPlace{station == "NT1" ? QStringLiteral("NET1") : QStringLiteral("COM1"), QString()};
    }};
    TStationsFilter filter;
};

} // namespace

class StationsModelTest : public QObject {
    Q_OBJECT
private slots:
    void StationThatStopsAnsweringTurnsLateThenFailingThenOkAgain() {
        Network net;
        QCOMPARE(net.model.rowCount(), 3);
        QCOMPARE(net.Cell("NT1", TStationsModel::ColHealth), QString("NEVER POLLED"));
        QCOMPARE(net.Cell("ST9", TStationsModel::ColHealth), QString("DISABLED"));
        QCOMPARE(net.Cell("NT1", TStationsModel::ColPort), QString("NET1"));
        QVERIFY(!net.Cell("NT1", TStationsModel::ColNextPoll).isEmpty());

        net.data.WriteValue("NT1.FLOW", "49.8");
        net.health.PollEnded("NT1", true, net.Now());
        const QString lastGood = QString::fromStdString(FormatList("%j", {net.Now()}));
        // Nothing reaches the rows before the window takes its batch: the writer never waits.
        QCOMPARE(net.Cell("NT1", TStationsModel::ColHealth), QString("NEVER POLLED"));
        net.Flush();
        QCOMPARE(net.Cell("NT1", TStationsModel::ColHealth), QString("OK"));
        QCOMPARE(net.Cell("NT1", TStationsModel::ColLastGood), lastGood);
        const QColor ok = net.Colour("NT1");

        net.Pass(121);  // more than twice the interval without a good poll
        net.Flush();
        QCOMPARE(net.Cell("NT1", TStationsModel::ColHealth), QString("LATE"));
        QCOMPARE(net.Cell("NT1", TStationsModel::ColLastGood), lastGood);
        const QColor late = net.Colour("NT1");
        QVERIFY(late != ok);

        net.health.PollEnded("NT1", false, net.Now());
        net.health.PortLine("Error 722: Connect Failed: NT1", false, net.Now());
        net.Pass(60);
        net.health.PollEnded("NT1", false, net.Now());
        net.Flush();
        QCOMPARE(net.Cell("NT1", TStationsModel::ColHealth), QString("FAILING"));
        QCOMPARE(net.Cell("NT1", TStationsModel::ColFailures), QString("2"));
        QCOMPARE(net.Cell("NT1", TStationsModel::ColLastFailure), QString::fromStdString(FormatList("%j", {net.Now()})));
        const QColor failing = net.Colour("NT1");
        QVERIFY(failing != late && failing != ok);
        QVERIFY(failing.red() > failing.green());
        // The operator finds the failing station first: sorted by health, or filtered.
        net.filter.sort(TStationsModel::ColHealth);
        QCOMPARE(net.Shown().first(), QString("NT1"));
        net.filter.SetText("fail");
        QCOMPARE(net.Shown(), QStringList{"NT1"});

        net.health.PollEnded("NT1", true, net.Now());
        net.Flush();
        QCOMPARE(net.Cell("NT1", TStationsModel::ColHealth), QString("OK"));
        QCOMPARE(net.Cell("NT1", TStationsModel::ColFailures), QString("0"));
        QCOMPARE(net.Cell("NT1", TStationsModel::ColReason), QString());
        QCOMPARE(net.Colour("NT1"), ok);
        // The filter looks at the health again only when the window refreshes it.
        QCOMPARE(net.Shown(), QStringList{"NT1"});
        net.filter.Refresh();
        QCOMPARE(net.Shown(), QStringList{});
    }

    // The reason a port gave reaches the row; the feed hands over nothing but health items,
    // each station's changes folding into one per field however often it was polled.
    void OnlyHealthItemsCrossAndTheyFold() {
        Network net;
        net.Flush();
        for (int i = 0; i < 50; ++i) {
            net.data.WriteValue("NT1.FLOW", std::to_string(i));
            net.data.Notify("NT1.FLOW");
            net.health.PollEnded("NT1", false, net.Now());
            net.health.PortLine("Error 722: Connect Failed: NT1", false, net.Now());
            net.executor.AdvanceTime(std::chrono::seconds(1));
        }
        TTagChangeBatch::Taken taken = net.batch.Take();
        QVERIFY(!taken.reload);
        QVERIFY(taken.changes.size() <= 6);
        for (const TTagChange& change : taken.changes) QVERIFY2(StationHealthItem(change.name), change.name.c_str());
        QSignalSpy changed(&net.model, &QAbstractItemModel::dataChanged);
        net.model.Apply(taken.changes);
        QCOMPARE(changed.count(), 1);  // one row
        QCOMPARE(net.Cell("NT1", TStationsModel::ColFailures), QString("50"));
        QCOMPARE(net.Cell("NT1", TStationsModel::ColReason), QString("Error 722: Connect Failed: NT1"));
    }

    // A station the server takes on later is inserted; a replaced database is read again.
    void NewStationsAreInsertedAndReplacementRereads() {
        Network net;
        QSignalSpy inserted(&net.model, &QAbstractItemModel::rowsInserted);
        QSignalSpy resets(&net.model, &QAbstractItemModel::modelReset);
        net.health.SetStations({"NT1", "ST1", "ST9", "NT2"}, net.Now());
        net.Flush();
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(resets.count(), 0);
        QCOMPARE(net.Cell("NT2", TStationsModel::ColHealth), QString("NEVER POLLED"));
        QCOMPARE(net.Cell("NT2", TStationsModel::ColPort), QString("COM1"));
        net.data.Clear();
        net.Flush();
        QCOMPARE(resets.count(), 1);
        QCOMPARE(net.model.rowCount(), 3);
        QCOMPARE(net.Cell("NT1", TStationsModel::ColHealth), QString());  // not written yet
        QVERIFY(!net.model.index(0, 0).data(Qt::BackgroundRole).isValid());
    }

    void HealthItemsAreRecognised_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("station");
        QTest::addColumn<int>("field");
        QTest::newRow("health") << "NT1.$HEALTH" << "NT1" << int(StationField::Health);
        QTest::newRow("letter case") << "nt1.$failreason" << "nt1" << int(StationField::FailReason);
        QTest::newRow("next poll") << "ST10.$NEXTPOLL" << "ST10" << int(StationField::NextPoll);
        QTest::newRow("a sensor") << "NT1.FLOW" << QString() << -1;
        QTest::newRow("another system item") << "NT1.$LASTUPDATE" << QString() << -1;
        QTest::newRow("no station") << ".$HEALTH" << QString() << -1;
        QTest::newRow("the field alone") << "$HEALTH" << QString() << -1;
        QTest::newRow("an item below a sensor") << "NT1.A.$HEALTH" << QString() << -1;
    }
    void HealthItemsAreRecognised() {
        QFETCH(QString, name);
        QFETCH(QString, station);
        QFETCH(int, field);
        const std::string text = name.toStdString();
        const auto item = StationHealthItem(text);
        QCOMPARE(item.has_value(), field >= 0);
        if (!item) return;
        QCOMPARE(QString::fromStdString(std::string(item->first)), station);
        QCOMPARE(int(item->second), field);
        QCOMPARE(StationHealthItemName("NT1", StationField::Failures), std::string("NT1.$FAILURES"));
    }

    void PlaceComesFromTheRoutes_data() {
        QTest::addColumn<QString>("ports");
        QTest::addColumn<QString>("addresses");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("route");
        QTest::newRow("one direct route") << "COM1" << "ST1" << "COM1" << QString();
        QTest::newRow("address in another case") << "COM1" << "st1" << "COM1" << QString();
        QTest::newRow("two routes to the unit") << "COM1,NET1" << "ST1,ST1" << "COM1, NET1" << QString();
        QTest::newRow("through a relay") << "COM1,COM2" << "ST1,RELAY_ST1" << "COM1, COM2" << "COM1: ST1, COM2: RELAY_ST1";
        QTest::newRow("no route") << QString() << QString() << QString() << QString();
    }
    void PlaceComesFromTheRoutes() {
        QFETCH(QString, ports);
        QFETCH(QString, addresses);
        QFETCH(QString, port);
        QFETCH(QString, route);
        TStationSetup record;
        record.Name = record.RtuName = "ST1";
        record.Ports = ports.toStdString();
        record.Addresses = addresses.toStdString();
        const TStationPlace place = StationPlaceOf(record);
        QCOMPARE(place.port, port);
        QCOMPARE(place.route, route);
    }

    // A station's values: its own items only (not a prefix twin's), units from the setup,
    // the source time (the server's when the station did not say) and the quality, coloured;
    // the '$' items hidden until the switch is on.
    void StationValuesShowQualitySourceTimeAndHideSystemItems() {
        TStationValuesModel model("ST1", {{"STAGE", "m"}});
        TItemEvent stage{"ST1.STAGE", "1.23", 46003.25, 46003.5, Quality::UncertainLastUsable, true};
        TItemEvent rain{"ST1.RAIN", "0.4", 0.0, 46003.5, Quality::Good, true};
        TItemEvent inbox{"ST1.$INBOX", "", 0.0, 0.0, Quality::NoValue, false};
        TItemEvent twin{"ST10.STAGE", "9", 0.0, 46003.5, Quality::Good, true};
        model.Load({stage, rain, inbox, twin});
        TStationValuesFilter filter;
        filter.setSourceModel(&model);
        filter.sort(TStationValuesModel::ColItem);
        auto shown = [&filter] {
            QStringList list;
            for (int r = 0; r < filter.rowCount(); ++r) list << filter.index(r, TStationValuesModel::ColItem).data().toString();
            return list;
        };
        QCOMPARE(model.rowCount(), 3);
        QCOMPARE(shown(), (QStringList{"RAIN", "STAGE"}));
        auto cell = [&model](const char* name, int column, int role = Qt::DisplayRole) {
            return model.index(model.RowOf(name), column).data(role);
        };
        QCOMPARE(cell("ST1.STAGE", TStationValuesModel::ColUnits).toString(), QString("m"));
        QCOMPARE(cell("ST1.RAIN", TStationValuesModel::ColUnits).toString(), QString());
        QCOMPARE(cell("ST1.STAGE", TStationValuesModel::ColTime).toString(), QString("2025-12-12 06:00:00"));
        QCOMPARE(cell("ST1.RAIN", TStationValuesModel::ColTime).toString(), QString("2025-12-12 12:00:00"));
        QCOMPARE(cell("ST1.STAGE", TStationValuesModel::ColQuality).toString(), QString("Uncertain (last usable value)"));
        QVERIFY(cell("ST1.STAGE", TStationValuesModel::ColItem, Qt::BackgroundRole).isValid());
        QVERIFY(!cell("ST1.RAIN", TStationValuesModel::ColItem, Qt::BackgroundRole).isValid());
        QCOMPARE(cell("ST1.STAGE", 0, TStationValuesModel::NameRole).toString(), QString("ST1.STAGE"));

        filter.SetShowSystem(true);
        QCOMPARE(shown(), (QStringList{"$INBOX", "RAIN", "STAGE"}));
        filter.SetShowSystem(false);

        // Changes of its items arrive, a new one is appended, another station's pass by.
        std::vector<TTagChange> changes{{"ST1.STAGE", "1.30", 46003.6, true, Quality::BadCommFailure},
                                        {"ST1.BATT", "12.6", 46003.6, true, Quality::Good},
                                        {"ST10.STAGE", "10", 46003.6, true, Quality::Good}};
        model.Apply(changes);
        QCOMPARE(model.rowCount(), 4);
        QCOMPARE(cell("ST1.STAGE", TStationValuesModel::ColValue).toString(), QString("1.30"));
        QCOMPARE(cell("ST1.STAGE", TStationValuesModel::ColQuality).toString(), QString("Bad (communication failure)"));
        QCOMPARE(shown(), (QStringList{"BATT", "RAIN", "STAGE"}));
        QVERIFY(IsItemOfStation("st1.STAGE", "ST1"));
        QVERIFY(!IsItemOfStation("ST10.STAGE", "ST1"));
        QVERIFY(!IsItemOfStation("ST1.", "ST1"));
    }
};

QTEST_GUILESS_MAIN(StationsModelTest)
#include "stations_model_test.moc"
