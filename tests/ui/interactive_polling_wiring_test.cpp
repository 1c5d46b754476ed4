// "Interactive Polling" in the main window of the server as zkrtu-gui puts it together, in
// this process: zksetup serves the demo setup on a private bus and zkstation plays the demo
// stations on a pty for COM1. The window's gate, Poll Now filling the tags with the station's
// values, sensor changes reaching zksetup (a rename, Error 917, an equation the next poll
// uses) and a read-only user's refusal.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>

#include <memory>

#include "app/access_level.h"
#include "app/server_core.h"
#include "app/server_identity.h"
#include "app/setup_client.h"
#include "core/list_helpers.h"
#include "core/setup_server.h"
#include "tests/support/demo_site.h"
#include "tests/support/gui_lifecycle.h"
#include "tests/support/session_fakes.h"
#include "ui/interactive_polling_wiring.h"
#include "ui/zk_durireza_form.h"

using namespace zk;

namespace {

// Answers the message boxes the window opens (Yes where it asks) and keeps their texts.
class DialogAnswerer : public QObject {
public:
    DialogAnswerer() {
        timer_.setInterval(10);
        connect(&timer_, &QTimer::timeout, this, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                texts << box->text();
                box->done(box->standardButtons() & QMessageBox::Yes ? QMessageBox::Yes : QMessageBox::Ok);
            }
        });
        timer_.start();
    }
    QStringList texts;

private:
    QTimer timer_;
};

} // namespace

class InteractivePollingWiringTest : public QObject {
    Q_OBJECT

    test::DemoSite site_;
    QProcess station_;
    QProcess setup_;
    std::unique_ptr<ServerCore> core_;
    std::unique_ptr<TZKDurIrezaForm> window_;
    std::unique_ptr<TInteractivePollingWiring> wiring_;
    std::unique_ptr<SetupClient> probe_;
    test::AnyUserDirectory users_;
    test::RecordingPrompt prompt_;

    TInteractivePollingForm* Form() { return wiring_->Form(); }
    QLineEdit* Edit(const char* name) { return Form()->findChild<QLineEdit*>(QString::fromLatin1(name)); }

    // Polls the selected station; true when the poll ended done. The port may still be
    // opening when the first poll goes, so a failed poll is tried again a few times.
    bool Poll() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            QSignalSpy finished(Form(), &TInteractivePollingForm::commandFinished);
            Form()->PollButtonClick();
            if (!finished.wait(30000) && finished.isEmpty()) return false;
            if (finished.last().at(1).toBool()) return true;
            QTest::qWait(500);
        }
        return false;
    }

    QString TagValue(const QString& tag) {
        for (const auto& [t, v] : Form()->Tags())
            if (QString::fromStdString(t) == tag) return QString::fromStdString(v);
        return QStringLiteral("<none>");
    }

    TSensorSetup StoredSensor(const std::string& station, const std::string& sensor) {
        TSensorSetup r;
        GetSensorSetup(probe_.get(), SetupDefaults{}, station, sensor, r);
        return r;
    }

    // Retrieve the sensor behind `tag`, let `edit` change the editor, save.
    template <class F>
    void EditAndSave(const QString& tag, F edit) {
        Form()->SelectTag(tag);
        QCOMPARE(Form()->Tag(), tag);
        Form()->RetrieveParmsButtonClick();
        Form()->findChild<QCheckBox*>(QStringLiteral("EnableCheckBox"))->setChecked(true);
        edit();
        Form()->SaveParmsButtonClick();
    }

