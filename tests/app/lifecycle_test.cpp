// The server's lifecycle with the real main window (offscreen) and an in-memory setup server:
// start, halted start, registration, reinitialization, events, shutdown, saved items.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QCloseEvent>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <array>
#include <memory>
#include <set>
#include <thread>

#include "app/access_level.h"
#include "app/rtu_command_host.h"
#include "app/rtu_lifecycle.h"
#include "app/server_identity.h"
#include "app/status_log.h"
#include "app/status_router.h"
#include "core/text_format.h"
#include "tests/app/fake_setup_server.h"
#include "ui/exit_confirm.h"
#include "ui/poll_status_form.h"
#include "ui/zk_durireza_form.h"

using namespace zk;
using zk::test::FakeSetupConnection;
using zk::test::FakeSetupServer;

namespace {

// Counts the scheduler calls the lifecycle makes.
class RecordingScheduler final : public IPollScheduler {
public:
    void ClearPollGroups() override { ++clears; }
    void BuildPollGroups(const TVUVAzevarSetup&) override { ++builds; }
    void SetLastTick(ProgramTime seconds) override { lastTick = seconds; }
    void PollTimerTimer() override { ++passes; }
    void RefreshScheduleDisplay() override { ++refreshes; }
    int clears = 0, builds = 0, passes = 0, refreshes = 0;
    ProgramTime lastTick = 0;
};

struct Rig {
    explicit Rig(bool setupPresent = true, QString folder = {})
        : connection(setupPresent ? &setup : nullptr), home(folder.isEmpty() ? dir.path() : folder) {
        window.SetExitConfirmTimeout(100);
        log.SetFolder((dir.path() + "/LOG").toStdString());
    }
    ~Rig() {
        window.Bind(nullptr);
        life.reset();
    }

    RtuLifecycleOptions Options() {
        RtuLifecycleOptions o;
        o.home = home.toStdString() + "/";
        o.dataFile = (home + "/RTUDATA.DAT").toStdString();
        o.executor = &executor;
        o.runProgram = [this](const std::string& command) {
            ran.push_back(command);
            return command.rfind("bogus", 0) != 0;
        };
        o.logFolder = [this](const std::string& folder) { logFolders.push_back(folder); };
        o.serverName = serverName;
        return o;
    }
    void Create() {
        life = std::make_unique<RtuLifecycle>(window, router, connection, clock, Options());
        life->SetPollScheduler(&scheduler);
        window.Bind(life.get());
        life->FormCreate();
    }
    void Start() {
        Create();
        window.show();
        life->FormShow();
    }
    QStringList Lines() const { return window.StatusForm() ? window.StatusForm()->Lines() : QStringList{}; }
    // Whether a status line with exactly this text (after the time stamp) is shown.
    bool Shows(const QString& text) const {
        for (const QString& line : Lines())
            if (line.endsWith(QStringLiteral("    ") + text + QLatin1Char('.'))) return true;
        return false;
    }
    // Whether the log (which also keeps what no status window showed) has the line.
    bool Logged(const QString& text) const {
        QFile file(QString::fromStdString(log.FilePath().string()));
        if (!file.open(QIODevice::ReadOnly)) return false;
        return QString::fromUtf8(file.readAll()).contains(QStringLiteral("    ") + text + QStringLiteral(".\n"));
    }
    std::set<std::string> Items(TZKDataBase& db) const {
        auto names = db.ItemNames();
        return {names.begin(), names.end()};
    }

    QTemporaryDir dir;
    FakeClock clock;
    ManualExecutor executor;
    StatusLogFile log{[] {
        StatusLogFile::Options o;
        o.toStderr = false;
        return o;
    }()};
    StatusRouter router{&log, clock};
    TZKDurIrezaForm window{router, false};
    FakeSetupServer setup;
    FakeSetupConnection connection;
    RecordingScheduler scheduler;
    QString home;
    std::string serverName;  // the own server name
    std::unique_ptr<RtuLifecycle> life;
    std::vector<std::string> ran;
    std::vector<std::string> logFolders;
};

} // namespace

class LifecycleTest : public QObject {
    Q_OBJECT
private slots:
    void haltsWithoutSetupServer();
    void registersSystemItemsPerTable();
    void registersNothingWithoutStations();
    void registersTenThousandStationsAndSaysWhatAListCannotHold();
    void keptSetupRecordsLastUntilTheSetupChanges();
    void setupLoadRetriesThenFails();
    void aLateSetupLoadIsWaitedForWithoutHoldingTheThread();
    void aChildWindowThatWillNotCloseHoldsTheReloadTenSecondsAtMost_data();
    void aChildWindowThatWillNotCloseHoldsTheReloadTenSecondsAtMost();
    void reportsMissingRecordsButKeepsRunning();
    void runProgramsReportsFailures();
    void reinitializationWhileBusyIsIgnored();
    void setupChangedFromOthersReinitializesOwnDoesNot();
    void ownServerNameMakesTheIdentity_data();
    void ownServerNameMakesTheIdentity();
    void setupChangeBurstsCoalesce_data();
    void setupChangeBurstsCoalesce();
    void repeatedReinitializationKeepsCountsFlat();
    void shutdownCommandClosesWithoutConfirmation();
    void exitConfirmationSelfClosesAndReadOnlyMayNotExit();
    void setupResetVariants_data();
    void setupResetVariants();
    void timeChangeRecomputesSchedule();
    void saveItemsRoundTrip();
    void checkpointSurvivesKill();
    void statusWindowKeepsNewest512Lines();
    void closedStatusWindowDropsLinesUntilReinit();
    void debugMenuAndHints();
    void commandHostCachesStationUntilSetupReload();
    void unreachableSetupServerIsNamedAndStartedAgain();
    void currentUserComesFromSetupServerWhenUsersExist_data();
    void currentUserComesFromSetupServerWhenUsersExist();
    void shutdownDuringReinitializationStartsNothingAfterIt();
    void aReinitializationThatWaitsForPollsHoldsNothingUp();
    void theProgramEndsOnceEveryPartHasStopped();
    void theStartWaitsForTheSetupServerToBeStarted();
};

