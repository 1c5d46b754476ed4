// The interactive polling window over real tag databases, offscreen, time on a fake clock:
// the polls it sends and how it reads what came back, following a poll to its end or its
// time-out, closing while a poll runs, and the sensor editor's checks before it stores.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QTreeWidget>
#include <QtTest>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/access_level.h"
#include "core/program_time.h"
#include "core/tag_database.h"
#include "core/text_format.h"
#include "platform/clock.h"
#include "tests/support/memory_setup_server.h"
#include "ui/interactive_polling_form.h"
#include "ui/rtu_control_wiring.h"

using namespace zk;

namespace {

// The setup server of the tests: sensor records can be stored and renamed (or refuse it),
// and the station's sensor list follows its sensor records, as zksetup's does.
class Setup final : public test::MemorySetupServer {
public:
    // Every call counts in `puts`, even one that is refused, so tests can tell a store that was
    // never tried from one that failed.
    bool PutSensor(const std::string& st, const std::string& s, const SetupArray& a) override {
        ++puts;
        TSensorSetup r;
        // storeSensors set to false makes every store fail, and so does an array that FromArray
        // cannot read.
        if (!storeSensors || !FromArray(a, r)) return false;
        sensors[{st, s}] = r;
        return true;
    }
    bool RenameSensor(const std::string& st, const std::string& from, const std::string& to) override {
        // Every attempt is recorded as ST.FROM>TO before any check, so a refused rename still
        // shows up.
        renames.push_back(st + "." + from + ">" + to);
        auto it = sensors.find({st, from});
        // Refused when renames are off, when the old record is missing, or when the new name is
        // already taken; nothing changes then.
        if (!renameWorks || it == sensors.end() || sensors.count({st, to})) return false;
        // The record moves to the new key with its Name updated, and the old key is gone.
        TSensorSetup r = it->second;
        r.Name = to;
        sensors.erase(it);
        sensors[{st, to}] = r;
        return true;
    }
    std::optional<std::string> GetValue(const std::string& key) override {
        const std::string head = "Station:", tail = ",Sensors";
        // Only keys shaped like Station:NAME,Sensors are answered here. Both head and tail are 8
        // characters, so Station:ST1,Sensors (19 characters) gives substr(8, 3), which is ST1.
        if (key.rfind(head, 0) == 0 && key.size() > tail.size() && key.substr(key.size() - tail.size()) == tail) {
            const std::string station = key.substr(head.size(), key.size() - head.size() - tail.size());
            std::string list;
            for (const auto& [k, r] : sensors)
                if (k.first == station) AppendFormatList(list, "%P", {k.second});
            // A station without sensor records, such as ST3, answers ERROR instead of an empty
            // list.
            return list.empty() ? std::string("ERROR") : list;
        }
        return MemorySetupServer::GetValue(key);
    }

    void AddSensor(const std::string& st, const std::string& s, const std::string& equation) {
        TSensorSetup r;
        r.Station = st;
        r.Name = s;
        r.TagName = s;
        r.Equation = equation;
        // Decimals 2 is what RightDigitsComboBox shows after a retrieve.
        r.Decimals = 2;
        r.Carried6 = true;
        sensors[{st, s}] = r;
    }

