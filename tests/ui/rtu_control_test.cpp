// The on-demand control window over real tag databases, offscreen: the command texts its
// buttons send, the log it writes while it follows a command's CONTROL status item, refusals
// and bad input, and the ten-minute time-out on a fake clock.
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <string>
#include <vector>

#include "app/access_level.h"
#include "core/tag_database.h"
#include "platform/clock.h"
#include "ui/rtu_control_form.h"
#include "ui/rtu_control_status.h"
#include "ui/setup_file_form.h"

using namespace zk;

namespace {

struct Sent {
    std::string command;
    std::string value;
};

// The server side the window talks to: real DATA and CONTROL databases on their own catalogue,
// a command language that marks the command queued as the dispatcher does, a fake clock.
class Fixture {
public:
    // Builds the server side and the window over it; the host is handed to the form by move, and
    // its callbacks capture this, so the form must not outlive the Fixture. The access level
    // defaults to full; kAccessReadOnly makes checkRight refuse and put the session's refusal text
    // in warnings.
    explicit Fixture(AccessFlags access = kAccessFull) : access_(access) {
        // As the lifecycle makes them.
        data.SetAutoCreate(true, "");
        control.SetAutoCreate(true, "0");
        TRtuControlHost host;
        host.data = &data;
        host.control = &control;
        host.clock = &clock;
        // Every command is recorded, even one that is refused. With accept false it returns false
        // and leaves CONTROL untouched, so the form sees the command refused. Otherwise it writes
        // "10" to the command's own CONTROL item, the queued status the form then follows.
        host.execute = [this](const std::string& c, const std::string& v) {
            sent.push_back({c, v});
            if (!accept) return false;
            control.WriteValue(c, "10");
            return true;
        };
        // The session's check: refusals are said as the session says them.
        host.checkRight = [this](OperatorAction action) {
            // The refusal goes into warnings, the same list host.warn fills, so a test sees both
            // kinds of message in one place.
            if (HasRight(access_, action)) return true;
            warnings << QString::fromLatin1(kRightsRefused);
            return false;
        };
        // ST2 comes before ST1 here.
        host.stations = [] { return std::vector<std::string>{"ST2", "ST1"}; };
        host.stationSetup = [this](const std::string& station, TStationSetup& out) {
            // A station named by gone has no setup. stationGoneFromTheSetupIsNotPolled checks that
            // the form then shows the port as NONE and will not poll it.
            if (station == gone) return false;
            out.Name = station;
            out.Ports = "COM1";
            out.SetupFile = station + ".SET";
            out.SiteType = station == "ST2" ? 3 : 6;  // M520 (no self test), M500
            return true;
        };
        // Each station has the same two sensors, S1 and S2, whatever its setup.
        host.sensors = [](const std::string&, const TStationSetup&) { return std::vector<std::string>{"S1", "S2"}; };
        // Every station reports M500, so status bits are decoded with the M500 texts, such as "KPL
        // Running" for 65537.
        host.siteType = [](const std::string&) { return std::string("M500"); };
        // With this answer the form shows "[default]" in LogFileEdit, as
        // stationShownWithSensorsAndStatus checks.
        host.logFile = [](const std::string&) { return std::string("ERROR"); };
        // Always says yes and keeps each question, so setupFilesGoWithTheCommand can check which
        // actions asked first.
        host.confirm = [this](const QString& q) {
            questions << q;
            return true;
        };
        // Records whether the file is to be fetched and the name the form suggested. The answer is
        // chosenFile, which a test sets beforehand; setupFilesGoWithTheCommand treats the first
        // call, made before it sets chosenFile, as cancelled.
        host.chooseSetupFile = [this](bool fetch, const std::string& setupFile) {
            choices.push_back({fetch, setupFile});
            return chosenFile;
        };
        host.warn = [this](const QString& text) { warnings << text; };
        form = std::make_unique<TRtuControlForm>(std::move(host));
        form->Refresh();
    }

    // Writes a command's status and runs the form's follow step at once, so a test drives each
    // status change without waiting on the event loop.
    void SetStatus(const std::string& item, const std::string& status) {
        control.WriteValue(item, status);
        form->FollowCommands();
    }

