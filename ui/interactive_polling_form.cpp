/*
 * Runs the interactive polling window. The operator picks a station by name or by unit ID and
 * sends a current or time-tagged poll through the command follower. When the poll succeeds, the
 * window reads the received text from the data store, parses it into tag/value pairs and merges
 * them into the tag list. Selecting a tag shows its value and enables retrieving and saving the
 * sensor behind it through the setup server. A save reads the stored record, checks the edits, may
 * rename the sensor, writes the record back and extends the station's sensor list. tags_ and the
 * tag tree are filled in the same order, so a tree row indexes tags_.
 */
#include "ui/interactive_polling_form.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "core/calculator.h"
#include "core/setup_check.h"
#include "core/program_time.h"
#include "core/setup_server.h"
#include "core/tag_database.h"
#include "core/text_format.h"
#include "platform/clock.h"

namespace zk {

namespace {

// In unit-ID mode a line shows the ID, so each line also carries its station name under this role.
constexpr int kStationRole = Qt::UserRole + 2;
// Characters before the first tag of a received list: its time ("%j", 19) and the comma.
constexpr int kReceivedPrefix = 20;

std::string Std(const QString& text) { return text.toStdString(); }
QString Q(const std::string& text) { return QString::fromStdString(text); }

// Compares case-insensitively through QString.
bool SameNoCase(const std::string& a, const std::string& b) {
    return Q(a).compare(Q(b), Qt::CaseInsensitive) == 0;
}

// The sensor record's enable flag travels as its first carried flag (position 6).
bool& SensorEnabled(TSensorSetup& r) { return r.Carried6; }

} // namespace

// Text no longer than the 20-character prefix yields an empty list. Scanning starts at position 1
// of the rest. Current data is scanned as a station, tag and value per entry, and time-tagged data
// as a tag and value. A repeated tag, compared without case, keeps its first place and takes the
// last value.
ReceivedValues ParseReceivedData(const std::string& text, ReceivedKind kind) {
    ReceivedValues values;
    if (text.size() <= static_cast<std::size_t>(kReceivedPrefix)) return values;
    const std::string rest = text.substr(kReceivedPrefix);
    int position = 1;
    const int end = static_cast<int>(rest.size());
    while (position <= end) {
        const int before = position;
        std::string station, tag, value;
        if (kind == ReceivedKind::Current)
            ScanListAt(rest, position, "%s.%P%P", {ScanDest(&station), ScanDest(&tag), ScanDest(&value)});
        else
            ScanListAt(rest, position, "%P%P", {ScanDest(&tag), ScanDest(&value)});
        // A text the scanner cannot move through ends the reading rather than looping.
        if (position <= before) break;
        // An empty tag is skipped, but the scan has already moved, so reading goes on.
        if (tag.empty()) continue;
        auto known = std::find_if(values.begin(), values.end(), [&](const auto& v) { return SameNoCase(v.first, tag); });
        if (known != values.end()) known->second = value;
        else values.emplace_back(tag, value);
    }
    return values;
}

TInteractivePollingForm::TInteractivePollingForm(TInteractivePollingHost host, QWidget* parent)
    : TCommandWindow(host, kUnreadableWaitMs, parent), host_(std::move(host)) {
    setObjectName(QStringLiteral("InteractivePollingForm"));
    setWindowTitle(QStringLiteral("Interactive Polling"));
    if (!host_.confirm)
        host_.confirm = [this](const QString& q) {
            return QMessageBox::warning(this, windowTitle(), q, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
        };
    if (!host_.error) host_.error = [this](const QString& t) { QMessageBox::critical(this, windowTitle(), t); };
    BuildControls();
}

TInteractivePollingForm::~TInteractivePollingForm() = default;

void TInteractivePollingForm::BuildControls() {
    auto* central = new QWidget(this);
    auto* grid = new QGridLayout(central);

    auto* banner = new QLabel(QStringLiteral("Use Interactive Polling to help setup stations and sensors.\n"
                                             "Specific polls are used to help query the station for data.\n"
                                             "Use Rtu Control window (On Demand Functions) for troubleshooting."),
                              central);
    banner->setObjectName(QStringLiteral("BannerLabel"));
    banner->setStyleSheet(QStringLiteral("color: navy; font-weight: bold"));
    grid->addWidget(banner, 0, 0, 1, 3);

    // Stations (or unit IDs), and the poll.
    auto* stationBox = new QGroupBox(QStringLiteral("Stations"), central);
    auto* stationLayout = new QVBoxLayout(stationBox);
    stationRadio_ = new QRadioButton(QStringLiteral("List Stations"), stationBox);
    stationRadio_->setObjectName(QStringLiteral("StationRadioButton"));
    unitIdRadio_ = new QRadioButton(QStringLiteral("List Unit IDs"), stationBox);
    unitIdRadio_->setObjectName(QStringLiteral("UnitIDRadioButton"));
    stationRadio_->setChecked(true);
    stationList_ = new QListWidget(stationBox);
    stationList_->setObjectName(QStringLiteral("StationListBox"));
    stationLayout->addWidget(stationRadio_);
    stationLayout->addWidget(unitIdRadio_);
    stationLayout->addWidget(stationList_);
    // Both radios send toggled; only the one turned on switches the mode.
    connect(stationRadio_, &QRadioButton::toggled, this, [this](bool on) {
        if (on) SetListMode(ListMode::Stations);
    });
    connect(unitIdRadio_, &QRadioButton::toggled, this, [this](bool on) {
        if (on) SetListMode(ListMode::UnitIds);
    });
    connect(stationList_, &QListWidget::currentRowChanged, this, [this] { StationSelected(); });

    auto* pollBox = new QGroupBox(QStringLiteral("Poll Type"), stationBox);
    pollBox->setObjectName(QStringLiteral("PollTypeRadioGroup"));
    auto* pollLayout = new QVBoxLayout(pollBox);
    pollCurrent_ = new QRadioButton(QStringLiteral("Current Data/Live Readings"), pollBox);
    pollCurrent_->setObjectName(QStringLiteral("PollTypeCurrent"));
    pollTimeTag_ = new QRadioButton(QStringLiteral("Timetag Data/Log Readings"), pollBox);
    pollTimeTag_->setObjectName(QStringLiteral("PollTypeTimetag"));
    pollCurrent_->setChecked(true);
    pollLayout->addWidget(pollCurrent_);
    pollLayout->addWidget(pollTimeTag_);
    stationLayout->addWidget(pollBox);
    pollButton_ = new QPushButton(QStringLiteral("&Poll Now"), stationBox);
    pollButton_->setObjectName(QStringLiteral("PollButton"));
    pollButton_->setStatusTip(QStringLiteral("Poll the selected station for current or logged data"));
    connect(pollButton_, &QPushButton::clicked, this, &TInteractivePollingForm::PollButtonClick);
    stationLayout->addWidget(pollButton_);
    grid->addWidget(stationBox, 1, 0);

    // The tags that came back, with their values.
    auto* tagBox = new QGroupBox(QStringLiteral("Tag Names"), central);
    auto* tagLayout = new QVBoxLayout(tagBox);
    tagList_ = new QTreeWidget(tagBox);
    tagList_->setObjectName(QStringLiteral("TagnameListBox"));
    tagList_->setColumnCount(2);
    tagList_->setHeaderLabels({QStringLiteral("Tag"), QStringLiteral("Value")});
    tagList_->setRootIsDecorated(false);
    tagList_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    connect(tagList_, &QTreeWidget::currentItemChanged, this, [this] { TagSelected(); });
    tagValue_ = new QLabel(tagBox);
    tagValue_->setObjectName(QStringLiteral("TagnameValueLabel"));
    tagLayout->addWidget(tagList_);
    tagLayout->addWidget(tagValue_);
    grid->addWidget(tagBox, 1, 1);

    // The sensor behind the selected tag.
    auto* sensorBox = new QGroupBox(QStringLiteral("Sensor Parameters"), central);
    auto* form = new QGridLayout(sensorBox);
    sensorName_ = new QLineEdit(sensorBox);
    sensorName_->setObjectName(QStringLiteral("SensorNameEdit"));
    enable_ = new QCheckBox(sensorBox);
    enable_->setObjectName(QStringLiteral("EnableCheckBox"));
    isText_ = new QCheckBox(sensorBox);
    isText_->setObjectName(QStringLiteral("IsTextCheckBox"));
    rightDigits_ = new QComboBox(sensorBox);
    rightDigits_->setObjectName(QStringLiteral("RightDigitsComboBox"));
    for (int i = 0; i <= 9; ++i) rightDigits_->addItem(QString::number(i));
    // Index 1 selects one right digit as the default.
    rightDigits_->setCurrentIndex(1);
    equation_ = new QLineEdit(sensorBox);
    equation_->setObjectName(QStringLiteral("EquationEdit"));
    rawList_ = new QLineEdit(sensorBox);
    rawList_->setObjectName(QStringLiteral("RawListEdit"));
    logOrder_ = new QLineEdit(QStringLiteral("0"), sensorBox);
    logOrder_->setObjectName(QStringLiteral("LogOrderEdit"));
    logOrder_->setReadOnly(true);
    logOrderUpDown_ = new QSpinBox(sensorBox);
    logOrderUpDown_->setObjectName(QStringLiteral("LogOrderUpDown"));
    logOrderUpDown_->setRange(0, 9999);
    // Wide enough for its number: squeezed to its arrows it showed a cut-off digit.
    logOrderUpDown_->setFixedWidth(logOrderUpDown_->sizeHint().width());
    // The read-only edit only mirrors the spin box, so the number shown always comes from it.
    connect(logOrderUpDown_, &QSpinBox::valueChanged, this,
            [this](int value) { logOrder_->setText(QString::number(value)); });
    auto* logOrderRow = new QHBoxLayout;
    logOrderRow->addWidget(logOrder_);
    logOrderRow->addWidget(logOrderUpDown_);
    int row = 0;
    for (auto [caption, widget] : std::initializer_list<std::pair<const char*, QWidget*>>{
             {"RTU Sensor Name:", sensorName_}, {"Enable:", enable_}, {"Is Text:", isText_},
             {"Right Digits:", rightDigits_}, {"Equation:", equation_}, {"Raw:", rawList_}}) {
        form->addWidget(new QLabel(QString::fromLatin1(caption), sensorBox), row, 0);
        form->addWidget(widget, row++, 1);
    }
    form->addWidget(new QLabel(QStringLiteral("RTU Logging Order:"), sensorBox), row, 0);
    form->addLayout(logOrderRow, row++, 1);
    retrieveButton_ = new QPushButton(QStringLiteral("Retrieve Parameters"), sensorBox);
    retrieveButton_->setObjectName(QStringLiteral("RetrieveParmsButton"));
    retrieveButton_->setStatusTip(QStringLiteral("Show the setup of the sensor behind the selected tag"));
    saveButton_ = new QPushButton(QStringLiteral("Save Parameters"), sensorBox);
    saveButton_->setObjectName(QStringLiteral("SaveParmsButton"));
    saveButton_->setStatusTip(QStringLiteral("Store the sensor's setup through the setup server"));
    connect(retrieveButton_, &QPushButton::clicked, this, &TInteractivePollingForm::RetrieveParmsButtonClick);
    connect(saveButton_, &QPushButton::clicked, this, &TInteractivePollingForm::SaveParmsButtonClick);
    form->addWidget(retrieveButton_, row, 0);
    form->addWidget(saveButton_, row, 1);
    // Both buttons stay disabled until TagSelected finds a selected tag.
    retrieveButton_->setEnabled(false);
    saveButton_->setEnabled(false);
    grid->addWidget(sensorBox, 1, 2);

    // The memo is created here, inside the grid; Log needs it from now on.
    grid->addWidget(NewMemo(central), 2, 0, 1, 3);
    grid->setRowStretch(1, 3);
    grid->setRowStretch(2, 1);
    setCentralWidget(central);
    statusBar()->setObjectName(QStringLiteral("StatusBar"));
    resize(900, 600);
}

// Pending commands end as failed, and the current station and tag are stored so the next Refresh
// can select them again.
void TInteractivePollingForm::closeEvent(QCloseEvent* event) {
    CancelCommands();
    remembered_ = {Station(), Tag()};
    event->accept();
}

// Station and tag are read before refilling, because clearing the list loses the selection. The
// tag is selected after the station because selecting a station rebuilds the tag list.
void TInteractivePollingForm::Refresh() {
    const QString station = remembered_.StationOr(Station());
    const QString tag = remembered_.ItemOr(Tag());
    FillStationList();
    if (!station.isEmpty()) SelectStation(station);
    if (!tag.isEmpty()) SelectTag(tag);
}

// The station is captured before the list is rebuilt, so switching between names and unit IDs
// keeps the same station selected.
void TInteractivePollingForm::SetListMode(ListMode mode) {
    const QString station = Station();
    mode_ = mode;
    {
        // Blocked so setting the radios here does not call SetListMode again through their toggled
        // handlers.
        QSignalBlocker a(stationRadio_), b(unitIdRadio_);
        stationRadio_->setChecked(mode == ListMode::Stations);
        unitIdRadio_->setChecked(mode == ListMode::UnitIds);
    }
    FillStationList();
    if (!station.isEmpty()) SelectStation(station);
}

void TInteractivePollingForm::FillStationList() {
    // Station names are fetched only while none are cached, and empty names are dropped.
    if (stationNames_.empty() && host_.stations)
        for (const auto& name : host_.stations())
            if (!name.empty()) stationNames_.push_back(name);
    // Each line carries its own station: a station without a unit ID is left out of the unit
    // ID list, and the lines below it still name their own stations.
    if (mode_ == ListMode::UnitIds && !unitIdsRead_) {
        // Unit IDs are read once, the first time that mode is shown. A station whose lookup fails
        // or returns a setup error has no line.
        unitIdsRead_ = true;
        for (const auto& s : stationNames_) {
            const std::optional<std::string> id = host_.setup ? host_.setup->GetValue("Station:" + s + ",UnitID") : std::nullopt;
            if (id && !IsSetupError(*id)) unitIds_.emplace_back(s, *id);
        }
    }
    // Blocked so clearing and filling do not run StationSelected once per change; the callers
    // select a station afterwards.
    QSignalBlocker block(stationList_);
    stationList_->clear();
    if (mode_ == ListMode::Stations) {
        for (const auto& s : stationNames_) {
            auto* item = new QListWidgetItem(Q(s), stationList_);
            item->setData(kStationRole, Q(s));
        }
    } else {
        for (const auto& [s, id] : unitIds_) {
            auto* item = new QListWidgetItem(Q(id), stationList_);
            item->setData(kStationRole, Q(s));
        }
    }
}

void TInteractivePollingForm::SelectStation(const QString& station) {
    for (int i = 0; i < stationList_->count(); ++i) {
        if (stationList_->item(i)->data(kStationRole).toString().compare(station, Qt::CaseInsensitive) == 0) {
            // setCurrentRow on the row already current emits nothing, so StationSelected is called
            // directly to reload that station.
            if (stationList_->currentRow() == i) StationSelected();
            else stationList_->setCurrentRow(i);
            return;
        }
    }
}

void TInteractivePollingForm::SelectTag(const QString& tag) {
    for (int i = 0; i < tagList_->topLevelItemCount(); ++i) {
        if (tagList_->topLevelItem(i)->text(0).compare(tag, Qt::CaseInsensitive) == 0) {
            tagList_->setCurrentItem(tagList_->topLevelItem(i));
            return;
        }
    }
}

void TInteractivePollingForm::SetPollType(PollType type) {
    (type == PollType::Current ? pollCurrent_ : pollTimeTag_)->setChecked(true);
}

QString TInteractivePollingForm::Station() const {
    auto* item = stationList_->currentItem();
    return item ? item->data(kStationRole).toString() : QString();
}

QString TInteractivePollingForm::Tag() const {
    auto* item = tagList_->currentItem();
    return item ? item->text(0) : QString();
}

ReceivedValues TInteractivePollingForm::Tags() const { return tags_; }

std::string TInteractivePollingForm::DataValue(const std::string& item) const { return PeekDataValue(host_, item); }

// Matches the station's site type name against any of `names`, without regard to case.
bool TInteractivePollingForm::SiteTypeIs(std::initializer_list<const char*> names) const {
    const std::string site = EnumName(kSiteTypes, stationSetup_.SiteType);
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return SameNoCase(site, n); });
}

