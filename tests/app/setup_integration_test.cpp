// zkrtu's lifecycle against a real zksetup on a private session bus: the demo setup, the
// setup server's events, a setup server that is not there, a second instance, and the
// screenshot of the main window.
#include <QAction>
#include <QApplication>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDir>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "app/dde_part.h"
#include "app/rtu_lifecycle.h"
#include "app/server_identity.h"
#include "app/setup_connection.h"
#include "app/single_instance.h"
#include "app/status_router.h"
#include "platform/process.h"
#include "ui/poll_group_wiring.h"
#include "ui/poll_status_form.h"
#include "ui/rtu_parms_wiring.h"
#include "ui/zk_durireza_form.h"
#include "tests/support/demo_site.h"
#include "tests/support/gui_lifecycle.h"

using namespace zk;

namespace {

const QString kBuild = QStringLiteral(ZK_BINARY_DIR);

// The server as zkrtu puts it together, on the test's bus.
struct Server : test::GuiLifecycle {
    // `beforeShow` plugs further parts in between FormCreate and FormShow, as zkrtu does.
    explicit Server(SetupClientOptions setupOptions, const QString& home,
                    const std::function<void(Server&)>& beforeShow = {})
        : GuiLifecycle(home, std::move(setupOptions)) {
        window.SetExitConfirmTimeout(60000);  // a dialog that should not appear would stall the test
        Show([&] {
            if (beforeShow) beforeShow(*this);
        });
    }
    bool Shows(const QString& text) const {
        if (!window.StatusForm()) return false;
        for (const QString& line : window.StatusForm()->Lines())
            if (line.endsWith(QStringLiteral("    ") + text + QLatin1Char('.'))) return true;
        return false;
    }
};

SetupClientOptions OurOptions() { return test::ClientOptions(); }

} // namespace

class SetupIntegrationTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void absentSetupServerHalts();
    void demoSetupRegistersItems();
    void setupEventsFromOtherClients();
    void secondInstanceActivatesFirst();
    void screenshot();
    void programServesClientsAndStopsOnSigterm();

private:
    QTemporaryDir dir_;
    QProcess zksetup_;
};

void SetupIntegrationTest::initTestCase() {
    QVERIFY(QDBusConnection::sessionBus().isConnected());
    const QString db = dir_.path() + QStringLiteral("/demo.db");
    const QString program = kBuild + QStringLiteral("/tools/zksetup/zksetup");
    QVERIFY2(QFile::exists(program), "zksetup is not built");
    // zksetup's defaults (the log folder among them) come from its home folder: keep it here,
    // away from the user's own.
    const QString registry = dir_.path() + QStringLiteral("/registry.ini");
    QVERIFY(test::WriteRegistry(registry, dir_.path()));
    qputenv("ZKRTU_REGISTRY", registry.toUtf8());
    QVERIFY(test::ImportSetup(db, test::SourceFile(QStringLiteral("examples/demo-setup.ini"))));
    zksetup_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QVERIFY(test::StartSetupServer(zksetup_, db));
}

void SetupIntegrationTest::cleanupTestCase() { test::StopProcess(zksetup_); }

void SetupIntegrationTest::absentSetupServerHalts() {
    // A setup server that is not running and whose program cannot be started.
    SetupClientOptions options = OurOptions();
    options.Service = QStringLiteral("org.zkrtu.NoSuchSetup");
    QTemporaryDir home;
    StatusRouter router(nullptr, SystemClock::Instance());
    TZKDurIrezaForm window(router, false);
    DBusSetupConnection setup(options);
    SetupStarter starter;
    starter.IsRunning = [&setup] { return setup.Client().IsRunning(); };
    starter.Run = [](const std::string& command) { return RunProgram(command); };
    starter.ProgramFolder = home.path().toStdString();
    starter.Arguments = "--no-such-option";
    setup.SetStarter(starter);
    qputenv("PATH", "/nonexistent");
    ManualExecutor executor;
    RtuLifecycleOptions o;
    o.home = home.path().toStdString() + "/";
    o.executor = &executor;
    RtuLifecycle life(window, router, setup, SystemClock::Instance(), o);
    window.Bind(&life);
    life.FormCreate();
    window.show();
    life.FormShow();
    qputenv("PATH", "/usr/bin:/bin");
    // Whether or not a program could be run, nothing takes the name within the looks.
    executor.AdvanceTime(kSetupStartLook * kSetupStartChecks);
    QVERIFY(life.Halted());
    QVERIFY(window.StatusForm());
    QVERIFY(window.StatusForm()->Lines().first().endsWith(
        QStringLiteral("    Error 5: ZK Setup is not running.  Process halted.")));
    QVERIFY(!window.Action(QStringLiteral("FileResetAll1"))->isEnabled());
    executor.AdvanceTime(std::chrono::minutes(5));
    QCOMPARE(life.PollTimerRuns(), 0);
    window.Bind(nullptr);
}

