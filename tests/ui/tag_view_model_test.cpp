// The Tag View's hand-over and table without a window: changes written on another thread
// reach the model, many changes of one item fold into the newest, new items are inserted and
// never reset the table, the station and name filters, and the overflow that turns into one
// reread of the database.
#include <QColor>
#include <QSignalSpy>
#include <QtTest>

#include <string>
#include <thread>
#include <vector>

#include "core/tag_database.h"
#include "tests/support/data_database.h"
#include "ui/tag_view_model.h"

using namespace zk;

namespace {

using Db = test::DataDatabase;

// Collects the name column of each row in the row order of the model it is given. Handed a filter
// proxy, it lists only the rows that proxy lets through, in the proxy's sort order, so the tests
// can compare what is visible and in what order with one list.
QStringList ShownNames(const QAbstractItemModel& model) {
    QStringList names;
    for (int row = 0; row < model.rowCount(); ++row) names << model.index(row, TTagViewModel::ColName).data().toString();
    return names;
}

} // namespace

class TagViewModelTest : public QObject {
    Q_OBJECT
private slots:
    // The row shows the value's measurement time and its real quality, coloured when it is
    // uncertain or bad; an older record that arrived late does not change the row.
    void RowsShowMeasurementTimeAndQuality() {
        // The feed ties this batch to the database for as long as it lives. The model sees only
        // what each explicit take hands it, so the test decides when changes are applied.
        Db db;
        TTagChangeBatch batch;
        TTagViewFeed feed(db.data, batch);
        TTagViewModel model;
        const double logged = 46000.25;
        // Newer record first, then one unit older. The row is expected to keep "49.8" and the time
        // logged + 1, so a record that arrives later but was measured earlier does not replace the
        // newer value.
        db.data.Publish("NT1.FLOW", "49.8", {logged + 1, Quality::Good});
        db.data.Publish("NT1.FLOW", "40.0", {logged, Quality::Good});   // history
        // The window's step in small: take everything waiting and apply it to the model in one go.
        auto apply = [&] {
            TTagChangeBatch::Taken taken = batch.Take();
            model.Apply(taken.changes);
        };
        apply();
        const int row = model.RowOf("NT1.FLOW");
        QCOMPARE(model.index(row, TTagViewModel::ColValue).data().toString(), QString("49.8"));
        QCOMPARE(model.index(row, TTagViewModel::ColTime).data().toString(), TagTimeText(logged + 1));
        QCOMPARE(model.index(row, TTagViewModel::ColQuality).data().toString(), QString("Good"));
        // Good quality leaves the background role empty (an invalid variant); only the uncertain
        // and bad qualities below get a colour.
        QVERIFY(!model.index(row, TTagViewModel::ColName).data(Qt::BackgroundRole).isValid());
        struct Case {
            Quality quality;
            const char* text;
            QColor colour;
        };
        for (const Case& c : {Case{Quality::UncertainLastUsable, "Uncertain (last usable value)", QColor(255, 240, 190)},
                              Case{Quality::BadCommFailure, "Bad (communication failure)", QColor(255, 205, 205)}}) {
            // MarkStale changes the quality of every item whose name starts with "NT1." and
            // returns their names. Each name is notified so the change reaches the feed and then
            // the row. The cases run in order, so the row ends bad.
            for (const std::string& name : db.data.MarkStale("NT1.", c.quality)) db.data.Notify(name);
            apply();
            QCOMPARE(model.index(row, TTagViewModel::ColQuality).data().toString(), QString(c.text));
            QCOMPARE(model.index(row, TTagViewModel::ColName).data(Qt::BackgroundRole).value<QColor>(), c.colour);
        }
        // Opening the window reads the same from the database.
        TTagViewModel opened;
        // A fresh model loaded from the database's current values, with no batch involved, must
        // show the same final quality as the model that followed the changes.
        opened.Load(db.data.Values());
        QCOMPARE(opened.index(opened.RowOf("NT1.FLOW"), TTagViewModel::ColQuality).data().toString(),
                 QString("Bad (communication failure)"));
    }

