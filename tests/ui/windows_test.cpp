// The main window as the operator meets it after a start: the status window and the COM1
// monitor side by side in sight, and a monitor that closes while its port polls on. The whole
// chain is real (lifecycle, port runtimes, monitor set, monitor windows) over a pty standing
// in for COM1; time of the lifecycle and of the port runs on manual executors.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "app/access_level.h"
#include "app/port_runtimes.h"
#include "app/rtu_lifecycle.h"
#include "app/status_router.h"
#include "frontends/port_registry.h"
#include "platform/executor.h"
#include "tests/app/fake_setup_server.h"
#include "tests/support/memory_setup_server.h"
#include "ui/child_arrangement.h"
#include "ui/exit_confirm.h"
#include "ui/monitor_form.h"
#include "ui/monitor_set.h"
#include "ui/poll_status_form.h"
#include "ui/zk_durireza_form.h"

using namespace zk;

namespace {

// The far end of COM1; nothing answers on it.
class Pty {
public:
    Pty() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) qFatal("no pty");
    }
    ~Pty() { ::close(master_); }
    std::string SlavePath() const { return ::ptsname(master_); }
    // What the port wrote so far.
    std::string Written() {
        char buf[512];
        for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) written_.append(buf, static_cast<std::size_t>(n));
        return written_;
    }

private:
    int master_;
    std::string written_;
};

// A setup of one station on one direct port, COM1, with the records the lifecycle loads.
class SiteSetup final : public test::MemorySetupServer {
public:
    SiteSetup() {
        general.Stations = "ST1";
        server.Ports = "COM1";
        TComSetup com;
        com.Name = "COM1";
        com.PortType = kPortDirect;
        com.Baud = 115200;
        com.Handshake = false;
        ports["COM1"] = com;
        TStationSetup st;
        st.Name = st.RtuName = st.Addresses = "ST1";
        st.Ports = "COM1";
        stations["ST1"] = st;
    }
    std::optional<SetupArray> GetGeneral() override { return ToArray(general); }
    std::optional<SetupArray> GetServer() override { return ToArray(server); }
    std::optional<SetupArray> GetDataServer() override { return ToArray(TDataServerSetup{}); }
    std::optional<std::string> GetValue(const std::string& key) override {
        if (key == "SetupLoad") return std::string("OK");
        return MemorySetupServer::GetValue(key);
    }
    std::optional<SetupUser> GetUser() override { return user; }

    TGeneralSetup general;
    TVUVAzevarSetup server;
    SetupUser user{"NONE", ""};
};

struct Rig {
    Rig() {
        window.SetExitConfirmTimeout(100);
        ComPortMap devices;
        devices.Set(1, pty.SlavePath());
        RtuLifecycleOptions o;
        o.home = dir.path().toStdString() + "/";
        o.executor = &mainExecutor;
        o.runProgram = [](const std::string&) { return true; };
        life = std::make_unique<RtuLifecycle>(window, router, connection, mainExecutor.Clock(), o);
        runtimes = std::make_unique<TPortRuntimes>(*life, registry, portExecutor, devices, nullptr);
        monitors = std::make_unique<TMonitorSet>(window, *runtimes, registry);
        life->SetPortMonitors(runtimes.get());
        window.Bind(life.get());
    }
    ~Rig() {
        life->SetPortMonitors(nullptr);
        window.Bind(nullptr);
        monitors.reset();
        runtimes.reset();
        life.reset();
    }
    void Start() {
        life->FormCreate();
        window.show();
        life->FormShow();
    }
    QMdiSubWindow* StatusFrame() const {
        return window.StatusForm() ? qobject_cast<QMdiSubWindow*>(window.StatusForm()->parentWidget()) : nullptr;
    }
    TMonitorForm* Monitor() const {
        const auto list = monitors->Monitors();
        return list.empty() ? nullptr : list.front();
    }
    QMdiSubWindow* MonitorFrame() const {
        return Monitor() ? qobject_cast<QMdiSubWindow*>(Monitor()->parentWidget()) : nullptr;
    }