void LifecycleTest::haltsWithoutSetupServer() {
    Rig rig(false);
    rig.Start();
    QVERIFY(rig.life->Halted());
    QVERIFY(rig.Shows(QStringLiteral("Error 5: ZK Setup is not running.  Process halted")));
    for (const char* name : {"FileResetAll1", "PollingNextPollGroup1", "PollingAnyPollGroup1",
                             "OptionsControlFunctions1", "OptionsEditParams1", "OptionsInteractivePolling1"}) {
        QVERIFY2(!rig.window.Action(QString::fromLatin1(name))->isEnabled(), name);
    }
    QVERIFY(rig.window.Action(QStringLiteral("FileExit1"))->isEnabled());
    QVERIFY(rig.window.Action(QStringLiteral("HelpAbout1"))->isEnabled());
    // Nothing runs: neither the poll timer nor the data store timer, not even later.
    rig.life->FileResetAll1Execute();
    rig.executor.AdvanceTime(std::chrono::minutes(5));
    QCOMPARE(rig.life->PollTimerRuns(), 0);
    QVERIFY(!rig.life->PollTimerActive());
    QVERIFY(!rig.life->DataStoreTimerActive());
    QCOMPARE(rig.scheduler.passes, 0);
    QVERIFY(rig.window.isVisible());
}

void LifecycleTest::registersSystemItemsPerTable() {
    Rig rig;
    rig.setup.general->Stations = "ST1,ST2,ST3";
    rig.setup.values["Station:ST1,Sensors"] = "WL,RAIN";
    rig.setup.values["Station:ST2,Sensors"] = "error";  // no sensors, in any letter case
    rig.setup.values["Station:ST3,Sensors"] = "";
    rig.setup.general->LogPath = "/var/log/zkrtu/";
    rig.Start();
    QVERIFY(!rig.life->Halted());

    std::set<std::string> data = {"$TIMETAG", "$REALTIME", "$CURRENT", "$ALARM", "$LASTUPDATE", "$QUALITY", "$ISPOLLING"};
    std::set<std::string> control = {"EXECUTE"};
    for (std::string s : {"ST1", "ST2", "ST3"}) {
        for (const char* f : {"$LASTUPDATE", "$LASTALARM", "$TIMETAG", "$CURRENT", "$REALTIME", "$QUALITY", "$SETUP",
                              "$STATUS", "$INBOX", "$POLLSTATUS", "$OUTBOX", "$RXCOUNT", "$RXTOTAL", "$RXBAD",
                              "$TXCOUNT", "$TXBAD", "$DDEPOKE", "$REQUEST", "$DECODE", "$BERTGOOD", "$BERTBAD",
                              "$BERTDIST"})
            data.insert(s + "." + f);
        for (const char* k : {"CURRENT", "DATE", "NEWEST"}) control.insert("POLL," + s + "," + k);
    }
    for (std::string n : {"WL", "RAIN"}) {
        data.insert("ST1." + n);
        data.insert("ST1." + n + ":2");
        control.insert("SENDTAG,ST1," + n);
        control.insert("GETTAG,ST1," + n);
    }
    QCOMPARE(rig.Items(rig.life->Data()), data);
    QCOMPARE(rig.Items(rig.life->Control()), control);
    std::string value;
    QVERIFY(rig.life->Data().ReadValue("$ISPOLLING", value));
    QCOMPARE(value, std::string("NO"));
    QVERIFY(rig.Shows(QStringLiteral("Retrieving setup parameters from ZK Setup..")));
    QCOMPARE(rig.logFolders, (std::vector<std::string>{rig.setup.general->LogPath}));
    QVERIFY(rig.life->PollTimerActive());
    QCOMPARE(rig.scheduler.passes, 1);
    QCOMPARE(rig.scheduler.builds, 1);
    QVERIFY(rig.life->DataStoreTimerActive());
    QCOMPARE(rig.window.StatusPanel(0)->text(), QStringLiteral("NONE\\FULL"));
    QVERIFY(!rig.window.Action(QStringLiteral("FileLoginUser1"))->isEnabled());
}

void LifecycleTest::registersNothingWithoutStations() {
    Rig rig;
    rig.setup.general->Stations = "";
    rig.setup.server->Ports = "";
    rig.Start();
    QCOMPARE(rig.life->Data().Count(), std::size_t{0});
    QCOMPARE(rig.life->Control().Count(), std::size_t{0});
    QVERIFY(!rig.life->Data().ItemExists("$ISPOLLING"));
    // A setup without stations or ports (a first start) says where a setup comes from.
    const QString hint = QStringLiteral("The setup has no stations and no ports: describe the site in a setup file and "
                                        "load it with 'zksetup --notify import FILE.ini' (docs/setup.md; "
                                        "examples/demo-setup.ini is one)");
    QVERIFY(rig.Shows(hint));
}

void LifecycleTest::registersTenThousandStationsAndSaysWhatAListCannotHold() {
    // 10,000 six-character names make a list of 69,999 characters, past what the scanner
    // reads at once: every station still gets its items.
    std::string stations;
    for (int i = 1; i <= 10000; ++i) stations += (i > 1 ? "," : "") + FormatList("ST%04w", {i - 1});
    QVERIFY(stations.size() > kMaxScanText);
    Rig rig;
    rig.setup.general->Stations = stations;
    rig.setup.values["Station:ST9999,Sensors"] = "WL";
    rig.Start();
    for (const char* item : {"$ISPOLLING", "ST0000.$CURRENT", "ST5000.$POLLSTATUS", "ST9999.$BERTDIST", "ST9999.WL"})
        QVERIFY2(rig.life->Data().ItemExists(item), item);
    QVERIFY(rig.life->Control().ItemExists("POLL,ST9999,CURRENT"));
    QCOMPARE(rig.life->Control().Count(), std::size_t{1 + 3 * 10000 + 2});
    QVERIFY(rig.Shows(QStringLiteral("Setup loaded: stations ST0000,ST0001,ST0002,ST0003,ST0004,ST0005,ST0006,"
                                     "ST0007,ST0008,ST0009,ST0010,ST0011,ST0012,ST0013,ST0014,ST0015,ST0016,ST0017,"
                                     "ST0018,ST0019,... (10000 in all); ports none")));

    // A single field the scanner cannot take is the one limit left: said with the list's name.
    Rig cut;
    cut.setup.general->Stations = "ST1," + std::string(kMaxScanText + 1, 'X') + ",ST2";
    cut.Start();
    QVERIFY(cut.Shows(QStringLiteral("The list Stations of the General Setup: its field 2 is longer than 65535 "
                                     "characters; only the 1 fields before it are used")));
    QVERIFY(cut.life->Data().ItemExists("ST1.$CURRENT"));
}