    bool storeSensors = true;
    bool renameWorks = true;
    int puts = 0;
    std::vector<std::string> renames;
};

// The current-data text as received processing writes it: the time and a comma, 20 characters.
const std::string kPrefix = "12/13/2026 10:15:00,";

// Builds a form over fresh data and control databases on a fake clock, with every host hook wired
// to a recording lambda, and leaves ST1 selected.
class Fixture {
public:
    explicit Fixture(AccessFlags access = kAccessFull) : access(access) {
        data.SetAutoCreate(true, "");
        control.SetAutoCreate(true, "0");
        setup.AddSensor("ST1", "STAGE", "X*0.01");
        setup.AddSensor("ST1", "FLOW", "X*0.1");
        setup.AddSensor("ST2", "BATT", "X*0.01");
        // All three stations are on COM1, but only ST1 and ST2 get sensor records.
        for (const char* s : {"ST1", "ST2", "ST3"}) {
            TStationSetup st;
            st.Name = s;
            st.Ports = "COM1";
            setup.stations[s] = st;
        }
        // ST2 gets no UnitID; the unit-id list test relies on this when it expects two rows, the
        // second being 103.
        setup.values["Station:ST1,UnitID"] = "101";
        setup.values["Station:ST3,UnitID"] = "103";

        TInteractivePollingHost host;
        host.data = &data;
        host.control = &control;
        host.clock = &clock;
        host.setup = &setup;
        // Records each command as "CMD [VALUE]". An accepted command also writes 10 into its own
        // E% item, the same item that Status later overwrites with a test's status.
        host.execute = [this](const std::string& c, const std::string& v) {
            sent.push_back(c + " [" + v + "]");
            if (!accept) return false;
            control.WriteValue(c, "10");
            return true;
        };
        host.login = [this] { return loginWorks; };
        // The member is named through `this`, because the constructor parameter of the same name
        // is not captured. A refusal adds kRightsRefused to errors, which the refusal rows expect.
        host.checkRight = [this](OperatorAction a) {
            if (HasRight(this->access, a)) return true;
            errors << QString::fromLatin1(kRightsRefused);
            return false;
        };
        host.stations = [] { return std::vector<std::string>{"ST1", "ST2", "ST3"}; };
        host.sensors = [this](const std::string& s, const TStationSetup& r) { return StationSensorNames(&setup, s, r); };
        // Records every question and answers with `answer`, which the refusal rows set to No.
        host.confirm = [this](const QString& q) {
            questions << q;
            return answer;
        };
        host.error = [this](const QString& t) { errors << t; };
        form = std::make_unique<TInteractivePollingForm>(std::move(host));
        // Refresh fills the station list before ST1 is selected, so every test starts from ST1's
        // sensor list.
        form->Refresh();
        form->SelectStation(QStringLiteral("ST1"));
    }

    // The status item is the command with E% in front, as the execute hook writes it.
    void Status(const std::string& command, const char* status) { control.WriteValue("E%" + command, status); }
    void Data(const std::string& item, const std::string& value) { data.WriteValue(item, value); }
    void Advance(int ms) { clock.Advance(std::chrono::milliseconds(ms)); }
    QLineEdit* Edit(const char* name) { return form->findChild<QLineEdit*>(QString::fromLatin1(name)); }
    TSensorSetup Sensor(const std::string& st, const std::string& s) { return setup.sensors.at({st, s}); }

    AccessFlags access;
    FakeClock clock;
    TDataBaseCatalogue catalogue;
    // The databases are declared after clock and catalogue, which they take by reference, so those
    // are built first.
    TZKRtuDataDatabase data{nullptr, catalogue, &clock};
    TZKRtuControlDatabase control{nullptr, catalogue, &clock};
    Setup setup;
    std::vector<std::string> sent;
    QStringList errors, questions;
    bool accept = true, answer = true, loginWorks = true;
    // Declared last so it is destroyed first, while the databases, clock and setup that its host
    // points at still exist.
    std::unique_ptr<TInteractivePollingForm> form;
};

// The expected tags in order, as pairs of tag and value.
ReceivedValues Values(std::initializer_list<std::pair<const char*, const char*>> list) {
    ReceivedValues v;
    for (auto [t, x] : list) v.emplace_back(t, x);
    return v;
}

} // namespace