// Resets tags_ to the station's sensors with empty values, so before a poll its keys are sensor
// names while the tree shows each sensor's tag name.
void TInteractivePollingForm::StationSelected() {
    tags_.clear();
    station_ = Std(Station());
    stationSetup_ = TStationSetup{};
    if (!station_.empty()) {
        GetStationSetup(host_.setup, host_.defaults, station_, stationSetup_);
        // A station whose setup has no name takes the name it was selected by.
        if (stationSetup_.Name.empty()) stationSetup_.Name = station_;
        // The list box shows each sensor's tag name; the list beside it keeps the sensor.
        if (host_.sensors)
            for (const auto& sensor : host_.sensors(station_, stationSetup_))
                if (!sensor.empty()) tags_.emplace_back(sensor, std::string());
    }
    {
        QSignalBlocker block(tagList_);
        tagList_->clear();
        for (const auto& [sensor, value] : tags_) {
            auto* item = new QTreeWidgetItem(tagList_);
            item->setText(0, Q(GetSensorTagName(host_.setup, station_, sensor)));
        }
    }
    // The log-order fields are usable only for these site types.
    const bool logOrder = SiteTypeIs({"M420", "M421", "M500"});
    logOrder_->setEnabled(logOrder);
    logOrderUpDown_->setEnabled(logOrder);
    // Called directly because the tree's signals were blocked while it was filled.
    TagSelected();
}

