// Trends end to end, offscreen, over a real private session bus: an archive written by the
// test in real SQLite, zkdatastore's service answering History on the bus, a trend window
// reading it through its data store source, live values from a real DATA database, zoom and
// pan, the CSV of the range shown; the data store's refusals as a client meets them; and
// "Trend..." of the Tag View opening a trend window in the main window.
#include <QAction>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDateTime>
#include <QFile>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "app/access_level.h"
#include "app/data_store_names.h"
#include "tests/support/bus_test.h"
#include "tests/support/data_database.h"
#include "tests/support/data_store_fixture.h"
#include "tests/support/gui_lifecycle.h"
#include "tests/support/session_fakes.h"
#include "ui/tag_view_wiring.h"
#include "ui/trend_form.h"
#include "ui/trend_wiring.h"

using namespace zk;

namespace {

using test::DataStore;
constexpr qint64 kMinute = DataStore::kMinute;

QDBusMessage CallHistory(QDBusConnection& bus, const QStringList& items, qint64 from, qint64 to, uint maxPoints) {
    auto m = QDBusMessage::createMethodCall(QString::fromLatin1(kDataStoreBusName), QString::fromLatin1(kDataStorePath),
                                            QString::fromLatin1(kDataStoreInterface), QStringLiteral("History"));
    m.setArguments({items, QVariant::fromValue<qlonglong>(from), QVariant::fromValue<qlonglong>(to), QVariant::fromValue(maxPoints)});
    return bus.call(m, QDBus::BlockWithGui, 10000);
}

struct MainWindow : test::GuiLifecycle {
    explicit MainWindow(const QString& home) : GuiLifecycle(home) {
        tagView = std::make_unique<TTagViewWiring>(window, *life);
        trends = std::make_unique<TTrendWiring>(window, *life, QDBusConnection::sessionBus());
        QObject::connect(tagView.get(), &TTagViewWiring::trendRequested, trends.get(), &TTrendWiring::Open);
        life->FormCreate();
        life->SetUserDirectory(&users);
        window.show();
    }
    ~MainWindow() {
        trends.reset();
        tagView.reset();
        life->SetUserDirectory(nullptr);
    }
    test::AnyUserDirectory users;
    std::unique_ptr<TTagViewWiring> tagView;
    std::unique_ptr<TTrendWiring> trends;
};

} // namespace