void LifecycleTest::keptSetupRecordsLastUntilTheSetupChanges() {
    Rig rig;
    rig.Start();
    ISetupServer* setup = rig.life->Setup();
    auto ask = [&] {
        setup->GetStation("ST1");
        return rig.setup.stationQueries;
    };
    const int first = ask();
    QCOMPARE(ask(), first);
    rig.life->OnSetupChanged(kServerIdentity);  // its own announcement changes nothing here
    QCOMPARE(ask(), first);
    rig.life->OnSetupChanged("{another-client}");
    QCOMPARE(ask(), first + 1);
    // A call that went unanswered is asked again, not kept.
    rig.setup.unreachable = true;
    rig.life->OnSetupChanged("{another-client}");
    ask();
    QCOMPARE(ask(), first + 3);
}

void LifecycleTest::setupLoadRetriesThenFails() {
    const QString failed = QStringLiteral("Error 6: An error occurred while retrieving parameters from ZKSetup");
    {
        Rig rig;
        rig.setup.notLoadedAnswers = 1000;
        rig.Start();
        // One question, then at most 100 more, 100 ms apart on the executor: 10 s in all.
        rig.executor.AdvanceTime(std::chrono::milliseconds(RtuLifecycle::kSetupLoadLookMs * RtuLifecycle::kSetupLoadLooks - 1));
        QVERIFY(rig.life->Busy());
        QVERIFY(!rig.Shows(failed));
        rig.executor.AdvanceTime(std::chrono::milliseconds(1));
        QCOMPARE(rig.setup.setupLoadQueries, 101);
        QVERIFY(rig.Shows(failed));
        QVERIFY(!rig.life->PollTimerActive());
        QVERIFY(!rig.life->Busy());
        rig.executor.AdvanceTime(std::chrono::minutes(1));
        QCOMPARE(rig.setup.setupLoadQueries, 101);
    }
    {
        Rig rig;
        rig.setup.notLoadedAnswers = 100;  // the last possible answer is "OK"
        rig.Start();
        rig.executor.AdvanceTime(std::chrono::seconds(10));
        QVERIFY(!rig.Shows(failed));
        QVERIFY(rig.life->PollTimerActive());
    }
}

// The setup server is still loading when the server starts: the start waits for it as looks
// on the executor. FormShow returns at once, other work runs meanwhile, and the start goes on
// at the first look that finds the setup loaded.
void LifecycleTest::aLateSetupLoadIsWaitedForWithoutHoldingTheThread() {
    Rig rig;
    rig.setup.server->RunPrograms = "logger";
    rig.setup.notLoadedAnswers = 20;
    rig.Start();
    QVERIFY(rig.life->Busy());
    QVERIFY(rig.Shows(QStringLiteral("Retrieving setup parameters from ZK Setup..")));
    bool posted = false;
    rig.executor.Post([&] { posted = true; });
    bool queued = false;
    QMetaObject::invokeMethod(&rig.window, [&] { queued = true; }, Qt::QueuedConnection);
    QCoreApplication::processEvents();
    rig.executor.RunPending();
    QVERIFY(posted);
    QVERIFY(queued);

    rig.executor.AdvanceTime(std::chrono::milliseconds(20 * RtuLifecycle::kSetupLoadLookMs - 1));
    QVERIFY(rig.life->Busy());
    QVERIFY(!rig.life->PollTimerActive());
    QVERIFY(rig.ran.empty());   // the rest of the start waits as well
    rig.executor.AdvanceTime(std::chrono::milliseconds(1));
    QCOMPARE(rig.setup.setupLoadQueries, 21);
    QVERIFY(!rig.life->Busy());
    QVERIFY(rig.life->PollTimerActive());
    QCOMPARE(rig.ran, std::vector<std::string>{"logger"});
    QVERIFY(!rig.Shows(QStringLiteral("Error 6: An error occurred while retrieving parameters from ZKSetup")));
}

namespace {
// A child window that refuses to close until it is let go (a form that still saves).
class StubbornChild final : public QWidget {
public:
    bool mayClose = false;

protected:
    void closeEvent(QCloseEvent* event) override {
        if (mayClose) event->accept();
        else event->ignore();
    }
};
} // namespace

void LifecycleTest::aChildWindowThatWillNotCloseHoldsTheReloadTenSecondsAtMost_data() {
    QTest::addColumn<int>("closesAfterMs");   // -1: never
    QTest::addColumn<int>("reloadsAfterMs");
    QTest::newRow("closes after a second") << 1000 << 1000;
    QTest::newRow("never closes") << -1 << RtuLifecycle::kChildrenGoneLookMs * RtuLifecycle::kChildrenGoneLooks;
}

void LifecycleTest::aChildWindowThatWillNotCloseHoldsTheReloadTenSecondsAtMost() {
    QFETCH(int, closesAfterMs);
    QFETCH(int, reloadsAfterMs);
    Rig rig;
    rig.Start();
    auto* child = new StubbornChild;   // the MDI area owns it
    QMdiSubWindow* frame = rig.window.AddChildWindow(child);
    frame->show();
    const int loads = rig.setup.setupLoadQueries;
    const auto now = [&] { return rig.executor.Clock().TickCount(); };
    const std::uint32_t begun = now();
    rig.life->FileResetAll1Execute();
    QVERIFY(rig.life->Busy());
    QVERIFY(rig.window.ChildWindowCount() > 0);
    if (closesAfterMs >= 0) {
        rig.executor.AdvanceTime(std::chrono::milliseconds(closesAfterMs - 5));
        child->mayClose = true;
        QVERIFY(frame->close());
    }
    // Nothing is asked of the setup server before the children are gone or given up on.
    rig.executor.AdvanceTime(std::chrono::milliseconds(begun + reloadsAfterMs - 1 - now()));
    QCOMPARE(rig.setup.setupLoadQueries, loads);
    QVERIFY(rig.life->Busy());
    rig.executor.AdvanceTime(std::chrono::milliseconds(1));
    QCOMPARE(rig.setup.setupLoadQueries, loads + 1);
    QVERIFY(!rig.life->Busy());
    QVERIFY(rig.life->PollTimerActive());
    child->mayClose = true;
}

void LifecycleTest::reportsMissingRecordsButKeepsRunning() {
    Rig rig;
    rig.setup.general.reset();
    rig.setup.server.reset();
    rig.setup.dataServer.reset();
    rig.Start();
    QVERIFY(rig.Shows(QStringLiteral("Error 7: Unable to retrieve General Setup parameters")));
    QVERIFY(rig.Shows(QStringLiteral("Error 700: Unable to retrieve ZK Rtu Setup parameters")));
    QVERIFY(rig.Shows(QStringLiteral("Error 601: Unable to retrieve Data Storage Setup parameters")));
    QCOMPARE(rig.scheduler.builds, 0);
    QVERIFY(rig.life->PollTimerActive());
}