// Rebuilds the tree from tags_, with keys in the first column and values in the second.
void TInteractivePollingForm::ShowTags() {
    const QString selected = Tag();
    {
        QSignalBlocker block(tagList_);
        tagList_->clear();
        for (const auto& [tag, value] : tags_) {
            auto* item = new QTreeWidgetItem(tagList_);
            item->setText(0, Q(tag));
            item->setText(1, Q(value));
        }
    }
    tagValue_->clear();
    // Disabled until SelectTag's reselection reaches TagSelected; if the old tag is gone, they
    // stay off.
    retrieveButton_->setEnabled(false);
    saveButton_->setEnabled(false);
    // The operator keeps the tag being looked at, now with its new value.
    if (!selected.isEmpty()) SelectTag(selected);
}

void TInteractivePollingForm::TagSelected() {
    tagValue_->clear();
    const int row = tagList_->currentItem() ? tagList_->indexOfTopLevelItem(tagList_->currentItem()) : -1;
    const bool selected = row >= 0;
    retrieveButton_->setEnabled(selected);
    saveButton_->setEnabled(selected);
    if (!selected) return;
    // A row past the end of tags_, or an empty value, falls back to the data store's "station.tag"
    // item, using the tree's text as the tag.
    std::string value = static_cast<std::size_t>(row) < tags_.size() ? tags_[static_cast<std::size_t>(row)].second : "";
    if (value.empty()) value = DataValue(station_ + "." + Std(Tag()));
    tagValue_->setText(Q(value));
}