    // Declared before data and control because they are built with a reference to it, and members
    // are initialised in declaration order.
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data{nullptr, catalogue};
    TZKRtuControlDatabase control{nullptr, catalogue};
    // Time moves only when a test calls Advance, so the ten-minute time-out can be reached to the
    // millisecond.
    FakeClock clock;
    std::vector<Sent> sent;
    QStringList warnings;
    QStringList questions;
    std::vector<std::pair<bool, std::string>> choices;
    QString chosenFile;
    std::string gone;  // a station the setup no longer knows
    bool accept = true;
    std::unique_ptr<TRtuControlForm> form;

private:
    AccessFlags access_;
};

} // namespace

class RtuControlTest : public QObject {
    Q_OBJECT
private slots:
    void statusBitsDecode_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("site");
        QTest::addColumn<QStringList>("texts");
        // 65537 sets bits 0 and 16. For M500 these read "KPL Running" and "System Error"; for any
        // other site type they read "Recording ON" and "ROM Checksum".
        QTest::newRow("M500 65537") << "65537" << "M500" << QStringList{"KPL Running", "System Error"};
        QTest::newRow("other 65537") << "65537" << "M420" << QStringList{"Recording ON", "ROM Checksum"};
        // Bit 30 alone: bit 0 is clear, so KPL is stopped, and bit 30 reads GOES. The lower-case
        // "m500" still gets the M500 texts.
        QTest::newRow("M500 stopped, GOES") << QString::number(1u << 30) << "m500" << QStringList{"KPL Stopped", "GOES"};
        // Bits 22 and 23 give the two GOES timer texts. An empty site type decodes like any other
        // non-M500 type.
        QTest::newRow("other top bits") << QString::number((1u << 22) | (1u << 23)) << ""
                                        << QStringList{"Recording OFF", "GOES Timer Stopped", "GOES Timer Error"};
        // 65534 sets bits 1 to 15, and none of them gives a text; bit 0 is clear, so only
        // "Recording OFF" is shown.
        QTest::newRow("low bits hidden") << "65534" << "M420" << QStringList{"Recording OFF"};
        QTest::newRow("zero") << "0" << "M420" << QStringList{"Recording OFF"};
        // A status that is not a number, is empty, or does not fit the decoder (99999999999 is
        // wider than 32 bits) decodes to the single text "(none)".
        QTest::newRow("not a number") << "abc" << "M500" << QStringList{"(none)"};
        QTest::newRow("empty") << "" << "M420" << QStringList{"(none)"};
        QTest::newRow("too wide") << "99999999999" << "M420" << QStringList{"(none)"};
    }
    void statusBitsDecode() {
        QFETCH(QString, status);
        QFETCH(QString, site);
        QFETCH(QStringList, texts);
        QStringList got;
        // The decoded texts are turned into a QStringList so they are compared in order.
        for (const auto& t : DecodeStationStatus(status.toStdString(), site.toStdString())) got << QString::fromStdString(t);
        QCOMPARE(got, texts);
    }

    void stationShownWithSensorsAndStatus() {
        Fixture f;
        f.data.WriteValue("ST1.$STATUS", "65537");
        f.data.WriteValue("ST1.S2", "4.25");
        f.form->SelectStation("ST2");
        // ST2 has no $STATUS item written, so its status shows "none".
        QCOMPARE(f.form->StatusTexts(), QStringList{"none"});
        f.form->SelectStation("ST1");
        f.form->SelectSensor("S2");
        QCOMPARE(f.form->StatusTexts(), (QStringList{"KPL Running", "System Error"}));
        QCOMPARE(f.form->findChild<QLineEdit*>("SensorValueEdit")->text(), QString("4.25"));
        QCOMPARE(f.form->findChild<QLineEdit*>("LogFileEdit")->text(), QString("[default]"));
        QCOMPARE(f.form->findChild<QLabel*>("ComPortLabel")->text(), QString("COM1"));
    }

    // A station whose site type has no self test greys the button and says why.
    void selfTestGreyedWithTheReason() {
        Fixture f;
        auto* selfTest = f.form->findChild<QPushButton*>("SelfTestButton");
        QVERIFY(selfTest);
        f.form->SelectStation("ST2");
        QVERIFY(!selfTest->isEnabled());
        QCOMPARE(selfTest->toolTip(), QString("Not offered for M520 stations: they have no self test"));
        f.form->SelectStation("ST1");
        QVERIFY(selfTest->isEnabled());
        QVERIFY(selfTest->toolTip().isEmpty());
    }

    // The log lists the newest line first, so the expected list below reads backwards in time.
    // After the send, status 9 logs "Connecting to RTU", 8 logs "In Progress", and 1 logs "OK".
    // After OK the form reads $CURRENT and logs it as "Current Data".
    void pollNowCurrentLogsTheStepsAndTheData() {
        Fixture f;
        f.form->SelectStation("ST1");
        f.form->PollButtonClick();
        QCOMPARE(f.sent.size(), std::size_t{1});
        QCOMPARE(f.sent[0].command, std::string("E%POLL,ST1,CURRENT"));
        // The value handed to execute is the queued status "10", the same value the fixture's
        // execute writes to CONTROL.
        QCOMPARE(f.sent[0].value, std::string("10"));
        f.SetStatus("E%POLL,ST1,CURRENT", "9");
        f.SetStatus("E%POLL,ST1,CURRENT", "8");
        f.data.WriteValue("$CURRENT", "ST1,WL,12.5");
        f.SetStatus("E%POLL,ST1,CURRENT", "1");
        QCOMPARE(f.form->PendingCommands(), std::size_t{0});
        const QStringList expected{"Current Data: ST1,WL,12.5", "POLL,ST1,CURRENT - OK", "POLL,ST1,CURRENT - In Progress",
                                   "POLL,ST1,CURRENT - Connecting to RTU", "Sending control command: POLL,ST1,CURRENT"};
        QCOMPARE(f.form->LogTexts(), expected);
    }

    void pollNowCommandTexts_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("logFile");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("command");
        QTest::newRow("date default log") << int(TRtuControlForm::PollType::Date) << "[default]" << "" << "E%POLL,ST1,DATE";
        // The log file name is trimmed before it is added to the command. "[default]" and an empty
        // field add nothing.
        QTest::newRow("date own log") << int(TRtuControlForm::PollType::Date) << " MYLOG " << "" << "E%POLL,ST1,DATE,MYLOG";
        QTest::newRow("date empty log") << int(TRtuControlForm::PollType::Date) << "" << "" << "E%POLL,ST1,DATE";
        QTest::newRow("newest ignores log") << int(TRtuControlForm::PollType::Newest) << "MYLOG" << "" << "E%POLL,ST1,NEWEST";
        // A manual poll whose start time cannot be read sends nothing.
        QTest::newRow("manual unreadable start") << int(TRtuControlForm::PollType::Manual) << "" << "not a date" << "";
    }
    void pollNowCommandTexts() {
        QFETCH(int, type);
        QFETCH(QString, logFile);
        QFETCH(QString, start);
        QFETCH(QString, command);
        Fixture f;
        f.form->SelectStation("ST1");
        f.form->SetPollType(static_cast<TRtuControlForm::PollType>(type));
        f.form->findChild<QLineEdit*>("LogFileEdit")->setText(logFile);
        if (!start.isEmpty()) f.form->findChild<QLineEdit*>("StartTimeValidEdit")->setText(start);
        f.form->PollButtonClick();
        if (command.isEmpty()) {
            QVERIFY(f.sent.empty());
        } else {
            QCOMPARE(f.sent.size(), std::size_t{1});
            QCOMPARE(QString::fromStdString(f.sent[0].command), command);
        }
    }

    void pollNowManualSendsBothTimes() {
        Fixture f;
        f.form->SelectStation("ST1");
        f.form->SetPollType(TRtuControlForm::PollType::Manual);
        f.form->PollButtonClick();
        QCOMPARE(f.sent.size(), std::size_t{1});
        // Only the prefix is checked; the two times after MANUAL, depend on the clock and on the
        // form's time fields.
        QVERIFY2(QString::fromStdString(f.sent[0].command).startsWith("E%POLL,ST1,MANUAL,"), f.sent[0].command.c_str());
    }

    void sendTagValue_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("sent");
        // A decimal comma, plain text, an empty field and "inf" are all refused with Error 711,
        // and the stored value stays "1".
        QTest::newRow("comma") << "12,5" << false;
        QTest::newRow("text") << "high" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("infinite") << "inf" << false;
        QTest::newRow("point") << "12.5" << true;
        // An accepted value is trimmed and written to ST1.S1 before E%SENDTAG is sent.
        QTest::newRow("negative") << " -3 " << true;
    }
    void sendTagValue() {
        QFETCH(QString, value);
        QFETCH(bool, sent);
        Fixture f;
        f.data.WriteValue("ST1.S1", "1");
        // No sensor is picked here, yet the command names S1, the first sensor of the station.
        f.form->SelectStation("ST1");
        f.form->findChild<QLineEdit*>("SensorValueEdit")->setText(value);
        f.form->SendTagButtonClick();
        std::string stored;
        f.data.PeekValue("ST1.S1", stored);
        if (sent) {
            QCOMPARE(f.sent.size(), std::size_t{1});
            QCOMPARE(f.sent[0].command, std::string("E%SENDTAG,ST1,S1"));
            QCOMPARE(QString::fromStdString(stored), value.trimmed());
        } else {
            QVERIFY(f.sent.empty());
            QCOMPARE(f.form->LogTexts().value(0), QString("Error 711: Invalid sensor value entered"));
            QCOMPARE(stored, std::string("1"));
        }
    }

    void readOnlyUserIsRefusedSelfTest() {
        Fixture f(kAccessReadOnly);
        f.form->SelectStation("ST1");
        f.form->SelfTestButtonClick();
        QVERIFY(f.sent.empty());
        // The refusal comes from the fixture's checkRight, so SelfTest is gated by the session's
        // rights.
        QCOMPARE(f.warnings, QStringList{"Error 1: User does not have correct priviledges to perform action."});
        // The read-only user may still poll.
        f.form->PollButtonClick();
        QCOMPARE(f.sent.size(), std::size_t{1});
    }

    void timesOutAfterTenMinutesOnTheClock() {
        Fixture f;
        f.form->SelectStation("ST1");
        QSignalSpy finished(f.form.get(), &TRtuControlForm::commandFinished);
        f.form->SetClockButtonClick();
        // One millisecond short of kTimeoutMs the command is still pending. The single millisecond
        // added below makes the wait reach kTimeoutMs exactly, and that ends it with Error 712. No
        // status is ever written, so CONTROL keeps the queued "10" all the while.
        f.clock.Advance(std::chrono::milliseconds(TRtuControlForm::kTimeoutMs - 1));
        f.form->FollowCommands();
        QCOMPARE(f.form->PendingCommands(), std::size_t{1});
        QVERIFY(!f.form->LogTexts().contains("Error 712: Timed out waiting for response"));
        f.clock.Advance(std::chrono::milliseconds(1));
        f.form->FollowCommands();
        QCOMPARE(f.form->PendingCommands(), std::size_t{0});
        QCOMPARE(f.form->LogTexts().value(0), QString("Error 712: Timed out waiting for response"));
        QCOMPARE(finished.size(), 1);
        // The second argument of commandFinished is false for a failed command.
        QCOMPARE(finished[0][1].toBool(), false);
    }

    // FollowCommands is never called here; QTRY_COMPARE spins the event loop until the form's own
    // following sees status 1. The form then reads ST1.$STATUS for the status texts.
    void followsOnTheRealEventLoop() {
        Fixture f;
        f.form->SelectStation("ST1");
        f.form->GetStatusButtonClick();
        f.data.WriteValue("ST1.$STATUS", "65537");
        f.control.WriteValue("E%GETSTATUS,ST1", "1");
        QTRY_COMPARE(f.form->PendingCommands(), std::size_t{0});
        QCOMPARE(f.form->StatusTexts().value(0), QString("KPL Running"));
    }

    void severalCommandsAndCloseCancels() {
        Fixture f;
        f.form->SelectStation("ST1");
        QSignalSpy finished(f.form.get(), &TRtuControlForm::commandFinished);
        f.form->SelfTestButtonClick();
        f.form->SetClockButtonClick();
        QCOMPARE(f.form->PendingCommands(), std::size_t{2});
        // Status 2 ends SETCLOCK as FAILED and removes it from the pending commands, while
        // SELFTEST stays pending.
        f.SetStatus("E%SETCLOCK,ST1", "2");
        QCOMPARE(f.form->PendingCommands(), std::size_t{1});
        QCOMPARE(f.form->LogTexts().value(0), QString("SETCLOCK,ST1 - FAILED"));
        f.form->show();
        // Closing the window cancels SELFTEST, the one command still pending. It is reported
        // through commandFinished as failed, after SETCLOCK's failure.
        QVERIFY(f.form->close());
        QCOMPARE(f.form->PendingCommands(), std::size_t{0});
        QCOMPARE(finished.size(), 2);
        QCOMPARE(finished[1][0].toString(), QString("SELFTEST,ST1"));
        QCOMPARE(finished[1][1].toBool(), false);
    }

    void refusedCommandIsNotFollowed() {
        Fixture f;
        f.accept = false;
        // A success status left in CONTROL from earlier must not be read as this command's result.
        // Because execute refuses the command, it is never followed, and Error 708 is logged
        // instead.
        f.control.WriteValue("E%SELFTEST,ST1", "1");  // left from an earlier run
        f.form->SelectStation("ST1");
        QSignalSpy finished(f.form.get(), &TRtuControlForm::commandFinished);
        f.form->SelfTestButtonClick();
        QCOMPARE(f.form->PendingCommands(), std::size_t{0});
        QCOMPARE(f.form->LogTexts().value(0), QString("Error 708: Warning, failed to executed control: E%SELFTEST,ST1"));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished[0][1].toBool(), false);
    }

    void missingSelectionIsSaid() {
        Fixture f;
        // Emptying the list widgets leaves no selection. GetTag and SelfTest say so in the log,
        // while Poll says it through warn.
        f.form->findChild<QListWidget*>("SensorsListBox")->clear();
        f.form->GetTagButtonClick();
        QCOMPARE(f.form->LogTexts().value(0), QString("No sensor has been selected"));
        f.form->findChild<QListWidget*>("StationsListBox")->clear();
        f.form->SelfTestButtonClick();
        QCOMPARE(f.form->LogTexts().value(0), QString("No station has been selected"));
        f.form->PollButtonClick();
        QCOMPARE(f.warnings.value(0), QString("No station has been selected"));
        QVERIFY(f.sent.empty());
    }

    void pauseSwitchAsksTheDataStoreAndCloseAsksFirst() {
        Fixture f;
        std::vector<bool> requests;
        int released = 0;
        QStringList questions;
        bool answer = false;
        // A host of its own, with no execute or station callbacks. Here the Fixture lends only its
        // databases, its clock and its warnings list.
        TRtuControlHost host;
        host.data = &f.data;
        host.control = &f.control;
        host.clock = &f.clock;
        // Answers at once. Pausing succeeds with an empty message; resuming fails, and its message
        // must reach warn.
        host.pauseStore = [&](bool pause, std::function<void(const std::string&)> done) {
            requests.push_back(pause);
            done(pause ? "" : "The data store did not answer");
        };
        host.releaseStore = [&] { ++released; };
        host.confirm = [&](const QString& q) {
            questions << q;
            return answer;
        };
        host.warn = [&](const QString& t) { f.warnings << t; };
        TRtuControlForm form(std::move(host));
        form.show();
        auto* pause = form.findChild<QPushButton*>("btnPauseStore");
        pause->click();
        QCOMPARE(pause->text(), QString("Data storage PAUSED"));
        // While storage is paused, closing asks first. The answer false keeps the window open and
        // the store is not released.
        QVERIFY(!form.close());
        QCOMPARE(questions, QStringList{"Storing data is still paused.  Continue?"});
        QCOMPARE(released, 0);
        pause->click();
        // Back to the caption it was created with.
        QCOMPARE(pause->text(), QString("Pause Data Storage"));
        QCOMPARE(requests, (std::vector<bool>{true, false}));
        QCOMPARE(f.warnings, QStringList{"The data store did not answer"});
        // answer is still false, yet close succeeds, because the question is asked only while
        // storage is paused; releaseStore is called once on closing.
        QVERIFY(form.close());
        QCOMPARE(released, 1);
    }

    void screenshot() {
        Fixture f;
        f.data.WriteValue("ST2.$STATUS", "65537");
        f.form->SelectStation("ST2");
        // The poll is left at status 8, In Progress, when the picture is grabbed.
        f.form->PollButtonClick();
        f.SetStatus("E%POLL,ST2,CURRENT", "8");
        f.form->show();
        // The picture is saved under the build directory given by ZK_BINARY_DIR.
        const QString dir = QStringLiteral(ZK_BINARY_DIR "/screenshots");
        QDir().mkpath(dir);
        QVERIFY(f.form->grab().save(dir + QStringLiteral("/zkrtu-control.png")));
    }

    void setupFilesGoWithTheCommand() {
        Fixture f;
        f.form->SelectStation("ST1");
        f.form->GetSetupButtonClick();  // cancelled
        QVERIFY(f.sent.empty());
        f.chosenFile = "/srv/setups/ST1.SET";
        f.form->GetSetupButtonClick();
        f.form->SendSetupButtonClick();
        QCOMPARE(f.sent.size(), std::size_t{2});
        QCOMPARE(f.sent[0].command, std::string("E%GETSETUP,ST1,/srv/setups/ST1.SET"));
        QCOMPARE(f.sent[1].command, std::string("E%SENDSETUP,ST1,/srv/setups/ST1.SET"));
        // Send Setup asks with fetch false and the station's setup file, ST1.SET; Get Setup asked
        // with fetch true. Only Send Setup asks for confirmation.
        QCOMPARE(f.choices.back(), (std::pair<bool, std::string>{false, "ST1.SET"}));
        QCOMPARE(f.choices.front().first, true);
        QCOMPARE(f.questions, QStringList{"Are you sure you would like to send the setup to the station?\n"
                                          "This operation may take some time..."});
    }

    void setupFileDialogChecksTheName_data() {
        QTest::addColumn<bool>("fetch");
        QTest::addColumn<QString>("typed");  // {dir} is a temporary folder holding ST1.SET
        QTest::addColumn<bool>("answerYes");
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("said");
        // A "?" at the start of an expected message marks a question put through ask rather than
        // an error. The dialog is accepted only when chosen is not empty.
        QTest::newRow("empty") << true << "  " << true << "" << "Error 106: Please enter a file name";
        // Fetching into a file that already exists is refused.
        QTest::newRow("fetch existing") << true << "{dir}/ST1.SET" << true << "" << "{dir}/ST1.SET already exists.";
        // A fetched name with no extension gets ".SET" added.
        QTest::newRow("fetch no extension") << true << "{dir}/NEW" << true << "{dir}/NEW.SET" << "";
        QTest::newRow("fetch no file part") << true << "{dir}/" << true << "" << "Error 106: Please enter a file name";
        // A missing folder is offered for creation. Answering no leaves the dialog open; answering
        // yes accepts the name.
        QTest::newRow("fetch new folder, no")
            << true << "{dir}/sub/A.SET" << false << "" << "?{dir}/sub does not exist.  Do you wish to create it?";
        QTest::newRow("fetch new folder, yes")
            << true << "{dir}/sub/A.SET" << true << "{dir}/sub/A.SET" << "?{dir}/sub does not exist.  Do you wish to create it?";
        QTest::newRow("send existing") << false << "{dir}/ST1.SET" << true << "{dir}/ST1.SET" << "";
        // Sending a file that does not exist is not accepted, and no message is shown.
        QTest::newRow("send missing") << false << "{dir}/NONE.SET" << true << "" << "";
    }
    void setupFileDialogChecksTheName() {
        QFETCH(bool, fetch);
        QFETCH(QString, typed);
        QFETCH(bool, answerYes);
        QFETCH(QString, chosen);
        QFETCH(QString, said);
        QTemporaryDir dir;
        QFile existing(dir.path() + "/ST1.SET");
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.close();
        QStringList messages;
        TSetupFilePrompts prompts;
        prompts.error = [&](const QString& t) { messages << t; };
        prompts.ask = [&](const QString& q) {
            messages << "?" + q;
            return answerYes;
        };
        TfmSetupFile dialog(dir.path() + "/", "ST1.SET", fetch ? TfmSetupFile::Mode::Fetch : TfmSetupFile::Mode::Send,
                            prompts);
        // The dialog starts with the folder joined to the suggested name.
        QCOMPARE(dialog.Edit()->text(), dir.path() + "/ST1.SET");
        dialog.Edit()->setText(QString(typed).replace("{dir}", dir.path()));
        dialog.OkClick();
        QCOMPARE(dialog.FileName(), QString(chosen).replace("{dir}", dir.path()));
        QCOMPARE(dialog.result() == QDialog::Accepted, !chosen.isEmpty());
        QCOMPARE(messages.join('|'), QString(said).replace("{dir}", dir.path()));
    }

    void mailAndTagReadsAfterSuccess() {
        Fixture f;
        f.form->SelectStation("ST1");
        f.form->SelectSensor("S2");
        f.form->findChild<QLineEdit*>("OutBoxEdit")->setText("hello");
        f.form->SendMailButtonClick();
        std::string stored;
        // Mail text goes both to the station's $OUTBOX and to the global $OUTBOX, and the text
        // itself is part of the MAIL command.
        QVERIFY(f.data.PeekValue("ST1.$OUTBOX", stored));
        QCOMPARE(stored, std::string("hello"));
        QVERIFY(f.data.PeekValue("$OUTBOX", stored));
        QCOMPARE(stored, std::string("hello"));
        QCOMPARE(f.sent.back().command, std::string("E%MAIL,ST1,hello"));

        f.form->GetTagButtonClick();
        QCOMPARE(f.sent.back().command, std::string("E%GETTAG,ST1,S2"));
        f.data.WriteValue("ST1.S2", "7.5");
        // Status 1 on GETTAG logs the tag and the value it read.
        f.SetStatus("E%GETTAG,ST1,S2", "1");
        QCOMPARE(f.form->LogTexts().value(0), QString("ST1.S2 : 7.5"));
        // "Sensor value" follows what Get Tag read.
        QCOMPARE(f.form->findChild<QLineEdit*>("SensorValueEdit")->text(), QString("7.5"));
        // A failed read logs no value.
        f.form->MeasureTagButtonClick();
        QCOMPARE(f.sent.back().command, std::string("E%EVALTAG,ST1,S2"));
        f.form->GetTagButtonClick();
        // Status 2 on this second GETTAG logs only FAILED.
        f.SetStatus("E%GETTAG,ST1,S2", "2");
        QCOMPARE(f.form->LogTexts().value(0), QString("GETTAG,ST1,S2 - FAILED"));
    }

    void stationGoneFromTheSetupIsNotPolled() {
        Fixture f;
        f.gone = "ST2";
        f.form->SelectStation("ST2");
        // The setup callback refuses ST2, so no port is known.
        QCOMPARE(f.form->findChild<QLabel*>("ComPortLabel")->text(), QString("NONE"));
        f.form->PollButtonClick();
        QVERIFY(f.sent.empty());
        QCOMPARE(f.warnings,
                 QStringList{"Error 709: No com port has been assigned. Go to ZK Derozer to make changes"});
    }

    void logKeepsTheNewest512Lines() {
        Fixture f;
        f.form->SelectStation("ST1");
        f.accept = false;
        // With accept false, 300 clicks make 600 lines, more than kMaxLogLines, so the oldest
        // lines are dropped. Since the newest line comes first, the log starts with an Error 708
        // line.
        for (int i = 0; i < 300; ++i) f.form->SelfTestButtonClick();  // two lines each
        const QStringList log = f.form->LogTexts();
        QCOMPARE(log.size(), TRtuControlForm::kMaxLogLines);
        QVERIFY(log.first().startsWith("Error 708"));
    }
};

// Creates the application and runs every private slot. The .moc include is needed because the
// Q_OBJECT class lives in this .cpp file.
QTEST_MAIN(RtuControlTest)
#include "rtu_control_test.moc"