void SetupIntegrationTest::demoSetupRegistersItems() {
    QTemporaryDir home;
    Server server(OurOptions(), home.path());
    QVERIFY(!server.life->Halted());
    QVERIFY(server.Shows(QStringLiteral("Setup loaded: stations ST1,ST2,ST4,NT1,NT2; ports COM1,COM2,NET1")));
    auto& data = server.life->Data();
    auto& control = server.life->Control();
    for (const char* item : {"$ISPOLLING", "ST1.$CURRENT", "ST2.$BERTDIST", "ST1.STAGE", "ST1.RAIN:2", "ST2.TEMP",
                             "ST2.BATT:2"})
        QVERIFY2(data.ItemExists(item), item);
    for (const char* item : {"EXECUTE", "POLL,ST1,CURRENT", "POLL,ST2,NEWEST", "GETTAG,ST1,BATT", "SENDTAG,ST2,TEMP"})
        QVERIFY2(control.ItemExists(item), item);
    // 7 server items, 22 per station, 2 per sensor; 1 + 3 per station + 2 per sensor (ST1, ST2
    // with three sensors each on COM1, the dial-up ST4 with two on COM2, NT1, NT2 with two each
    // on NET1).
    QCOMPARE(data.Count(), std::size_t{7 + 5 * 22 + 12 * 2});
    QCOMPARE(control.Count(), std::size_t{1 + 5 * 3 + 12 * 2});
    QVERIFY(server.life->PollTimerActive());
}

void SetupIntegrationTest::setupEventsFromOtherClients() {
    QTemporaryDir home;
    Server server(OurOptions(), home.path());
    QCOMPARE(server.life->ReinitializeCount(), 1);
    SetupClientOptions editorOptions = OurOptions();
    editorOptions.Identity = QStringLiteral("{5D0C1A7E-2B3F-4C8D-9E6A-0F1B2C3D4E5F}");
    SetupClient editor(editorOptions);
    QVERIFY(editor.Connect());

    // Our own broadcast comes back and is ignored; another client's change reinitializes.
    // The bus keeps one sender's signals in order, so each "other" one is handled after
    // the "own" one before it: counting our own would show as one reinitialization too many.
    for (int round = 1; round <= 2; ++round) {
        QVERIFY(editor.SetupChanged(kServerIdentity));
        QVERIFY(editor.SetupChanged(editorOptions.Identity.toStdString()));
        QTRY_VERIFY(server.life->ReinitializeCount() >= 1 + round);
        QCOMPARE(server.life->ReinitializeCount(), 1 + round);
    }

    // The suite shuts down: the window closes without asking.
    QVERIFY(editor.AnnounceShutdown(editorOptions.Identity.toStdString()));
    QTRY_VERIFY_WITH_TIMEOUT(!server.window.isVisible(), 5000);
    QVERIFY(server.life->ForcedShutdown());
    QVERIFY(QApplication::activeModalWidget() == nullptr);
}

