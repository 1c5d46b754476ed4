// The setup parameter editor against a real zksetup on the test's session bus: what it
// shows, what OK stores and fetches back, the entry checks, the folder question, a setup
// server that is gone at OK, the rights, and the main window's action end to end.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

#include "app/access_level.h"
#include "app/rtu_lifecycle.h"
#include "app/server_identity.h"
#include "app/setup_client.h"
#include "app/setup_connection.h"
#include "app/status_router.h"
#include "core/setup_server.h"
#include "platform/clock.h"
#include "tests/support/demo_site.h"
#include "tests/support/gui_lifecycle.h"
#include "tests/support/session_fakes.h"
#include "ui/rtu_parms_entry.h"
#include "ui/rtu_parms_form.h"
#include "ui/rtu_parms_wiring.h"
#include "ui/zk_durireza_form.h"

using namespace zk;

namespace {

// Taken from the ZK_BINARY_DIR macro given at build time; the editor's screenshot is saved in a
// folder beneath it.
const QString kBuild = QStringLiteral(ZK_BINARY_DIR);
// The client name the suite works under: it names the setup client, the user who logs in, and the
// client that announces the shutdown.
const QString kOtherClient = QString::fromLatin1(test::kOtherClient);

using test::ClientOptions;

// The process-wide records as the lifecycle would hold them, loaded from the setup server.
class LoadedHost final : public IRtuParmsHost {
public:
    // Loading in the constructor means each test's host holds zksetup's current records as soon as
    // it exists, so a test that stores records first must build its host afterwards.
    LoadedHost(ISetupServer* setup, std::string home) : setup_(setup), home_(std::move(home)) { Load(); }
    bool Load() {
        // The home folder goes into the defaults that both fetches receive; the other two fields
        // stay zero and empty. The && skips the server fetch when the general one fails.
        SetupDefaults d{home_, 0, {}};
        return GetGeneralSetup(setup_, d, general) && GetServerSetup(setup_, d, server);
    }
    const TGeneralSetup& General() const override { return general; }
    const TVUVAzevarSetup& Server() const override { return server; }
    // Counts each replacement so the tests can tell whether OK got as far as handing new records
    // to the host: 0 after a refusal or an error, 1 after one accepted OK.
    void ReplaceSetupRecords(const TGeneralSetup& g, const TVUVAzevarSetup& s) override {
        general = g;
        server = s;
        ++replaced;
    }
    ISetupServer* Setup() const override { return setup_; }
    std::string Home() const override { return home_; }

    // Public so that a test can preset what the editor shows and compare what it left behind.
    TGeneralSetup general;
    TVUVAzevarSetup server;
    // Raised only by ReplaceSetupRecords.
    int replaced = 0;

private:
    // Not owned; in these tests it is client_, which outlives every host.
    ISetupServer* setup_;
    std::string home_;
};

// What the editor asked and reported, and the answers it gets.
struct Operator {
    // Each Ask in the order the editor asked; each one gets answerYes back.
    QStringList questions;
    QStringList errors;
    // One answer for every question, such as whether to create a missing folder.
    bool answerYes = true;
    // What the folder chooser returns; empty stands for a cancelled choice.
    std::optional<QString> folder;
    std::optional<QString> program;
    // The folder the program chooser was opened at, recorded so browsers can check it is the
    // host's home.
    QString programStart;

    // The lambdas capture this, so the Operator must outlive the form; each test declares its
    // Operator before the form, so the form is destroyed first.
    TRtuParmsPrompts Prompts() {
        TRtuParmsPrompts p;
        p.Ask = [this](const QString& q) {
            questions << q;
            return answerYes;
        };
        p.Error = [this](const QString& e) { errors << e; };
        p.ChooseFolder = [this](const QString&) { return folder; };
        p.ChooseProgram = [this](const QString& start) {
            programStart = start;
            return program;
        };
        return p;
    }
};

// The server as zkrtu-gui puts it together, with the editor's action wired.
struct Server : test::GuiLifecycle {
    // The wiring is built from the window and lifecycle that the base constructor has already
    // made, and only then is the window shown, so its action is wired before a test can trigger
    // it.
    explicit Server(const QString& home) : GuiLifecycle(home) {
        wiring = std::make_unique<TRtuParmsWiring>(window, *life);
        Show();
    }
    // Releases the wiring inside the destructor body, so it goes while the base's window and
    // lifecycle still exist.
    ~Server() { wiring.reset(); }

    std::unique_ptr<TRtuParmsWiring> wiring;
};

// Runs `act` on the editor once the action has opened it modally.
void WhenEditorOpens(const std::function<void(TRtuParmsForm&)>& act) {
    // Triggering the action opens the editor modally and blocks until it closes, so the test
    // cannot reach the form afterwards. This timer, set before the trigger, runs inside the modal
    // loop every 10 ms until the active modal widget is the editor. The timer has no parent and
    // frees itself with deleteLater.
    auto* poll = new QTimer;
    poll->setInterval(10);
    // Using the timer as the context object ties the connection's lifetime to the timer.
    QObject::connect(poll, &QTimer::timeout, poll, [poll, act] {
        if (auto* form = qobject_cast<TRtuParmsForm*>(QApplication::activeModalWidget())) {
            // Stopped before act runs, because act may click buttons and spin the event loop, and
            // a second timeout in that time must not run act again.
            poll->stop();
            poll->deleteLater();
            act(*form);
        }
    });
    poll->start();
}

} // namespace

