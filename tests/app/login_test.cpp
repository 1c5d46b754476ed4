// Logging in as the operator does it: a user added with zkusers, the "Database Login" dialog
// offscreen, the status bar, the log-off ten minutes later on a manual clock, the "Error 1"
// and "Error 2" boxes, and the login shared through a real zksetup on a private bus, which
// a forged signal from another bus client cannot replace.
#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStyle>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

#include "app/access_level.h"
#include "app/registry_users.h"
#include "app/rtu_lifecycle.h"
#include "app/server_identity.h"
#include "app/setup_connection.h"
#include "app/status_router.h"
#include "platform/executor.h"
#include "ui/login_form.h"
#include "ui/poll_status_form.h"
#include "ui/zk_durireza_form.h"

using namespace zk;

namespace {

// ZK_BINARY_DIR and ZK_SOURCE_DIR come from the build. The zksetup and zkusers tools are run from
// the build tree, and the demo setup file is read from the source tree.
const QString kBuild = QStringLiteral(ZK_BINARY_DIR);
const QString kSource = QStringLiteral(ZK_SOURCE_DIR);

// Every setup client in this test waits up to 5000 ms. Only the identity changes between them,
// e.g. "{probe}", "{other}", "{me}" or the server identity used by the application.
SetupClientOptions ClientOptions(const QString& identity) {
    SetupClientOptions o;
    o.Identity = identity;
    o.TimeoutMs = 5000;
    return o;
}

// Plays the operator at the modal windows: fills the login dialog with the next queued
// answer (or cancels it), and reads and closes every message box.
class Operator final : public QObject {
public:
    // Act runs every 10 ms. A modal dialog or message box runs its own event loop, and this timer
    // keeps firing inside it, so a triggered action returns to the test only after the Operator
    // has answered.
    Operator() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { Act(); });
        timer_.start();
    }
    // One queued reply to a login dialog. With cancel set, Cancel is clicked and the user and
    // password are ignored.
    struct Answer {
        QString user, password;
        bool cancel = false;
    };
    QList<Answer> answers;
    QStringList boxes;  // texts of the message boxes, in order
    // Counts each tick that found a login dialog active, whether it was answered or cancelled.
    int dialogs = 0;

private:
    // Only the widget on top is handled. An empty queue cancels the dialog, so a login the test
    // did not expect cannot block it. A queued cancel is consumed like any other answer, and each
    // box's text is recorded before the box is accepted.
    void Act() {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* form = qobject_cast<TLoginForm*>(modal)) {
            ++dialogs;
            if (answers.isEmpty() || answers.front().cancel) {
                if (!answers.isEmpty()) answers.pop_front();
                form->CancelButton()->click();
                return;
            }
            const Answer a = answers.takeFirst();
            form->UserEdit()->setText(a.user);
            form->PasswordEdit()->setText(a.password);
            form->OkButton()->click();
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            boxes << box->text();
            box->accept();
        }
    }
    QTimer timer_;
};

} // namespace

// Keeps every message of a signal, whoever sent it.
class SignalCatcher : public QObject {
    Q_OBJECT
public slots:
    // The whole QDBusMessage is kept, sender included, so it can later be handed to
    // SetupClient::FromSetupServer.
    void Catch(const QDBusMessage& message) { messages << message; }

public:
    QList<QDBusMessage> messages;
};

// One zksetup process and its database serve every test. StartServer builds a fresh application
// stack for each test, on that test's own registry file, and cleanup tears it down again.
class LoginTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void dialogShowsFieldsNoteAndAccelerators();
    void cliUserLogsInAndIsLoggedOffTenMinutesLater();
    void wrongPasswordShowsError2();
    void readOnlyUserIsRefusedWithError1();
    void loginIsSharedThroughSetupServerAndForgedSignalsAreIgnored();
    void messageFromAnotherSenderIsRefused();

