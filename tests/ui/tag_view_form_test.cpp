// The Tag View window offscreen over a real DATA database written by threads of its own, as
// the port workers write it: values arrive in the table when the window applies its batch,
// the filters narrow the table and come back with the state the window reports, and the
// window can close while the writers go on.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTableView>
#include <QtTest>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/tag_database.h"
#include "platform/clock.h"
#include "ui/tag_view_form.h"

using namespace zk;

namespace {

// Each write a millisecond after the last, so time stamps never tie.
struct Db {
    Db() { data.SetAutoCreate(true, ""); }
    void Write(const std::string& name, const std::string& value) {
        clock.Advance(std::chrono::milliseconds(1));
        data.WriteValue(name, value);
        data.Notify(name);
    }
    FakeClock clock;
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data{nullptr, catalogue, &clock};
};

QString Shown(TTagViewForm& form, const std::string& name, int column) {
    const int row = form.Model().RowOf(name);
    return row < 0 ? QStringLiteral("<none>") : form.Model().index(row, column).data().toString();
}

// Writers on threads of their own until stopped, each over its own items.
class Writers {
public:
    Writers(Db& db, int threads, int items) {
        for (int t = 0; t < threads; ++t)
            threads_.emplace_back([this, &db, t, items] {
                for (long n = 0; !stop_.load(); ++n) {
                    const std::string name = "W" + std::to_string(t) + ".I" + std::to_string(n % items);
                    db.Write(name, std::to_string(n));
                    writes_.fetch_add(1);
                }
            });
    }
    ~Writers() { Stop(); }
    void Stop() {
        stop_ = true;
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
    }
    long Writes() const { return writes_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> writes_{0};
    std::vector<std::thread> threads_;
};

} // namespace

class TagViewFormTest : public QObject {
    Q_OBJECT
private slots:
    void ValuesFromAnotherThreadArriveAtTheFlush() {
        Db db;
        db.Write("ST1.FLOW", "1.5");
        db.data.AddItem("ST1.$STATUS");
        TTagViewForm form(db.data, {}, 0);
        form.show();
        QCOMPARE(form.Model().rowCount(), 2);
        QCOMPARE(Shown(form, "ST1.FLOW", TTagViewModel::ColValue), QString("1.5"));
        QCOMPARE(Shown(form, "ST1.$STATUS", TTagViewModel::ColQuality), QString("No value"));

        QSignalSpy resets(&form.Model(), &QAbstractItemModel::modelReset);
        std::thread worker([&] {
            for (int i = 0; i < 500; ++i) db.Write("ST1.FLOW", std::to_string(i));
            for (int i = 0; i < 20; ++i) db.Write("ST2.S" + std::to_string(i), "new");
            db.Write("ST1.$STATUS", "OK");
        });
        worker.join();
        // Nothing reaches the table before the flush: the writers never touch it.
        QCOMPARE(Shown(form, "ST1.FLOW", TTagViewModel::ColValue), QString("1.5"));
        form.Flush();
        QCOMPARE(Shown(form, "ST1.FLOW", TTagViewModel::ColValue), QString("499"));
        QCOMPARE(Shown(form, "ST1.$STATUS", TTagViewModel::ColQuality), QString("Good"));
        QCOMPARE(form.Model().rowCount(), 22);
        QCOMPARE(resets.count(), 0);
        // ST1.$STATUS is there but not shown: the system items wait behind their switch.
        QCOMPARE(form.CountLabel()->text(), QString("21 of 22 items"));
        QCOMPARE(form.StationBox()->count(), 3);  // all, ST1, ST2
    }

    // Sorted by time, the newest change comes to the top at the next re-sort, not per change.
    void TimeOrderIsBroughtUpToDateByTheResort() {
        Db db;
        for (const char* name : {"ST1.A", "ST1.B", "ST1.C"}) db.Write(name, "1");
        TTagViewState state;
        state.sortColumn = TTagViewModel::ColTime;
        state.sortOrder = Qt::DescendingOrder;
        TTagViewForm form(db.data, state, 0);
        auto top = [&form] { return form.Filter().index(0, TTagViewModel::ColName).data().toString(); };
        QCOMPARE(top(), QString("ST1.C"));
        db.Write("ST1.A", "2");
        form.Flush();
        QCOMPARE(top(), QString("ST1.C"));
        form.Resort();
        QCOMPARE(top(), QString("ST1.A"));
    }

    // Sorted by name, values never reorder; a new item takes its place at the next re-sort.
    void NewItemsTakeTheirPlaceInTheNameOrder() {
        Db db;
        for (const char* name : {"ST1.A", "ST1.C"}) db.Write(name, "1");
        TTagViewForm form(db.data, {}, 0);
        db.Write("ST1.B", "2");
        form.Flush();
        QCOMPARE(form.Filter().rowCount(), 3);
        form.Resort();
        QCOMPARE(form.Filter().index(1, TTagViewModel::ColName).data().toString(), QString("ST1.B"));
    }

