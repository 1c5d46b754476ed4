// The poll groups in the windows (offscreen): the selection dialog, the schedule panel and
// status bar panel 1 of the real main window, the closed-status-window message, and the
// scheduler wired into the lifecycle with the two Polling actions.
#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

#include "app/rtu_lifecycle.h"
#include "app/status_router.h"
#include "core/text_format.h"
#include "tests/app/fake_setup_server.h"
#include "tests/sched/sched_fakes.h"
#include "ui/poll_group_select_dialog.h"
#include "ui/poll_group_wiring.h"
#include "ui/poll_status_form.h"
#include "ui/zk_durireza_form.h"

using namespace zk;
using namespace zk::test;

namespace {

ProgramTime At(int hour, int minute, int second) { return EncodeSeconds(2026, 12, 12, hour, minute, second); }

TPollGroupList TwoGroups() {
    TPollGroupList list;
    TPollGroup a;
    a.Number = 3;
    a.Setup = GroupSetup("RIVER", "ST1,ST2", 3600, 600);
    a.Setup.Description = "River gauges";
    a.Setup.PollTypeOverride = 3;
    a.Setup.ClockMode = 2;
    a.Setup.Control = "SELECTCONTROL,%p,GATE";
    list.Add(a);
    TPollGroup b;
    b.Number = 9;
    b.Setup = GroupSetup("RAIN", "ST3", 900, 0);
    list.Add(b);
    return list;
}

QStringList Items(QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
    return out;
}

// Answers the next modal dialog once it shows.
void WhenModal(std::function<void(QWidget*)> answer) {
    QTimer::singleShot(0, [answer] {
        QWidget* w = QApplication::activeModalWidget();
        if (!w) {
            WhenModal(answer);
            return;
        }
        answer(w);
    });
}

QLabel* Label(QWidget* form, const char* name) { return form->findChild<QLabel*>(QString::fromLatin1(name)); }

// The main window bound to a lifecycle over the demo's poll group on a fake clock, and the
// server's poll groups queueing on a recorded COM1; no schedule panel yet.
struct DemoGroupRig {
    explicit DemoGroupRig(const std::string& control = {}) {
        UseDemoPollGroup(setup);
        if (!control.empty()) setup.groups["1"].Control = control;
        RtuLifecycleOptions options;
        options.home = dir.path().toStdString() + "/";
        options.runProgram = [](const std::string&) { return true; };
        life = std::make_unique<RtuLifecycle>(window, router, connection, clock, options);
        window.Bind(life.get());
        groups = std::make_unique<TPollGroups>(*life, clock);
        groups->Host().SetPorts(&ports);
    }
    ~DemoGroupRig() {
        window.Bind(nullptr);
        life->FormClose();
        groups.reset();
    }
    void Start() {
        life->FormCreate();
        window.show();
        life->FormShow();
    }
    // Runs the poll timer until the next group queues something (at most a minute); how many
    // requests it queued.
    std::size_t NextRun() {
        const std::size_t before = ports.Queued();
        for (int i = 0; i < 61 && ports.Queued() == before; ++i) {
            clock.Advance(std::chrono::seconds{1});
            life->PollTimerTimer();
        }
        return ports.Queued() - before;
    }

    QTemporaryDir dir;
    FakeClock clock;
    StatusRouter router{nullptr, clock};
    TZKDurIrezaForm window{router, false};
    PollGroupSetupServer setup;
    FakeSetupConnection connection{&setup};
    RecordingPorts ports{{"COM1"}};
    std::unique_ptr<RtuLifecycle> life;
    std::unique_ptr<TPollGroups> groups;
};

} // namespace

class ScheduleUiTest : public QObject {
    Q_OBJECT
private slots:
    void selectionDialogShowsTheGroups();
    void selectionDialogAnswers();
    void schedulePanelAndClosedStatusWindow();
    void lifecycleRunsTheDemoGroupWithTheActions();
    void theGroupsRunWithoutTheirPanel();
};

void ScheduleUiTest::selectionDialogShowsTheGroups() {
    const TPollGroupList groups = TwoGroups();
    TPollGroupSelectForm form(groups, {"3", "9"});
    QCOMPARE(form.windowTitle(), QStringLiteral("Select Poll Group"));
    // Each group by its number and its name; OK still answers the number.
    QCOMPARE(Items(form.GroupList()), (QStringList{"3  RIVER", "9  RAIN"}));
    // Nothing selected: the first group is shown.
    QCOMPARE(Items(form.findChild<QListWidget*>("Stations")), (QStringList{"ST1", "ST2"}));
    QCOMPARE(form.Detail("Description")->text(), QStringLiteral("River gauges"));
    QCOMPARE(form.Detail("BaseTime")->text(), QString::fromStdString(FormatList("%t", {600})));
    QCOMPARE(form.Detail("Interval")->text(), QString::fromStdString(FormatList("%t", {3600})));
    QCOMPARE(form.Detail("PollType")->text(), QStringLiteral("Current"));
    QCOMPARE(form.Detail("TimeSync")->text(), QStringLiteral("Yes"));
    QCOMPARE(form.Detail("Control")->text(), QStringLiteral("SELECTCONTROL,%p,GATE"));
    QVERIFY(form.Warning()->isHidden());

    form.GroupList()->setCurrentRow(1);
    QCOMPARE(Items(form.findChild<QListWidget*>("Stations")), (QStringList{"ST3"}));
    QCOMPARE(form.Detail("PollType")->text(), QStringLiteral("None"));
    QCOMPARE(form.Detail("TimeSync")->text(), QStringLiteral("No"));

    const TPollGroupList none;
    TPollGroupSelectForm empty(none, {});
    QCOMPARE(empty.Warning()->text(),
             QStringLiteral("No pollgorups defined. Please go to ZK Derozer to define pollgroups."));
}