private:
    bool AddUser(const QString& name, const QString& password, const QStringList& extra = {});
    void StartServer();
    // Status panel 0 reads "user\ACCESS", for example "anna\FULL", or "NONE\NONE" while nobody is
    // logged in.
    QString Panel() const { return window_->StatusPanel(0)->text(); }
    // Returns false before the status form exists. Otherwise it matches a substring in any line of
    // the form.
    bool Shows(const QString& text) const {
        if (!window_->StatusForm()) return false;
        for (const QString& line : window_->StatusForm()->Lines())
            if (line.contains(text)) return true;
        return false;
    }

    // Holds base.ini, setup.db and the per-test registry files.
    QTemporaryDir dir_;
    QString registryPath_;
    // Started in initTestCase and stopped in cleanupTestCase, so its shared login state outlives
    // each single test.
    QProcess zksetup_;
    // Per test.
    std::unique_ptr<Registry> registry_;
    std::unique_ptr<RegistryUserDirectory> users_;
    std::unique_ptr<ManualExecutor> executor_;
    std::unique_ptr<StatusRouter> router_;
    std::unique_ptr<TZKDurIrezaForm> window_;
    std::unique_ptr<DBusSetupConnection> setup_;
    std::unique_ptr<RtuLifecycle> life_;
};

void LoginTest::initTestCase() {
    // Without a session bus neither zksetup nor any SetupClient can talk, so the whole case stops
    // here.
    QVERIFY(QDBusConnection::sessionBus().isConnected());
    QFile registry(dir_.path() + QStringLiteral("/base.ini"));
    QVERIFY(registry.open(QIODevice::WriteOnly));
    // The base registry points Home at the temporary directory. It is exported through
    // ZKRTU_REGISTRY before any tool is started, so every process started afterwards inherits it.
    registry.write(QStringLiteral("[Settings]\nHome=%1/\n").arg(dir_.path()).toUtf8());
    registry.close();
    qputenv("ZKRTU_REGISTRY", registry.fileName().toUtf8());
    const QString program = kBuild + QStringLiteral("/tools/zksetup/zksetup");
    const QString db = dir_.path() + QStringLiteral("/setup.db");
    // The demo setup is imported into a fresh database and must exit with 0 before the server is
    // started on that same database.
    QProcess import;
    import.start(program, {QStringLiteral("--db"), db, QStringLiteral("import"),
                           kSource + QStringLiteral("/examples/demo-setup.ini")});
    QVERIFY(import.waitForFinished(30000));
    QCOMPARE(import.exitCode(), 0);
    // Only stderr is forwarded, so the server's diagnostics show up in the test output.
    zksetup_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    zksetup_.start(program, {QStringLiteral("--db"), db});
    QVERIFY(zksetup_.waitForStarted());
    // waitForStarted only means the process exists. The probe client polls for up to 10 s until
    // the server actually answers on the bus.
    SetupClient probe(ClientOptions(QStringLiteral("{probe}")));
    QTRY_VERIFY_WITH_TIMEOUT(probe.IsRunning(), 10000);
}

void LoginTest::cleanupTestCase() {
    // A polite stop first, and a kill if the server has not exited within 5 s.
    zksetup_.terminate();
    if (!zksetup_.waitForFinished(5000)) zksetup_.kill();
}

void LoginTest::init() {
    // The static counter gives each test its own file, registry1.ini, registry2.ini and so on, so
    // users added by one test are unknown to the next.
    static int n = 0;
    registryPath_ = dir_.path() + QStringLiteral("/registry%1.ini").arg(++n);
    // Nobody is logged in at the start of a test.
    SetupClient other(ClientOptions(QStringLiteral("{other}")));
    // The login is reset through the running server, because the shared login lives in zksetup
    // across tests and not in any per-test object.
    QVERIFY(other.UserLogin("{other}", "NONE", ""));
}

void LoginTest::cleanup() {
    // The window and the setup connection drop their pointers to the lifecycle first. The objects
    // are then destroyed in the reverse order of StartServer, with the lifecycle first, since it
    // was built from references to the window, router, setup connection and clock.
    if (window_) window_->Bind(nullptr);
    if (setup_) setup_->SetLifecycle(nullptr);
    life_.reset();
    setup_.reset();
    window_.reset();
    router_.reset();
    executor_.reset();
    users_.reset();
    registry_.reset();
}

