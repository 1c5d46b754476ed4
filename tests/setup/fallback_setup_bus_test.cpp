// What a client on the bus sees of a shared setup database going away and coming back: the
// service and its outage copy in this process, the client on a connection of its own.
#include "app/setup_dbus.h"
#include "tests/setup/switched_setup_store.h"
#include "tests/support/bus_test.h"
#include "tools/zksetup/setup_events_serve.h"
#include "tools/zksetup/setup_service.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QObject>
#include <QTemporaryDir>

namespace zk {
namespace {

// Object path at which the service is exported; the client's calls and its StoreState subscription
// both address this path under this process's unique bus name.
const QString kPath = QStringLiteral("/org/zkrtu/SetupUnderTest");

// Records each StoreState signal as a (reachable, text) pair in arrival order, so a test can check
// both how many states were signalled and their sequence; the slot is found by its SLOT string,
// which relies on Q_OBJECT and the moc include at the end of the file.
class StoreStateCatcher : public QObject {
    Q_OBJECT
public:
    std::vector<std::pair<bool, QString>> seen;
public Q_SLOTS:
    void Seen(bool reachable, const QString& text) { seen.emplace_back(reachable, text); }
};

class FallbackSetupBus : public ::testing::Test {
protected:
    // The order matters: the core application must exist before the session bus is used, and the
    // shared database gets station S1 before the shared setup opens it, so the local copy also
    // holds S1 for the outage part of the test.
    void SetUp() override {
        test::CoreApp("fallback_setup_bus_tests");
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "needs a session bus (dbus-run-session)";
        ASSERT_TRUE(dir_.isValid());
        database_ = std::make_unique<SqliteSetupStore>(dir_.filePath("shared.db").toStdString());
        database_->PutRecord(test::Station("S1", "station one"));
        SharedSetupParts parts;
        // Each open wraps the same SQLite database in a store governed by sw_, and the probe
        // reports it reachable only in Up mode; reconnect attempts run on the manual executor, so
        // they happen only when the test advances its time.
        parts.open = [this] { return std::make_unique<test::SwitchedStore>(*database_, sw_); };
        parts.probe = [this] { return sw_.mode == test::Switch::Mode::Up; };
        parts.copyPath = dir_.filePath("copy.db").toStdString();
        shared_ = std::make_unique<SharedSetup>(std::move(parts), executor_);
        book_ = std::make_unique<SetupBook>(shared_->Store());
        service_ = std::make_unique<SetupService>(*book_);
        shared_->Attach(*service_);
        // Exports every slot and signal of the service on this process's own session connection;
        // the client below uses a separate connection, so calls and signals really cross the bus.
        ASSERT_TRUE(QDBusConnection::sessionBus().registerObject(
            kPath, service_.get(), QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        // Delivers StoreState signals from this process's bus name and object path to
        // catcher_.Seen on the client's connection.
        ASSERT_TRUE(client_.Bus().connect(QDBusConnection::sessionBus().baseService(), kPath, kSetupInterface,
                                          QStringLiteral("StoreState"), &catcher_,
                                          SLOT(Seen(bool, QString))));
    }
    // Unregisters the path so that the next test can export a new service at the same path.
    void TearDown() override { QDBusConnection::sessionBus().unregisterObject(kPath); }

    // The answer to a call from the client's connection; the service answers in this loop.
    QDBusMessage Call(const QString& method, const QVariantList& args = {}) {
        // The call is sent asynchronously and the event loop is run until it finishes; the wait
        // gives up after 20000 ms with a failed expectation and returns whatever reply is there.
        auto call = QDBusMessage::createMethodCall(QDBusConnection::sessionBus().baseService(), kPath,
                                                   kSetupInterface, method);
        call.setArguments(args);
        QDBusPendingCall pending = client_.Bus().asyncCall(call);
        EXPECT_TRUE(test::RunEventsUntil([&] { return pending.isFinished(); }, 20000)) << method.toStdString();
        return pending.reply();
    }
    // Signals arrive asynchronously, so this runs the event loop until at least n states have been
    // caught, or fails after 20000 ms.
    bool SeenStates(std::size_t n) {
        return test::RunEventsUntil([&] { return catcher_.seen.size() >= n; }, 20000);
    }

    QTemporaryDir dir_;
    std::unique_ptr<SqliteSetupStore> database_;
    test::Switch sw_;
    ManualExecutor executor_;
    std::unique_ptr<SharedSetup> shared_;
    std::unique_ptr<SetupBook> book_;
    std::unique_ptr<SetupService> service_;
    test::SessionBusClient client_{QStringLiteral("fallback-client")};
    StoreStateCatcher catcher_;
};

TEST_F(FallbackSetupBus, WritesAreRefusedWhileAwayAndTheStateIsSignalled) {
    // A blank sensor record packed as a bus array, used as the last argument of both PutSensor
    // calls.
    const QVariantList sensor{QVariant::fromValue(ToDBusArray(test::Blank(SetupRecordKind::Sensor)))};
    auto status = Call(QStringLiteral("StoreStatus"));
    ASSERT_EQ(status.type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(status.arguments().value(0).toBool(), true);

    // From here on the switched store is gone; the first state is only waited for after the
    // GetStation call below.
    sw_.mode = test::Switch::Mode::Gone;
    auto station = Call(QStringLiteral("GetStation"), {QStringLiteral("S1")});
    ASSERT_EQ(station.type(), QDBusMessage::ReplyMessage) << station.errorMessage().toStdString();
    const auto record = FromDBusArray(station.arguments().value(0));
    ASSERT_TRUE(record && !record->empty());
    // The first field of the station record holds the description written in SetUp, so a match
    // shows the reply came from the copy.
    EXPECT_EQ(std::get<std::string>(record->front()), "station one") << "answered from the local copy";
    ASSERT_TRUE(SeenStates(1));
    EXPECT_FALSE(catcher_.seen[0].first);
    EXPECT_TRUE(catcher_.seen[0].second.startsWith(QStringLiteral("Setup database unreachable ("))) << catcher_.seen[0].second.toStdString();

    auto put = Call(QStringLiteral("PutSensor"), QVariantList{QStringLiteral("S1"), QStringLiteral("T1")} + sensor);
    ASSERT_EQ(put.type(), QDBusMessage::ErrorMessage);
    EXPECT_TRUE(put.errorMessage().startsWith(QStringLiteral("The setup database is unreachable:")))
        << put.errorMessage().toStdString();
    EXPECT_FALSE(database_->GetRecord(SetupRecordKind::Sensor, "S1", "T1"));
    status = Call(QStringLiteral("StoreStatus"));
    EXPECT_EQ(status.arguments().value(0).toBool(), false);
    // The status text reported on request equals the text of the signalled outage.
    EXPECT_EQ(status.arguments().value(1).toString(), catcher_.seen[0].second);

    sw_.mode = test::Switch::Mode::Up;
    // Advancing the executor by one second lets the pending reconnect attempt run, and because the
    // probe now succeeds, the second state should be signalled.
    executor_.AdvanceTime(std::chrono::seconds(1));
    ASSERT_TRUE(SeenStates(2));
    EXPECT_EQ(catcher_.seen[1], (std::pair<bool, QString>{true, QStringLiteral("Setup database reachable again")}));
    put = Call(QStringLiteral("PutSensor"), QVariantList{QStringLiteral("S1"), QStringLiteral("T1")} + sensor);
    EXPECT_EQ(put.type(), QDBusMessage::ReplyMessage) << put.errorMessage().toStdString();
    EXPECT_TRUE(database_->GetRecord(SetupRecordKind::Sensor, "S1", "T1"));
}

} // namespace
} // namespace zk

#include "fallback_setup_bus_test.moc"
