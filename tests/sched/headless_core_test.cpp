// The server core without windows, driven by a ManualExecutor: the lifecycle's poll timer
// and the poll group schedule run on simulated time, so an hour of polling takes a blink.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <memory>

#include "app/poll_groups.h"
#include "app/rtu_lifecycle.h"
#include "app/server_core.h"
#include "app/status_router.h"
#include "platform/executor.h"
#include "tests/app/fake_setup_server.h"
#include "tests/sched/sched_fakes.h"

using namespace zk;
using namespace zk::test;

class HeadlessCoreTest : public QObject {
    Q_OBJECT
private slots:
    void anHourOfPollGroupsOnSimulatedTime();
    void theOwnServerNameDecidesWhichGroupsRun_data();
    void theOwnServerNameDecidesWhichGroupsRun();
};

void HeadlessCoreTest::anHourOfPollGroupsOnSimulatedTime() {
    QTemporaryDir dir;
    ManualExecutor executor;
    const IClock& clock = executor.Clock();
    StatusRouter router(nullptr, clock);
    PollGroupSetupServer setup;
    UseDemoPollGroup(setup);
    FakeSetupConnection connection(&setup);

    RtuLifecycleOptions options;
    options.home = dir.path().toStdString() + "/";
    options.executor = &executor;
    options.runProgram = [](const std::string&) { return true; };
    THeadlessShell shell;
    RtuLifecycle life(shell, router, connection, clock, options);
    shell.Bind(&life);
    TNoScheduleView view;
    TPollGroups groups(life, view, clock);
    RecordingPorts ports({"COM1"});
    groups.Host().SetPorts(&ports);

    life.FormCreate();
    life.FormShow();
    QVERIFY(!life.Halted());
    QVERIFY(life.PollTimerActive());

    const auto started = std::chrono::steady_clock::now();
    std::size_t polls = 0;
    for (int minute = 0; minute < 60; ++minute) {
        executor.AdvanceTime(std::chrono::minutes(1));
        // The port takes what was queued, as a running port would.
        polls += ports.Queued();
        ports.Monitor("COM1").requests.clear();
    }
    const auto took = std::chrono::steady_clock::now() - started;
    // Every minute on the minute, both stations: 60 runs of the group.
    QCOMPARE(polls, std::size_t{120});
    QCOMPARE(life.PollTimerRuns() >= 3600, true);
    qInfo("an hour of poll groups took %lld ms of real time",
          static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    // The orderly shutdown stops every timer: nothing runs after it, however long we wait.
    shell.CloseMainWindow();
    QTRY_VERIFY(shell.Closed());
    const int runs = life.PollTimerRuns();
    executor.AdvanceTime(std::chrono::hours(1));
    QCOMPARE(life.PollTimerRuns(), runs);
    QCOMPARE(ports.Queued(), std::size_t{0});
}

void HeadlessCoreTest::theOwnServerNameDecidesWhichGroupsRun_data() {
    QTest::addColumn<QString>("own");
    QTest::addColumn<QStringList>("listed");
    // The general record names ZKRTU; group 1 is ZKRTU's, group 2 ZK2's, group 3 ZK3's.
    QTest::newRow("no own name: the general record's") << QString() << QStringList{"1"};
    QTest::newRow("own name of another group") << QStringLiteral("ZK2") << QStringList{"2"};
    QTest::newRow("letter case ignored") << QStringLiteral("zk3") << QStringList{"3"};
    QTest::newRow("own name owning nothing") << QStringLiteral("ZK9") << QStringList{};
}

void HeadlessCoreTest::theOwnServerNameDecidesWhichGroupsRun() {
    QFETCH(QString, own);
    QFETCH(QStringList, listed);
    QTemporaryDir dir;
    ManualExecutor executor;
    const IClock& clock = executor.Clock();
    StatusRouter router(nullptr, clock);
    PollGroupSetupServer setup;
    UseDemoPollGroup(setup);
    setup.server->PollGroups = "1,2,3";
    setup.groups["2"] = GroupSetup("SECOND", "ST1", 60, 0);
    setup.groups["2"].Server = "ZK2";
    setup.groups["3"] = GroupSetup("THIRD", "ST2", 60, 0);
    setup.groups["3"].Server = "ZK3";
    FakeSetupConnection connection(&setup);

    RtuLifecycleOptions options;
    options.home = dir.path().toStdString() + "/";
    options.executor = &executor;
    options.runProgram = [](const std::string&) { return true; };
    options.serverName = own.toStdString();
    THeadlessShell shell;
    RtuLifecycle life(shell, router, connection, clock, options);
    shell.Bind(&life);
    TNoScheduleView view;
    TPollGroups groups(life, view, clock);
    life.FormCreate();
    life.FormShow();
    QCOMPARE(life.ServerName(), own.isEmpty() ? std::string("ZKRTU") : own.toStdString());
    QStringList kept;
    for (const std::string& g : groups.Scheduler().ListedGroups()) kept << QString::fromStdString(g);
    QCOMPARE(kept, listed);
    shell.CloseMainWindow();
    QTRY_VERIFY(shell.Closed());
}

QTEST_GUILESS_MAIN(HeadlessCoreTest)
#include "headless_core_test.moc"