    QTemporaryDir dir;
    Pty pty;
    ManualExecutor mainExecutor;
    ManualExecutor portExecutor;
    StatusRouter router{nullptr, mainExecutor.Clock()};
    TZKDurIrezaForm window{router, false};
    SiteSetup setup;
    test::FakeSetupConnection connection{&setup};
    TPortRegistry registry;
    std::unique_ptr<RtuLifecycle> life;
    std::unique_ptr<TPortRuntimes> runtimes;
    std::unique_ptr<TMonitorSet> monitors;
};

// The part of the MDI area a frame shows.
QRect Seen(const QMdiSubWindow* frame) { return frame->geometry().intersected(frame->mdiArea()->viewport()->rect()); }

// COM2.. beside the rig's COM1, each on a pty of its own, with their monitors.
void GiveMorePorts(Rig& rig, int count, std::vector<std::unique_ptr<Pty>>& ptys) {
    ComPortMap devices;
    devices.Set(1, rig.pty.SlavePath());
    for (int i = 2; i < 2 + count; ++i) {
        const std::string name = "COM" + std::to_string(i);
        rig.setup.server.Ports += "," + name;
        rig.setup.ports[name] = rig.setup.ports["COM1"];
        rig.setup.ports[name].Name = name;
        ptys.push_back(std::make_unique<Pty>());
        devices.Set(i, ptys.back()->SlavePath());
    }
    rig.life->SetPortMonitors(nullptr);
    rig.monitors.reset();
    rig.runtimes = std::make_unique<TPortRuntimes>(*rig.life, rig.registry, rig.portExecutor, devices, nullptr);
    rig.monitors = std::make_unique<TMonitorSet>(rig.window, *rig.runtimes, rig.registry);
    rig.life->SetPortMonitors(rig.runtimes.get());
}

TfrmExitConfirm* Question(TMonitorForm* form) { return form->findChild<TfrmExitConfirm*>(); }

// A poll of ST1 queued on COM1 as a poll group queues it.
void QueuePoll(TPortRegistry& registry) {
    IRequestPort* port = registry.FindMonitor("COM1");
    QVERIFY(port);
    port->Enqueue(std::make_unique<TRtuMsg>(mtPollCurrent, priHigh, "ST1", "POLL,ST1,CURRENT", "", "ST1", "COM1",
                                            "ST1", "", "", ""));
}

} // namespace

class WindowsTest : public QObject {
    Q_OBJECT
private slots:
    void statusWindowAndMonitorAreBothInSightAfterStart();
    void statusWindowAndMonitorsShareTheAreaWhenArrangedBeforeShowing();
    void monitorsThatDoNotFitGoOnBelowAndHideNothing();
    void closingAMonitorAsksNothingAndItsPortPollsOn();
    void aClosedMonitorTakesItsControlsAlong();
    void aUserWithoutTheRightMayCloseAMonitorToo();
    void reinitializationClosesMonitorsWithoutAsking();
};

void WindowsTest::statusWindowAndMonitorAreBothInSightAfterStart() {
    Rig rig;
    rig.Start();
    QMdiSubWindow* status = rig.StatusFrame();
    QMdiSubWindow* monitor = rig.MonitorFrame();
    QVERIFY(status && monitor);
    QVERIFY2(!status->geometry().intersects(monitor->geometry()),
             qPrintable(QStringLiteral("status %1,%2 %3x%4 monitor %5,%6 %7x%8")
                            .arg(status->x()).arg(status->y()).arg(status->width()).arg(status->height())
                            .arg(monitor->x()).arg(monitor->y()).arg(monitor->width()).arg(monitor->height())));
    // Each shows a useful part of itself inside the area, not a sliver at an edge.
    for (QMdiSubWindow* frame : {status, monitor}) {
        QVERIFY(Seen(frame).height() >= 150);
        QCOMPARE(Seen(frame).width(), frame->mdiArea()->viewport()->width());
    }
    QVERIFY(status->geometry().bottom() < monitor->geometry().top());
    // The lines the operator must see are in the status window.
    bool loaded = false;
    for (const QString& line : rig.window.StatusForm()->Lines())
        loaded = loaded || line.contains(QStringLiteral("Setup loaded: stations ST1; ports COM1"));
    QVERIFY(loaded);
}

