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

namespace {

// The headless core's lifecycle and poll groups over the demo's setup, on simulated time.
struct HeadlessRig {
    HeadlessRig() { UseDemoPollGroup(setup); }
    // `serverName`: the own server name, empty for none.
    void Start(const std::string& serverName = {}) {
        RtuLifecycleOptions options;
        options.home = dir.path().toStdString() + "/";
        options.executor = &executor;
        options.runProgram = [](const std::string&) { return true; };
        options.serverName = serverName;
        life = std::make_unique<RtuLifecycle>(shell, router, connection, executor.Clock(), options);
        shell.Bind(life.get());
        groups = std::make_unique<TPollGroups>(*life, executor.Clock());
        groups->Host().SetPorts(&ports);
        life->FormCreate();
        life->FormShow();
    }

    QTemporaryDir dir;
    ManualExecutor executor;
    StatusRouter router{nullptr, executor.Clock()};
    PollGroupSetupServer setup;
    FakeSetupConnection connection{&setup};
    THeadlessShell shell;
    RecordingPorts ports{{"COM1"}};
    std::unique_ptr<RtuLifecycle> life;
    std::unique_ptr<TPollGroups> groups;
};

} // namespace

class HeadlessCoreTest : public QObject {
    Q_OBJECT
private slots:
    void anHourOfPollGroupsOnSimulatedTime();
    void theOwnServerNameDecidesWhichGroupsRun_data();
    void theOwnServerNameDecidesWhichGroupsRun();
};

void HeadlessCoreTest::anHourOfPollGroupsOnSimulatedTime() {
    HeadlessRig rig;
    rig.Start();
    RtuLifecycle& life = *rig.life;
    ManualExecutor& executor = rig.executor;
    RecordingPorts& ports = rig.ports;
    THeadlessShell& shell = rig.shell;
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
    HeadlessRig rig;
    rig.setup.server->PollGroups = "1,2,3";
    rig.setup.groups["2"] = GroupSetup("SECOND", "ST1", 60, 0);
    rig.setup.groups["2"].Server = "ZK2";
    rig.setup.groups["3"] = GroupSetup("THIRD", "ST2", 60, 0);
    rig.setup.groups["3"].Server = "ZK3";
    rig.Start(own.toStdString());
    QCOMPARE(rig.life->ServerName(), own.isEmpty() ? std::string("ZKRTU") : own.toStdString());
    QStringList kept;
    for (const std::string& g : rig.groups->Scheduler().ListedGroups()) kept << QString::fromStdString(g);
    QCOMPARE(kept, listed);
    rig.shell.CloseMainWindow();
    QTRY_VERIFY(rig.shell.Closed());
}

QTEST_GUILESS_MAIN(HeadlessCoreTest)
#include "headless_core_test.moc"