void ScheduleUiTest::selectionDialogAnswers() {
    const TPollGroupList groups = TwoGroups();
    auto press = [](QWidget* w, QDialogButtonBox::StandardButton which) {
        w->findChild<QDialogButtonBox*>("Buttons")->button(which)->click();
    };
    {
        TPollGroupSelectForm form(groups, {"3", "9"});
        WhenModal([&](QWidget* w) {
            form.GroupList()->setCurrentRow(1);
            press(w, QDialogButtonBox::Ok);
        });
        QCOMPARE(form.Choose(), std::optional<int>(9));
    }
    {
        // OK at once runs the group whose details are shown: the first.
        TPollGroupSelectForm form(groups, {"3", "9"});
        QVERIFY(form.GroupList()->item(0)->isSelected());
        WhenModal([&](QWidget* w) { press(w, QDialogButtonBox::Ok); });
        QCOMPARE(form.Choose(), std::optional<int>(3));
    }
    {
        // The shown group cannot be deselected (a ctrl-click would leave OK running nothing).
        TPollGroupSelectForm form(groups, {"3", "9"});
        form.GroupList()->setCurrentRow(1);
        form.GroupList()->clearSelection();
        QVERIFY(form.GroupList()->item(1)->isSelected());
        WhenModal([&](QWidget* w) { press(w, QDialogButtonBox::Ok); });
        QCOMPARE(form.Choose(), std::optional<int>(9));
    }
    {
        TPollGroupSelectForm form(groups, {"GROUP3"});
        WhenModal([&](QWidget* w) { press(w, QDialogButtonBox::Ok); });
        QCOMPARE(form.Choose(), std::optional<int>(0));  // not a number
    }
    {
        TPollGroupSelectForm form(groups, {"3", "9"});
        WhenModal([&](QWidget* w) {
            form.GroupList()->setCurrentRow(0);
            press(w, QDialogButtonBox::Cancel);
        });
        QCOMPARE(form.Choose(), std::optional<int>());
    }
}

void ScheduleUiTest::schedulePanelAndClosedStatusWindow() {
    TestClock clock;
    StatusRouter router(nullptr, clock.fake);
    TZKDurIrezaForm window(router, false);
    window.show();
    window.ShowNewStatusWindow();
    FakeRunHost host;
    host.Add(Station("ST1", "COM1", 3));
    host.Add(Station("ST2", "COM1", 3));
    PollGroupSetupServer setup;
    setup.groups["1"] = GroupSetup("DEMO", "ST1,ST2", 60, 0);
    host.setup = &setup;
    TScheduleView view(window);
    TPollScheduler scheduler(host, view, clock.fake);

    clock.SetTime(At(10, 0, 30));
    TVUVAzevarSetup server;
    server.PollGroups = "1";
    scheduler.BuildPollGroups(server);
    scheduler.SetLastTick(clock.Now());
    scheduler.PollTimerTimer();
    scheduler.RefreshScheduleDisplay();

    TPollStatusForm* status = window.StatusForm();
    QVERIFY(status);
    const QString due = QString::fromStdString(FormatList("%j", {At(10, 1, 0)}));
    QCOMPARE(Label(status, "NextPollGroup")->text(), QStringLiteral("1"));
    QCOMPARE(Label(status, "NextPollTime")->text(), due);
    QCOMPARE(Items(status->findChild<QListWidget*>("NextStations")), (QStringList{"ST1", "ST2"}));
    QCOMPARE(window.StatusPanel(1)->text(), QStringLiteral("Poll: 1 at ") + due);
    bool captions = false;
    for (QLabel* l : status->findChildren<QLabel*>())
        captions = captions || l->text() == QStringLiteral("Stations in Next Poll Group");
    QVERIFY(captions);

    // The status window closes: the next tick shows the message and scheduling stops.
    window.MdiArea()->subWindowList().first()->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!window.StatusWindowOpen());
    clock.Advance(1);
    scheduler.PollTimerTimer();
    QMessageBox* box = view.Warning();
    QVERIFY(box);
    QCOMPARE(box->text(), QString::fromLatin1(kStatusClosedMessage));
    QVERIFY(box->button(QMessageBox::Ignore));
    QVERIFY(scheduler.Stopped());
    box->button(QMessageBox::Ignore)->click();
    QVERIFY(scheduler.WarningIgnored());
    scheduler.RefreshScheduleDisplay();
    QCOMPARE(window.StatusPanel(1)->text(), QStringLiteral("Disabled"));

    // "Trigger &Next Poll Group" with the window closed shows the message all the same.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!view.Warning());
    QVERIFY(!scheduler.TriggerNextPollGroup());
    QVERIFY(view.Warning());
    view.Warning()->button(QMessageBox::Ok)->click();
}