void WindowsTest::statusWindowAndMonitorsShareTheAreaWhenArrangedBeforeShowing() {
    // zkrtu-gui shows its window only after the core built the first windows; with two
    // monitors, they cascade below the status window and neither covers it.
    Rig rig;
    std::vector<std::unique_ptr<Pty>> more;
    GiveMorePorts(rig, 1, more);

    rig.window.resize(1600, 1100);
    rig.life->FormCreate();
    rig.life->FormShow();   // before the window shows
    QCOMPARE(rig.monitors->Monitors().size(), std::size_t{2});
    rig.window.show();
    QMdiSubWindow* status = rig.StatusFrame();
    QVERIFY(status);
    QList<QMdiSubWindow*> frames;
    for (TMonitorForm* form : rig.monitors->Monitors()) {
        auto* frame = qobject_cast<QMdiSubWindow*>(form->parentWidget());
        QVERIFY(!frame->geometry().intersects(status->geometry()));
        QVERIFY(Seen(frame).height() >= 150);
        frames << frame;
    }
    QVERIFY(Seen(status).height() >= 150);
    // The monitors side by side: neither hides the other.
    QVERIFY(!frames[0]->geometry().intersects(frames[1]->geometry()));

    // Tiled either way, no window is squeezed below the size its controls need, and none
    // covers another; the Window menu lists every open window.
    for (const char* action : {"WindowTileHorizontal1", "WindowTileVertical1"}) {
        rig.window.Action(QString::fromLatin1(action))->trigger();
        const QList<QMdiSubWindow*> all = rig.window.MdiArea()->subWindowList();
        QCOMPARE(all.size(), qsizetype{3});
        for (QMdiSubWindow* frame : all) {
            QVERIFY2(frame->height() >= UsableSize(frame).height() && frame->width() >= UsableSize(frame).width(),
                     action);
            for (QMdiSubWindow* other : all)
                QVERIFY2(other == frame || !frame->geometry().intersects(other->geometry()), action);
        }
    }
    QStringList listed;
    for (QAction* a : rig.window.WindowListActions()) listed << a->text();
    QCOMPARE(listed.size(), 3);
    QVERIFY2(listed.filter(QStringLiteral("Status")).size() == 1, qPrintable(listed.join('|')));
    QVERIFY2(listed.filter(QStringLiteral("COM2")).size() == 1, qPrintable(listed.join('|')));
}

void WindowsTest::monitorsThatDoNotFitGoOnBelowAndHideNothing() {
    // The demo's three monitors in a small window: tiling would squeeze them, so they keep
    // their usable size and continue below the area's edge, where the area scrolls to them.
    Rig rig;
    std::vector<std::unique_ptr<Pty>> more;
    GiveMorePorts(rig, 2, more);
    rig.window.resize(800, 600);
    rig.Start();
    QMdiSubWindow* status = rig.StatusFrame();
    QVERIFY(status);
    QVERIFY(Seen(status).height() >= 150);
    QList<QMdiSubWindow*> frames;
    for (TMonitorForm* form : rig.monitors->Monitors()) frames << qobject_cast<QMdiSubWindow*>(form->parentWidget());
    QCOMPARE(frames.size(), qsizetype{3});
    QVERIFY2(Seen(frames[0]).height() > 0, "the first monitor starts in sight");
    for (QMdiSubWindow* frame : frames) {
        QVERIFY(frame->width() >= UsableSize(frame).width() && frame->height() >= UsableSize(frame).height());
        QVERIFY(!frame->geometry().intersects(status->geometry()));
        for (QMdiSubWindow* other : frames) QVERIFY(other == frame || !frame->geometry().intersects(other->geometry()));
    }
}