bool LoginTest::AddUser(const QString& name, const QString& password, const QStringList& extra) {
    // zkusers gets the password on its standard input, ended by a newline. Closing the write
    // channel ends that input.
    QProcess zkusers;
    zkusers.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    zkusers.start(kBuild + QStringLiteral("/tools/zkusers/zkusers"),
                  QStringList{QStringLiteral("--registry"), registryPath_, QStringLiteral("add"), name} + extra);
    zkusers.write((password + QLatin1Char('\n')).toUtf8());
    zkusers.closeWriteChannel();
    // Success needs all three at once: the process finished within 30 s, it did not crash, and its
    // exit code is 0.
    return zkusers.waitForFinished(30000) && zkusers.exitStatus() == QProcess::NormalExit && zkusers.exitCode() == 0;
}

void LoginTest::StartServer() {
    // The registry is read from this test's file, and the user directory looks names up in it.
    registry_ = std::make_unique<Registry>(registryPath_);
    users_ = std::make_unique<RegistryUserDirectory>(*registry_);
    // The router and the lifecycle both take the ManualExecutor's clock. Their timers therefore
    // move only when the test calls AdvanceTime, which the log-off test relies on.
    executor_ = std::make_unique<ManualExecutor>();
    router_ = std::make_unique<StatusRouter>(nullptr, executor_->Clock());
    window_ = std::make_unique<TZKDurIrezaForm>(*router_, false);
    // The application talks to zksetup under the server identity, just as a real server would.
    setup_ = std::make_unique<DBusSetupConnection>(ClientOptions(QString::fromLatin1(kServerIdentity)));
    RtuLifecycleOptions o;
    o.home = dir_.path().toStdString() + "/";
    o.executor = executor_.get();
    // The lifecycle gets the user directory before the two-way links are made. FormCreate runs
    // before show and FormShow after it, in the order of a form's create and show events.
    life_ = std::make_unique<RtuLifecycle>(*window_, *router_, *setup_, executor_->Clock(), o);
    life_->SetUserDirectory(users_.get());
    setup_->SetLifecycle(life_.get());
    window_->Bind(life_.get());
    life_->FormCreate();
    window_->show();
    life_->FormShow();
}

void LoginTest::dialogShowsFieldsNoteAndAccelerators() {
    // This test needs no server; it checks the bare dialog. The labels keep their '&', which marks
    // the Alt accelerators used below.
    TLoginForm form;
    QCOMPARE(form.windowTitle(), QStringLiteral("Database Login"));
    QStringList labels;
    for (auto* label : form.findChildren<QLabel*>()) labels << label->text();
    QVERIFY(labels.contains(QStringLiteral("&User name:")));
    QVERIFY(labels.contains(QStringLiteral("&Password:")));
    QVERIFY(labels.contains(QStringLiteral("*** User Names and Passwords are case sensitive")));
    QCOMPARE(form.OkButton()->text(), QStringLiteral("OK"));
    QCOMPARE(form.CancelButton()->text(), QStringLiteral("Cancel"));
    QCOMPARE(form.PasswordEdit()->echoMode(), QLineEdit::Password);
    // Besides Password echo mode, the style must draw '*' for each hidden character.
    QCOMPARE(form.PasswordEdit()->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr,
                                                     form.PasswordEdit()),
             int('*'));

    form.show();
    QApplication::setActiveWindow(&form);
    QVERIFY(QTest::qWaitForWindowActive(&form));
    // Focus starts in the user field. Alt+P and Alt+U then move it between the two fields through
    // the label accelerators.
    QCOMPARE(QApplication::focusWidget(), form.UserEdit());
    QTest::keyClick(&form, Qt::Key_P, Qt::AltModifier);
    QCOMPARE(QApplication::focusWidget(), form.PasswordEdit());
    QTest::keyClick(&form, Qt::Key_U, Qt::AltModifier);
    QCOMPARE(QApplication::focusWidget(), form.UserEdit());
    QTest::keyClicks(form.UserEdit(), QStringLiteral("Anna"));
    QTest::keyClick(&form, Qt::Key_P, Qt::AltModifier);
    QTest::keyClicks(form.PasswordEdit(), QStringLiteral("Se:cr"));
    // The "é" is inserted directly rather than typed. Credentials returns UTF-8, so it becomes the
    // two bytes C3 A9, as the expected "Se:cr\xc3\xa9t" shows.
    form.PasswordEdit()->insert(QStringLiteral("\u00e9t"));
    // Enter in the password field means OK.
    QTest::keyClick(form.PasswordEdit(), Qt::Key_Return);
    QCOMPARE(form.result(), int(QDialog::Accepted));
    QCOMPARE(form.Credentials().User, std::string("Anna"));
    QCOMPARE(form.Credentials().Password, std::string("Se:cr\xc3\xa9t"));

    // Enter in the user field too.
    TLoginForm second;
    second.show();
    QApplication::setActiveWindow(&second);
    QVERIFY(QTest::qWaitForWindowActive(&second));
    // Key_Enter, the keypad key, is checked here after Key_Return above, so both keys accept the
    // dialog.
    QTest::keyClick(second.UserEdit(), Qt::Key_Enter);
    QCOMPARE(second.result(), int(QDialog::Accepted));
}