// Apart from the two helper tests, each test gets its own database and zksetup from init, so
// stored changes never leak into the next test.
class RtuParmsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    // A data-driven test: Qt runs entryIntegers once for each row added by entryIntegers_data,
    // with init and cleanup around each row.
    void entryIntegers_data();
    void entryIntegers();
    void entryHelpers();

    void showsTheRecordsAndHints();
    void changedFieldsAreStoredAndFetchedBack();
    void untouchedFieldsRoundTrip();
    void withoutTheRightOkIsDisabled();
    void missingFolderIsOfferedAndCreated();
    void declinedFolderStillChecksTheNumbers();
    void folderThatCannotBeCreated();
    void invalidNumbers_data();
    void invalidNumbers();
    void browsers();
    void setupServerGoneKeepsTheDialog();
    void actionRefusedWithoutRights();
    void editFromMainWindowReinitializesAndSurvivesRestart();
    void shutdownWhileTheEditorIsOpen();

private:
    bool StartSetupServer();
    void StopSetupServer();
    // An empty mayStore is passed on as it is; withoutTheRightOkIsDisabled hands in one that
    // always answers false.
    std::unique_ptr<TRtuParmsForm> ShowForm(LoadedHost& host, Operator& op, std::function<bool()> mayStore = {});

    // Lives for the whole run and holds the registry, the LOG folder and every test's numbered
    // database.
    QTemporaryDir dir_;
    // Rewritten by init for each test; a restart of zksetup inside one test serves the same file.
    QString db_;
    std::unique_ptr<QProcess> zksetup_;
    // The test's own view of zksetup, separate from the editor's, used to store records before a
    // test and to read them back after.
    std::unique_ptr<SetupClient> client_;
};

void RtuParmsTest::initTestCase() {
    // zksetup and every client talk over the session bus, so nothing here can run without it.
    QVERIFY(QDBusConnection::sessionBus().isConnected());
    const QString registry = dir_.path() + QStringLiteral("/registry.ini");
    QVERIFY(test::WriteRegistry(registry, dir_.path()));
    // Set before any zksetup starts, so each started process inherits the variable and finds this
    // registry.
    qputenv("ZKRTU_REGISTRY", registry.toUtf8());
    // The quality folder of the demo setup (home + "LOG/") exists, as on a running site.
    QVERIFY(QDir(dir_.path()).mkpath(QStringLiteral("LOG")));
}

bool RtuParmsTest::StartSetupServer() {
    // A fresh QProcess for each start lets a test stop zksetup and start it again on the same db_;
    // its error output goes to the test's own output.
    zksetup_ = std::make_unique<QProcess>();
    zksetup_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    return test::StartSetupServer(*zksetup_, db_);
}

void RtuParmsTest::StopSetupServer() {
    // Nothing to stop when no process was ever created.
    if (!zksetup_) return;
    test::StopProcess(*zksetup_);
    // Waits until the service name is gone from the bus, so a following start does not meet the
    // old instance and the editor really finds zksetup absent.
    QVERIFY(test::WaitOffSessionBus(kSetupServiceName));
}

// Each test starts from the demo setup in a database of its own.
void RtuParmsTest::init() {
    // Counts across all tests and data rows, because init runs for every row, giving setup1.db,
    // setup2.db and so on.
    static int n = 0;
    db_ = dir_.path() + QStringLiteral("/setup%1.db").arg(++n);
    QVERIFY(test::ImportSetup(db_, test::SourceFile(QStringLiteral("examples/demo-setup.ini"))));
    QVERIFY(StartSetupServer());
    client_ = std::make_unique<SetupClient>(ClientOptions(kOtherClient));
    // The client connects only after zksetup has been started on this test's database.
    QVERIFY(client_->Connect());
}

void RtuParmsTest::cleanup() {
    // The test's client is dropped before zksetup is stopped, and the process object is released
    // last.
    client_.reset();
    StopSetupServer();
    zksetup_.reset();
}

std::unique_ptr<TRtuParmsForm> RtuParmsTest::ShowForm(LoadedHost& host, Operator& op, std::function<bool()> mayStore) {
    // Shown without a modal loop, so the test can drive the form directly and read its result
    // afterwards; the caller owns it.
    auto form = std::make_unique<TRtuParmsForm>(host, std::move(mayStore), op.Prompts());
    form->show();
    return form;
}