void LifecycleTest::runProgramsReportsFailures() {
    Rig rig;
    // The list ends at the first control character.
    rig.setup.server->RunPrograms = "logger --quiet,bogus-program,viewer -x\r\nignored";
    rig.Start();
    QCOMPARE(rig.ran, (std::vector<std::string>{"logger --quiet", "bogus-program", "viewer -x"}));
    QVERIFY(rig.Shows(QStringLiteral("Error 3: Unable to run bogus-program")));
}

void LifecycleTest::reinitializationWhileBusyIsIgnored() {
    Rig rig;
    rig.setup.notLoadedAnswers = 3;
    int nested = 0;
    rig.setup.onSetupLoadQuery = [&] {
        // The operator's menu and the setup server's event arrive during the wait.
        if (!rig.life->Busy()) return;
        ++nested;
        rig.life->FileResetAll1Execute();
        rig.life->OnSetupChanged("{another-client}");
        // Exit meanwhile is refused, and the operator is told why.
        QVERIFY(!rig.life->CloseQuery([](bool) { return true; }));
    };
    rig.Start();
    rig.executor.AdvanceTime(std::chrono::milliseconds(3 * RtuLifecycle::kSetupLoadLookMs));
    QCOMPARE(nested, 4);
    QVERIFY(rig.Logged(QStringLiteral("Exit refused: the server is reinitializing; try again when it has finished")));
    QCOMPARE(rig.life->ReinitializeCount(), 1);
    QVERIFY(!rig.life->Busy());
    rig.setup.onSetupLoadQuery = nullptr;
    rig.life->FileResetAll1Execute();
    QCOMPARE(rig.life->ReinitializeCount(), 2);
}

void LifecycleTest::setupChangedFromOthersReinitializesOwnDoesNot() {
    Rig rig;
    rig.Start();
    QCOMPARE(rig.life->ReinitializeCount(), 1);
    rig.life->OnSetupChanged(kServerIdentity);
    QCOMPARE(rig.life->ReinitializeCount(), 1);
    rig.life->OnSetupChanged("{0E7D2B8C-0000-4000-8000-000000000001}");
    // The reload runs from the event loop, not inside the event's handler, and not sooner
    // than the settle time after the previous one.
    QCOMPARE(rig.life->ReinitializeCount(), 1);
    rig.executor.AdvanceTime(std::chrono::milliseconds(RtuLifecycle::kReinitSettleMs - 1));
    QCOMPARE(rig.life->ReinitializeCount(), 1);
    rig.executor.AdvanceTime(std::chrono::milliseconds(1));
    QCOMPARE(rig.life->ReinitializeCount(), 2);
    // Posted just before the reinitialization replaces the status window: the log keeps it.
    QVERIFY(rig.Logged(QStringLiteral("ReInitialize command received")));
}

void LifecycleTest::ownServerNameMakesTheIdentity_data() {
    QTest::addColumn<QString>("own");
    QTest::addColumn<QString>("sender");
    QTest::addColumn<bool>("reloads");
    const QString bare = QString::fromLatin1(kServerIdentity);
    QTest::newRow("single server, its own") << QString() << bare << false;
    QTest::newRow("single server, a named one") << QString() << bare + "/ZK1" << true;
    QTest::newRow("named, its own") << "ZK1" << bare + "/ZK1" << false;
    QTest::newRow("named, its own in other case") << "ZK1" << bare + "/zk1" << false;
    QTest::newRow("named, another named") << "ZK1" << bare + "/ZK2" << true;
    QTest::newRow("named, the unnamed one") << "ZK1" << bare << true;
}

void LifecycleTest::ownServerNameMakesTheIdentity() {
    QFETCH(QString, own);
    QFETCH(QString, sender);
    QFETCH(bool, reloads);
    Rig rig;
    rig.serverName = own.toStdString();
    rig.setup.general->ServerName = "ZKRTU";
    rig.Start();
    QCOMPARE(rig.life->Identity(), std::string(kServerIdentity) + (own.isEmpty() ? "" : "/" + own.toStdString()));
    QCOMPARE(rig.life->ServerName(), own.isEmpty() ? std::string("ZKRTU") : own.toStdString());
    QCOMPARE(rig.life->Defaults().ServerName, rig.life->ServerName());
    rig.life->OnSetupChanged(sender.toStdString());
    rig.executor.AdvanceTime(std::chrono::milliseconds(RtuLifecycle::kReinitSettleMs));
    QCOMPARE(rig.life->ReinitializeCount(), reloads ? 2 : 1);
    // A login announced by the same sender: taken over exactly when the change was another's.
    rig.life->OnUserChanged(sender.toStdString(), "EVE", EncipherText("2"));
    QCOMPARE(rig.life->UserName() == "EVE", reloads);
}

void LifecycleTest::setupChangeBurstsCoalesce_data() {
    QTest::addColumn<int>("before");   // events while the server is idle
    QTest::addColumn<int>("during");   // events while the first reload waits for the setup
    QTest::addColumn<int>("reloads");
    QTest::newRow("one event") << 1 << 0 << 1;
    QTest::newRow("a burst while idle") << 300 << 0 << 1;
    QTest::newRow("a burst during the reload") << 1 << 300 << 2;
    QTest::newRow("bursts before and during") << 300 << 300 << 2;
}

void LifecycleTest::setupChangeBurstsCoalesce() {
    QFETCH(int, before);
    QFETCH(int, during);
    QFETCH(int, reloads);
    Rig rig;
    rig.Start();
    const int start = rig.life->ReinitializeCount();
    rig.setup.notLoadedAnswers = 2;   // the first reload waits, and the events come in then
    bool fired = false;
    rig.setup.onSetupLoadQuery = [&] {
        if (fired || !rig.life->Busy()) return;
        fired = true;
        for (int i = 0; i < during; ++i) rig.life->OnSetupChanged("{another-client}");
    };
    for (int i = 0; i < before; ++i) rig.life->OnSetupChanged("{another-client}");
    QCOMPARE(rig.life->ReinitializeCount(), start);
    rig.executor.AdvanceTime(std::chrono::milliseconds(3 * RtuLifecycle::kReinitSettleMs));
    QCOMPARE(rig.life->ReinitializeCount() - start, reloads);
    QVERIFY(!rig.life->ReinitializePending());
    QVERIFY(rig.life->PollTimerActive());
    // Nothing more comes later either.
    rig.executor.AdvanceTime(std::chrono::seconds(10));
    QCOMPARE(rig.life->ReinitializeCount() - start, reloads);
}