void WindowsTest::closingAMonitorAsksNothingAndItsPortPollsOn() {
    // The port is the server's, the window only shows it: closing the window needs no
    // question and leaves the port running, registered and polling.
    Rig rig;
    rig.Start();
    QPointer<TMonitorForm> form = rig.Monitor();
    QVERIFY(form);
    TMonInfo* runtime = form->Runtime();
    QVERIFY(runtime);
    QPointer<QMdiSubWindow> frame = rig.MonitorFrame();
    QVERIFY(frame->close());
    QVERIFY(!Question(form));
    QVERIFY(!QApplication::activeModalWidget());
    QTRY_VERIFY(frame.isNull());
    QVERIFY(form.isNull());
    QVERIFY(rig.window.StatusForm());   // only the monitor went

    QCOMPARE(rig.registry.Find("COM1"), runtime);
    QCOMPARE(rig.runtimes->Runtime("COM1"), runtime);
    QVERIFY(runtime->Hlr()->IsOpen());
    QVERIFY(!runtime->AbortState());
    // A poll queued now goes out on the line.
    QueuePoll(rig.registry);
    QTRY_VERIFY(rig.pty.Written().find("ST1/") != std::string::npos);
    // The port's lines go on into its pages with no window to show them.
    runtime->Status().Trace("still running");
    QTRY_VERIFY(rig.registry.GetPortInfo("COM1", "STATUS").find("still running.") != std::string::npos);
}

void WindowsTest::aClosedMonitorTakesItsControlsAlong() {
    // While the window is open, CONTROL's abort switch works its box; once it is closed the
    // switches reach the port itself, and the decoder switch has no window to open.
    Rig rig;
    rig.Start();
    QPointer<TMonitorForm> form = rig.Monitor();
    rig.registry.SetSwitch("COM1", TPortSwitch::Abort, true);
    QVERIFY(form->AbortBox()->isChecked());
    QVERIFY(form->Runtime()->AbortState());
    rig.registry.SetSwitch("COM1", TPortSwitch::Abort, false);
    QVERIFY(!form->AbortBox()->isChecked());
    rig.registry.SetSwitch("COM1", TPortSwitch::Decoder, true);
    QVERIFY(form->DecoderOpen());
    QVERIFY(*rig.registry.GetSwitch("COM1", TPortSwitch::Decoder));

    rig.MonitorFrame()->close();
    QTRY_VERIFY(form.isNull());
    QCOMPARE(*rig.registry.GetSwitch("COM1", TPortSwitch::Decoder), false);
    rig.registry.SetSwitch("COM1", TPortSwitch::Decoder, true);   // nothing to open, nothing to crash
    rig.registry.SetSwitch("COM1", TPortSwitch::Abort, true);
    QVERIFY(rig.runtimes->Runtime("COM1")->AbortState());
}

void WindowsTest::aUserWithoutTheRightMayCloseAMonitorToo() {
    // A read-only user could not stop a port by closing its monitor before; closing one now
    // stops nothing, so nobody is asked or refused.
    Rig rig;
    rig.Start();
    rig.life->OnUserChanged("{another-client}", "BOB", EncipherText("2"));   // read only
    QVERIFY(!MayShutDown(rig.life->Access()));
    QPointer<TMonitorForm> form = rig.Monitor();
    TMonInfo* runtime = form->Runtime();
    QVERIFY(rig.MonitorFrame()->close());
    QVERIFY(!QApplication::activeModalWidget());
    QTRY_VERIFY(form.isNull());
    QCOMPARE(rig.registry.Find("COM1"), runtime);
    QVERIFY(runtime->Hlr()->IsOpen());
}

void WindowsTest::reinitializationClosesMonitorsWithoutAsking() {
    Rig rig;
    rig.Start();
    QPointer<TMonitorForm> first = rig.Monitor();
    rig.life->FileResetAll1Execute();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(first.isNull());
    QVERIFY(rig.Monitor());
    QVERIFY(!Question(rig.Monitor()));
    QVERIFY(!QApplication::activeModalWidget());
    // The new window shows the new runtime, the one the registry routes to.
    QCOMPARE(rig.Monitor()->Runtime(), rig.registry.Find("COM1"));
    QCOMPARE(rig.Monitor()->Runtime(), rig.runtimes->Runtime("COM1"));
}

QTEST_MAIN(WindowsTest)
#include "windows_test.moc"