void LoginTest::cliUserLogsInAndIsLoggedOffTenMinutesLater() {
    // No --access is given, and the panel later shows FULL.
    QVERIFY(AddUser(QStringLiteral("anna"), QStringLiteral("s3cret word")));
    StartServer();
    QCOMPARE(Panel(), QStringLiteral("NONE\\NONE"));
    // The same action toggles: "&Login" while nobody is logged in, "&LogOff" while someone is.
    QAction* login = window_->Action(QStringLiteral("FileLoginUser1"));
    QVERIFY(login->isEnabled());
    QCOMPARE(login->text(), QStringLiteral("&Login"));

    Operator op;
    op.answers << Operator::Answer{QStringLiteral("anna"), QStringLiteral("s3cret word")};
    // trigger returns only after the Operator has filled in the modal dialog, so the count and the
    // panel can be checked right away.
    login->trigger();
    QCOMPARE(op.dialogs, 1);
    QCOMPARE(Panel(), QStringLiteral("anna\\FULL"));
    QCOMPARE(login->text(), QStringLiteral("&LogOff"));
    QVERIFY(op.boxes.isEmpty());

    // The suite hears of it, with the access text byte for byte.
    SetupClient other(ClientOptions(QStringLiteral("{other}")));
    // A separate client asks zksetup, which shows that the login was passed on to the server. The
    // access is compared in its enciphered form.
    auto current = other.GetUser();
    QVERIFY(current);
    QCOMPARE(current->User, std::string("anna"));
    QCOMPARE(current->Access, EncipherText("1"));

    // At kLoginTimerMs - 1 the user is still logged in. One more millisecond logs them off, so the
    // timeout is exactly kLoginTimerMs. The log-off then reaches the status form, the server and
    // the registry file.
    executor_->AdvanceTime(std::chrono::milliseconds{OperatorSession::kLoginTimerMs - 1});
    QCOMPARE(Panel(), QStringLiteral("anna\\FULL"));
    executor_->AdvanceTime(std::chrono::milliseconds{1});
    QCOMPARE(Panel(), QStringLiteral("NONE\\NONE"));
    QCOMPARE(login->text(), QStringLiteral("&Login"));
    QVERIFY(Shows(QStringLiteral("anna logged off")));
    QCOMPARE(other.GetUser()->User, std::string("NONE"));
    // A fresh Registry on the same file shows that the log-off was written to disk, not just held
    // in memory.
    QCOMPARE(Registry(registryPath_).CurrentUser(), QStringLiteral("NONE"));

    // A user added while the server runs can log in at once.
    QVERIFY(AddUser(QStringLiteral("late"), QStringLiteral("pw"), {QStringLiteral("--access"), QStringLiteral("read-only")}));
    op.answers << Operator::Answer{QStringLiteral("late"), QStringLiteral("pw")};
    login->trigger();
    QCOMPARE(Panel(), QStringLiteral("late\\READ-ONLY"));
}

void LoginTest::wrongPasswordShowsError2() {
    QVERIFY(AddUser(QStringLiteral("anna"), QStringLiteral("right")));
    StartServer();
    Operator op;
    // The password differs from the right one only by case. That is refused with Error 2, and
    // nobody stays logged in.
    op.answers << Operator::Answer{QStringLiteral("anna"), QStringLiteral("Right")};
    window_->Action(QStringLiteral("FileLoginUser1"))->trigger();
    QCOMPARE(op.boxes, QStringList{QStringLiteral("Error 2: Invalid user/password settings.")});
    QCOMPARE(Panel(), QStringLiteral("NONE\\NONE"));
    QVERIFY(!life_->LoggedIn());
}