void LifecycleTest::repeatedReinitializationKeepsCountsFlat() {
    Rig rig;
    rig.setup.general->Stations = "ST1,ST2";
    rig.Start();
    auto counts = [&] {
        return std::array<std::size_t, 5>{rig.life->Data().Count(), rig.life->Control().Count(),
                                          rig.life->Catalogue().ListAllItems().size(),
                                          static_cast<std::size_t>(rig.Lines().size()),
                                          static_cast<std::size_t>(rig.window.ChildWindowCount())};
    };
    const auto settle = std::chrono::milliseconds(RtuLifecycle::kReinitSettleMs);
    rig.life->OnSetupChanged("{another-client}");
    rig.executor.AdvanceTime(settle);
    const auto first = counts();
    for (int i = 0; i < 50; ++i) {
        rig.life->OnSetupChanged("{another-client}");
        rig.executor.AdvanceTime(settle);
    }
    QCOMPARE(rig.life->ReinitializeCount(), 52);
    QCOMPARE(counts(), first);
}

void LifecycleTest::shutdownCommandClosesWithoutConfirmation() {
    Rig rig;
    rig.window.SetExitConfirmTimeout(60000);  // a dialog would block the test for a minute
    rig.Start();
    rig.life->OnShutdownCommand();
    QVERIFY(!rig.window.Action(QStringLiteral("FileResetAll1"))->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!rig.window.isVisible(), 5000);
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    QVERIFY(rig.life->ForcedShutdown());
    QCOMPARE(rig.connection.releases, 1);
    QCOMPARE(rig.window.Caption(), std::string("*** Shutting Down ZK Rtu ... Please Wait ***"));
    QVERIFY(!rig.life->PollTimerActive());
}

void LifecycleTest::exitConfirmationSelfClosesAndReadOnlyMayNotExit() {
    Rig rig;
    rig.Start();
    // Full access, nobody answers: the dialog goes away by itself and the server stays.
    rig.window.close();
    QVERIFY(rig.window.isVisible());

    // A user with read-only access only hears that they may not.
    rig.life->OnUserChanged("{another-client}", "BOB", EncipherText("2"));
    QCOMPARE(rig.window.StatusPanel(0)->text(), QStringLiteral("BOB\\READ-ONLY"));
    bool sawOnlyOk = false;
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<TfrmExitConfirm*>(QApplication::activeModalWidget());
        if (!dialog) return;
        sawOnlyOk = dialog->CancelButton() == nullptr &&
                    dialog->findChild<QLabel*>(QStringLiteral("Message"))->text() ==
                        QStringLiteral("You don't have the previlige to shut down the application.");
        dialog->OkButton()->click();
    });
    rig.window.close();
    QVERIFY(sawOnlyOk);
    QVERIFY(rig.window.isVisible());

    // Our own login broadcast coming back changes nothing.
    rig.life->OnUserChanged(kServerIdentity, "EVE", EncipherText("1"));
    QCOMPARE(rig.window.StatusPanel(0)->text(), QStringLiteral("BOB\\READ-ONLY"));

    // Full access and OK: the window closes.
    rig.life->OnUserChanged("{another-client}", "ANN", EncipherText("1"));
    QTimer::singleShot(0, [&] {
        if (auto* dialog = qobject_cast<TfrmExitConfirm*>(QApplication::activeModalWidget())) dialog->OkButton()->click();
    });
    rig.window.close();
    QVERIFY(!rig.window.isVisible());
}

void LifecycleTest::setupResetVariants_data() {
    QTest::addColumn<int>("variant");
    QTest::addColumn<QString>("item");
    QTest::addColumn<int>("loads");
    QTest::addColumn<bool>("newStatusWindow");
    QTest::newRow("plain") << 1 << "RESETSETUP" << 1 << false;
    QTest::newRow("all") << 2 << "RESETSETUP,ALL" << 1 << true;
    QTest::newRow("dde") << 3 << "RESETSETUP,DDE" << 0 << false;
}

void LifecycleTest::setupResetVariants() {
    QFETCH(int, variant);
    QFETCH(QString, item);
    QFETCH(int, loads);
    QFETCH(bool, newStatusWindow);
    Rig rig;
    rig.Start();
    const int queriesBefore = rig.setup.setupLoadQueries;
    TPollStatusForm* before = rig.window.StatusForm();
    // A record the polls read is kept until a reset loads the setup again.
    rig.life->Setup()->GetStation("ST1");
    const int stationQueries = rig.setup.stationQueries;
    rig.life->PostSetupReset(variant);
    QTRY_COMPARE(rig.life->Control().Snapshot(item.toStdString()).value_or(TDataItem{}).value, std::string("1"));
    QCOMPARE(rig.setup.setupLoadQueries - queriesBefore, loads);
    rig.life->Setup()->GetStation("ST1");
    QCOMPARE(rig.setup.stationQueries - stationQueries, loads);
    QCOMPARE(rig.window.StatusForm() != before, newStatusWindow);
    QVERIFY(rig.life->PollTimerActive());
}

void LifecycleTest::timeChangeRecomputesSchedule() {
    Rig rig;
    rig.Start();
    const int passes = rig.scheduler.passes;
    rig.life->OnTimeChange();
    QVERIFY(rig.Shows(QStringLiteral("System time change detected")));
    QCOMPARE(rig.scheduler.lastTick, SecondsNow(rig.clock) - 10);
    QCOMPARE(rig.scheduler.passes, passes + 1);
    QVERIFY(rig.life->PollTimerActive());
}

void LifecycleTest::saveItemsRoundTrip() {
    QTemporaryDir home;
    {
        Rig rig(true, home.path());
        rig.setup.general->Stations = "ST1";
        rig.setup.server->SaveItems = true;
        rig.Start();
        rig.life->Data().WriteValue("ST1.WL", "12.5");
        rig.life->OnTerminationSignal();
        QTRY_VERIFY_WITH_TIMEOUT(!rig.window.isVisible(), 5000);
        QVERIFY(QFile::exists(home.path() + "/RTUDATA.DAT"));
    }
    {
        Rig rig(true, home.path());
        rig.setup.general->Stations = "ST1";
        rig.setup.server->SaveItems = true;
        rig.Start();
        std::string value;
        QVERIFY(rig.life->Data().ReadValue("ST1.WL", value));
        QCOMPARE(value, std::string("12.5"));
        rig.life->Data().WriteValue("ST1.WL", "13.0");
        // Without SaveItems nothing is written at exit...
        rig.setup.server->SaveItems = false;
        rig.life->FileResetAll1Execute();
        rig.life->OnShutdownCommand();
        QTRY_VERIFY_WITH_TIMEOUT(!rig.window.isVisible(), 5000);
    }
    {
        // ...so the next start with SaveItems finds the earlier value.
        Rig rig(true, home.path());
        rig.setup.server->SaveItems = true;
        rig.Start();
        std::string value;
        QVERIFY(rig.life->Data().ReadValue("ST1.WL", value));
        QCOMPARE(value, std::string("12.5"));
    }
}