// Accepted are optional leading blanks, one sign and decimal digits within 32 bits. Refused are
// trailing blanks, letters, '$' hexadecimal, a decimal point, overflow, an empty entry and blanks
// alone.
void RtuParmsTest::entryIntegers_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("converts");
    QTest::addColumn<int>("value");
    QTest::newRow("plain") << "1024" << true << 1024;
    QTest::newRow("leading blanks") << "   77" << true << 77;
    QTest::newRow("plus") << "+5" << true << 5;
    QTest::newRow("minus") << "-30" << true << -30;
    QTest::newRow("largest") << "2147483647" << true << 2147483647;
    // Written as -2147483647 - 1 because the literal 2147483648 does not fit an int before it is
    // negated.
    QTest::newRow("smallest") << "-2147483648" << true << int(-2147483647 - 1);
    QTest::newRow("too large") << "2147483648" << false << 0;
    QTest::newRow("far too large") << "99999999999999999999" << false << 0;
    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("blanks only") << "   " << false << 0;
    QTest::newRow("sign only") << "-" << false << 0;
    QTest::newRow("trailing blank") << "12 " << false << 0;
    QTest::newRow("letters") << "12a" << false << 0;
    QTest::newRow("hexadecimal") << "$10" << false << 0;
    QTest::newRow("decimal point") << "1.5" << false << 0;
}

void RtuParmsTest::entryIntegers() {
    QFETCH(QString, text);
    QFETCH(bool, converts);
    QFETCH(int, value);
    const auto v = ConvertEntryInteger(text.toStdString());
    QCOMPARE(v.has_value(), converts);
    // The value is checked only where the text converts.
    if (converts) QCOMPARE(*v, value);
}

void RtuParmsTest::entryHelpers() {
    // 3600 seconds formats as 01:00:00; going back, 01:30:00 is 1*3600 + 30*60 = 5400, and a
    // single-digit hour is also read.
    QCOMPARE(FormatRePollLimit(3600), std::string("01:00:00"));
    QCOMPARE(ScanRePollLimit("01:30:00"), std::optional<std::int32_t>(5400));
    QCOMPARE(ScanRePollLimit("1:30:00"), std::optional<std::int32_t>(5400));
    QVERIFY(!ScanRePollLimit("xx"));
    // The mask holds at most 99:59:59, that is 359999 seconds; 100 hours (360000) does not fit.
    QVERIFY(RePollLimitFitsMask(99 * 3600 + 59 * 60 + 59));
    QVERIFY(!RePollLimitFitsMask(100 * 3600));
    // A '/' is added only to a non-empty folder that lacks one.
    QCOMPARE(CompleteFolder(""), std::string());
    QCOMPARE(CompleteFolder("/srv/tables"), std::string("/srv/tables/"));
    QCOMPARE(CompleteFolder("/srv/tables/"), std::string("/srv/tables/"));
    // The RLP packet size must lie between 256 and 20000 inclusive.
    QVERIFY(!PacketSizeAllowed(255));
    QVERIFY(PacketSizeAllowed(256));
    QVERIFY(PacketSizeAllowed(20000));
    QVERIFY(!PacketSizeAllowed(20001));
    QVERIFY(!PacketSizeAllowed(70000));
    // Programs are joined with commas, and a path holding a blank is quoted; a path with a comma
    // or a quote is refused, since either would break the list.
    QCOMPARE(AppendRunProgram("", "/opt/a"), std::optional<std::string>("/opt/a"));
    QCOMPARE(AppendRunProgram("/opt/a", "/opt/b"), std::optional<std::string>("/opt/a,/opt/b"));
    QCOMPARE(AppendRunProgram("/opt/a", "/opt/my tool"), std::optional<std::string>("/opt/a,\"/opt/my tool\""));
    QVERIFY(!AppendRunProgram("/opt/a", "/opt/b,c"));
    QVERIFY(!AppendRunProgram("", "/opt/\"q\""));
}

void RtuParmsTest::showsTheRecordsAndHints() {
    // Setting the host's fields changes only the in-process records, not zksetup; the form shows
    // what the host holds.
    LoadedHost host(client_.get(), dir_.path().toStdString() + "/");
    host.server.RePollLimit = 3600;
    host.server.ListenIDs = "OTHER1,OTHER2";
    host.server.SaveItems = true;
    host.general.TablePath = "/srv/tables/";
    host.server.QualityPath = "/var/lib/zkrtu/LOG/";
    Operator op;
    auto form = ShowForm(host, op);
    QCOMPARE(form->windowTitle(), QStringLiteral("ZK Rtu Setup Parameters"));
    // ZKRTU and the packet size 1024 come from the demo setup that init imported.
    QCOMPARE(form->Edit("MasterIDEdit")->text(), QStringLiteral("ZKRTU"));
    QCOMPARE(form->Edit("ListenIDEdit")->text(), QStringLiteral("OTHER1,OTHER2"));
    QCOMPARE(form->Edit("RePollLimitMaskEdit")->text(), QStringLiteral("01:00:00"));
    QCOMPARE(form->Edit("PacketSizeEdit")->text(), QStringLiteral("1024"));
    QCOMPARE(form->Edit("edtTablePath")->text(), QStringLiteral("/srv/tables/"));
    QCOMPARE(form->Edit("edtQualityPath")->text(), QString::fromStdString(host.server.QualityPath));
    // The quality file name pattern is shown but cannot be typed over.
    QCOMPARE(form->Edit("Edit2")->text(), QStringLiteral("RTUQLyymmdd.LOG"));
    QVERIFY(form->Edit("Edit2")->isReadOnly());
    QVERIFY(form->CheckBox("chkRtuSaveItems")->isChecked());
    QVERIFY(!form->CheckBox("chkStoreQuality")->isChecked());
    QVERIFY(form->Button("OKBitBtn")->isEnabled());

    // The long part of a hint goes to the dialog's status bar.
    QStatusTipEvent tip(form->Edit("MasterIDEdit")->statusTip());
    // Delivers the edit's status tip the way hovering would; the long part of the hint ends up in
    // the dialog's status bar while the tooltip keeps the short part.
    QApplication::sendEvent(form->Edit("MasterIDEdit"), &tip);
    QCOMPARE(form->StatusBar()->currentMessage(),
             QStringLiteral("Represents the RLP Unit ID of the computer base station."));
    QCOMPARE(form->Edit("MasterIDEdit")->toolTip(), QStringLiteral("ID of computer base station"));

    // The window must be on screen before it is grabbed, or the picture could be blank.
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QDir().mkpath(kBuild + QStringLiteral("/screenshots"));
    QVERIFY(form->grab().save(kBuild + QStringLiteral("/screenshots/zkrtu-setup-parameters.png")));
}