// Every error goes both to the memo and to the host's error display.
void TInteractivePollingForm::Error(const QString& text) {
    Log(text);
    host_.error(text);
}

void TInteractivePollingForm::PollButtonClick() {
    const std::string s = Std(Station());
    // Without a selected station, only the memo hears of it; nothing is sent.
    if (s.empty()) {
        Log(QString::fromLatin1(kNoStation));
        return;
    }
    const PollType type = pollCurrent_->isChecked() ? PollType::Current : PollType::TimeTagged;
    std::string command;
    if (type == PollType::Current) {
        command = FormatList("POLL,%p,CURRENT", {s});
    } else {
        // The first minute of the current day: enough for the station to show what it logs.
        const ProgramTime now = host_.clock ? SecondsNow(*host_.clock) : SecondsNow();
        // The poll covers the 60 seconds starting at "Today" as parsed against now.
        const ProgramTime start = ParseTimeExpression("Today", now);
        command = FormatList("POLL,%p,MANUAL%P%P", {s, FormatList("%j", {start}), FormatList("%j", {start + 60})});
    }
    // The station and poll type are captured at send time. Only a successful command reads the
    // received data, and a failed one has already been logged by the follower.
    Follower().Send(command, [this, s, type](TCommandFollower::Outcome outcome) {
        if (outcome == TCommandFollower::Outcome::Succeeded) Received(s, type);
    });
}