    // The '$' items of the stations and the server are hidden at first; the switch shows
    // them and is kept with the rest of the window's state.
    void SystemItemsWaitBehindTheirSwitch() {
        Db db;
        for (const char* name : {"ST1.FLOW", "ST1.$INBOX", "ST1.$BERTBAD", "$ISPOLLING"}) db.Write(name, "1");
        TTagViewForm form(db.data, {}, 0);
        QVERIFY(!form.SystemBox()->isChecked());
        QCOMPARE(form.SystemBox()->text(), QString("Show system items"));
        QCOMPARE(form.Filter().rowCount(), 1);
        QCOMPARE(form.CountLabel()->text(), QString("1 of 4 items"));
        QSignalSpy changes(&form, &TTagViewForm::stateChanged);
        form.SystemBox()->setChecked(true);
        QCOMPARE(form.Filter().rowCount(), 4);
        QCOMPARE(changes.count(), 1);
        QVERIFY(form.State().showSystem);
        TTagViewForm again(db.data, form.State(), 0);
        QCOMPARE(again.Filter().rowCount(), 4);
    }

    void TheTimerAppliesTheBatch() {
        Db db;
        TTagViewForm form(db.data, {}, 10);
        db.Write("ST1.FLOW", "2");
        QTRY_COMPARE_WITH_TIMEOUT(Shown(form, "ST1.FLOW", TTagViewModel::ColValue), QString("2"), 5000);
    }

    // The reinitialization clears the database: the table follows with one reread.
    void ClearedDatabaseIsReadAgain() {
        Db db;
        db.Write("ST1.FLOW", "1");
        TTagViewForm form(db.data, {}, 0);
        db.data.Clear();
        db.Write("ST3.LEVEL", "4");
        form.Flush();
        QCOMPARE(form.Model().rowCount(), 1);
        QCOMPARE(Shown(form, "ST3.LEVEL", TTagViewModel::ColValue), QString("4"));
    }

    void FilterStateComesBack() {
        Db db;
        for (const char* name : {"ST1.FLOW", "ST1.LEVEL", "ST2.FLOW", "ST3.FLOW"}) db.Write(name, "1");
        TTagViewState kept;
        {
            TTagViewForm form(db.data, {}, 0);
            QSignalSpy changes(&form, &TTagViewForm::stateChanged);
            form.StationBox()->setCurrentText("ST2");
            form.NameEdit()->setText("flo");
            form.Table()->sortByColumn(TTagViewModel::ColName, Qt::DescendingOrder);
            QVERIFY(changes.count() >= 3);
            QCOMPARE(form.Filter().rowCount(), 1);
            kept = form.State();
        }
        QCOMPARE(kept.station, QString("ST2"));
        TTagViewForm again(db.data, kept, 0);
        QCOMPARE(again.StationBox()->currentText(), QString("ST2"));
        QCOMPARE(again.NameEdit()->text(), QString("flo"));
        QCOMPARE(again.Filter().rowCount(), 1);
        QCOMPARE(again.CountLabel()->text(), QString("1 of 4 items"));
        // A remembered station without items yet stays chosen and fills when they come.
        TTagViewState later;
        later.station = "ST9";
        TTagViewForm waiting(db.data, later, 0);
        QCOMPARE(waiting.StationBox()->currentText(), QString("ST9"));
        QCOMPARE(waiting.Filter().rowCount(), 0);
        db.Write("ST9.FLOW", "3");
        waiting.Flush();
        QCOMPARE(waiting.StationBox()->currentText(), QString("ST9"));
        QCOMPARE(waiting.Filter().rowCount(), 1);
    }

    // Windows open and close while four writers go on: every close unsubscribes before the
    // window's batch goes, so a change racing the close is harmless (run under ASan and TSan).
    void ClosingWhileChangesArriveIsSafe() {
        Db db;
        Writers writers(db, 4, 300);
        for (int round = 0; round < 20; ++round) {
            auto form = std::make_unique<TTagViewForm>(db.data, TTagViewState{}, 1);
            form->show();
            const long before = writers.Writes();
            QTRY_VERIFY_WITH_TIMEOUT(writers.Writes() > before + 200, 10000);
            QCoreApplication::processEvents();
            form->Flush();
            QVERIFY(form->Model().rowCount() > 0);
            if (round % 2) {
                form->close();
                form.reset();
            } else {
                form.release()->deleteLater();  // as a closed child window goes
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            }
        }
        writers.Stop();
        QVERIFY(writers.Writes() > 0);
    }
};

QTEST_MAIN(TagViewFormTest)
#include "tag_view_form_test.moc"