    // The worker is joined before the take, so all 1001 writes wait in one batch. The 1000 writes
    // of ST1.FLOW fold into one change carrying "999"; 999 of them were replaced, which is what
    // Coalesced counts. Changes come out in the order their items were first seen, so FLOW comes
    // before LEVEL.
    void ChangesOfOneItemFoldIntoTheNewest() {
        Db db;
        TTagChangeBatch batch;
        TTagViewFeed feed(db.data, batch);
        std::thread worker([&] {
            for (int i = 0; i < 1000; ++i) db.Write("ST1.FLOW", std::to_string(i));
            db.Write("ST2.LEVEL", "7");
        });
        worker.join();
        TTagChangeBatch::Taken taken = batch.Take();
        QVERIFY(!taken.reload);
        QCOMPARE(taken.changes.size(), std::size_t{2});
        QCOMPARE(taken.changes[0].name, std::string("ST1.FLOW"));
        QCOMPARE(taken.changes[0].value, std::string("999"));
        // Written values come with changed set; an item only registered by AddItem comes with it
        // clear, as checked further down.
        QVERIFY(taken.changes[0].changed);
        QCOMPARE(taken.changes[1].value, std::string("7"));
        QCOMPARE(batch.Coalesced(), std::size_t{999});
        QVERIFY(batch.Empty());
    }

    // The batch here is bounded to three distinct items. A push for an item already waiting only
    // replaces its entry, so A.2 given "y" still leaves three changes. A.1 to A.5 are five
    // distinct names, past the bound, so the take gives up the changes and asks for a reread
    // instead, and leaves the batch empty.
    void TooManyWaitingItemsTurnIntoOneReread() {
        TTagChangeBatch batch(3);
        for (const char* name : {"A.1", "A.2", "A.3"}) batch.Push(name, "x", 1.0, true);
        batch.Push("A.2", "y", 2.0, true);  // a known item still folds
        QCOMPARE(batch.Take().changes.size(), std::size_t{3});
        for (const char* name : {"A.1", "A.2", "A.3", "A.4"}) batch.Push(name, "x", 1.0, true);
        batch.Push("A.5", "x", 1.0, true);
        TTagChangeBatch::Taken taken = batch.Take();
        QVERIFY(taken.reload);
        QVERIFY(taken.changes.empty());
        QVERIFY(batch.Empty());
    }

    // Registering, clearing and loading reach the feed as well as written values.
    void TheFeedSeesAddedItemsAndReplacements() {
        Db db;
        TTagChangeBatch batch;
        {
            TTagViewFeed feed(db.data, batch);
            db.data.AddItem("ST1.$STATUS");
            TTagChangeBatch::Taken taken = batch.Take();
            QCOMPARE(taken.changes.size(), std::size_t{1});
            QVERIFY(!taken.changes[0].changed);
            // Clearing the database arrives as one reload request, not as one change per item.
            db.data.Clear();
            QVERIFY(batch.Take().reload);
        }
        db.Write("ST1.FLOW", "1");  // unsubscribed: nothing arrives
        QVERIFY(batch.Empty());
        // A window that wants some items only never sees the others in its batch; the
        // replacement of the whole database still reaches it.
        TTagViewFeed some(db.data, batch, [](std::string_view name) { return name.substr(0, 4) == "ST2."; });
        db.Write("ST1.FLOW", "2");
        db.Write("ST2.FLOW", "3");
        TTagChangeBatch::Taken taken = batch.Take();
        QCOMPARE(taken.changes.size(), std::size_t{1});
        QCOMPARE(taken.changes[0].name, std::string("ST2.FLOW"));
        db.data.Clear();
        QVERIFY(batch.Take().reload);
    }