void RtuParmsTest::changedFieldsAreStoredAndFetchedBack() {
    LoadedHost host(client_.get(), dir_.path().toStdString() + "/");
    // Copies taken before the edits; the expected records are these with only the changed fields
    // set.
    const TGeneralSetup generalBefore = host.general;
    const TVUVAzevarSetup serverBefore = host.server;
    const QString tables = dir_.path() + QStringLiteral("/tables");
    QVERIFY(QDir().mkpath(tables));
    Operator op;
    auto form = ShowForm(host, op);

    form->Edit("MasterIDEdit")->setText(QStringLiteral("BASE2"));
    QLineEdit* repoll = form->Edit("RePollLimitMaskEdit");
    repoll->selectAll();
    // Typing six digits into the mask edit; the mask adds the colons, giving 01:30:00, which is
    // stored as 5400 seconds.
    QTest::keyClicks(repoll, QStringLiteral("013000"));
    QCOMPARE(repoll->text(), QStringLiteral("01:30:00"));
    form->Edit("edtTablePath")->setText(tables);  // an existing folder, typed without the final '/'
    QTest::mouseClick(form->Button("OKBitBtn"), Qt::LeftButton);

    // The table folder exists, so no creation question is asked.
    QVERIFY(op.questions.isEmpty());
    QVERIFY2(op.errors.isEmpty(), qPrintable(op.errors.join(QLatin1Char('\n'))));
    QCOMPARE(form->result(), int(QDialog::Accepted));
    QVERIFY(!form->isVisible());
    // OK writes the completed folder back into the edit before the dialog closes.
    QCOMPARE(form->Edit("edtTablePath")->text(), tables + QLatin1Char('/'));

    TGeneralSetup general;
    TVUVAzevarSetup server;
    // Empty defaults and the test's own client, so the values come from zksetup and not from the
    // host.
    QVERIFY(GetGeneralSetup(client_.get(), {}, general));
    QVERIFY(GetServerSetup(client_.get(), {}, server));
    TVUVAzevarSetup expectedServer = serverBefore;
    expectedServer.MasterID = "BASE2";
    expectedServer.RePollLimit = 5400;
    QCOMPARE(server, expectedServer);
    TGeneralSetup expectedGeneral = generalBefore;
    expectedGeneral.TablePath = (tables + QLatin1Char('/')).toStdString();
    QCOMPARE(general, expectedGeneral);
    // The process-wide records hold the same.
    QCOMPARE(host.server, expectedServer);
    QCOMPARE(host.general, expectedGeneral);
}