void SetupIntegrationTest::secondInstanceActivatesFirst() {
    SingleInstance first(QDBusConnection::sessionBus());
    QCOMPARE(first.Claim(), SingleInstance::Role::First);
    QSignalSpy activated(&first, &SingleInstance::activateRequested);

    QProcess second;
    second.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir_.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_.path());
    second.setProcessEnvironment(env);
    second.start(kBuild + QStringLiteral("/ui/zkrtu"), {QStringLiteral("--headless")});
    QVERIFY(second.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(activated.count(), 1, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 20000);
    QCOMPARE(second.exitCode(), 0);
    QVERIFY(second.readAll().contains("already running"));
}

void SetupIntegrationTest::screenshot() {
    QTemporaryDir home;
    // With the poll group scheduler, as zkrtu runs it, so the schedule panel is filled.
    NoPortRouter noPorts;
    std::unique_ptr<TPollGroups> groups;
    std::unique_ptr<TPollGroupWiring> pollGroups;
    std::unique_ptr<TRtuParmsWiring> setupEditor;
    Server server(OurOptions(), home.path(), [&](Server& s) {
        groups = std::make_unique<TPollGroups>(*s.life, SystemClock::Instance());
        pollGroups = std::make_unique<TPollGroupWiring>(s.window, *groups);
        pollGroups->Host().SetPorts(&noPorts);
        setupEditor = std::make_unique<TRtuParmsWiring>(s.window, *s.life);
    });
    server.window.resize(1000, 620);
    server.window.StatusForm()->parentWidget()->setGeometry(10, 10, 900, 360);
    QVERIFY(QTest::qWaitForWindowExposed(&server.window));
    QDir().mkpath(kBuild + QStringLiteral("/screenshots"));
    const QString file = kBuild + QStringLiteral("/screenshots/zkrtu-main.png");
    QVERIFY(server.window.grab().save(file));
    QVERIFY(QFileInfo(file).size() > 1000);
    server.window.Bind(nullptr);
    setupEditor.reset();
    pollGroups.reset();
    groups.reset();
}

void SetupIntegrationTest::programServesClientsAndStopsOnSigterm() {
    QTemporaryDir home;
    QFile registry(home.path() + QStringLiteral("/registry.ini"));
    QVERIFY(registry.open(QIODevice::WriteOnly));
    registry.write(QStringLiteral("[Settings]\nHome=%1/\n").arg(home.path()).toUtf8());
    registry.close();

    QProcess zkrtu;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZKRTU_REGISTRY"), registry.fileName());
    zkrtu.setProcessEnvironment(env);
    zkrtu.start(kBuild + QStringLiteral("/ui/zkrtu"), {QStringLiteral("--headless")});
    QVERIFY(zkrtu.waitForStarted());

    // A client of the DDE-style service reads a system item the start registered.
    QDBusInterface data(QStringLiteral("org.zkrtu.ZKRtu.DDE"), QStringLiteral("/org/zkrtu/ZKRtu/DDE/DATA"),
                        QStringLiteral("org.zkrtu.ZKRtu.DDE.Topic"));
    QString answer;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            QDBusReply<QString> reply = data.call(QStringLiteral("Request"), QStringLiteral("$ISPOLLING"));
            answer = reply.isValid() ? reply.value() : QString();
            return answer == QStringLiteral("NO");
        }(),
        20000);

    zkrtu.terminate();  // SIGTERM: the orderly shutdown, no dialog
    QTRY_COMPARE_WITH_TIMEOUT(zkrtu.state(), QProcess::NotRunning, 20000);
    QCOMPARE(zkrtu.exitStatus(), QProcess::NormalExit);
    QCOMPARE(zkrtu.exitCode(), 0);
    const QByteArray log = zkrtu.readAllStandardError();
    QVERIFY(log.contains("Setup loaded: stations ST1,ST2,ST4,NT1,NT2; ports COM1,COM2,NET1."));
    QVERIFY(log.contains("Shutdown signal received."));
    // The log starts in the home folder and follows the general setup's log folder.
    QVERIFY(QFile::exists(home.path() + QStringLiteral("/LOG/zkrtu.log")));
    QVERIFY(QFile::exists(dir_.path() + QStringLiteral("/LOG/zkrtu.log")));
}

QTEST_MAIN(SetupIntegrationTest)
#include "setup_integration_test.moc"