void ScheduleUiTest::lifecycleRunsTheDemoGroupWithTheActions() {
    DemoGroupRig rig("GETSTATUS,%p");  // through the command language, before each poll
    TZKDurIrezaForm& window = rig.window;
    RecordingPorts& ports = rig.ports;
    RtuLifecycle* life = rig.life.get();
    TPollGroupWiring wiring(window, *rig.groups);
    QCOMPARE(life->PollScheduler(), static_cast<IPollScheduler*>(&wiring.Scheduler()));
    QVERIFY(window.Action("PollingNextPollGroup1")->isEnabled());
    QVERIFY(window.Action("PollingAnyPollGroup1")->isEnabled());

    rig.Start();
    QVERIFY(window.StatusForm());
    QCOMPARE(wiring.Scheduler().Groups().Groups().size(), std::size_t{1});
    QCOMPARE(Label(window.StatusForm(), "NextPollGroup")->text(), QStringLiteral("1"));
    QVERIFY(window.StatusPanel(1)->text().startsWith(QStringLiteral("Poll: 1 at ")));

    // The poll timer runs the group on its own once its minute comes.
    QCOMPARE(rig.NextRun(), std::size_t{4});
    const auto& queued = ports.Monitor("COM1").requests;
    QCOMPARE(queued[0]->Command, std::string("GETSTATUS,ST1"));
    QCOMPARE(int(queued[0]->MsgType), int(mtGetStatus));
    QCOMPARE(queued[1]->Command, std::string("POLL,ST1,CURRENT"));
    std::string control;
    QVERIFY(life->Control().ReadValue("GETSTATUS,ST1", control));
    QCOMPARE(control, std::string("10"));
    std::string polling;
    QVERIFY(life->Data().ReadValue("$ISPOLLING", polling));
    QCOMPARE(polling, std::string("NO"));  // no port monitors to ask in this rig

    window.Action("PollingNextPollGroup1")->trigger();
    QCOMPARE(ports.Queued(), std::size_t{8});

    WhenModal([](QWidget* w) {
        auto* form = qobject_cast<TPollGroupSelectForm*>(w);
        QVERIFY(form);
        form->GroupList()->setCurrentRow(0);
        form->findChild<QDialogButtonBox*>("Buttons")->button(QDialogButtonBox::Ok)->click();
    });
    window.Action("PollingAnyPollGroup1")->trigger();
    QCOMPARE(ports.Queued(), std::size_t{12});

    // POLLGROUP from a client and POLLINFO reach the same scheduler.
    QCOMPARE(wiring.Scheduler().PollInfo("GROUP"), std::string("1"));
    QVERIFY(life->PollScheduler()->TriggerPollGroup(1));
    QCOMPARE(ports.Queued(), std::size_t{16});
}

void ScheduleUiTest::theGroupsRunWithoutTheirPanel() {
    // The poll groups are the server's, not the schedule panel's: in the windowed program
    // they run before a panel is made, while one shows them, and after it has gone.
    DemoGroupRig rig;
    rig.Start();
    QCOMPARE(rig.life->PollScheduler(), static_cast<IPollScheduler*>(&rig.groups->Scheduler()));
    QVERIFY(!rig.window.Action("PollingNextPollGroup1")->isEnabled());   // no panel, no actions
    const std::size_t perRun = rig.NextRun();
    QVERIFY(perRun > 0);
    QCOMPARE(rig.window.StatusPanel(1)->text(), QString());   // nobody showed the schedule

    {
        TPollGroupWiring wiring(rig.window, *rig.groups);
        QCOMPARE(rig.NextRun(), perRun);
        QVERIFY(rig.window.StatusPanel(1)->text().startsWith(QStringLiteral("Poll: 1 at ")));
    }
    const QString lastShown = rig.window.StatusPanel(1)->text();
    QCOMPARE(rig.NextRun(), perRun);
    QCOMPARE(rig.window.StatusPanel(1)->text(), lastShown);   // the panel's view has let go
    QVERIFY(!rig.groups->Scheduler().Stopped());
}

QTEST_MAIN(ScheduleUiTest)
#include "schedule_ui_test.moc"