void RtuParmsTest::untouchedFieldsRoundTrip() {
    // Every field away from its default, the carried ones included, and a re-poll limit of
    // 100 hours that the mask edit cannot show whole.
    TVUVAzevarSetup s;
    s.MasterID = "M1";
    s.ListenIDs = "L1,L2";
    s.Ports = "COM1,COM7";
    s.PollGroups = "1,4,9";
    s.Carried4 = "carried four";
    s.RunPrograms = "/opt/a,/opt/b";
    s.Carried6 = 123;
    s.Carried7 = -456;
    s.AutoPoll = -5;
    s.AutoUpdate = 17;
    // 360000 seconds is 100 hours, more than the mask's 99:59:59; left untouched it must still
    // come back unchanged.
    s.RePollLimit = 360000;
    s.PacketSize = 100;  // below the range the editor takes when typed: kept as stored
    s.ListenUpdate = true;
    s.SaveItems = true;
    s.StoreQuality = true;
    s.QualityPath = (dir_.path() + QStringLiteral("/LOG/")).toStdString();
    s.QualityFile = "QQyymmdd.TXT";
    s.FinishPollsBeforeReinit = true;
    // Inside the 256 to 20000 range.
    s.ModbusPacketSize = 19999;
    s.Stamp = 987654;
    TGeneralSetup g;
    g.Carried0 = "c0";
    g.Carried1 = "c1";
    // An empty folder is taken without a question (see declinedFolderStillChecksTheNumbers).
    g.SetupPath = "";
    // An existing folder with its final '/', so OK asks nothing; the quality folder's LOG exists
    // since initTestCase.
    g.TablePath = (dir_.path() + QLatin1Char('/')).toStdString();
    g.LogPath = "/var/log/zk/";
    g.RawPath = "/var/raw/";
    g.Stations = "ST1,ST2";
    g.Carried7 = true;
    g.Carried8 = 1;
    g.Carried10 = -7;
    g.Carried23 = true;
    g.Carried19 = true;
    g.Carried20 = "c20";
    g.MissingCheck = true;
    g.MissingValue = 42;
    g.ServerName = "ZKRTU";
    g.Carried34 = 99;
    g.Stamp = 12345;
    // Stored before the host is built, so the host loads these records.
    QVERIFY(PutServerSetup(client_.get(), s));
    QVERIFY(PutGeneralSetup(client_.get(), g));

    LoadedHost host(client_.get(), dir_.path().toStdString() + "/");
    // Confirms the records arrived intact before the editor sees them.
    QCOMPARE(host.server, s);
    Operator op;
    auto form = ShowForm(host, op);
    QTest::mouseClick(form->Button("OKBitBtn"), Qt::LeftButton);
    QVERIFY2(op.errors.isEmpty(), qPrintable(op.errors.join(QLatin1Char('\n'))));
    QCOMPARE(form->result(), int(QDialog::Accepted));
    // A single OK replaces the host's records exactly once.
    QCOMPARE(host.replaced, 1);

    TGeneralSetup general;
    TVUVAzevarSetup server;
    QVERIFY(GetGeneralSetup(client_.get(), {}, general));
    QVERIFY(GetServerSetup(client_.get(), {}, server));
    QCOMPARE(server, s);
    QCOMPARE(general, g);
}

void RtuParmsTest::withoutTheRightOkIsDisabled() {
    LoadedHost host(client_.get(), dir_.path().toStdString() + "/");
    Operator op;
    // The store predicate answers false, as for a user without the right to change the setup.
    auto form = ShowForm(host, op, [] { return false; });
    QVERIFY(!form->Button("OKBitBtn")->isEnabled());
    QCOMPARE(form->Edit("MasterIDEdit")->text(), QStringLiteral("ZKRTU"));  // the values are shown
    form->Edit("MasterIDEdit")->setText(QStringLiteral("NOPE"));
    // Calling the click handler directly proves the refusal is checked in the handler itself, not
    // only in the button's disabled state.
    form->OKBitBtnClick();  // even when reached around the button
    QVERIFY(form->isVisible());
    // The Cancel button's object name is CancleBitBtn.
    QTest::mouseClick(form->Button("CancleBitBtn"), Qt::LeftButton);
    QCOMPARE(form->result(), int(QDialog::Rejected));
    QVERIFY(!form->isVisible());
    QCOMPARE(host.replaced, 0);
    TVUVAzevarSetup server;
    QVERIFY(GetServerSetup(client_.get(), {}, server));
    QCOMPARE(server.MasterID, std::string("ZKRTU"));
}

void RtuParmsTest::missingFolderIsOfferedAndCreated() {
    LoadedHost host(client_.get(), dir_.path().toStdString() + "/");
    Operator op;
    auto form = ShowForm(host, op);
    const QString missing = dir_.path() + QStringLiteral("/newtables");
    form->Edit("edtTablePath")->setText(missing);
    QTest::mouseClick(form->Button("OKBitBtn"), Qt::LeftButton);
    QCOMPARE(op.questions,
             QStringList{missing + QStringLiteral("/ does not exist.  Do you wish to create it?")});
    QVERIFY(QFileInfo(missing).isDir());
    QCOMPARE(form->result(), int(QDialog::Accepted));
    TGeneralSetup general;
    QVERIFY(GetGeneralSetup(client_.get(), {}, general));
    QCOMPARE(general.TablePath, (missing + QLatin1Char('/')).toStdString());
}