// What a kill -9 leaves: the value file as the last checkpoint wrote it, read by a fresh
// database without any orderly shutdown in between.
static std::string SavedValue(const QString& home, const std::string& item) {
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase db(nullptr, catalogue);
    if (!db.LoadDatabaseFile((home + "/RTUDATA.DAT").toStdString())) return "<no file>";
    std::string value;
    return db.PeekValue(item, value) ? value : "<no item>";
}

void LifecycleTest::checkpointSurvivesKill() {
    QTemporaryDir home;
    Rig rig(true, home.path());
    rig.setup.general->Stations = "ST1";
    rig.setup.server->SaveItems = true;
    rig.Start();
    const auto interval = rig.life->Checkpoint().Settings().interval;
    QCOMPARE(interval, std::chrono::seconds(60));
    rig.life->Data().WriteValue("ST1.WL", "12.5");
    // Within one interval the write may be lost; once the interval has passed it is on disk.
    rig.executor.AdvanceTime(interval - std::chrono::seconds(2));
    QCOMPARE(SavedValue(home.path(), "ST1.WL"), std::string("<no file>"));
    rig.executor.AdvanceTime(std::chrono::seconds(2));
    QCOMPARE(SavedValue(home.path(), "ST1.WL"), std::string("12.5"));
    // Nothing written since: no save, however long it stays quiet.
    const int saves = rig.life->Checkpoint().Saves();
    rig.executor.AdvanceTime(10 * interval);
    QCOMPARE(rig.life->Checkpoint().Saves(), saves);
    // A large change is saved within seconds, not at the end of the interval.
    const std::uint64_t large = rig.life->Checkpoint().Settings().largeChange;
    for (std::uint64_t i = 0; i < large; ++i) rig.life->Data().WriteValue("ST1.V" + std::to_string(i % 50), std::to_string(i));
    rig.executor.AdvanceTime(ValueCheckpointSettings::kLargeChangeGap);
    QCOMPARE(SavedValue(home.path(), "ST1.V49"), std::to_string(large - 1));
    QCOMPARE(rig.life->Checkpoint().Saves(), saves + 1);
    // Without "Save real-time data items" no checkpoint writes either.
    rig.setup.server->SaveItems = false;
    rig.life->FileResetAll1Execute();
    rig.life->Data().WriteValue("ST1.WL", "99");
    rig.executor.AdvanceTime(2 * interval);
    QCOMPARE(SavedValue(home.path(), "ST1.WL"), std::string("12.5"));
}

void LifecycleTest::statusWindowKeepsNewest512Lines() {
    Rig rig;
    rig.window.ShowNewStatusWindow();
    for (int i = 0; i < 600; ++i) rig.router.PostStatus("line " + std::to_string(i));
    const QStringList lines = rig.Lines();
    QCOMPARE(lines.size(), 512);
    QVERIFY(lines.first().endsWith(QStringLiteral("    line 599.")));
    QVERIFY(lines.last().endsWith(QStringLiteral("    line 88.")));
    // Lines from a worker thread arrive on the main thread, in order.
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) rig.router.PostStatus("worker " + std::to_string(i));
    });
    worker.join();
    QTRY_VERIFY(rig.Lines().first().endsWith(QStringLiteral("    worker 2.")));
    QVERIFY(rig.Lines().at(2).endsWith(QStringLiteral("    worker 0.")));
}

void LifecycleTest::closedStatusWindowDropsLinesUntilReinit() {
    Rig rig;
    rig.Start();
    rig.window.StatusForm()->parentWidget()->close();
    QTRY_VERIFY(rig.window.StatusForm() == nullptr);
    QVERIFY(!rig.router.HasView());
    rig.router.PostStatus("nobody sees this");  // dropped, no crash
    rig.life->FileResetAll1Execute();
    QVERIFY(rig.window.StatusForm() != nullptr);
    QVERIFY(!rig.Shows(QStringLiteral("nobody sees this")));
    QVERIFY(rig.Shows(QStringLiteral("Retrieving setup parameters from ZK Setup..")));
    QCOMPARE(rig.window.MdiArea()->subWindowList().size(), 1);
}

void LifecycleTest::debugMenuAndHints() {
    FakeClock clock;
    StatusRouter router(nullptr, clock);
    TZKDurIrezaForm plain(router, false);
    TZKDurIrezaForm debug(router, true);
    QVERIFY(!plain.DebugMenu()->menuAction()->isVisible());
    QVERIFY(debug.DebugMenu()->menuAction()->isVisible());
    QAction* reinit = plain.Action(QStringLiteral("FileResetAll1"));
    QCOMPARE(reinit->text(), QStringLiteral("Re&Initialize Params"));
    QCOMPARE(reinit->toolTip(), QStringLiteral("Refresh setup parameters and reinitialize com port(s)"));
    QCOMPARE(reinit->statusTip(), QStringLiteral("Refresh setup parameters and reinitialize com port(s) - Polling will be shut down."));
    QCOMPARE(plain.Action(QStringLiteral("OptionsResetTables1"))->statusTip(),
             QStringLiteral("Clear rating tables from ZK Rtu memory to force a reload of the rating tables."));
    // Parts not built yet: present, disabled; "Clear Status Messages" never does anything.
    QVERIFY(!plain.Action(QStringLiteral("OptionsControlFunctions1"))->isEnabled());
    plain.SetActionAvailable(QStringLiteral("OptionsControlFunctions1"), true);
    QVERIFY(plain.Action(QStringLiteral("OptionsControlFunctions1"))->isEnabled());
    plain.SetActionAvailable(QStringLiteral("OptionsClearStatus1"), true);
    QVERIFY(!plain.Action(QStringLiteral("OptionsClearStatus1"))->isEnabled());
    // The long hint of the action under the mouse goes to status panel 2.
    reinit->showStatusText(&plain);
    QCOMPARE(plain.StatusPanel(2)->text(), reinit->statusTip());
}