void TInteractivePollingForm::Received(const std::string& station, PollType type) {
    const bool current = type == PollType::Current;
    // Current data comes from the single "$CURRENT" item, and time-tagged data from the station's
    // own "$TIMETAG" item.
    const std::string text = DataValue(current ? "$CURRENT" : station + ".$TIMETAG");
    Log((current ? QStringLiteral("Current Data: ") : QStringLiteral("TimeTag Data: ")) + Q(text));
    if (text.empty()) {
        Log(QString::fromLatin1(kNoData));
        return;
    }
    // The poll's values belong to the station it went to; another one may be shown by now.
    if (!SameNoCase(station, station_)) return;
    // Values merge into tags_ by case-insensitive name. A tag not yet listed is appended at the
    // end, which keeps tree rows and tags_ indices aligned after ShowTags.
    for (const auto& [tag, value] : ParseReceivedData(text, current ? ReceivedKind::Current : ReceivedKind::TimeTagged)) {
        auto known = std::find_if(tags_.begin(), tags_.end(), [&](const auto& t) { return SameNoCase(t.first, tag); });
        if (known != tags_.end()) known->second = value;
        else tags_.emplace_back(tag, value);
    }
    ShowTags();
}

void TInteractivePollingForm::RetrieveParmsButtonClick() {
    const std::string tag = Std(Tag());
    if (tag.empty()) {
        Log(QString::fromLatin1(kNoSensor));
        return;
    }
    // The selected tag is resolved to its sensor, and the sensor's record is read with the
    // defaults for anything missing.
    const std::string sensor = GetTagInfo(host_.setup, station_, tag);
    TSensorSetup record;
    GetSensorSetup(host_.setup, host_.defaults, station_, sensor, record);
    // The name shown is the sensor's own: a name left from another tag would rename this
    // sensor on the next save.
    sensorName_->setText(Q(sensor));
    enable_->setChecked(SensorEnabled(record));
    isText_->setChecked(record.NoConvert);
    equation_->setText(Q(record.Equation));
    rawList_->setText(Q(record.CopyTo));
    // findText returns -1 for a decimals value not in 0 to 9, which leaves the combo box with
    // nothing selected.
    rightDigits_->setCurrentIndex(rightDigits_->findText(QString::number(record.Decimals)));
    if (SiteTypeIs({"M420", "M421"})) {
        logOrderUpDown_->setEnabled(true);
        // The position is 1-based in the list held by log entry "0". It stays 0 when the list is
        // missing, holds a setup error, or does not name the sensor.
        int position = 0;
        const std::string order = GetLogInfo(host_.setup, station_, "0").Value;
        if (!order.empty() && !IsSetupError(order)) {
            const auto names = SplitSetupList(order);
            for (std::size_t i = 0; i < names.size(); ++i)
                if (SameNoCase(names[i], sensor)) {
                    position = static_cast<int>(i) + 1;
                    break;
                }
        }
        // Blocked so the spin box's handler does not fire; the edit is set explicitly on the next
        // line.
        const QSignalBlocker block(logOrderUpDown_);
        logOrderUpDown_->setValue(position);
        logOrder_->setText(QString::number(position));
    } else {
        logOrderUpDown_->setEnabled(false);
        const QSignalBlocker block(logOrderUpDown_);
        logOrderUpDown_->setValue(0);
        logOrder_->setText(QStringLiteral("0"));
    }
    Log(QStringLiteral("Parameters of %1.%2 retrieved").arg(Q(station_), Q(sensor)));
}

