/*
 * Builds the "On Demand Control Functions" window. Each button sends one command for the selected
 * station through the follower of the command-window base, and results are reported in the memo.
 * All outside access goes through the TRtuControlHost hooks: station and sensor lists, station
 * setup, data values, rights, confirmations and the data-storage pause. Refresh rebuilds the
 * station list. Choosing a station reloads its sensors, in-box, status, ports, log file and the
 * site-type rules that enable buttons, and choosing a sensor shows its value. Where a reply is
 * awaited, the views are updated only if the same station is still chosen.
 */
#include "ui/rtu_control_form.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QVBoxLayout>

#include <cmath>

#include "core/program_time.h"
#include "core/tag_database.h"
#include "core/text_format.h"
#include "platform/clock.h"
#include "ui/rtu_control_status.h"
#include "ui/setup_file_form.h"

namespace zk {

namespace {

// Only the first argument is trimmed, and the comparison ignores case, so " none " matches "NONE".
bool SameNoCase(const QString& a, const char* b) { return a.trimmed().compare(QLatin1String(b), Qt::CaseInsensitive) == 0; }

std::string Std(const QString& text) { return text.toStdString(); }

// A date-time as the operator types it ("%J"); nullopt when it does not read.
std::optional<ProgramTime> ReadDateTime(const QString& text) {
    // Uses the same "%J" form that the constructor writes into the time fields.
    ProgramTime t = 0;
    if (!ScanList(Std(text.trimmed()), "%J", {ScanDest(&t)})) return std::nullopt;
    return t;
}

} // namespace

// The base is initialised before host_, so the base still sees host before the move.
TRtuControlForm::TRtuControlForm(TRtuControlHost host, QWidget* parent)
    : TCommandWindow(host, 100, parent), host_(std::move(host)) {
    setObjectName(QStringLiteral("RtuControlForm"));
    setWindowTitle(QStringLiteral("On Demand Control Functions"));
    // Each hook left empty gets a default dialog. After this, confirm, warn and chooseSetupFile
    // are always set, and the click handlers call them without checks.
    if (!host_.confirm)
        host_.confirm = [this](const QString& q) {
            return QMessageBox::question(this, windowTitle(), q, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
        };
    if (!host_.warn) host_.warn = [this](const QString& t) { QMessageBox::warning(this, windowTitle(), t); };
    if (!host_.chooseSetupFile)
        host_.chooseSetupFile = [this](bool fetch, const std::string& setupFile) {
            // Without a setupPath hook, the dialog starts with an empty folder.
            const QString dir = host_.setupPath ? QString::fromStdString(host_.setupPath()) : QString();
            TfmSetupFile dialog(dir, QString::fromStdString(setupFile),
                                fetch ? TfmSetupFile::Mode::Fetch : TfmSetupFile::Mode::Send, {}, this);
            dialog.exec();
            return dialog.FileName();
        };
    BuildControls();

    // With a host clock, both values come from that clock's current time instead of the system's.
    // The start field gets the "TODAY" expression and the stop field the current time, both in the
    // "%J" form.
    const ProgramTime today = host_.clock ? ParseTimeExpression("TODAY", SecondsNow(*host_.clock)) : ParseTimeExpression("TODAY");
    const ProgramTime now = host_.clock ? SecondsNow(*host_.clock) : SecondsNow();
    startTime_->setText(QString::fromStdString(FormatList("%J", {today})));
    stopTime_->setText(QString::fromStdString(FormatList("%J", {now})));
    // The default poll type is Current, so this disables both time fields and the log file.
    ApplyPollTypeRules();
}

TRtuControlForm::~TRtuControlForm() = default;

void TRtuControlForm::BuildControls() {
    auto* file = menuBar()->addMenu(QStringLiteral("&File"));
    auto* exit = file->addAction(QStringLiteral("&Exit"));
    connect(exit, &QAction::triggered, this, &QWidget::close);

    auto* central = new QWidget(this);
    auto* grid = new QGridLayout(central);

    stations_ = new QListWidget(central);
    stations_->setObjectName(QStringLiteral("StationsListBox"));
    sensors_ = new QListWidget(central);
    sensors_->setObjectName(QStringLiteral("SensorsListBox"));
    grid->addWidget(new QLabel(QStringLiteral("Stations"), central), 0, 0);
    grid->addWidget(new QLabel(QStringLiteral("Sensors"), central), 0, 1);
    grid->addWidget(stations_, 1, 0);
    grid->addWidget(sensors_, 1, 1);
    // These fire on every change of the current row, including those that Refresh and
    // StationSelected cause after their signal blockers end.
    connect(stations_, &QListWidget::currentRowChanged, this, [this] { StationSelected(); });
    connect(sensors_, &QListWidget::currentRowChanged, this, [this] { SensorSelected(); });

    auto* info = new QGridLayout;
    comPort_ = new QLabel(central);
    comPort_->setObjectName(QStringLiteral("ComPortLabel"));
    inBox_ = new QLabel(central);
    inBox_->setObjectName(QStringLiteral("InBoxLabel"));
    outBox_ = new QLineEdit(central);
    outBox_->setObjectName(QStringLiteral("OutBoxEdit"));
    sensorValue_ = new QLineEdit(central);
    sensorValue_->setObjectName(QStringLiteral("SensorValueEdit"));
    stationStatus_ = new QComboBox(central);
    stationStatus_->setObjectName(QStringLiteral("StationStatusComboBox"));
    logFile_ = new QLineEdit(central);
    logFile_->setObjectName(QStringLiteral("LogFileEdit"));
    int row = 0;
    // Each pair becomes one row of caption and field, rows 0 to 5.
    for (auto [caption, widget] : std::initializer_list<std::pair<const char*, QWidget*>>{
             {"Ports:", comPort_}, {"In box:", inBox_}, {"Out box:", outBox_}, {"Sensor value:", sensorValue_},
             {"Station status:", stationStatus_}, {"Log file:", logFile_}}) {
        info->addWidget(new QLabel(QString::fromLatin1(caption), central), row, 0);
        info->addWidget(widget, row++, 1);
    }
    grid->addLayout(info, 1, 2);

    auto* pollBox = new QGroupBox(QStringLiteral("Poll Type"), central);
    auto* pollLayout = new QGridLayout(pollBox);
    pollType_ = new QButtonGroup(pollBox);
    const char* types[] = {"Current", "Date", "Manual", "Newest"};
    // Button ids 0 to 3 follow this order, and CurrentPollType and SetPollType cast them straight
    // to and from PollType, so the order must match that enum.
    for (int i = 0; i < 4; ++i) {
        auto* radio = new QRadioButton(QString::fromLatin1(types[i]), pollBox);
        radio->setObjectName(QStringLiteral("PollType") + QString::fromLatin1(types[i]));
        pollType_->addButton(radio, i);
        pollLayout->addWidget(radio, i, 0);
    }
    pollType_->button(0)->setChecked(true);
    startTime_ = new QLineEdit(pollBox);
    startTime_->setObjectName(QStringLiteral("StartTimeValidEdit"));
    stopTime_ = new QLineEdit(pollBox);
    stopTime_->setObjectName(QStringLiteral("StopTimeValidEdit"));
    pollLayout->addWidget(new QLabel(QStringLiteral("Start:"), pollBox), 0, 1);
    pollLayout->addWidget(startTime_, 1, 1);
    pollLayout->addWidget(new QLabel(QStringLiteral("Stop:"), pollBox), 2, 1);
    pollLayout->addWidget(stopTime_, 3, 1);
    connect(pollType_, &QButtonGroup::idClicked, this, [this] { ApplyPollTypeRules(); });
    grid->addWidget(pollBox, 2, 0, 1, 2);

    auto* buttons = new QGridLayout;
    struct ButtonDef {
        const char* name;
        const char* caption;
        void (TRtuControlForm::*click)();
    };
    const ButtonDef buttonDefs[] = {
        {"PollButton", "&Poll Now", &TRtuControlForm::PollButtonClick},
        {"GetStatusButton", "Get Status", &TRtuControlForm::GetStatusButtonClick},
        {"SelfTestButton", "Self Test", &TRtuControlForm::SelfTestButtonClick},
        {"GetRDIButton", "Get RDI", &TRtuControlForm::GetRdiButtonClick},
        {"SendRDIButton", "Send RDI", &TRtuControlForm::SendRdiButtonClick},
        {"StartButton", "Start", &TRtuControlForm::StartButtonClick},
        {"StopButton", "Stop", &TRtuControlForm::StopButtonClick},
        {"ResetButton", "Reset", &TRtuControlForm::ResetButtonClick},
        {"SetClockButton", "Set Clock", &TRtuControlForm::SetClockButtonClick},
        {"SendMailButton", "Send Mail", &TRtuControlForm::SendMailButtonClick},
        {"GetTagButton", "Get Tag", &TRtuControlForm::GetTagButtonClick},
        {"SendTagButton", "Send Tag", &TRtuControlForm::SendTagButtonClick},
        {"MeasureTagButton", "Measure Tag", &TRtuControlForm::MeasureTagButtonClick},
        {"GetSetupButton", "Get Setup", &TRtuControlForm::GetSetupButtonClick},
        {"SendSetupButton", "Send Setup", &TRtuControlForm::SendSetupButtonClick},
    };
    // Four buttons per row: the 15 buttons fill rows 0 to 3, and the pause button takes the free
    // cell at i = 15, which is row 3, column 3.
    int i = 0;
    for (const ButtonDef& s : buttonDefs) {
        auto* button = new QPushButton(QString::fromLatin1(s.caption), central);
        button->setObjectName(QString::fromLatin1(s.name));
        connect(button, &QPushButton::clicked, this, s.click);
        buttons->addWidget(button, i / 4, i % 4);
        ++i;
        // Measure Tag stays out of commandButtons_ so that ApplySiteType can leave it enabled.
        // Self Test is also kept in selfTest_ while remaining in the list.
        if (s.click == &TRtuControlForm::MeasureTagButtonClick) measureTag_ = button;
        else commandButtons_.push_back(button);
        if (s.click == &TRtuControlForm::SelfTestButtonClick) selfTest_ = button;
    }
    pauseStore_ = new QPushButton(QStringLiteral("Pause Data Storage"), central);
    pauseStore_->setObjectName(QStringLiteral("btnPauseStore"));
    // Checkable: the pressed state is the pause request, and closeEvent reads it.
    pauseStore_->setCheckable(true);
    connect(pauseStore_, &QPushButton::toggled, this, &TRtuControlForm::PauseStoreToggled);
    buttons->addWidget(pauseStore_, i / 4, i % 4);
    grid->addLayout(buttons, 2, 2);

    grid->addWidget(NewMemo(central), 3, 0, 1, 3);
    setCentralWidget(central);
    statusBar()->setObjectName(QStringLiteral("StatusBar"));
    resize(820, 600);
}

void TRtuControlForm::closeEvent(QCloseEvent* event) {
    // Closing while storage is paused needs the operator's yes. A no ignores the event and keeps
    // the window open.
    if (pauseStore_->isChecked() && !host_.confirm(QStringLiteral("Storing data is still paused.  Continue?"))) {
        event->ignore();
        return;
    }
    // Pending commands are cancelled and the pause is released before the selection is remembered
    // for the next Refresh.
    CancelCommands();
    if (host_.releaseStore) host_.releaseStore();
    remembered_ = {Station(), Sensor()};
    event->accept();
}

void TRtuControlForm::Refresh() {
    // The station and sensor to reselect come from remembered_, which closeEvent fills, together
    // with the current selection.
    const QString station = remembered_.StationOr(Station());
    const QString sensor = remembered_.ItemOr(Sensor());
    // Only the station list is blocked, so clearing and refilling it does not run StationSelected
    // for each row.
    QSignalBlocker block(stations_);
    stations_->clear();
    sensors_->clear();
    QStringList names;
    if (host_.stations)
        for (const auto& name : host_.stations())
            if (!name.empty()) names << QString::fromStdString(name);
    // Empty names were skipped above, and the rest are sorted without regard to case.
    names.sort(Qt::CaseInsensitive);
    stations_->addItems(names);
    block.unblock();
    // The blocker is released first, so selecting row 0 runs StationSelected and fills the sensor
    // list before the remembered names are looked up. A remembered sensor is found only if the
    // reselected station has it.
    if (stations_->count() > 0) stations_->setCurrentRow(0);
    if (!station.isEmpty()) SelectStation(station);
    if (!sensor.isEmpty()) SelectSensor(sensor);
}

void TRtuControlForm::SelectStation(const QString& station) {
    // MatchFixedString compares the whole text and ignores case. When several items match, the
    // first is taken, and no match leaves the selection as it was.
    const auto found = stations_->findItems(station, Qt::MatchFixedString);
    if (!found.isEmpty()) stations_->setCurrentItem(found.first());
}

void TRtuControlForm::SelectSensor(const QString& sensor) {
    const auto found = sensors_->findItems(sensor, Qt::MatchFixedString);
    if (!found.isEmpty()) sensors_->setCurrentItem(found.first());
}

void TRtuControlForm::SetPollType(PollType type) {
    // The enum value is used directly as the button id, so type must be one of the four ids.
    pollType_->button(static_cast<int>(type))->setChecked(true);
    ApplyPollTypeRules();
}

TRtuControlForm::PollType TRtuControlForm::CurrentPollType() const {
    const int id = pollType_->checkedId();
    // checkedId is -1 when no button is checked, and that counts as Current.
    return id < 0 ? PollType::Current : static_cast<PollType>(id);
}

void TRtuControlForm::ApplyPollTypeRules() {
    const PollType type = CurrentPollType();
    startTime_->setEnabled(type == PollType::Manual);
    stopTime_->setEnabled(type == PollType::Manual);
    // The log file applies only to Date and Manual polls, the two to which PollButtonClick appends
    // it.
    logFile_->setEnabled(type == PollType::Date || type == PollType::Manual);
}

QString TRtuControlForm::Station() const {
    auto* item = stations_->currentItem();
    return item ? item->text() : QString();
}

QString TRtuControlForm::Sensor() const {
    auto* item = sensors_->currentItem();
    return item ? item->text() : QString();
}

std::string TRtuControlForm::DataValue(const std::string& item) const { return PeekDataValue(host_, item); }

void TRtuControlForm::StationSelected() {
    // Reset first so that no field of the previous station survives a failed lookup or an empty
    // selection.
    station_ = TStationSetup{};
    sensors_->clear();
    stationStatus_->clear();
    const QString name = Station();
    if (name.isEmpty()) return;
    const std::string s = Std(name);
    // A station gone from the setup still gets a record with its name: the window shows
    // "NONE" for its ports rather than the previous station's.
    bool fetched = host_.stationSetup && host_.stationSetup(s, station_);
    // Filled in only when the lookup returned no name.
    if (station_.Name.empty()) station_.Name = s;
    {
        // Blocked so that adding items fires no SensorSelected per row; selecting row 0 afterwards
        // does fire it.
        QSignalBlocker block(sensors_);
        if (host_.sensors)
            for (const auto& sensor : host_.sensors(s, station_))
                if (!sensor.empty()) sensors_->addItem(QString::fromStdString(sensor));
    }
    if (sensors_->count() > 0) sensors_->setCurrentRow(0);
    // Also called explicitly, because an empty sensor list never changes the row and the value
    // field must still be cleared.
    SensorSelected();
    inBox_->setText(QString::fromStdString(DataValue(s + ".$INBOX")));
    ShowStatus(s);
    // Example: a failed lookup or blank ports shows "NONE" in red, "ERROR" is also red, and
    // anything else is navy. PollButtonClick refuses to poll while the label reads NONE.
    QString ports = fetched ? QString::fromStdString(station_.Ports).trimmed() : QStringLiteral("NONE");
    if (ports.isEmpty()) ports = QStringLiteral("NONE");
    comPort_->setText(ports);
    const bool bad = SameNoCase(ports, "NONE") || SameNoCase(ports, "ERROR");
    comPort_->setStyleSheet(bad ? QStringLiteral("color: red") : QStringLiteral("color: navy"));
    ApplySiteType();
    QString log = host_.logFile ? QString::fromStdString(host_.logFile(s)).trimmed() : QString();
    // A blank or "ERROR" log file is shown as "[default]", which PollButtonClick leaves out of the
    // command.
    if (log.isEmpty() || SameNoCase(log, "ERROR")) log = QStringLiteral("[default]");
    logFile_->setText(log);
    ApplyPollTypeRules();
}

void TRtuControlForm::ApplySiteType() {
    // The name of the site type in kSiteTypes decides which buttons are offered.
    const QString site = QString::fromStdString(EnumName(kSiteTypes, station_.SiteType));
    const bool measureOnly = SameNoCase(site, "ORBITER") || SameNoCase(site, "M404");
    // Every command button is first enabled and its tool tip cleared, so the previous station's
    // restrictions do not carry over.
    for (auto* button : commandButtons_) {
        button->setEnabled(!measureOnly);
        button->setToolTip(QString());
    }
    measureTag_->setEnabled(true);
    // A greyed button says why (the tool tip of a disabled button still shows).
    const QString reason = QStringLiteral("Not offered for %1 stations").arg(site);
    // Example: an ORBITER station greys every button in commandButtons_ with "Not offered for
    // ORBITER stations: they only measure", which leaves only Measure Tag and Pause Data Storage
    // usable.
    if (measureOnly) {
        for (auto* button : commandButtons_)
            if (button != measureTag_) button->setToolTip(reason + QStringLiteral(": they only measure"));
        return;
    }
    // For other sites only Self Test can be taken away. For example, M520 greys it with the text
    // "...: they have no self test".
    const bool noSelfTest = SameNoCase(site, "M520") || SameNoCase(site, "MAXUM") || SameNoCase(site, "M331") ||
                            SameNoCase(site, "M431");
    selfTest_->setEnabled(!noSelfTest);
    if (noSelfTest) selfTest_->setToolTip(reason + QStringLiteral(": they have no self test"));
}

void TRtuControlForm::SensorSelected() {
    sensorValue_->clear();
    const QString sensor = Sensor();
    // The value field stays empty unless both a station and a sensor are chosen, and the value is
    // read from the data item "station.sensor".
    if (sensor.isEmpty() || Station().isEmpty()) return;
    sensorValue_->setText(QString::fromStdString(DataValue(Std(Station()) + "." + Std(sensor))));
}

void TRtuControlForm::ShowStatus(const std::string& station) {
    stationStatus_->clear();
    std::string status;
    // With no data source, or no "$STATUS" item, the combo gets the single entry "none".
    if (!host_.data || !host_.data->PeekValue(station + ".$STATUS", status)) {
        stationStatus_->addItem(QStringLiteral("none"));
        return;
    }
    const std::string site = host_.siteType ? host_.siteType(station) : std::string();
    // The status text is decoded into several lines according to the station's site type, and the
    // first one is shown.
    for (const auto& text : DecodeStationStatus(status, site)) stationStatus_->addItem(QString::fromStdString(text));
    stationStatus_->setCurrentIndex(0);
}

QStringList TRtuControlForm::StatusTexts() const {
    QStringList texts;
    for (int i = 0; i < stationStatus_->count(); ++i) texts << stationStatus_->itemText(i);
    return texts;
}

// Without a checkRight hook, every action is allowed.
bool TRtuControlForm::Allowed(OperatorAction action) { return !host_.checkRight || host_.checkRight(action); }

// A missing right refuses without a message here. A missing station or sensor is written to the
// memo.
bool TRtuControlForm::Ready(OperatorAction action, bool needSensor) {
    if (!Allowed(action)) return false;
    if (Station().isEmpty()) {
        Log(QString::fromLatin1(kNoStation));
        return false;
    }
    if (needSensor && Sensor().isEmpty()) {
        Log(QString::fromLatin1(kNoSensor));
        return false;
    }
    return true;
}

void TRtuControlForm::Send(const std::string& command, std::function<void(Outcome)> done) {
    Follower().Send(command, std::move(done));
}

void TRtuControlForm::PollButtonClick() {
    // Unlike Ready, this reports a missing station or port in a warning dialog.
    if (!Allowed(OperatorAction::ControlPoll)) return;
    const std::string s = Std(Station());
    if (s.empty()) {
        host_.warn(QString::fromLatin1(kNoStation));
        return;
    }
    // Only a port label that reads NONE stops the poll here.
    if (SameNoCase(comPort_->text(), "NONE")) {
        host_.warn(QString::fromLatin1(kNoPort));
        return;
    }
    const PollType type = CurrentPollType();
    std::string command;
    switch (type) {
    case PollType::Current: command = FormatList("POLL,%p,CURRENT", {s}); break;
    case PollType::Date: command = FormatList("POLL,%p,DATE", {s}); break;
    case PollType::Newest: command = FormatList("POLL,%p,NEWEST", {s}); break;
    case PollType::Manual: {
        // Both times must parse, or nothing is sent. The fields are then rewritten in the "%j"
        // form that goes into the command, so the operator sees what was sent.
        const auto start = ReadDateTime(startTime_->text());
        const auto stop = ReadDateTime(stopTime_->text());
        if (!start || !stop) {
            Log(QStringLiteral("Invalid start or stop time: no poll sent"));
            return;
        }
        const std::string startText = FormatList("%j", {*start});
        const std::string stopText = FormatList("%j", {*stop});
        startTime_->setText(QString::fromStdString(startText));
        stopTime_->setText(QString::fromStdString(stopText));
        command = FormatList("POLL,%p,MANUAL%P%P", {s, startText, stopText});
        break;
    }
    }
    // The log file is appended as an extra field only when one is named and it is not "[default]"
    // in any letter case.
    if (type == PollType::Date || type == PollType::Manual) {
        const QString log = logFile_->text().trimmed();
        if (!log.isEmpty() && log.toUpper() != QLatin1String("[DEFAULT]")) command += "," + Std(log);
    }
    // On success, a Current poll reports the global $CURRENT item and the other types report the
    // station's $TIMETAG item. A failure adds nothing here.
    Send(command, [this, type, s](Outcome outcome) {
        if (outcome != Outcome::Succeeded) return;
        if (type == PollType::Current)
            Log(QStringLiteral("Current Data: ") + QString::fromStdString(DataValue("$CURRENT")));
        else
            Log(QStringLiteral("TimeTag Data: ") + QString::fromStdString(DataValue(s + ".$TIMETAG")));
    });
}

void TRtuControlForm::GetStatusButtonClick() {
    if (!Ready(OperatorAction::ControlPoll, false)) return;
    const std::string s = Std(Station());
    // The status combo is refreshed only if the same station is still selected, so a late answer
    // does not overwrite another station's status.
    Send(FormatList("GETSTATUS,%p", {s}), [this, s](Outcome outcome) {
        if (outcome == Outcome::Succeeded && Std(Station()) == s) ShowStatus(s);
    });
}

void TRtuControlForm::SelfTestButtonClick() {
    if (!Ready(OperatorAction::ControlSetupFunctions, false)) return;
    Send(FormatList("SELFTEST,%p", {Std(Station())}));
}

void TRtuControlForm::GetRdiButtonClick() {
    if (!Ready(OperatorAction::ControlRdiFunctions, false)) return;
    Send(FormatList("GETRDI,%p", {Std(Station())}));
}

void TRtuControlForm::SendRdiButtonClick() {
    if (!Ready(OperatorAction::ControlRdiFunctions, false)) return;
    Send(FormatList("SENDRDI,%p", {Std(Station())}));
}

void TRtuControlForm::StartButtonClick() {
    if (!Ready(OperatorAction::ControlRdiFunctions, false)) return;
    Send(FormatList("START,%p", {Std(Station())}));
}

void TRtuControlForm::StopButtonClick() {
    if (!Ready(OperatorAction::ControlRdiFunctions, false)) return;
    Send(FormatList("STOP,%p", {Std(Station())}));
}

void TRtuControlForm::ResetButtonClick() {
    if (!Ready(OperatorAction::ControlRdiFunctions, false)) return;
    // Asks before sending, and a no sends nothing.
    if (!host_.confirm(QStringLiteral("Are you sure you would like to reset the station?"))) return;
    Send(FormatList("RESET,%p", {Std(Station())}));
}

void TRtuControlForm::SetClockButtonClick() {
    if (!Ready(OperatorAction::ControlSetupFunctions, false)) return;
    Send(FormatList("SETCLOCK,%p", {Std(Station())}));
}

void TRtuControlForm::SendMailButtonClick() {
    if (!Ready(OperatorAction::ControlSetupFunctions, false)) return;
    const std::string s = Std(Station());
    const std::string text = Std(outBox_->text());
    // The text is written to both the station's $OUTBOX and the global $OUTBOX, with a
    // notification for each, before MAIL is sent with the same text.
    if (host_.data) {
        for (const std::string& item : {s + ".$OUTBOX", std::string("$OUTBOX")}) {
            host_.data->WriteValue(item, text);
            host_.data->Notify(item);
        }
    }
    Send(FormatList("MAIL,%p,%p", {s, text}));
}

void TRtuControlForm::GetTagButtonClick() {
    if (!Ready(OperatorAction::ControlSetupFunctions, true)) return;
    const std::string s = Std(Station());
    const std::string n = Std(Sensor());
    // s and n are captured by value, so the answer is logged for the sensor that was asked about
    // even if the selection has changed since.
    Send(FormatList("GETTAG,%p,%p", {s, n}), [this, s, n](Outcome outcome) {
        if (outcome != Outcome::Succeeded) return;
        const std::string value = DataValue(s + "." + n);
        Log(QString::fromStdString(s + "." + n + " : " + value));
        // "Sensor value" shows what the station answered, while that sensor is still chosen.
        if (Std(Station()) == s && Std(Sensor()) == n) sensorValue_->setText(QString::fromStdString(value));
    });
}

void TRtuControlForm::SendTagButtonClick() {
    if (!Ready(OperatorAction::ControlSetupFunctions, true)) return;
    const QString text = sensorValue_->text().trimmed();
    bool ok = false;
    // Read with a decimal point whatever the locale: "12,5" is refused, not taken as 12.
    const double value = text.toDouble(&ok);
    // isfinite also refuses values that parse but are not finite numbers.
    if (!ok || !std::isfinite(value)) {
        Log(QString::fromLatin1(kBadValue));
        return;
    }
    const std::string s = Std(Station());
    const std::string n = Std(Sensor());
    if (host_.data) {
        // The trimmed text, not a reformatted number, is written to the data item. SENDTAG itself
        // carries only the station and the sensor.
        host_.data->WriteValue(s + "." + n, Std(text));
        host_.data->Notify(s + "." + n);
    }
    Send(FormatList("SENDTAG,%p,%p", {s, n}));
}

void TRtuControlForm::MeasureTagButtonClick() {
    if (!Ready(OperatorAction::ControlSetupFunctions, true)) return;
    Send(FormatList("EVALTAG,%p,%p", {Std(Station()), Std(Sensor())}));
}

void TRtuControlForm::GetSetupButtonClick() {
    if (!Ready(OperatorAction::ControlSetupFunctions, false)) return;
    const std::string s = Std(Station());
    // The chooser is offered the station's setup file name. An empty answer means cancelled, and
    // nothing is sent.
    const QString file = host_.chooseSetupFile(true, station_.SetupFile);
    if (file.isEmpty()) return;
    Send(FormatList("GETSETUP,%p,%p", {s, Std(file)}));
}

void TRtuControlForm::SendSetupButtonClick() {
    if (!Ready(OperatorAction::ControlSetupFunctions, false)) return;
    // The confirmation comes before the file choice, so a no shows no file dialog.
    if (!host_.confirm(QStringLiteral("Are you sure you would like to send the setup to the station?\n"
                                      "This operation may take some time...")))
        return;
    const std::string s = Std(Station());
    const QString file = host_.chooseSetupFile(false, station_.SetupFile);
    if (file.isEmpty()) return;
    Send(FormatList("SENDSETUP,%p,%p", {s, Std(file)}));
}

void TRtuControlForm::PauseStoreToggled(bool down) {
    // The caption and colour change at once, before the data store answers.
    pauseStore_->setText(down ? QStringLiteral("Data storage PAUSED") : QStringLiteral("Pause Data Storage"));
    pauseStore_->setStyleSheet(down ? QStringLiteral("color: red") : QStringLiteral("color: navy"));
    if (!host_.pauseStore) return;
    // The answer may arrive after the window is gone, and the QPointer makes the callback do
    // nothing then. An empty error adds nothing; any other error is shown as a warning.
    QPointer<TRtuControlForm> self(this);
    host_.pauseStore(down, [self](const std::string& error) {
        if (self && !error.empty()) self->host_.warn(QString::fromStdString(error));
    });
}

} // namespace zk