void RtuParmsTest::declinedFolderStillChecksTheNumbers() {
    LoadedHost host(client_.get(), dir_.path().toStdString() + "/");
    const TVUVAzevarSetup before = host.server;
    Operator op;
    // Every question, the folder question included, is answered no.
    op.answerYes = false;
    auto form = ShowForm(host, op);
    const QString missing = dir_.path() + QStringLiteral("/nosetup");
    form->Edit("edtSetupPath")->setText(missing);
    form->Edit("MasterIDEdit")->setText(QStringLiteral("TYPED"));
    form->Edit("AutoUpdateEdit")->setText(QStringLiteral("soon"));
    QTest::mouseClick(form->Button("OKBitBtn"), Qt::LeftButton);
    // The number checks still run after the folder was declined, and only the Auto Update error is
    // reported.
    QCOMPARE(op.questions.size(), 1);
    QCOMPARE(op.errors, QStringList{QStringLiteral("Invalid Auto Update value")});
    QVERIFY(!QFileInfo::exists(missing));
    QVERIFY(form->isVisible());
    QCOMPARE(form->Edit("MasterIDEdit")->text(), QStringLiteral("TYPED"));
    // The folder in the edit is completed with '/' even though creation was refused.
    QCOMPARE(form->Edit("edtSetupPath")->text(), missing + QLatin1Char('/'));
    QCOMPARE(host.replaced, 0);
    TVUVAzevarSetup server;
    QVERIFY(GetServerSetup(client_.get(), {}, server));
    QCOMPARE(server, before);

    // With the numbers right, the declined folder alone keeps the dialog open, silently.
    form->Edit("AutoUpdateEdit")->setText(QStringLiteral("30"));
    op.errors.clear();
    QTest::mouseClick(form->Button("OKBitBtn"), Qt::LeftButton);
    // The folder is asked about again and declined again; no error is shown, yet the dialog stays
    // open and nothing is replaced.
    QVERIFY(op.errors.isEmpty());
    QVERIFY(form->isVisible());
    QCOMPARE(host.replaced, 0);

    // An empty folder is taken without a question.
    form->Edit("edtSetupPath")->clear();
    op.questions.clear();
    QTest::mouseClick(form->Button("OKBitBtn"), Qt::LeftButton);
    QVERIFY(op.questions.isEmpty());
    QCOMPARE(form->result(), int(QDialog::Accepted));
    QVERIFY(GetServerSetup(client_.get(), {}, server));
    QCOMPARE(server.MasterID, std::string("TYPED"));
    QCOMPARE(server.AutoUpdate, 30);
}

void RtuParmsTest::folderThatCannotBeCreated() {
    LoadedHost host(client_.get(), dir_.path().toStdString() + "/");
    Operator op;
    auto form = ShowForm(host, op);
    // Three levels are missing below dir_; the test expects the creation to fail here after the
    // question is answered yes.
    const QString deep = dir_.path() + QStringLiteral("/no/such/parent/");
    form->Edit("edtQualityPath")->setText(deep);
    QTest::mouseClick(form->Button("OKBitBtn"), Qt::LeftButton);
    QCOMPARE(op.questions.size(), 1);
    QCOMPARE(op.errors, QStringList{QStringLiteral("Cannot create ") + deep});
    QVERIFY(form->isVisible());
    // The entry is left as typed so that it can be corrected.
    QCOMPARE(form->Edit("edtQualityPath")->text(), deep);
    QCOMPARE(host.replaced, 0);
}

// Each row puts one text into one edit and expects exactly one error, in these words.
void RtuParmsTest::invalidNumbers_data() {
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");
    QTest::newRow("RLP packet letters") << "PacketSizeEdit" << "big" << "Invalid RLP Packet Size value";
    QTest::newRow("RLP packet empty") << "PacketSizeEdit" << "" << "Invalid RLP Packet Size value";
    // 70000 is beyond 65535.
    QTest::newRow("RLP packet beyond 16 bits") << "PacketSizeEdit" << "70000" << "Invalid RLP Packet Size value";
    QTest::newRow("RLP packet too small") << "PacketSizeEdit" << "255" << "Invalid RLP Packet Size value";
    QTest::newRow("MODBUS packet") << "MBPacketSizeEdit" << "1k" << "Invalid MODBUS Packet Size value";
    QTest::newRow("MODBUS packet too large") << "MBPacketSizeEdit" << "20001" << "Invalid MODBUS Packet Size value";
    QTest::newRow("auto poll") << "AutoPollEdit" << "1.5" << "Invalid Auto Poll value";
    // 4294967296 is 2^32, beyond any 32-bit value.
    QTest::newRow("auto poll beyond 32 bits") << "AutoPollEdit" << "4294967296" << "Invalid Auto Poll value";
    QTest::newRow("auto update") << "AutoUpdateEdit" << "x" << "Invalid Auto Update value";
    // The IDs are refused in the words of zksetup check.
    QTest::newRow("master ID among the listen IDs")
        << "MasterIDEdit" << "keepme"
        << "ListenIDs holds KEEPME, the MasterID: this server's own traffic would be listened to and never answered";
    QTest::newRow("master ID with the frame's separator")
        << "MasterIDEdit" << "A/B"
        << "MasterID \"A/B\" cannot travel in a frame (1 to 64 printable characters without '/' or ',')";
}

void RtuParmsTest::invalidNumbers() {
    QFETCH(QString, edit);
    QFETCH(QString, text);
    QFETCH(QString, error);
    LoadedHost host(client_.get(), dir_.path().toStdString() + "/");
    const TVUVAzevarSetup before = host.server;
    Operator op;
    auto form = ShowForm(host, op);
    // Set in every row so the master ID rows have something to clash with; in the other rows it
    // proves that only the named error appears.
    form->Edit("ListenIDEdit")->setText(QStringLiteral("KEEPME"));
    form->Edit(edit.toLatin1().constData())->setText(text);
    QTest::mouseClick(form->Button("OKBitBtn"), Qt::LeftButton);
    QCOMPARE(op.errors, QStringList{error});
    QVERIFY(form->isVisible());
    QCOMPARE(form->Edit(edit.toLatin1().constData())->text(), text);
    QCOMPARE(form->Edit("ListenIDEdit")->text(), QStringLiteral("KEEPME"));
    QCOMPARE(host.replaced, 0);
    // A refused OK leaves the host's record as it was loaded.
    QCOMPARE(host.server, before);
}