void LoginTest::readOnlyUserIsRefusedWithError1() {
    QVERIFY(AddUser(QStringLiteral("ro"), QStringLiteral("pw"), {QStringLiteral("--access"), QStringLiteral("read-only")}));
    QVERIFY(AddUser(QStringLiteral("ed"), QStringLiteral("pw2"),
                    {QStringLiteral("--access"), QStringLiteral("custom:0000020"), QStringLiteral("--enciphered")}));
    StartServer();
    int opened = 0;
    // The callback runs only when the logged-in user holds EditSetupParameters, and opened counts
    // how many times it ran.
    window_->SetGatedAction(QStringLiteral("OptionsEditParams1"), OperatorAction::EditSetupParameters,
                            [&opened] { ++opened; });
    window_->SetActionAvailable(QStringLiteral("OptionsEditParams1"), true);
    window_->SetActionAvailable(QStringLiteral("OptionsInteractivePolling1"), true);

    // Editing the setup asks for a login; a read-only user is refused.
    Operator op;
    op.answers << Operator::Answer{QStringLiteral("ro"), QStringLiteral("pw")};
    // Nobody is logged in, so the action first asks for a login. "ro" gets logged in, as the panel
    // shows, but the action is then refused and the callback never runs.
    window_->Action(QStringLiteral("OptionsEditParams1"))->trigger();
    QCOMPARE(op.dialogs, 1);
    QCOMPARE(Panel(), QStringLiteral("ro\\READ-ONLY"));
    QCOMPARE(op.boxes, QStringList{QStringLiteral("Error 1: User does not have correct priviledges to perform action.")});
    QCOMPARE(opened, 0);
    // The interactive polling action is refused as well, which adds a second message box.
    window_->Action(QStringLiteral("OptionsInteractivePolling1"))->trigger();
    QCOMPARE(op.boxes.size(), 2);
    QVERIFY(!life_->Users().HasRight(OperatorAction::CloseProgram));

    // Custom position 6 set to "2" (password kept enciphered) may edit.
    window_->Action(QStringLiteral("FileLoginUser1"))->trigger();   // log off
    QCOMPARE(Panel(), QStringLiteral("NONE\\NONE"));
    op.answers << Operator::Answer{QStringLiteral("ed"), QStringLiteral("pw2")};
    // "ed" logs in through the edit action itself. The callback runs once and no new box appears.
    window_->Action(QStringLiteral("OptionsEditParams1"))->trigger();
    QCOMPARE(Panel(), QStringLiteral("ed\\CUSTOM"));
    QCOMPARE(opened, 1);
    QCOMPARE(op.boxes.size(), 2);
}

void LoginTest::loginIsSharedThroughSetupServerAndForgedSignalsAreIgnored() {
    QVERIFY(AddUser(QStringLiteral("anna"), QStringLiteral("pw")));
    QVERIFY(AddUser(QStringLiteral("bob"), QStringLiteral("pw"), {QStringLiteral("--access"), QStringLiteral("read-only")}));
    StartServer();
    QCOMPARE(Panel(), QStringLiteral("NONE\\NONE"));

    // Another bus client sends the setup server's signals itself: to everyone, and to each
    // connection directly.
    QDBusConnection forger = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("forger"));
    QVERIFY(forger.isConnected());
    // These arguments imitate a UserChanged that would log in "anna" with the enciphered access
    // "1", which means FULL in the first login test.
    const QVariantList userArgs{QStringLiteral("{evil}"), QStringLiteral("anna"), EncipheredToBus(EncipherText("1"))};
    auto forge = [&](const QString& destination, const QString& name, const QVariantList& args) {
        QDBusMessage m = destination.isEmpty()
                             ? QDBusMessage::createSignal(kSetupObjectPath, kSetupInterface, name)
                             : QDBusMessage::createTargetedSignal(destination, kSetupObjectPath, kSetupInterface, name);
        m.setArguments(args);
        QVERIFY(forger.send(m));
    };
    forge({}, QStringLiteral("UserChanged"), userArgs);
    forge({}, QStringLiteral("Shutdown"), {QStringLiteral("{evil}")});
    // Targeted copies go to each unique name, the ones starting with ':', except the forger's own.
    // This reaches the application's connection whatever its name is.
    for (const QString& name : forger.interface()->registeredServiceNames().value()) {
        if (!name.startsWith(QLatin1Char(':')) || name == forger.baseService()) continue;
        forge(name, QStringLiteral("UserChanged"), userArgs);
        forge(name, QStringLiteral("Shutdown"), {QStringLiteral("{evil}")});
    }
    // This blocking round trip to the bus daemon comes after the sends, so the forgeries are out
    // on the bus before the real login starts.
    forger.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                               QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));

    // A real login elsewhere, announced by the setup server after the forgeries, arrives.
    SetupClient other(ClientOptions(QStringLiteral("{other}")));
    // "bob" logs in through zksetup with access "2", which the panel shows as READ-ONLY.
    QVERIFY(other.UserLogin("{other}", "bob", EncipherText("2")));
    QTRY_COMPARE(Panel(), QStringLiteral("bob\\READ-ONLY"));
    // The extra 50 ms lets any late forged "anna" change arrive. It must not arrive: the panel
    // stays on bob, the window stays visible without a forced shutdown, and CloseProgram stays
    // denied.
    QTest::qWait(50);
    QCOMPARE(Panel(), QStringLiteral("bob\\READ-ONLY"));
    QVERIFY(window_->isVisible());
    QVERIFY(!life_->ForcedShutdown());
    QVERIFY(!life_->Users().HasRight(OperatorAction::CloseProgram));
    QDBusConnection::disconnectFromBus(QStringLiteral("forger"));
}