    // Rows 0 to 3 are ST1.A, ST1.B, ST1.C and ST2.A, in load order. Applying updates rows 0, 1 and
    // 3 and appends the two new items as rows 4 and 5 in one rowsInserted, with no reset.
    // dataChanged is sent once per run of neighbouring rows, ordered by row even though ST2.A
    // comes first in the batch.
    void NewItemsAreInsertedAndChangesSignalledPerRun() {
        TTagViewModel model;
        model.Load({{"ST1.A", "1", 1.0, true}, {"ST1.B", "2", 1.0, true}, {"ST1.C", "3", 1.0, true},
                    {"ST2.A", "4", 1.0, true}});
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy stations(&model, &TTagViewModel::stationsChanged);
        std::vector<TTagChange> batch{{"ST2.A", "40", 2.0, true},
                                      {"ST3.NEW", "5", 2.0, true},
                                      {"ST1.A", "10", 2.0, true},
                                      {"ST1.B", "20", 2.0, true},
                                      {"ST1.NEW", "6", 2.0, false, Quality::NoValue}};
        model.Apply(batch);
        QCOMPARE(resets.count(), 0);
        QCOMPARE(inserts.count(), 1);
        QCOMPARE(inserts[0][1].toInt(), 4);
        QCOMPARE(inserts[0][2].toInt(), 5);
        // Rows 0 and 1 in one signal, row 3 in another.
        QCOMPARE(changes.count(), 2);
        QCOMPARE(changes[0][0].toModelIndex().row(), 0);
        QCOMPARE(changes[0][1].toModelIndex().row(), 1);
        QCOMPARE(changes[1][0].toModelIndex().row(), 3);
        // ST3 is the only new station, so the station list (sorted and without duplicates) is
        // announced once.
        QCOMPARE(stations.count(), 1);
        QCOMPARE(model.Stations(), (QStringList{"ST1", "ST2", "ST3"}));
        QCOMPARE(model.rowCount(), 6);
        QCOMPARE(model.index(model.RowOf("ST2.A"), TTagViewModel::ColValue).data().toString(), QString("40"));
        QCOMPARE(model.index(model.RowOf("ST1.NEW"), TTagViewModel::ColQuality).data().toString(), QString("No value"));
        QCOMPARE(model.index(model.RowOf("ST1.A"), TTagViewModel::ColQuality).data().toString(), QString("Good"));
        // Values are shown but cannot be edited from the table.
        QVERIFY(!(model.flags(model.index(0, TTagViewModel::ColValue)) & Qt::ItemIsEditable));
    }

    // Each row gives the station, the name text, the system switch and the expected names in
    // ascending name order. Of note: "ST1" does not take in ST10, station and name match in any
    // letter case, the name matches any part of the item name, and a '$' asked for by name stays
    // hidden while the switch is off.
    void FiltersByStationAndName_data() {
        QTest::addColumn<QString>("station");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("system");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("everything") << QString() << QString() << true
                                    << QStringList{"$ISPOLLING", "ST1.$STATUS", "ST1.FLOW", "ST10.FLOW", "ST2.FLOW:2"};
        QTest::newRow("system items hidden") << QString() << QString() << false
                                             << QStringList{"ST1.FLOW", "ST10.FLOW", "ST2.FLOW:2"};
        QTest::newRow("one station, not its prefix twin") << "ST1" << QString() << true << QStringList{"ST1.$STATUS", "ST1.FLOW"};
        QTest::newRow("one station, its system items hidden") << "ST1" << QString() << false << QStringList{"ST1.FLOW"};
        QTest::newRow("station letter case") << "st1" << QString() << true << QStringList{"ST1.$STATUS", "ST1.FLOW"};
        QTest::newRow("name part, any case") << QString() << "flow" << true << QStringList{"ST1.FLOW", "ST10.FLOW", "ST2.FLOW:2"};
        QTest::newRow("both") << "ST2" << "Flow:" << true << QStringList{"ST2.FLOW:2"};
        QTest::newRow("server-wide items have no station") << QString() << "$" << true << QStringList{"$ISPOLLING", "ST1.$STATUS"};
        QTest::newRow("a '$' asked for stays hidden without the switch") << QString() << "$" << false << QStringList{};
        QTest::newRow("nothing matches") << "ST9" << QString() << true << QStringList{};
    }
    void FiltersByStationAndName() {
        QFETCH(QString, station);
        QFETCH(QString, name);
        QFETCH(bool, system);
        QFETCH(QStringList, shown);
        TTagViewModel model;
        // Three items are loaded and two come later by Apply, so each filter must also judge rows
        // inserted after the model was set up.
        model.Load({{"ST1.FLOW", "1", 1.0, true}, {"ST10.FLOW", "2", 1.0, true}, {"$ISPOLLING", "NO", 1.0, true}});
        std::vector<TTagChange> later{{"ST2.FLOW:2", "3", 2.0, true}, {"ST1.$STATUS", "OK", 2.0, true}};
        model.Apply(later);
        TTagViewFilter filter;
        filter.setSourceModel(&model);
        // Sorting by name first, then setting the filters, so that changing a filter keeps the
        // sort in place.
        filter.sort(TTagViewModel::ColName);
        filter.SetStation(station);
        filter.SetNameFilter(name);
        filter.SetShowSystem(system);
        QCOMPARE(ShownNames(filter), shown);
    }

