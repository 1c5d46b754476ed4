// The web console's history over a private session bus: zkdatastore's service in this
// process answering History from a real SQLite archive, the points thinned to what the page
// asked for, and the answer when the data store does not run.
#include <QDBusConnection>
#include <QJsonArray>
#include <QtTest>

#include <optional>

#include "app/web_archive.h"
#include "frontends/web/web_json.h"
#include "tests/support/data_store_fixture.h"

namespace zk {

class WebArchiveTest : public QObject {
    Q_OBJECT

    static TWebHistoryAnswer Ask(TWebArchive& archive, qint64 from, qint64 to, int max) {
        std::optional<TWebHistoryAnswer> got;
        archive.History(QStringLiteral("ST1.STAGE"), from, to, max, [&](TWebHistoryAnswer a) { got = std::move(a); });
        QDeadlineTimer bound(15000);
        while (!got && !bound.hasExpired()) QTest::qWait(10);
        return got.value_or(TWebHistoryAnswer{0, {}});
    }

private slots:
    void pointsOfTheRangeThinnedToTheAskedNumber() {
        test::DataStore ds;
        QVERIFY(ds.registered);
        TWebArchive archive(QDBusConnection::sessionBus());
        const qint64 end = ds.start + 60 * test::DataStore::kMinute;
        const TWebHistoryAnswer all = Ask(archive, ds.start, end, 5000);
        QCOMPARE(all.status, 200);
        const QJsonArray points = all.body.value(QStringLiteral("points")).toArray();
        QCOMPARE(points.size(), 50);   // an hour once a minute, less the ten-minute silence
        QCOMPARE(all.body.value(QStringLiteral("truncated")).toBool(), false);
        QCOMPARE(points.first().toArray().at(1).toDouble(), 2.4);
        QCOMPARE(points.first().toArray().at(0).toString(), IsoTimeMs(ds.start));

        const TWebHistoryAnswer few = Ask(archive, ds.start, end, 10);
        const QJsonArray thinned = few.body.value(QStringLiteral("points")).toArray();
        QCOMPARE(thinned.size(), 10);
        QCOMPARE(few.body.value(QStringLiteral("truncated")).toBool(), true);
        QCOMPARE(thinned.first(), points.first());
        QCOMPARE(thinned.last(), points.last());
    }

    void saysSoWhenTheDataStoreDoesNotRun() {
        TWebArchive archive(QDBusConnection::sessionBus());
        const TWebHistoryAnswer a = Ask(archive, 0, 1000, 10);
        QCOMPARE(a.status, 503);
        QCOMPARE(a.body.value(QStringLiteral("error")).toString(), QStringLiteral("The data store is not running"));
    }
};

} // namespace zk

QTEST_GUILESS_MAIN(zk::WebArchiveTest)
#include "web_archive_test.moc"