void LifecycleTest::unreachableSetupServerIsNamedAndStartedAgain() {
    Rig rig;
    rig.setup.stations["ST1"] = TStationSetup{};
    rig.Start();
    RtuCommandHost host(*rig.life);
    TStationSetup out;
    QVERIFY(!host.FindStation("NOPE", out));
    QCOMPARE(host.SetupProblem(), std::string());   // simply unknown

    rig.setup.unreachable = true;
    rig.connection.restartWorks = false;
    QVERIFY(!host.FindStation("ST1", out));
    QCOMPARE(host.SetupProblem(), std::string("the setup server ZK Setup is unreachable"));
    const QString line = QStringLiteral(
        "Error 5: ZK Setup is not answering; commands that need the setup cannot run. Starting it again");
    QVERIFY(rig.Shows(line));
    // The start runs from the event loop, not inside the command's call.
    QCOMPARE(rig.connection.restarts, 0);
    rig.executor.RunPending();
    QCOMPARE(rig.connection.restarts, 1);
    QVERIFY(rig.Shows(QStringLiteral("Error 5: ZK Setup could not be started again")));
    // Every further failing command does not start it again at once: it waits the back-off.
    for (int i = 0; i < 20; ++i) QVERIFY(!host.FindStation("ST1", out));
    rig.executor.AdvanceTime(std::chrono::milliseconds(RtuLifecycle::kSetupRestartBackoffMs - 1000));
    QCOMPARE(rig.connection.restarts, 1);
    rig.executor.AdvanceTime(std::chrono::milliseconds(1000));
    rig.connection.restartWorks = true;
    QVERIFY(!host.FindStation("ST1", out));
    rig.executor.RunPending();
    QCOMPARE(rig.connection.restarts, 2);
    QVERIFY(rig.Shows(QStringLiteral("ZK Setup is running again")));
    rig.setup.unreachable = false;
    QVERIFY(host.FindStation("ST1", out));
    QCOMPARE(host.SetupProblem(), std::string());
}

void LifecycleTest::commandHostCachesStationUntilSetupReload() {
    Rig rig;
    TStationSetup st1;
    st1.Name = "ST1";
    st1.RtuName = "RTU-ONE";
    rig.setup.stations["ST1"] = st1;
    rig.Start();
    RtuCommandHost host(*rig.life);
    TStationSetup out;
    QVERIFY(host.FindStation("ST1", out));
    QCOMPARE(out.RtuName, std::string("RTU-ONE"));
    QVERIFY(host.FindStation("st1", out));
    QCOMPARE(rig.setup.stationQueries, 1);
    QVERIFY(!host.FindStation("NOPE", out));
    // A reload of the setup makes the cached station stale.
    rig.setup.stations["ST1"].RtuName = "RTU-NEW";
    QVERIFY(host.FindStation("ST1", out));
    rig.life->FileResetAll1Execute();
    QVERIFY(host.FindStation("ST1", out));
    QCOMPARE(out.RtuName, std::string("RTU-NEW"));
    // No scheduler part yet: no group to trigger; POLLINFO is empty, and absent while the
    // status window is closed.
    QVERIFY(!host.TriggerPollGroup(1));
    QCOMPARE(host.PollInfo("STATUS"), std::optional<std::string>(std::string()));
    rig.window.StatusForm()->parentWidget()->close();
    QTRY_VERIFY(!host.PollInfo("STATUS").has_value());
}

namespace {
class Users final : public IUserDirectory {
public:
    bool UsersEnabled() const override { return true; }
    bool HasUser(const std::string& user) const override { return user == "BOB"; }
};
} // namespace

void LifecycleTest::currentUserComesFromSetupServerWhenUsersExist_data() {
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("access");
    QTest::addColumn<QString>("panel");
    QTest::addColumn<QString>("login");
    QTest::newRow("known read-only") << "BOB" << "2" << "BOB\\READ-ONLY" << "&LogOff";
    QTest::newRow("default account") << "TarnovaDefault" << "1" << "TarnovaDefault\\FULL" << "&LogOff";
    QTest::newRow("unknown user") << "MALLORY" << "1" << "NONE\\NONE" << "&LogOff";
    QTest::newRow("nobody") << "NONE" << "" << "NONE\\NONE" << "&Login";
}

void LifecycleTest::currentUserComesFromSetupServerWhenUsersExist() {
    QFETCH(QString, user);
    QFETCH(QString, access);
    QFETCH(QString, panel);
    QFETCH(QString, login);
    Rig rig;
    Users users;
    rig.setup.user = SetupUser{user.toStdString(), EncipherText(access.toStdString())};
    rig.Create();
    rig.life->SetUserDirectory(&users);
    rig.window.show();
    rig.life->FormShow();
    QCOMPARE(rig.window.StatusPanel(0)->text(), panel);
    QAction* loginAction = rig.window.Action(QStringLiteral("FileLoginUser1"));
    QCOMPARE(loginAction->text(), login);
    QVERIFY(loginAction->isEnabled());
}

namespace {
class CountingMonitors final : public IPortMonitors {
public:
    bool CreatePortMonitor(const std::string& port) override {
        created.push_back(port);
        return port != "BAD";
    }
    bool AllPortsIdle() const override { return idle; }
    void SetTracing(bool) override {}
    std::vector<std::string> created;
    bool idle = true;
};
} // namespace

void LifecycleTest::shutdownDuringReinitializationStartsNothingAfterIt() {
    Rig rig;
    CountingMonitors monitors;
    rig.setup.server->Ports = "COM1,BAD";
    rig.Create();
    rig.life->SetPortMonitors(&monitors);
    rig.window.show();
    rig.life->FormShow();
    QCOMPARE(monitors.created, (std::vector<std::string>{"COM1", "BAD"}));
    QVERIFY(rig.Shows(QStringLiteral("Error 706: Unable to initialize Communication Monitor for BAD")));

    // SIGTERM arrives while the setup server is still loading: the close runs inside the wait.
    rig.setup.notLoadedAnswers = 5;
    rig.setup.onSetupLoadQuery = [&] {
        if (rig.setup.setupLoadQueries == 3) rig.life->OnTerminationSignal();
    };
    monitors.created.clear();
    rig.life->FileResetAll1Execute();
    rig.executor.AdvanceTime(std::chrono::milliseconds(2 * RtuLifecycle::kSetupLoadLookMs));
    QCOMPARE(rig.setup.setupLoadQueries, 3);
    QVERIFY(rig.life->ForcedShutdown());
    QCoreApplication::processEvents();  // the window's queued close
    QVERIFY(!rig.window.isVisible());
    // The setup would have loaded by now: no look asks any more, and nothing starts.
    rig.executor.AdvanceTime(std::chrono::seconds(20));
    QCOMPARE(rig.setup.setupLoadQueries, 3);
    QVERIFY(monitors.created.empty());
    QVERIFY(!rig.life->PollTimerActive());
}