void RtuParmsTest::browsers() {
    LoadedHost host(client_.get(), dir_.path().toStdString() + "/");
    Operator op;
    auto form = ShowForm(host, op);
    QLineEdit* run = form->Edit("RunEdit");
    // Cleared first so the first choice is appended to nothing and stands alone.
    run->clear();
    op.program = QStringLiteral("/usr/bin/zkdde");
    QTest::mouseClick(form->Button("btnRTURun"), Qt::LeftButton);
    // The program chooser starts in the host's home folder.
    QCOMPARE(op.programStart, QString::fromStdString(host.Home()));
    QCOMPARE(run->text(), QStringLiteral("/usr/bin/zkdde"));
    op.program = QStringLiteral("/usr/bin/zkstation");
    QTest::mouseClick(form->Button("btnRTURun"), Qt::LeftButton);
    QCOMPARE(run->text(), QStringLiteral("/usr/bin/zkdde,/usr/bin/zkstation"));
    op.program = QStringLiteral("/opt/a,b");
    // A path with a comma is refused with one error, and the list keeps its two programs.
    QTest::mouseClick(form->Button("btnRTURun"), Qt::LeftButton);
    QCOMPARE(run->text(), QStringLiteral("/usr/bin/zkdde,/usr/bin/zkstation"));
    QCOMPARE(op.errors.size(), 1);
    op.program.reset();  // cancelled
    // A cancelled choice leaves the list as it was.
    QTest::mouseClick(form->Button("btnRTURun"), Qt::LeftButton);
    QCOMPARE(run->text(), QStringLiteral("/usr/bin/zkdde,/usr/bin/zkstation"));

    op.folder = dir_.path();
    QTest::mouseClick(form->Button("btnRTUTablePath"), Qt::LeftButton);
    // A chosen folder is completed with '/'.
    QCOMPARE(form->Edit("edtTablePath")->text(), dir_.path() + QLatin1Char('/'));
    op.folder.reset();
    // A cancelled folder choice leaves the setup path edit empty.
    QTest::mouseClick(form->Button("btnRTUSetupPath"), Qt::LeftButton);
    QCOMPARE(form->Edit("edtSetupPath")->text(), QString());
}

void RtuParmsTest::setupServerGoneKeepsTheDialog() {
    LoadedHost host(client_.get(), dir_.path().toStdString() + "/");
    Operator op;
    auto form = ShowForm(host, op);
    form->Edit("MasterIDEdit")->setText(QStringLiteral("AFTER"));
    form->Edit("AutoPollEdit")->setText(QStringLiteral("45"));
    // zksetup is stopped after the form has loaded its records, so only the stores at OK fail.
    StopSetupServer();

    QTest::mouseClick(form->Button("OKBitBtn"), Qt::LeftButton);
    // Both stores are attempted and both fail, the server record's error reported before the
    // general one's.
    QCOMPARE(op.errors, (QStringList{QStringLiteral("Error 701: Unable to update ZK Rtu Setup parameters"),
                                     QStringLiteral("Error 401: Unable to update General setup parameters")}));
    QVERIFY(form->isVisible());
    QCOMPARE(form->Edit("MasterIDEdit")->text(), QStringLiteral("AFTER"));
    QCOMPARE(form->Edit("AutoPollEdit")->text(), QStringLiteral("45"));
    QCOMPARE(host.server.MasterID, std::string("AFTER"));  // in the process-wide record at once

    // The setup server is back: the same entries are stored with the next OK.
    QVERIFY(StartSetupServer());
    op.errors.clear();
    QTest::mouseClick(form->Button("OKBitBtn"), Qt::LeftButton);
    QVERIFY2(op.errors.isEmpty(), qPrintable(op.errors.join(QLatin1Char('\n'))));
    QCOMPARE(form->result(), int(QDialog::Accepted));
    TVUVAzevarSetup server;
    QVERIFY(GetServerSetup(client_.get(), {}, server));
    QCOMPARE(server.MasterID, std::string("AFTER"));
    QCOMPARE(server.AutoPoll, 45);
}