private slots:
    void initTestCase() {
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        QVERIFY(site_.Valid());
        QVERIFY(QDir(site_.Path(QStringLiteral("home"))).mkpath(QStringLiteral("LOG")));
        QVERIFY(site_.StartStation(station_, QStringLiteral("demo-stations.ini"), QStringLiteral("com1")));
        QVERIFY(site_.WriteRegistry({QStringLiteral("COM1")}));
        qputenv("ZKRTU_REGISTRY", site_.Path(QStringLiteral("registry.ini")).toLocal8Bit());
        QVERIFY(site_.ServeSetup(setup_, test::SourceFile(QStringLiteral("examples/demo-setup.ini"))));
        probe_ = std::make_unique<SetupClient>(test::ClientOptions(QString::fromLatin1(test::kOtherClient)));
        QVERIFY(probe_->Connect());

        ServerCoreOptions options;
        options.registryPath = site_.Path(QStringLiteral("registry.ini"));
        options.statusToStderr = false;
        core_ = std::make_unique<ServerCore>(options);
        int exitCode = 0;
        QVERIFY(core_->ClaimInstance(exitCode));
        window_ = std::make_unique<TZKDurIrezaForm>(core_->Status(), false);
        core_->Build(*window_, true);
        window_->Bind(&core_->Lifecycle());
        wiring_ = std::make_unique<TInteractivePollingWiring>(*window_, core_->Lifecycle(), core_->Ports(),
                                                              core_->MainExecutor().Clock());
        core_->Start();
        window_->show();
        QTRY_VERIFY_WITH_TIMEOUT(core_->Lifecycle().HasDatabases() && !core_->Lifecycle().General().Stations.empty(),
                                 20000);
    }

    void cleanupTestCase() {
        if (core_) {
            core_->Lifecycle().Users().SetPrompt(nullptr);
            core_->Lifecycle().SetUserDirectory(nullptr);
        }
        // As zkrtu-gui ends: the windows go before the core whose status they show.
        wiring_.reset();
        if (window_) window_->Bind(nullptr);
        window_.reset();
        core_.reset();
        probe_.reset();
        test::StopProcess(setup_);
        test::StopProcess(station_);
    }

    void openedThroughTheGateWithTheSessionsRights() {
        RtuLifecycle& life = core_->Lifecycle();
        life.SetUserDirectory(&users_);
        life.Users().SetPrompt(&prompt_);
        QAction* action = window_->Action(QStringLiteral("OptionsInteractivePolling1"));
        QVERIFY(action->isEnabled());

        // READ-ONLY may not open it.
        life.OnUserChanged(test::kOtherClient, "VIEWER", EncipherText("2"));
        action->trigger();
        QCOMPARE(prompt_.shown, QStringList{QString::fromLatin1(kRightsRefused)});
        QVERIFY(wiring_->Form() == nullptr);

        // Full access opens it with the general setup's stations and no station selected.
        life.OnUserChanged(test::kOtherClient, "ADMIN", EncipherText("1"));
        action->trigger();
        QVERIFY(Form() && Form()->isVisible());
        QCOMPARE(Form()->windowTitle(), QStringLiteral("Interactive Polling"));
        QVERIFY(Form()->Station().isEmpty());
        Form()->SelectStation(QStringLiteral("ST1"));
        QCOMPARE(Form()->Station(), QStringLiteral("ST1"));
        // The sensors come from the setup server's list of the station.
        QCOMPARE(Form()->Tags().size(), std::size_t{3});

        // Closed and opened again: the same station.
        QVERIFY(Form()->close());
        action->trigger();
        QCOMPARE(Form()->Station(), QStringLiteral("ST1"));
    }

    void pollNowCurrentFillsTheTagsWithTheStationsValues() {
        Form()->SelectStation(QStringLiteral("ST1"));
        Form()->SetPollType(TInteractivePollingForm::PollType::Current);
        QVERIFY(Poll());
        TZKDataBase& data = core_->Lifecycle().Data();
        for (const char* tag : {"STAGE", "RAIN", "BATT"}) {
            std::string value;
            QVERIFY(data.PeekValue(std::string("ST1.") + tag, value));
            QVERIFY(!value.empty());
            QCOMPARE(TagValue(QString::fromLatin1(tag)), QString::fromStdString(value));
        }
        QVERIFY(Form()->LogTexts().value(0).startsWith(QStringLiteral("Current Data: ")));
        QCOMPARE(Form()->LogTexts().value(1), QStringLiteral("POLL,ST1,CURRENT - OK"));
        QVERIFY(!Form()->LogTexts().join('|').contains(QStringLiteral("Error 712")));

        // ZK_INTERACTIVE_POLLING_PICTURE=file.png: the window as it stands now, with the
        // sensor behind STAGE retrieved (docs/interactive_polling.png is made so).
        const QString picture = qEnvironmentVariable("ZK_INTERACTIVE_POLLING_PICTURE");
        if (!picture.isEmpty()) {
            Form()->SelectTag(QStringLiteral("STAGE"));
            Form()->RetrieveParmsButtonClick();
            QTest::qWait(200);
            QVERIFY(Form()->grab().save(picture));
        }
    }

    void timeTaggedPollReadsTheRecordOfTheFirstMinuteOfToday() {
        Form()->SelectStation(QStringLiteral("ST1"));
        Form()->SetPollType(TInteractivePollingForm::PollType::TimeTagged);
        QVERIFY(Poll());
        Form()->SetPollType(TInteractivePollingForm::PollType::Current);
        const QString log = Form()->LogTexts().value(0);
        QVERIFY2(log.startsWith(QStringLiteral("TimeTag Data: ")) && log.contains(QStringLiteral(" 00:00:00,")),
                 qPrintable(log));
        for (const char* tag : {"STAGE", "RAIN", "BATT"}) QVERIFY(!TagValue(QString::fromLatin1(tag)).isEmpty());
    }

    void aNewEquationIsStoredAndTheNextPollUsesIt() {
        Form()->SelectStation(QStringLiteral("ST1"));
        DialogAnswerer dialogs;
        EditAndSave(QStringLiteral("STAGE"), [this] { Edit("EquationEdit")->setText(QStringLiteral("X*0+7")); });
        QVERIFY2(dialogs.texts.isEmpty(), qPrintable(dialogs.texts.join('|')));
        QCOMPARE(QString::fromStdString(StoredSensor("ST1", "STAGE").Equation), QStringLiteral("X*0+7"));
        QVERIFY(Poll());
        QCOMPARE(TagValue(QStringLiteral("STAGE")), QStringLiteral("7.00"));

        // A garbage equation is refused and the stored one stays.
        EditAndSave(QStringLiteral("STAGE"), [this] { Edit("EquationEdit")->setText(QStringLiteral("X*(0.01")); });
        QCOMPARE(dialogs.texts.size(), 1);
        QVERIFY(dialogs.texts[0].startsWith(QStringLiteral("Equation \"X*(0.01\" does not compile: ')' missing for the bracket at position 3")));
        QCOMPARE(QString::fromStdString(StoredSensor("ST1", "STAGE").Equation), QStringLiteral("X*0+7"));

        EditAndSave(QStringLiteral("STAGE"), [this] { Edit("EquationEdit")->setText(QStringLiteral("X*0.01")); });
        QCOMPARE(QString::fromStdString(StoredSensor("ST1", "STAGE").Equation), QStringLiteral("X*0.01"));
    }

    void aRenameReachesTheSetupServerAndAFailedOneSaysError917() {
        Form()->SelectStation(QStringLiteral("ST2"));
        DialogAnswerer dialogs;
        EditAndSave(QStringLiteral("TEMP"), [this] { Edit("SensorNameEdit")->setText(QStringLiteral("AIRTEMP")); });
        QVERIFY2(dialogs.texts.isEmpty(), qPrintable(dialogs.texts.join('|')));
        const auto sensors = GetStationSensors(probe_.get(), "ST2");
        QVERIFY(std::find(sensors.begin(), sensors.end(), "AIRTEMP") != sensors.end());
        QVERIFY(std::find(sensors.begin(), sensors.end(), "TEMP") == sensors.end());
        QCOMPARE(QString::fromStdString(StoredSensor("ST2", "AIRTEMP").Equation), QStringLiteral("X*0.1"));
        QCOMPARE(Form()->Tag(), QStringLiteral("AIRTEMP"));

        // zksetup refuses a name another sensor of the station has.
        EditAndSave(QStringLiteral("AIRTEMP"), [this] { Edit("SensorNameEdit")->setText(QStringLiteral("STAGE")); });
        QCOMPARE(dialogs.texts, QStringList{QStringLiteral("Error 917: Unable to rename sensor")});
        QCOMPARE(QString::fromStdString(StoredSensor("ST2", "STAGE").Equation), QStringLiteral("X*0.01"));

        EditAndSave(QStringLiteral("AIRTEMP"), [this] { Edit("SensorNameEdit")->setText(QStringLiteral("TEMP")); });
        QCOMPARE(dialogs.texts.size(), 1);
    }

    void aReadOnlyUserGetsError1OnSave() {
        core_->Lifecycle().OnUserChanged(test::kOtherClient, "VIEWER", EncipherText("2"));
        prompt_.shown.clear();
        Form()->SelectStation(QStringLiteral("ST1"));
        DialogAnswerer dialogs;
        EditAndSave(QStringLiteral("BATT"), [this] { Edit("EquationEdit")->setText(QStringLiteral("X*0.02")); });
        QCOMPARE(prompt_.shown, QStringList{QString::fromLatin1(kRightsRefused)});
        QCOMPARE(QString::fromStdString(StoredSensor("ST1", "BATT").Equation), QStringLiteral("X*0.01"));
        core_->Lifecycle().OnUserChanged(test::kOtherClient, "ADMIN", EncipherText("1"));
    }

    // The window kept outside the MDI area is of the setup it was opened with: a
    // reinitialization closes it like the child windows, and it opens again on the new one.
    void aReinitializationClosesTheWindowAndItOpensOnTheNewSetup() {
        RtuLifecycle& life = core_->Lifecycle();
        QVERIFY(Form() && Form()->isVisible());
        QPointer<TInteractivePollingForm> old = Form();
        life.FileResetAll1Execute();
        QVERIFY(wiring_->Form() == nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(old.isNull(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!life.Busy() && life.HasDatabases(), 20000);
        window_->Action(QStringLiteral("OptionsInteractivePolling1"))->trigger();
        QVERIFY(Form() && Form()->isVisible());
        auto* list = Form()->findChild<QListWidget*>(QStringLiteral("StationListBox"));
        QVERIFY(list);
        QCOMPARE(static_cast<std::size_t>(list->count()), ListFields(life.General().Stations).size());
    }
};

QTEST_MAIN(InteractivePollingWiringTest)
#include "interactive_polling_wiring_test.moc"