// With FinishPollsBeforeReinit, a reinitialization while a port polls waits for the poll to
// end as a timer: the call returns at once, nothing waits on the main thread, the reload
// follows the first look that finds every port idle, and a close meanwhile is taken.
void LifecycleTest::aReinitializationThatWaitsForPollsHoldsNothingUp() {
    Rig rig;
    CountingMonitors monitors;
    rig.setup.server->Ports = "COM1";
    rig.setup.server->FinishPollsBeforeReinit = true;
    rig.Create();
    rig.life->SetPortMonitors(&monitors);
    rig.window.show();
    rig.life->FormShow();
    QCOMPARE(monitors.created, std::vector<std::string>{"COM1"});

    monitors.created.clear();
    monitors.idle = false;
    rig.life->FileResetAll1Execute();
    QVERIFY(rig.life->WaitingForPolls());
    QVERIFY(rig.Shows(QStringLiteral("Reinitialization waits for the polls under way to end")));
    rig.executor.AdvanceTime(std::chrono::seconds(5));
    QVERIFY(monitors.created.empty());
    QVERIFY(rig.life->WaitingForPolls());

    monitors.idle = true;
    rig.executor.AdvanceTime(std::chrono::milliseconds(RtuLifecycle::kPollsEndLookMs));
    QVERIFY(!rig.life->WaitingForPolls());
    QCOMPARE(monitors.created, std::vector<std::string>{"COM1"});

    // Again, and this time the operator closes the program meanwhile.
    monitors.created.clear();
    monitors.idle = false;
    rig.life->FileResetAll1Execute();
    QVERIFY(rig.life->WaitingForPolls());
    QVERIFY(rig.life->CloseQuery([](bool) { return true; }));
    rig.life->BeginShutdown();
    monitors.idle = true;
    rig.executor.AdvanceTime(std::chrono::seconds(1));
    QVERIFY(monitors.created.empty());
    QVERIFY(!rig.life->WaitingForPolls());
}

namespace {
// A part that stops a moment after the shutdown began, as the automation object does.
class PausingPart final : public IServerPart {
public:
    void Start(RtuLifecycle& life) override { life_ = &life; }
    void ShutdownStarting(const std::string&) override {
        hold_ = life_->HoldExit();
        stop_ = life_->Executor().Schedule(kPause, [this] {
            stopped = true;
            hold_.Release();
        });
    }
    static constexpr std::chrono::milliseconds kPause{500};
    bool stopped = false;

private:
    RtuLifecycle* life_ = nullptr;
    ExitHold hold_;
    Timer stop_;
};
} // namespace

// The window goes at once, but the program ends (the window's closed()) only once every part
// has stopped; the main thread is not held meanwhile.
void LifecycleTest::theProgramEndsOnceEveryPartHasStopped() {
    Rig rig;
    rig.life = std::make_unique<RtuLifecycle>(rig.window, rig.router, rig.connection, rig.clock, rig.Options());
    auto part = std::make_unique<PausingPart>();
    PausingPart& pausing = *part;
    rig.life->AddPart(std::move(part));
    rig.window.Bind(rig.life.get());
    rig.life->FormCreate();
    rig.window.show();
    rig.life->FormShow();

    QSignalSpy ended(&rig.window, &TZKDurIrezaForm::closed);
    rig.life->OnShutdownCommand();
    QCoreApplication::processEvents();  // the window's queued close
    QVERIFY(!rig.window.isVisible());
    rig.executor.AdvanceTime(PausingPart::kPause - std::chrono::milliseconds(1));
    QVERIFY(!pausing.stopped);
    QCOMPARE(ended.count(), 0);
    rig.executor.AdvanceTime(std::chrono::milliseconds(1));
    QVERIFY(pausing.stopped);
    QCOMPARE(ended.count(), 1);
}

namespace {
// A setup server being started: the connection answers when the test says, also after a
// Release, as a start already under way might.
class LateSetupConnection final : public ISetupConnection {
public:
    explicit LateSetupConnection(ISetupServer& server) : server_(server) {}
    void Connect(IExecutor&, std::function<void(ISetupServer*)> connected) override { pending_ = std::move(connected); }
    void Release() override { ++releases; }
    bool Pending() const { return static_cast<bool>(pending_); }
    void Answer(bool running) {
        if (auto connected = std::exchange(pending_, nullptr)) connected(running ? &server_ : nullptr);
    }
    int releases = 0;

private:
    ISetupServer& server_;
    std::function<void(ISetupServer*)> pending_;
};
} // namespace

// FormShow returns while zksetup is being started; the start goes on with its answer, and a
// shutdown meanwhile is taken and leaves nothing started, whatever the answer.
void LifecycleTest::theStartWaitsForTheSetupServerToBeStarted() {
    struct Case {
        const char* name;
        bool running;
        bool shutDownFirst;
    };
    for (const Case c : {Case{"up", true, false}, Case{"never up", false, false}, Case{"up after a shutdown", true, true}}) {
        Rig rig;
        LateSetupConnection late(rig.setup);
        rig.life = std::make_unique<RtuLifecycle>(rig.window, rig.router, late, rig.clock, rig.Options());
        rig.window.Bind(rig.life.get());
        rig.life->FormCreate();
        rig.window.show();
        rig.life->FormShow();
        QVERIFY2(late.Pending(), c.name);
        QVERIFY2(!rig.life->Halted() && !rig.life->PollTimerActive(), c.name);
        if (c.shutDownFirst) {
            rig.life->OnTerminationSignal();
            QCoreApplication::processEvents();  // the window's queued close
            QVERIFY2(!rig.window.isVisible(), c.name);
            QCOMPARE(late.releases, 1);
        }
        late.Answer(c.running);
        rig.executor.AdvanceTime(std::chrono::minutes(1));
        QCOMPARE(rig.life->PollTimerActive(), c.running && !c.shutDownFirst);
        QCOMPARE(rig.life->Halted(), !c.running);
        QCOMPARE(rig.setup.setupLoadQueries, c.running && !c.shutDownFirst ? 1 : 0);
        rig.window.Bind(nullptr);
        rig.life.reset();
    }
}

QTEST_MAIN(LifecycleTest)
#include "lifecycle_test.moc"
