// zkdatastore as a real process on a private session bus (dbus-run-session), fed by the real
// DDE-style service over real tag databases in this test process: values land in SQLite, a
// pause stores nothing, kill -9 loses nothing that was committed, and ZKRtu's pause request
// starts the program and pauses it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>

#include "app/data_store_dbus.h"
#include "app/data_store_link.h"
#include "app/data_store_names.h"
#include "core/tag_database.h"
#include "frontends/advise_drain.h"
#include "frontends/dde_front_end.h"
#include "platform/qt/qt_executor.h"
#include "tests/frontends/dde_front_end_parts.h"
#include "tests/frontends/frontends_fakes.h"
#include "tests/support/postgres_server.h"
#include "tools/zkdatastore/sqlite_archive.h"
#include "tests/support/bus_test.h"

namespace zk {
namespace {

const QString kProgram = QStringLiteral(ZK_BINARY_DIR "/tools/zkdatastore/zkdatastore");

QCoreApplication& App() { return test::CoreApp("datastore_process_tests"); }

template <typename F>
bool SpinUntil(F done, int boundMs = 20000) {
    return test::RunEventsUntil(done, boundMs);
}

QDBusMessage CallDataStore(const QString& method, const QVariantList& args = {}) {
    auto m = QDBusMessage::createMethodCall(kDataStoreBusName, kDataStorePath, kDataStoreInterface, method);
    m.setArguments(args);
    return QDBusConnection::sessionBus().call(m, QDBus::BlockWithGui, 10000);
}

bool DataStoreOnBus() {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(kDataStoreBusName).value();
}

class DataStoreProcessTest : public ::testing::Test, protected test::DdeFrontEndParts {
protected:
    DataStoreProcessTest() {
        App();
        data.SetAutoCreate(true, "");
        control.SetAutoCreate(true, "0");
    }
    void SetUp() override { ASSERT_TRUE(frontEnd.Start()); }
    void TearDown() override {
        if (process && process->state() != QProcess::NotRunning) {
            process->terminate();
            process->waitForFinished(10000);
        }
    }
    std::string DbPath() const { return (dir.path() + "/archive.db").toStdString(); }

    // Starts zkdatastore on `target` (the SQLite file when empty) and waits until it follows DATA.
    void StartDataStore(const std::string& target = {}, const QStringList& more = {}) {
        StartDataStoreWith(QStringList{"--db", QString::fromStdString(target.empty() ? DbPath() : target)} + more);
    }
    // Starts it with exactly these arguments, reading the registry file given (none: the default).
    void StartDataStoreWith(const QStringList& arguments, const QString& registry = {}) {
        process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (!registry.isEmpty()) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("ZKRTU_REGISTRY"), registry);
            process->setProcessEnvironment(environment);
        }
        process->start(kProgram, arguments);
        ASSERT_TRUE(process->waitForStarted(10000));
        // Up once it follows the changes and has read the current values.
        ASSERT_TRUE(SpinUntil([&] {
            return DataStoreOnBus() && data.AdviseAllCount() == 1 &&
                   CallDataStore("Status").arguments().value(0).toString().contains("following ZKRtu");
        })) << "zkdatastore did not come up";
    }
    void Write(const std::string& item, const std::string& value) {
        data.WriteValue(item, value);
        data.Notify(item);
    }
    std::int64_t Rows() {
        SqliteArchive reader(DbPath());
        return reader.RowCount();
    }
    std::vector<std::string> History(const std::string& item) {
        SqliteArchive reader(DbPath());
        std::vector<std::string> values;
        reader.Query({item, std::nullopt, std::nullopt}, [&](const ArchiveRow& r) {
            values.push_back(r.value);
            return true;
        });
        return values;
    }

    QTemporaryDir dir;
    std::unique_ptr<QProcess> process;
};