void RtuParmsTest::actionRefusedWithoutRights() {
    QTemporaryDir home;
    Server server(home.path());
    QVERIFY(!server.life->Halted());
    // The action is enabled before any user logs in; the rights are checked only when it is
    // triggered.
    QVERIFY(server.window.Action(QStringLiteral("OptionsEditParams1"))->isEnabled());
    // Users are configured, and the suite's login names who works: the window's gate checks
    // that user's rights and answers a refusal through the session's prompt.
    test::AnyUserDirectory users;
    test::RecordingPrompt prompt;
    server.life->SetUserDirectory(&users);
    server.life->Users().SetPrompt(&prompt);
    // An alias for the session's warnings, checked after each trigger.
    QStringList& warnings = prompt.shown;

    // READ-ONLY may not open the editor at all.
    server.life->OnUserChanged(kOtherClient.toStdString(), "VIEWER", EncipherText("2"));
    server.window.Action(QStringLiteral("OptionsEditParams1"))->trigger();
    QCOMPARE(warnings, QStringList{QStringLiteral("Error 1: User does not have correct priviledges to perform action.")});
    // Refused before any dialog was created.
    QVERIFY(QApplication::activeModalWidget() == nullptr);

    // Custom position 6 "2": the editor opens and shows the values, OK is disabled.
    server.life->OnUserChanged(kOtherClient.toStdString(), "VIEWER", EncipherText("3000002"));
    // Preset to true so that the check below can only pass if the editor really reported OK as
    // disabled.
    bool okEnabled = true;
    QString shown;
    WhenEditorOpens([&](TRtuParmsForm& form) {
        okEnabled = form.Button("OKBitBtn")->isEnabled();
        shown = form.Edit("MasterIDEdit")->text();
        QTest::mouseClick(form.Button("CancleBitBtn"), Qt::LeftButton);
    });
    server.window.Action(QStringLiteral("OptionsEditParams1"))->trigger();
    // Opening with read-only values adds no warning.
    QCOMPARE(warnings.size(), 1);
    QVERIFY(!okEnabled);
    QCOMPARE(shown, QStringLiteral("ZKRTU"));

    // Custom position 6 "1": OK is enabled.
    server.life->OnUserChanged(kOtherClient.toStdString(), "EDITOR", EncipherText("3000001"));
    WhenEditorOpens([&](TRtuParmsForm& form) {
        okEnabled = form.Button("OKBitBtn")->isEnabled();
        QTest::mouseClick(form.Button("CancleBitBtn"), Qt::LeftButton);
    });
    server.window.Action(QStringLiteral("OptionsEditParams1"))->trigger();
    QVERIFY(okEnabled);
    // Still 1 from start-up, so cancelling triggered no reinitialization.
    QCOMPARE(server.life->ReinitializeCount(), 1);  // Cancel changes nothing
    server.life->Users().SetPrompt(nullptr);
    server.life->SetUserDirectory(nullptr);
}

void RtuParmsTest::editFromMainWindowReinitializesAndSurvivesRestart() {
    QTemporaryDir home;
    Server server(home.path());
    // The lifecycle has initialized once on start-up.
    QCOMPARE(server.life->ReinitializeCount(), 1);
    // The test's client hears the change notice that zksetup sends to other clients.
    QSignalSpy changed(client_.get(), &SetupClient::SetupChangedEvent);

    WhenEditorOpens([](TRtuParmsForm& form) {
        form.Edit("MasterIDEdit")->setText(QStringLiteral("EDITED"));
        form.CheckBox("chkRtuSaveItems")->setChecked(true);
        QTest::mouseClick(form.Button("OKBitBtn"), Qt::LeftButton);
    });
    server.window.Action(QStringLiteral("OptionsEditParams1"))->trigger();

    // Other clients hear of the change with this server's identity; this server reloads itself.
    QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 5000);
    // The notice carries this server's identity, so the sender is known.
    QCOMPARE(changed.first().at(0).toString(), QString::fromLatin1(kServerIdentity));
    // Waits for the server to reinitialize from the stored records, after which its in-process
    // records hold the edits.
    QTRY_COMPARE_WITH_TIMEOUT(server.life->ReinitializeCount(), 2, 5000);
    QCOMPARE(server.life->Server().MasterID, std::string("EDITED"));
    QVERIFY(server.life->Server().SaveItems);

    // The change is in zksetup's database: a restarted zksetup serves it.
    client_.reset();
    StopSetupServer();
    QVERIFY(StartSetupServer());
    client_ = std::make_unique<SetupClient>(ClientOptions(kOtherClient));
    QVERIFY(client_->Connect());
    TVUVAzevarSetup stored;
    QVERIFY(GetServerSetup(client_.get(), {}, stored));
    QCOMPARE(stored.MasterID, std::string("EDITED"));
    QVERIFY(stored.SaveItems);
}

void RtuParmsTest::shutdownWhileTheEditorIsOpen() {
    QTemporaryDir home;
    Server server(home.path());
    bool opened = false;
    WhenEditorOpens([&](TRtuParmsForm& form) {
        opened = true;
        form.Edit("MasterIDEdit")->setText(QStringLiteral("UNSAVED"));
        // The shutdown is announced from inside the editor's modal loop, while the entry is still
        // unsaved.
        QVERIFY(client_->AnnounceShutdown(kOtherClient.toStdString()));
    });
    server.window.Action(QStringLiteral("OptionsEditParams1"))->trigger();
    // The action returns: the editor went with the window, nothing was stored.
    QVERIFY(opened);
    // The lifecycle turns the announcement into a forced shutdown, which hides the window and ends
    // the editor's modal loop.
    QTRY_VERIFY_WITH_TIMEOUT(server.life->ForcedShutdown(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!server.window.isVisible(), 5000);
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    TVUVAzevarSetup stored;
    QVERIFY(GetServerSetup(client_.get(), {}, stored));
    // The demo setup's master ID, since the editor never reached OK.
    QCOMPARE(stored.MasterID, std::string("ZKRTU"));
}

// QTEST_MAIN builds the application object and runs each private slot in declaration order, with
// init and cleanup around each test.
QTEST_MAIN(RtuParmsTest)
#include "rtu_parms_test.moc"