    // Sorted by time, changed and new rows keep the places they got until the owner sorts
    // again, without a reset of the proxy.
    void SortedByTimeFollowsChangesWhenSortedAgain() {
        // The times 3, 1 and 2, sorted newest first, give A.1, A.3, A.2.
        TTagViewModel model;
        model.Load({{"A.1", "1", 3.0, true}, {"A.2", "2", 1.0, true}, {"A.3", "3", 2.0, true}});
        TTagViewFilter filter;
        filter.setSourceModel(&model);
        filter.sort(TTagViewModel::ColTime, Qt::DescendingOrder);
        QCOMPARE(ShownNames(filter), (QStringList{"A.1", "A.3", "A.2"}));
        QSignalSpy resets(&filter, &QAbstractItemModel::modelReset);
        std::vector<TTagChange> batch{{"A.2", "9", 4.0, true}, {"A.0", "0", 3.5, true}};
        // A.2 moves to time 4 and A.0 arrives at 3.5. The new row is counted at once, but the
        // order is checked only after the explicit sort: 4, 3.5, 3, 2 gives A.2, A.0, A.1, A.3.
        model.Apply(batch);
        QCOMPARE(filter.rowCount(), 4);
        filter.sort(TTagViewModel::ColTime, Qt::DescendingOrder);
        QCOMPARE(ShownNames(filter), (QStringList{"A.2", "A.0", "A.1", "A.3"}));
        QCOMPARE(resets.count(), 0);
    }

    // Numbers sort by value, not as text: -2, 9.5, 9.5, 10, even though the text "10" comes before
    // "9.5". The two 9.5 values keep their model order (A.3 before A.6). Then come the texts: the
    // empty value of A.5, then "OK".
    void ValuesSortAsNumbersBeforeTexts() {
        TTagViewModel model;
        model.Load({{"A.1", "10", 1.0, true}, {"A.2", "OK", 1.0, true}, {"A.3", "9.5", 1.0, true},
                    {"A.4", "-2", 1.0, true}, {"A.5", "", 1.0, false}, {"A.6", "9.5", 1.0, true}});
        TTagViewFilter filter;
        filter.setSourceModel(&model);
        filter.sort(TTagViewModel::ColValue);
        QCOMPARE(ShownNames(filter), (QStringList{"A.4", "A.3", "A.6", "A.1", "A.5", "A.2"}));

        // Narrowed and widened again, the rows the filter lets back in take their places in
        // the value order, not the end of the list.
        filter.SetNameFilter("A.2");
        QCOMPARE(ShownNames(filter), QStringList{"A.2"});
        filter.SetNameFilter(QString());
        QCOMPARE(ShownNames(filter), (QStringList{"A.4", "A.3", "A.6", "A.1", "A.5", "A.2"}));
        // A station that matches nothing empties the view; clearing it must bring the rows back in
        // value order, as the name filter did.
        filter.SetStation("B");
        filter.SetStation(QString());
        QCOMPARE(ShownNames(filter), (QStringList{"A.4", "A.3", "A.6", "A.1", "A.5", "A.2"}));
    }

    void TimeStampsReadAsLocalDateTimes() {
        // A time of zero has no text.
        QCOMPARE(TagTimeText(46003.5), QString("2025-12-12 12:00:00"));
        QCOMPARE(TagTimeText(0.0), QString());
        // The station is the part before the first dot; a name without a dot has none. An item is
        // a system item when '$' starts the name or starts the part after the station's dot. A '$'
        // further on, or nothing after the dot, does not count.
        QCOMPARE(TagStation("ST1.A.B"), QString("ST1"));
        QCOMPARE(TagStation("$ISPOLLING"), QString());
        QVERIFY(IsSystemItem("$ISPOLLING"));
        QVERIFY(IsSystemItem("ST1.$INBOX"));
        QVERIFY(!IsSystemItem("ST1.FLOW"));
        QVERIFY(!IsSystemItem("ST1.RATE$"));
        QVERIFY(!IsSystemItem("ST1."));
    }
};

// A main without a GUI: these tests build models and proxies only, never a widget.
QTEST_GUILESS_MAIN(TagViewModelTest)
#include "tag_view_model_test.moc"