TEST_F(DataStoreProcessTest, ValuesLandInSqliteAndQueryShowsThem) {
    Write("ST1.STAGE", "0.50");  // before zkdatastore runs: caught up from the current values
    // One of several servers of a site: every row carries its name.
    StartDataStore({}, {"--server", "ZK1"});
    ASSERT_TRUE(SpinUntil([&] { return Rows() == 1; }));
    for (int i = 1; i <= 200; ++i) Write(i % 2 ? "ST1.STAGE" : "ST2.FLOW", std::to_string(i));
    Write("ST3.CREATED.LATER", "new");
    ASSERT_TRUE(SpinUntil([&] { return Rows() == 202; })) << Rows();
    const auto stage = History("ST1.STAGE");
    ASSERT_EQ(stage.size(), 101u);
    EXPECT_EQ(stage.front(), "0.50");
    EXPECT_EQ(stage[1], "1");
    EXPECT_EQ(stage.back(), "199");
    EXPECT_EQ(History("st3.created.later"), std::vector<std::string>{"new"});

    QProcess query;
    query.start(kProgram, {"--db", QString::fromStdString(DbPath()), "query", "ST1.STAGE"});
    ASSERT_TRUE(query.waitForFinished(20000));
    EXPECT_EQ(query.exitCode(), 0);
    const QStringList lines = QString::fromUtf8(query.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 101);
    EXPECT_TRUE(lines.last().endsWith("  199  ZK1")) << lines.last().toStdString();

    QProcess csv;
    csv.start(kProgram, {"--db", QString::fromStdString(DbPath()), "query", "ST2.FLOW", "--csv", "--from", "2000-01-01"});
    ASSERT_TRUE(csv.waitForFinished(20000));
    const QStringList rows = QString::fromUtf8(csv.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(rows.size(), 101);
    EXPECT_EQ(rows[0], "item,time,value,quality,server_time,server");
    EXPECT_TRUE(rows[1].startsWith("ST2.FLOW,")) << rows[1].toStdString();
    // Good, in the OPC DA word, then the time ZKRtu stored it, then the server that polled it.
    EXPECT_TRUE(QRegularExpression(R"(,2,192,\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3},ZK1$)").match(rows[1]).hasMatch())
        << rows[1].toStdString();

    QProcess garbage;
    garbage.start(kProgram, {"--db", QString::fromStdString(DbPath()), "query", "ST1.STAGE", "--from", "\x01junk"});
    ASSERT_TRUE(garbage.waitForFinished(20000));
    EXPECT_EQ(garbage.exitCode(), 2);
}

// A history poll's record lands at its logged time, between the readings around it, with
// its quality; the live item keeps the newest reading.
TEST_F(DataStoreProcessTest, HistoryLandsAtItsMeasurementTimeWithItsQuality) {
    StartDataStore();
    const auto hostTime = [](const QDateTime& utc) {
        const QDateTime local = utc.toLocalTime();
        return static_cast<double>(QDate(1899, 12, 30).daysTo(local.date())) + local.time().msecsSinceStartOfDay() / 86400000.0;
    };
    const QDateTime now = QDateTime::currentDateTimeUtc();
    ASSERT_TRUE(data.Publish("ST2.STAGE", "2.47", TValueStamp{hostTime(now.addSecs(-60)), Quality::Good}));
    ASSERT_TRUE(data.Publish("ST2.STAGE", "2.48", TValueStamp{hostTime(now), Quality::UncertainLastUsable}));
    ASSERT_TRUE(data.Publish("ST2.STAGE", "2.40", TValueStamp{hostTime(now.addSecs(-600)), Quality::Good}));
    ASSERT_TRUE(SpinUntil([&] { return History("ST2.STAGE").size() == 3; }));
    std::string live;
    ASSERT_TRUE(data.ReadValue("ST2.STAGE", live));
    EXPECT_EQ(live, "2.48");
    std::vector<ArchiveRow> rows;
    SqliteArchive(DbPath()).Query({"ST2.STAGE", std::nullopt, std::nullopt}, [&](const ArchiveRow& r) {
        rows.push_back(r);
        return true;
    });
    ASSERT_EQ(rows.size(), 3u);   // by time: the history record first
    EXPECT_EQ(rows[0].value, "2.40");
    EXPECT_NEAR(static_cast<double>(rows[0].stampMs), static_cast<double>(now.addSecs(-600).toMSecsSinceEpoch()), 2.0);
    EXPECT_EQ(rows[0].quality, std::optional<int>(192));
    ASSERT_TRUE(rows[0].serverMs.has_value());
    EXPECT_GE(*rows[0].serverMs, now.toMSecsSinceEpoch() - 1000) << "stored now, measured ten minutes ago";
    EXPECT_EQ(rows[2].value, "2.48");
    EXPECT_EQ(rows[2].quality, std::optional<int>(OpcDaQuality(Quality::UncertainLastUsable)));
}

TEST_F(DataStoreProcessTest, PausedStoresNothingResumedStoresAgain) {
    StartDataStore();
    Write("ST1.STAGE", "before");
    ASSERT_TRUE(SpinUntil([&] { return Rows() == 1; }));
    const QDBusMessage paused = CallDataStore("PauseStorage", {true});
    ASSERT_EQ(paused.type(), QDBusMessage::ReplyMessage) << paused.errorMessage().toStdString();
    EXPECT_TRUE(CallDataStore("Paused").arguments().value(0).toBool());
    for (int i = 0; i < 50; ++i) Write("ST1.STAGE", "paused " + std::to_string(i));
    // Every change reached it and was let go; its own status line says so.
    ASSERT_TRUE(SpinUntil([&] {
        return CallDataStore("Status").arguments().value(0).toString().contains("50 ignored while paused");
    }));
    EXPECT_TRUE(CallDataStore("Status").arguments().value(0).toString().contains("storing paused"));
    EXPECT_EQ(Rows(), 1);
    ASSERT_EQ(CallDataStore("PauseStorage", {false}).type(), QDBusMessage::ReplyMessage);
    Write("ST1.STAGE", "after");
    ASSERT_TRUE(SpinUntil([&] { return Rows() == 2; }));
    EXPECT_EQ(History("ST1.STAGE"), (std::vector<std::string>{"before", "after"}));
}

TEST_F(DataStoreProcessTest, KillMinus9LosesNothingThatWasCommitted) {
    StartDataStore();
    for (int i = 0; i < 3000; ++i) Write("ST1.STAGE", std::to_string(i));
    ASSERT_TRUE(SpinUntil([&] { return Rows() > 0; }));
    const std::int64_t committed = Rows();
    ::kill(static_cast<pid_t>(process->processId()), SIGKILL);
    ASSERT_TRUE(process->waitForFinished(10000));
    // Every row that was committed is there, in order, without a gap.
    const auto history = History("ST1.STAGE");
    ASSERT_GE(static_cast<std::int64_t>(history.size()), committed);
    for (std::size_t i = 0; i < history.size(); ++i) ASSERT_EQ(history[i], std::to_string(i));

    // Started again, it carries on and catches up with the current value.
    ASSERT_TRUE(SpinUntil([&] { return data.AdviseAllCount() == 0; }));
    StartDataStore();
    Write("ST1.STAGE", "after restart");
    ASSERT_TRUE(SpinUntil([&] {
        const auto h = History("ST1.STAGE");
        return !h.empty() && h.back() == "after restart";
    }));
    const auto again = History("ST1.STAGE");
    // The last value before the kill is there once: caught up if it was lost, never twice.
    EXPECT_EQ(std::count(again.begin(), again.end(), "2999"), 1);
}

TEST_F(DataStoreProcessTest, ZKRtuRestartingIsFollowedAgainAndCaughtUp) {
    StartDataStore();
    Write("ST1.STAGE", "before");
    ASSERT_TRUE(SpinUntil([&] { return Rows() == 1; }));
    frontEnd.Stop();  // ZKRtu leaves the bus
    ASSERT_TRUE(SpinUntil([&] { return data.AdviseAllCount() == 0; }));
    Write("ST1.STAGE", "while away");
    ASSERT_TRUE(frontEnd.Start());
    ASSERT_TRUE(SpinUntil([&] { return data.AdviseAllCount() == 1; })) << "zkdatastore did not follow again";
    Write("ST2.FLOW", "after");
    ASSERT_TRUE(SpinUntil([&] { return Rows() == 3; })) << Rows();
    EXPECT_EQ(History("ST1.STAGE"), (std::vector<std::string>{"before", "while away"}));
    EXPECT_EQ(History("ST2.FLOW"), std::vector<std::string>{"after"});
}

TEST_F(DataStoreProcessTest, ValuesLandInPostgres) {
    test::TempPostgres server;
    if (!server.Available()) GTEST_SKIP() << "PostgreSQL case skipped: " << server.Why();
    Write("ST1.STAGE", "0.50");
    // As zkrtu's watchdog starts it on a site of several servers: without --db, the archive
    // and the server's name come from the machine's registry.
    const QString registry = dir.filePath(QStringLiteral("registry.ini"));
    {
        QSettings ini(registry, QSettings::IniFormat);
        ini.setValue(QStringLiteral("DataStore/Archive"), QString::fromStdString(server.Uri()));
        ini.setValue(QStringLiteral("Settings/ServerName"), QStringLiteral("ZK2"));
    }
    StartDataStoreWith({}, registry);
    for (int i = 1; i <= 100; ++i) Write("ST1.STAGE", std::to_string(i));
    auto archive = OpenArchive(server.Uri());
    ASSERT_TRUE(SpinUntil([&] { return archive->RowCount() == 101; })) << archive->RowCount();
    std::vector<std::string> values;
    archive->Query({std::string("ST1.STAGE"), std::nullopt, std::nullopt}, [&](const ArchiveRow& r) {
        values.push_back(r.value);
        EXPECT_EQ(r.server, "ZK2");
        return true;
    });
    ASSERT_EQ(values.size(), 101u);
    EXPECT_EQ(values.front(), "0.50");
    EXPECT_EQ(values.back(), "100");
    // The query command reads PostgreSQL as it reads SQLite.
    QProcess query;
    query.start(kProgram, {"--db", QString::fromStdString(server.Uri()), "query", "st1.stage"});
    ASSERT_TRUE(query.waitForFinished(20000));
    EXPECT_EQ(query.exitCode(), 0);
    EXPECT_EQ(QString::fromUtf8(query.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts).size(), 101);
    process->terminate();
    ASSERT_TRUE(process->waitForFinished(10000));
}

TEST_F(DataStoreProcessTest, ADamagedArchiveStopsTheProgramWithAReason) {
    {
        std::ofstream(DbPath()) << std::string(4096, 'z');
    }
    QProcess p;
    p.start(kProgram, {"--db", QString::fromStdString(DbPath())});
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_TRUE(QString::fromUtf8(p.readAllStandardError()).contains("not a database"));
    EXPECT_FALSE(DataStoreOnBus());
}

// ZKRtu's pause request with the real D-Bus parts: zkdatastore is not running, so it is
// started, looked for on the event loop and then paused; releasing the switch resumes it.
TEST_F(DataStoreProcessTest, PauseRequestStartsTheDataStoreThenPausesIt) {
    QtExecutor executor;
    const std::string commandLine = "\"" + kProgram.toStdString() + "\" --db \"" + DbPath() + "\"";
    DBusDataStoreProgram program(QDBusConnection::sessionBus(), commandLine);
    DBusDataStoreConnection connection(QDBusConnection::sessionBus());
    DataStoreStarter starter(program, executor);
    DataStoreLink link(starter, connection);
    ASSERT_FALSE(program.IsRunning());

    std::optional<PauseResult> result;
    link.PauseStorage(true, [&](const PauseResult& r) { result = r; });
    ASSERT_TRUE(SpinUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(result->Ok()) << result->message;
    EXPECT_EQ(starter.Starts(), 1);
    EXPECT_TRUE(CallDataStore("Paused").arguments().value(0).toBool());

    result.reset();
    link.PauseStorage(false, [&](const PauseResult& r) { result = r; });
    ASSERT_TRUE(SpinUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(result->Ok()) << result->message;
    EXPECT_FALSE(CallDataStore("Paused").arguments().value(0).toBool());
    EXPECT_EQ(starter.Starts(), 1);

    // The program was started detached: end it through its process id on the bus.
    const QDBusReply<uint> pid = QDBusConnection::sessionBus().interface()->servicePid(kDataStoreBusName);
    ASSERT_TRUE(pid.isValid());
    ::kill(static_cast<pid_t>(pid.value()), SIGTERM);
    ASSERT_TRUE(SpinUntil([&] { return !DataStoreOnBus(); }));
}

} // namespace
} // namespace zk