class InteractivePollingFormTest : public QObject {
    Q_OBJECT
private slots:
    // Current texts carry STATION.TAG names and yield only the part after the point; time-tagged
    // texts carry bare tags.
    void receivedTextsAreReadAfterTheirTime_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("current");
        QTest::addColumn<QStringList>("expected");  // tag, value, tag, value, ...
        QTest::newRow("current") << QString::fromStdString(kPrefix + "RIVER1.STAGE,1.23,RIVER1.FLOW,4.5") << true
                                 << QStringList{"STAGE", "1.23", "FLOW", "4.5"};
        QTest::newRow("current, a tag twice keeps the last value")
            << QString::fromStdString(kPrefix + "ST1.STAGE,1,ST1.STAGE,2") << true << QStringList{"STAGE", "2"};
        QTest::newRow("current, a value left empty")
            << QString::fromStdString(kPrefix + "ST1.STAGE,,ST1.RAIN,3") << true << QStringList{"STAGE", "", "RAIN", "3"};
        QTest::newRow("time-tagged") << QString::fromStdString(kPrefix + "STAGE,2.40,RAIN,12.4,BATT,12.80") << false
                                     << QStringList{"STAGE", "2.40", "RAIN", "12.4", "BATT", "12.80"};
        QTest::newRow("only the time") << QString::fromStdString(kPrefix) << true << QStringList{};
        // A text shorter than the 20-character prefix yields nothing.
        QTest::newRow("shorter than the time") << QStringLiteral("12/13/2026") << false << QStringList{};
        QTest::newRow("no point in a current text") << QString::fromStdString(kPrefix + "garbage without points")
                                                    << true << QStringList{};
    }
    // Flattens the pairs into tag, value, ... so that one QCOMPARE checks both the order and how
    // duplicates are handled.
    void receivedTextsAreReadAfterTheirTime() {
        QFETCH(QString, text);
        QFETCH(bool, current);
        QFETCH(QStringList, expected);
        QStringList got;
        for (const auto& [tag, value] :
             ParseReceivedData(text.toStdString(), current ? ReceivedKind::Current : ReceivedKind::TimeTagged))
            got << QString::fromStdString(tag) << QString::fromStdString(value);
        QCOMPARE(got, expected);
    }

    void stationSelectionListsTheSensorsFromTheSetupServer() {
        Fixture f;
        // The fixture's form is destroyed before the form with an empty host replaces it.
        f.form.reset();
        f.form = std::make_unique<TInteractivePollingForm>(TInteractivePollingHost{});
        QVERIFY(f.form->Station().isEmpty());  // a new window selects no station
        f.form->PollButtonClick();
        QCOMPARE(f.form->LogTexts(), QStringList{QStringLiteral("No station has been selected")});
        Fixture g;
        QCOMPARE(g.form->Station(), QStringLiteral("ST1"));
        QCOMPARE(g.form->Tags(), Values({{"FLOW", ""}, {"STAGE", ""}}));
        g.form->SelectStation(QStringLiteral("ST2"));
        QCOMPARE(g.form->Tags(), Values({{"BATT", ""}}));
    }

    // With no UnitID for ST2, the rows are 101 and 103, and row 1 must map back to ST3 rather than
    // to the second station, ST2.
    void unitIdListLeavesOutStationsWithoutOneAndNamesTheRightStation() {
        Fixture f;
        f.form->SetListMode(TInteractivePollingForm::ListMode::UnitIds);
        auto* list = f.form->findChild<QListWidget*>(QStringLiteral("StationListBox"));
        QCOMPARE(list->count(), 2);
        QCOMPARE(list->item(1)->text(), QStringLiteral("103"));
        list->setCurrentRow(1);
        QCOMPARE(f.form->Station(), QStringLiteral("ST3"));
    }

    // A current poll sends one command and goes through status 8 and then 1; the tags are filled
    // from $CURRENT, which was written before the poll ended.
    void pollNowCurrentFillsTheTagsWithWhatCameBack() {
        Fixture f;
        f.form->PollButtonClick();
        QCOMPARE(f.sent, std::vector<std::string>{"E%POLL,ST1,CURRENT [10]"});
        f.Status("POLL,ST1,CURRENT", "8");
        f.form->FollowCommands();
        f.Data("$CURRENT", kPrefix + "ST1.STAGE,2.40,ST1.RAIN,12.4");
        f.Status("POLL,ST1,CURRENT", "1");
        f.form->FollowCommands();
        // Status 1 ends the poll, so nothing is left for FollowCommands to follow.
        QCOMPARE(f.form->PendingCommands(), std::size_t{0});
        // Sensors without a value keep empty entries; RAIN, which is no sensor of ST1, comes after
        // the known tags.
        QCOMPARE(f.form->Tags(), Values({{"FLOW", ""}, {"STAGE", "2.40"}, {"RAIN", "12.4"}}));
        // The log is newest first, so index 0 holds the last entry.
        const QStringList log = f.form->LogTexts();
        QCOMPARE(log.value(0), QString::fromStdString("Current Data: " + kPrefix + "ST1.STAGE,2.40,ST1.RAIN,12.4"));
        QCOMPARE(log.value(1), QStringLiteral("POLL,ST1,CURRENT - OK"));
        QCOMPARE(log.value(2), QStringLiteral("POLL,ST1,CURRENT - In Progress"));
        QCOMPARE(log.value(3), QStringLiteral("Sending control command: POLL,ST1,CURRENT"));
        // The list shows the values beside the tags.
        auto* tags = f.form->findChild<QTreeWidget*>(QStringLiteral("TagnameListBox"));
        // Column 1 holds the value, and row 1 is STAGE because FLOW sorts before it.
        QCOMPARE(tags->topLevelItem(1)->text(1), QStringLiteral("2.40"));

        // Well past the ten minutes: a poll that ended is not timed out afterwards.
        f.Advance(TInteractivePollingForm::kTimeoutMs + 1);
        f.form->FollowCommands();
        QVERIFY(!f.form->LogTexts().join('|').contains(QStringLiteral("Error 712")));
    }

    // Status 1 while $CURRENT is still empty logs No data received. Status 2 logs FAILED and
    // leaves the tags empty even though $CURRENT now holds a value.
    void anEmptyAnswerSaysNoDataAndAFailedPollReadsNothing() {
        Fixture f;
        f.form->PollButtonClick();
        f.Status("POLL,ST1,CURRENT", "1");
        f.form->FollowCommands();
        QCOMPARE(f.form->LogTexts().value(0), QStringLiteral("No data received"));

        f.Data("$CURRENT", kPrefix + "ST1.STAGE,9");
        f.form->PollButtonClick();
        f.Status("POLL,ST1,CURRENT", "2");
        f.form->FollowCommands();
        QCOMPARE(f.form->LogTexts().value(0), QStringLiteral("POLL,ST1,CURRENT - FAILED"));
        QCOMPARE(f.form->Tags(), Values({{"FLOW", ""}, {"STAGE", ""}}));
    }

    // A time-tagged poll asks for the span from midnight today to one minute later, both times in
    // %j form.
    void timeTaggedPollsAskForTheFirstMinuteOfToday() {
        Fixture f;
        f.form->SetPollType(TInteractivePollingForm::PollType::TimeTagged);
        f.form->PollButtonClick();
        const ProgramTime now = SecondsNow(f.clock);
        const DateTimeFields t = DecodeSeconds(now);
        // Midnight is found by subtracting the seconds elapsed today: at 10:15:00 that is 10*3600
        // + 15*60 = 36900 seconds.
        const ProgramTime midnight = now - static_cast<ProgramTime>(t.hour * 3600 + t.minute * 60 + t.second);
        const std::string start = FormatList("%j", {midnight});
        // A %j time has 19 characters with the clock from position 11, as in 12/13/2026 00:00:00.
        QVERIFY2(start.size() == 19 && start.substr(11) == "00:00:00", start.c_str());
        QCOMPARE(f.sent.size(), std::size_t{1});
        QCOMPARE(QString::fromStdString(f.sent[0]),
                 QString::fromStdString("E%POLL,ST1,MANUAL," + start + "," + FormatList("%j", {midnight + 60}) + " [10]"));

        // Time-tagged data is read from the station's own $TIMETAG item, with bare tag names.
        f.Data("ST1.$TIMETAG", kPrefix + "STAGE,2.40,LEVEL,7");
        // Strips the leading E% (2 characters) and the trailing " [10]" (5 characters), leaving
        // the command whose status is set.
        f.Status(f.sent[0].substr(2, f.sent[0].size() - 7), "1");
        f.form->FollowCommands();
        QVERIFY(f.form->LogTexts().value(0).startsWith(QStringLiteral("TimeTag Data: ")));
        QCOMPARE(f.form->Tags(), Values({{"FLOW", ""}, {"STAGE", "2.40"}, {"LEVEL", "7"}}));
    }

    // The time-out falls exactly at kTimeoutMs on the fake clock: one millisecond short keeps the
    // poll pending, and the next millisecond logs Error 712.
    void aPollThatNeverEndsTimesOutAfterTenMinutes() {
        Fixture f;
        f.form->PollButtonClick();
        f.Advance(TInteractivePollingForm::kTimeoutMs - 1);
        f.form->FollowCommands();
        QCOMPARE(f.form->PendingCommands(), std::size_t{1});
        QVERIFY(!f.form->LogTexts().join('|').contains(QStringLiteral("Error 712")));
        f.Advance(1);
        f.form->FollowCommands();
        QCOMPARE(f.form->PendingCommands(), std::size_t{0});
        QCOMPARE(f.form->LogTexts().value(0), QStringLiteral("Error 712: Timed out waiting for response"));
    }

    // An unreadable status delays the next read by a second: at 999 ms the status 1 written
    // meanwhile is not read yet, and at 1000 ms it is.
    void anUnreadableStatusIsReadAgainOnlyAfterASecond() {
        Fixture f;
        f.form->PollButtonClick();
        f.Status("POLL,ST1,CURRENT", "busy");
        f.form->FollowCommands();
        f.Status("POLL,ST1,CURRENT", "1");
        f.Advance(999);
        f.form->FollowCommands();
        QCOMPARE(f.form->PendingCommands(), std::size_t{1});
        f.Advance(1);
        f.form->FollowCommands();
        QCOMPARE(f.form->PendingCommands(), std::size_t{0});
    }

    // close() must drop the pending poll, so data and a status that arrive later are never logged;
    // qWait lets the real event loop run the display timer.
    void closingOrDestroyingWhileAPollRunsLeavesNothingBehind() {
        Fixture f;
        f.form->show();
        f.form->PollButtonClick();
        QVERIFY(f.form->close());
        QCOMPARE(f.form->PendingCommands(), std::size_t{0});
        f.Data("$CURRENT", kPrefix + "ST1.STAGE,1");
        f.Status("POLL,ST1,CURRENT", "1");
        QTest::qWait(50);  // the display timer would have run several times
        QVERIFY(!f.form->LogTexts().join('|').contains(QStringLiteral("Current Data")));
        // Shown again: the same station, and polls work as before.
        f.form->show();
        f.form->SelectStation(QStringLiteral("ST2"));
        f.form->SelectTag(QStringLiteral("BATT"));
        QVERIFY(f.form->close());
        f.form->show();
        // Closing and showing again keeps both the selected station and the selected tag.
        QCOMPARE(f.form->Station(), QStringLiteral("ST2"));
        QCOMPARE(f.form->Tag(), QStringLiteral("BATT"));

        f.form->PollButtonClick();
        // QPointer shows whether the form was destroyed; the status written after reset is handled
        // during qWait with no form left to read it.
        QPointer<TInteractivePollingForm> gone(f.form.get());
        f.form.reset();
        f.Status("POLL,ST2,CURRENT", "1");
        QTest::qWait(50);
        QVERIFY(gone.isNull());
    }

    void retrieveShowsTheSensorBehindTheTag() {
        Fixture f;
        f.form->SelectTag(QStringLiteral("STAGE"));
        f.form->RetrieveParmsButtonClick();
        QCOMPARE(f.Edit("SensorNameEdit")->text(), QStringLiteral("STAGE"));
        QCOMPARE(f.Edit("EquationEdit")->text(), QStringLiteral("X*0.01"));
        QVERIFY(f.form->findChild<QCheckBox*>(QStringLiteral("EnableCheckBox"))->isChecked());
        QCOMPARE(f.form->findChild<QComboBox*>(QStringLiteral("RightDigitsComboBox"))->currentText(), QStringLiteral("2"));
        // Another tag shows its own name: a name left over would rename it on the next save.
        f.form->SelectTag(QStringLiteral("FLOW"));
        f.form->RetrieveParmsButtonClick();
        QCOMPARE(f.Edit("SensorNameEdit")->text(), QStringLiteral("FLOW"));
        // Saving FLOW unchanged stores it once and renames nothing.
        f.form->SaveParmsButtonClick();
        QVERIFY(f.setup.renames.empty());
        QCOMPARE(f.setup.puts, 1);
    }

    // Each editor field maps to a record field: RawListEdit to CopyTo, IsTextCheckBox to
    // NoConvert, and combo index 3 to 3 decimals.
    void savingStoresTheEditedSensor() {
        Fixture f;
        f.form->SelectTag(QStringLiteral("STAGE"));
        f.form->RetrieveParmsButtonClick();
        f.Edit("EquationEdit")->setText(QStringLiteral("X*0.02+1"));
        f.Edit("RawListEdit")->setText(QStringLiteral("ST1.STAGE2"));
        f.form->findChild<QCheckBox*>(QStringLiteral("IsTextCheckBox"))->setChecked(true);
        f.form->findChild<QComboBox*>(QStringLiteral("RightDigitsComboBox"))->setCurrentIndex(3);
        f.form->SaveParmsButtonClick();
        QVERIFY2(f.errors.isEmpty(), qPrintable(f.errors.join('|')));
        const TSensorSetup s = f.Sensor("ST1", "STAGE");
        QCOMPARE(QString::fromStdString(s.Equation), QStringLiteral("X*0.02+1"));
        QCOMPARE(QString::fromStdString(s.CopyTo), QStringLiteral("ST1.STAGE2"));
        QVERIFY(s.NoConvert);
        QCOMPARE(int(s.Decimals), 3);
        QVERIFY(f.setup.renames.empty());
    }

    // The rename comes before the store, the renamed record keeps its equation, and the form then
    // selects the new tag name.
    void aNewNameRenamesFirstAndThenStoresUnderIt() {
        Fixture f;
        f.form->SelectTag(QStringLiteral("STAGE"));
        f.form->RetrieveParmsButtonClick();
        f.Edit("SensorNameEdit")->setText(QStringLiteral("LEVEL"));
        f.form->SaveParmsButtonClick();
        QCOMPARE(f.setup.renames, std::vector<std::string>{"ST1.STAGE>LEVEL"});
        QVERIFY(f.setup.sensors.count({"ST1", "LEVEL"}) && !f.setup.sensors.count({"ST1", "STAGE"}));
        QCOMPARE(QString::fromStdString(f.Sensor("ST1", "LEVEL").Equation), QStringLiteral("X*0.01"));
        QCOMPARE(f.form->Tag(), QStringLiteral("LEVEL"));

        // A change of letter case alone is no rename.
        f.Edit("SensorNameEdit")->setText(QStringLiteral("level"));
        f.form->SaveParmsButtonClick();
        QCOMPARE(f.setup.renames.size(), std::size_t{1});
        // No record appears under the lower-case name either.
        QVERIFY(!f.setup.sensors.count({"ST1", "level"}));
    }

    // With the rename refused, the edited equation is never stored: puts stays 0 and STAGE keeps
    // X*0.01.
    void aFailedRenameSaysError917AndStoresNothing() {
        Fixture f;
        f.setup.renameWorks = false;
        f.form->SelectTag(QStringLiteral("STAGE"));
        f.form->RetrieveParmsButtonClick();
        f.Edit("SensorNameEdit")->setText(QStringLiteral("LEVEL"));
        f.Edit("EquationEdit")->setText(QStringLiteral("X"));
        f.form->SaveParmsButtonClick();
        QCOMPARE(f.errors, QStringList{QStringLiteral("Error 917: Unable to rename sensor")});
        QCOMPARE(f.setup.puts, 0);
        QCOMPARE(QString::fromStdString(f.Sensor("ST1", "STAGE").Equation), QStringLiteral("X*0.01"));
    }

    void refusalsBeforeAnythingIsStored_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("equation");
        QTest::addColumn<int>("access");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QString>("error");  // the error shown; empty: none
        QTest::newRow("empty name") << "" << "X" << int(kAccessFull) << true << true << "Error 710: Invalid sensor name";
        QTest::newRow("garbage equation")
            << "STAGE" << "X*(0.01+" << int(kAccessFull) << true << true
            << "Equation \"X*(0.01+\" does not compile: a value is missing at position 9. Nothing was saved";
        QTest::newRow("text after the equation")
            << "STAGE" << "X*0.01 cm" << int(kAccessFull) << true << true
            << "Equation \"X*0.01 cm\" does not compile: unexpected text at position 8. Nothing was saved";
        QTest::newRow("read-only user") << "STAGE" << "X" << int(kAccessReadOnly) << true << true
                                        << QString::fromLatin1(kRightsRefused);
        // These rights lack position 2, so the checkRight hook refuses with kRightsRefused.
        QTest::newRow("custom rights without position 2") << "STAGE" << "X" << int(CustomRight(6, '1')) << true << true
                                                          << QString::fromLatin1(kRightsRefused);
        // Not enabled and answered No: the question is asked, no error is shown and nothing is
        // stored.
        QTest::newRow("not enabled, answered No") << "STAGE" << "X" << int(kAccessFull) << false << false << "";
    }
    void refusalsBeforeAnythingIsStored() {
        QFETCH(QString, name);
        QFETCH(QString, equation);
        QFETCH(int, access);
        QFETCH(bool, enabled);
        QFETCH(bool, answer);
        QFETCH(QString, error);
        // The access is fixed at construction because the checkRight hook reads the fixture's
        // member.
        Fixture f(static_cast<AccessFlags>(access));
        f.answer = answer;
        f.form->SelectTag(QStringLiteral("STAGE"));
        f.form->RetrieveParmsButtonClick();
        f.Edit("SensorNameEdit")->setText(name);
        f.Edit("EquationEdit")->setText(equation);
        f.form->findChild<QCheckBox*>(QStringLiteral("EnableCheckBox"))->setChecked(enabled);
        f.form->SaveParmsButtonClick();
        // Each row ends with no put, no rename and STAGE's equation unchanged.
        QCOMPARE(f.errors, error.isEmpty() ? QStringList{} : QStringList{error});
        if (!enabled) QCOMPARE(f.questions, QStringList{QStringLiteral("STAGE is not enabled.  Are you sure?")});
        QCOMPARE(f.setup.puts, 0);
        QVERIFY(f.setup.renames.empty());
        QCOMPARE(QString::fromStdString(f.Sensor("ST1", "STAGE").Equation), QStringLiteral("X*0.01"));
    }

    void aRefusedLoginOrAFailedStoreStoresNothing() {
        Fixture f;
        f.loginWorks = false;
        f.form->SelectTag(QStringLiteral("STAGE"));
        f.form->RetrieveParmsButtonClick();
        f.form->SaveParmsButtonClick();
        QCOMPARE(f.setup.puts, 0);
        // A refused login adds nothing to errors, while a failed store shows Error 715.
        QVERIFY(f.errors.isEmpty());

        f.loginWorks = true;
        f.setup.storeSensors = false;
        f.form->SaveParmsButtonClick();
        QCOMPARE(f.errors, QStringList{QStringLiteral("Error 715: Unable to save sensor parameters")});
    }

    void aSensorRecordThatCannotBeFetchedIsNotOverwrittenWithDefaults() {
        Fixture f;
        // A tag that came back from the station; the setup server's fetch of its sensor fails.
        f.form->PollButtonClick();
        f.Data("$CURRENT", kPrefix + "ST1.LEVEL,3");
        f.Status("POLL,ST1,CURRENT", "1");
        f.form->FollowCommands();
        f.form->SelectTag(QStringLiteral("LEVEL"));
        f.form->RetrieveParmsButtonClick();
        f.Edit("EquationEdit")->setText(QStringLiteral("X*2"));
        f.form->SaveParmsButtonClick();
        // Error 715 with puts at 0 means the defaults shown in the editor for LEVEL are never
        // stored.
        QCOMPARE(f.errors, QStringList{QStringLiteral("Error 715: Unable to save sensor parameters")});
        QCOMPARE(f.setup.puts, 0);
    }

    void logOrderIsTheSensorsPlaceInTheLogListOfM420Stations() {
        Fixture f;
        f.setup.stations["ST1"].SiteType = 1;  // M420
        f.setup.values["LOGINFO:ST1,0"] = "BATT,STAGE,FLOW";
        // Selecting ST2 and then ST1 again reloads ST1's station record, so the SiteType change
        // takes effect.
        f.form->SelectStation(QStringLiteral("ST2"));
        f.form->SelectStation(QStringLiteral("ST1"));
        auto* order = f.Edit("LogOrderEdit");
        QVERIFY(order->isEnabled() && order->isReadOnly());
        f.form->SelectTag(QStringLiteral("STAGE"));
        f.form->RetrieveParmsButtonClick();
        // STAGE is second in BATT,STAGE,FLOW, so its order is 2, counted from 1; without the
        // LOGINFO entry the order is 0.
        QCOMPARE(order->text(), QStringLiteral("2"));
        f.setup.values.erase("LOGINFO:ST1,0");
        f.form->RetrieveParmsButtonClick();
        QCOMPARE(order->text(), QStringLiteral("0"));
        // Other site types show no order.
        f.setup.stations["ST1"].SiteType = 3;
        f.setup.values["LOGINFO:ST1,0"] = "STAGE";
        f.form->SelectStation(QStringLiteral("ST2"));
        f.form->SelectStation(QStringLiteral("ST1"));
        // For site type 3 the order field is disabled and shows 0 even though LOGINFO lists STAGE.
        QVERIFY(!order->isEnabled());
        f.form->SelectTag(QStringLiteral("STAGE"));
        f.form->RetrieveParmsButtonClick();
        QCOMPARE(order->text(), QStringLiteral("0"));
    }

    void withoutATagNothingIsRetrievedOrSaved() {
        Fixture f;
        // ST3 has no sensor records, so no tag can be selected, and both Retrieve and Save only
        // log that no sensor was selected.
        f.form->SelectStation(QStringLiteral("ST3"));  // no sensors
        f.form->RetrieveParmsButtonClick();
        QCOMPARE(f.form->LogTexts().value(0), QStringLiteral("No sensor has been selected"));
        f.Edit("SensorNameEdit")->setText(QStringLiteral("X1"));
        f.form->SaveParmsButtonClick();
        QCOMPARE(f.form->LogTexts().value(0), QStringLiteral("No sensor has been selected"));
        QCOMPARE(f.setup.puts, 0);
    }
};

QTEST_MAIN(InteractivePollingFormTest)
#include "interactive_polling_form_test.moc"