// Every check runs before anything is stored: the name, then the equation, the confirmation for a
// disabled sensor, the selection, login, the operator right, and the setup server. A refusal at
// any step saves nothing.
void TInteractivePollingForm::SaveParmsButtonClick() {
    const std::string name = Std(sensorName_->text().trimmed());
    if (name.empty()) {
        Error(QString::fromLatin1(kBadName));
        return;
    }
    // An equation the calculator cannot read would turn every value of the sensor into 0:
    // it is refused here, before anything is stored.
    const std::string equation = Std(equation_->text().trimmed());
    // The same words as zksetup check, which refuses the same equations in a setup file.
    if (auto wrong = SensorEquationProblem(equation)) {
        QString text = Q(*wrong);
        // Only the first letter of the problem text is made upper case, to begin the sentence
        // shown.
        text[0] = text[0].toUpper();
        Error(text + QStringLiteral(". Nothing was saved"));
        return;
    }
    if (!enable_->isChecked() && !host_.confirm(Q(name) + QStringLiteral(" is not enabled.  Are you sure?"))) return;
    const std::string tag = Std(Tag());
    if (tag.empty() || station_.empty()) {
        Log(QString::fromLatin1(kNoSensor));
        return;
    }
    if (host_.login && !host_.login()) return;
    if (host_.checkRight && !host_.checkRight(OperatorAction::SaveStationParameters)) return;
    if (!host_.setup) {
        Error(QString::fromLatin1(kNotSaved));
        return;
    }

    const std::string sensor = GetTagInfo(host_.setup, station_, tag);
    // A record that could not be fetched is not replaced by defaults: its other fields would
    // be lost. A sensor the setup server does not hold yet starts from the defaults.
    const std::optional<SetupArray> stored = host_.setup->GetSensor(station_, sensor);
    // The record starts from the defaults. An empty stored array means a sensor the server does
    // not hold yet, and it keeps those defaults; otherwise FromArray must fill the record or the
    // save stops.
    TSensorSetup record = DefaultSensorSetup(host_.defaults, station_, sensor);
    if (!stored || (!stored->empty() && !FromArray(*stored, record))) {
        Error(QString::fromLatin1(kNotSaved));
        return;
    }
    // A change of letter case alone is no new name: the record keeps its key.
    std::string newName = sensor;
    if (!SameNoCase(name, sensor)) {
        // Only a sensor that is already stored is renamed on the server. A new one is simply saved
        // under the new name.
        if (!stored->empty() && !host_.setup->RenameSensor(station_, sensor, name)) {
            Error(QString::fromLatin1(kNotRenamed));
            return;
        }
        newName = name;
        Log(QStringLiteral("Sensor %1.%2 renamed to %3").arg(Q(station_), Q(sensor), Q(name)));
    }
    record.Station = station_;
    // A tag name that only repeated the old sensor name (its default) follows the rename.
    if (newName != sensor && SameNoCase(record.TagName, sensor)) record.TagName = newName;
    record.Name = newName;
    SensorEnabled(record) = enable_->isChecked();
    record.NoConvert = isText_->isChecked();
    // An empty or non-numeric choice converts to 0, and max keeps the value from going negative
    // before the unsigned cast.
    record.Decimals = static_cast<std::uint16_t>(std::max(0, rightDigits_->currentText().toInt()));
    record.Equation = equation;
    record.CopyTo = Std(rawList_->text().trimmed());
    if (!PutSensorSetup(host_.setup, record)) {
        Error(QString::fromLatin1(kNotSaved));
        return;
    }
    Log(QStringLiteral("Parameters of %1.%2 saved").arg(Q(station_), Q(newName)));

    // The station's sensor list must name the sensor.
    std::vector<std::string> sensors = host_.sensors ? host_.sensors(station_, stationSetup_) : std::vector<std::string>{};
    if (std::none_of(sensors.begin(), sensors.end(), [&](const std::string& s) { return SameNoCase(s, newName); })) {
        sensors.push_back(newName);
        std::string list;
        for (const auto& s : sensors) AppendFormatList(list, "%P", {s});
        if (!host_.setup->PutValue("Station:" + station_ + ",Sensors", list))
            Error(QString::fromLatin1(kListNotUpdated) + Q(station_));
    }

    // The tag list follows a rename.
    if (newName != sensor) {
        // The renamed sensor replaces its entry in tags_, and the current row shows its tag name
        // looked up again under the new sensor.
        const int row = tagList_->indexOfTopLevelItem(tagList_->currentItem());
        if (row >= 0 && static_cast<std::size_t>(row) < tags_.size()) {
            tags_[static_cast<std::size_t>(row)].first = newName;
            tagList_->currentItem()->setText(0, Q(GetSensorTagName(host_.setup, station_, newName)));
        }
    }
}

} // namespace zk