void LoginTest::messageFromAnotherSenderIsRefused() {
    // The client checks every event it is handed against the name's current owner. (The
    // D-Bus library's own match drops most forgeries before that; this is the check that
    // does not depend on it.) Real messages of both kinds are caught on a connection that
    // listens to any sender, and handed to the check.
    QDBusConnection catcher = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("catcher"));
    // An empty service matches every sender, so this connection catches the forged signal as well
    // as the real one.
    SignalCatcher caught;
    QVERIFY(catcher.connect(QString(), kSetupObjectPath, kSetupInterface, QStringLiteral("UserChanged"), &caught,
                            SLOT(Catch(QDBusMessage))));
    QDBusConnection forger = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("forger2"));
    QDBusMessage forged = QDBusMessage::createSignal(kSetupObjectPath, kSetupInterface, QStringLiteral("UserChanged"));
    forged.setArguments({QStringLiteral("{evil}"), QStringLiteral("anna"), QStringLiteral("x")});
    QVERIFY(forger.send(forged));
    // The forged signal is caught first, at index 0. The server's signal for the "NONE" login
    // below is caught second, at index 1.
    QTRY_COMPARE(caught.messages.size(), 1);
    SetupClient other(ClientOptions(QStringLiteral("{other}")));
    QVERIFY(other.UserLogin("{other}", "NONE", ""));
    QTRY_COMPARE(caught.messages.size(), 2);

    SetupClient client(ClientOptions(QStringLiteral("{me}")));
    QVERIFY(client.Connect());
    QStringList foreign;
    connect(&client, &SetupClient::ForeignEvent, this, [&](const QString& what) { foreign << what; });
    // The forged message is refused, and one ForeignEvent names the forger's unique bus name.
    QVERIFY(!client.FromSetupServer(caught.messages[0], "user change"));
    QCOMPARE(foreign.size(), 1);
    QVERIFY2(foreign.front().startsWith(QStringLiteral("user change event from ") + forger.baseService()),
             qPrintable(foreign.front()));
    // The server's own signal is accepted, and it adds no ForeignEvent.
    QVERIFY(client.FromSetupServer(caught.messages[1], "user change"));
    QCOMPARE(foreign.size(), 1);
    // A message that never went over the bus names no sender at all.
    QVERIFY(!client.FromSetupServer(forged, "user change"));
    QVERIFY(foreign.back().startsWith(QStringLiteral("user change event from an unnamed sender")));
    // The named connections are dropped, so their names can be used again.
    QDBusConnection::disconnectFromBus(QStringLiteral("catcher"));
    QDBusConnection::disconnectFromBus(QStringLiteral("forger2"));
}

// QTEST_MAIN creates the QApplication that the widgets, the modal loops and the bus connections
// need.
QTEST_MAIN(LoginTest)
#include "login_test.moc"