class TrendWindowTest : public QObject {
    Q_OBJECT
private slots:
    void HistoryOverTheBusAndItsRefusals() {
        DataStore ds;
        QVERIFY(ds.registered);
        test::SessionBusClient client(QStringLiteral("trend-client"));
        const QDBusMessage ok = CallHistory(client.Bus(), {"st2.stage", "ST1.STAGE"}, ds.start, ds.start + 15 * kMinute, 1000);
        QCOMPARE(ok.type(), QDBusMessage::ReplyMessage);
        QCOMPARE(ok.arguments().size(), 4);
        const QStringList items = ok.arguments()[0].toStringList();
        QCOMPARE(items.size(), 1 + 16);
        QCOMPARE(items.first(), QStringLiteral("ST2.STAGE"));
        QCOMPARE(items.last(), QStringLiteral("ST1.STAGE"));
        const auto stamps = qdbus_cast<QList<qlonglong>>(ok.arguments()[1]);
        const auto values = ok.arguments()[2].toStringList();
        const auto qualities = qdbus_cast<QList<int>>(ok.arguments()[3]);
        QCOMPARE(stamps.size(), items.size());
        QCOMPARE(stamps[1], ds.start);
        QCOMPARE(values[11], QStringLiteral("2.50"));
        QCOMPARE(qualities[11], 68);

        // More than the answer may carry: refused with a reason, nothing half-sent.
        const QDBusMessage tooMany = CallHistory(client.Bus(), {"ST1.STAGE"}, ds.start, ds.start + 60 * kMinute, 10);
        QCOMPARE(tooMany.type(), QDBusMessage::ErrorMessage);
        QCOMPARE(tooMany.errorName(), QString::fromLatin1(kDataStoreErrorTooLarge));
        QVERIFY2(tooMany.errorMessage().contains("holds more than 10 values; ask for a shorter range"), qPrintable(tooMany.errorMessage()));
        const QDBusMessage huge = CallHistory(client.Bus(), {"ST1.STAGE"}, 0, ds.start, 10'000'000);
        QCOMPARE(huge.errorName(), QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"));
        const QDBusMessage backwards = CallHistory(client.Bus(), {"ST1.STAGE"}, ds.start, 0, 10);
        QCOMPARE(backwards.errorName(), QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"));
    }

    void ReadsTheRangeAppendsLiveValuesZoomsAndExports() {
        DataStore ds;
        QVERIFY(ds.registered);
        test::SessionBusClient client(QStringLiteral("trend-window"));
        TDataStoreTrendHistory history(client.Bus());
        test::DataDatabase live;
        TTrendForm form({QStringLiteral("ST1.STAGE")}, history, &live.data, 0);
        form.resize(900, 500);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(form.Following());
        QCOMPARE(form.ViewTo() - form.ViewFrom(), TTrendForm::kDefaultSpanMs);
        QTRY_VERIFY(!form.Loading());
        QVERIFY2(form.StatusLabel()->text().startsWith("50 values"), qPrintable(form.StatusLabel()->text()));
        const TTrendSeries& stage = form.Model().Series().front();
        QCOMPARE(stage.Points().size(), std::size_t{50});
        const TTrendView drawn = stage.View(form.ViewFrom(), form.ViewTo(), 800);
        // The silence and the bad value break the line; the marks are where the values were.
        QCOMPARE(drawn.runs.size(), std::size_t{3});
        QCOMPARE(drawn.bad.size(), std::size_t{1});
        QCOMPARE(drawn.uncertain.size(), std::size_t{1});
        // 49 on lines, the uncertain one also as its mark, the bad one as its mark only.
        QCOMPARE(form.DrawnPoints(), std::size_t{51});

        // A live value arrives on the next flush, at its own time.
        live.Write("ST1.STAGE", "2.99");
        form.Flush();
        QCOMPARE(stage.Points().size(), std::size_t{51});
        QCOMPARE(stage.Points().back().text, QStringLiteral("2.99"));
        QVERIFY(stage.Points().back().ms >= ds.start + 59 * kMinute);
        live.Write("ST2.STAGE", "9");  // not shown: not taken
        form.Flush();
        QCOMPARE(form.Model().PointCount(), std::size_t{51});

        // Zoom to the hour, then pan into the past: loaded on demand, following no more.
        form.ShowRange(ds.start - kMinute, ds.start + 30 * kMinute);
        QVERIFY(!form.Following());
        // Minutes 0 to 29 and the first after the silence (the line runs to the edge); the
        // bad minute 20 as a mark, the uncertain minute 10 on the line and as a mark.
        QCOMPARE(form.DrawnPoints(), std::size_t{32});
        form.Zoom(0.5, 0.0);
        QCOMPARE(form.ViewTo() - form.ViewFrom(), 31 * kMinute / 2);
        form.Pan(-200.0);
        QVERIFY(form.Loading());
        QTRY_VERIFY(!form.Loading());
        QVERIFY2(form.StatusLabel()->text().startsWith("0 values"), qPrintable(form.StatusLabel()->text()));
        form.ShowRange(ds.start, ds.start + 5 * kMinute);
        QTRY_VERIFY(!form.Loading());

        QTemporaryDir out;
        const QString path = out.path() + "/st1.csv";
        QVERIFY(form.ExportCsv(path));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().split('\n');
        QCOMPARE(lines.size(), 1 + 6 + 1);  // header, six minutes both ends included, the last newline
        QCOMPARE(lines[0], QByteArray("item,time,value,quality"));
        QVERIFY2(lines[1].startsWith("ST1.STAGE,") && lines[1].endsWith(",2.40,192"), lines[1].constData());
        QVERIFY(!form.ExportCsv(out.path() + "/no/such/folder/x.csv"));

        // Back to following the present: the whole span read again, as the archive has it
        // (this test's data store is not fed the live value).
        form.ShowLast(TTrendForm::kDefaultSpanMs);
        QVERIFY(form.Following());
        QTRY_VERIFY(!form.Loading());
        QCOMPARE(form.Model().PointCount(), std::size_t{50});
    }

    void SaysSoWhenTheDataStoreDoesNotRun() {
        test::SessionBusClient client(QStringLiteral("trend-alone"));
        TDataStoreTrendHistory history(client.Bus());
        test::DataDatabase live;
        TTrendForm form({QStringLiteral("ST1.STAGE")}, history, &live.data, 0);
        form.show();
        QTRY_VERIFY(!form.Loading());
        QVERIFY2(form.StatusLabel()->text().contains("does not run"), qPrintable(form.StatusLabel()->text()));
        // Live values are drawn all the same.
        live.Write("ST1.STAGE", "1.5");
        form.Flush();
        QCOMPARE(form.DrawnPoints(), std::size_t{1});
        // A data store that comes up later is asked again, now and then, not at every flush.
        DataStore ds;
        QVERIFY(ds.registered);
        for (int i = 2; i < TTrendForm::kRetryFlushes; ++i) form.Flush();
        QVERIFY(!form.Loading());
        form.Flush();
        QVERIFY(form.Loading());
        QTRY_VERIFY(!form.Loading());
        QVERIFY2(form.StatusLabel()->text().startsWith("50 values"), qPrintable(form.StatusLabel()->text()));
        QCOMPARE(form.Model().PointCount(), std::size_t{50});
    }

    void TrendOfTheTagViewsSelectionOpensInTheMainWindow() {
        DataStore ds;
        QVERIFY(ds.registered);
        QTemporaryDir home;
        MainWindow server(home.path());
        server.life->OnUserChanged(test::kOtherClient, "ADMIN", EncipherText("1"));
        server.life->Data().WriteValue("ST1.STAGE", "2.5");
        server.life->Data().WriteValue("ST1.BATT", "12.8");
        server.tagView->Open();
        TTagViewForm* tags = server.tagView->Form();
        QVERIFY(tags);
        tags->Table()->selectAll();
        const QStringList selected = tags->SelectedItems();
        QCOMPARE(selected.size(), 2);
        emit tags->trendRequested(selected);  // what the context menu's "Trend..." does
        QCOMPARE(server.trends->Forms().size(), 1);
        QPointer<TTrendForm> trend = server.trends->Forms().front();
        QVERIFY(qobject_cast<QMdiSubWindow*>(trend->parentWidget()));
        QCOMPARE(trend->Model().Items().size(), 2);
        QTRY_VERIFY(!trend->Loading());
        QCOMPARE(trend->Model().Find("ST1.STAGE")->Points().size(), std::size_t{50});
        QVERIFY(!server.trends->Open({}));
        // The wiring goes first (zkrtu-gui's order): its windows go with it.
        server.trends.reset();
        QVERIFY(trend.isNull());
    }
};

QTEST_MAIN(TrendWindowTest)
#include "trend_window_test.moc"
