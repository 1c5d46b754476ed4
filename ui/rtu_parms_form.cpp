/*
 * Shows the server's setup parameters in a modal dialog and writes the operator's changes back
 * through the host. Each programmatic show copies host_.Server() into working_ and shown_ and
 * fills the controls from them; OK reads the controls into working_, refuses bad IDs, folders and
 * numbers, then replaces the host's records and stores the server and general setup. Controls are
 * found again by object name, so the names given in BuildControls tie the builder to FillControls
 * and OKBitBtnClick. Each message box and file dialog can be replaced through TRtuParmsPrompts.
 */
#include "ui/rtu_parms_form.h"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QVBoxLayout>

#include "core/setup_check.h"
#include "core/setup_server.h"
#include "ui/rtu_parms_entry.h"

namespace zk {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// "short|long": the tool tip shows the short part, the status bar the long one (or the
// whole hint when it has no bar).
void SetHint(QWidget* w, const QString& hint) {
    // Only the first bar splits: "Browse for x|Browse for x." gives the tool tip "Browse for x"
    // and the status tip "Browse for x."; a hint with no bar, like Cancel's, goes whole to both.
    const int bar = hint.indexOf(QLatin1Char('|'));
    w->setToolTip(bar < 0 ? hint : hint.left(bar));
    w->setStatusTip(bar < 0 ? hint : hint.mid(bar + 1));
}

// The object name is what Edit() looks the field up by later, so it must match the names used in
// FillControls and OKBitBtnClick.
QLineEdit* MakeEdit(QWidget* parent, const char* name, const QString& hint) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    SetHint(e, hint);
    return e;
}

QPushButton* MakeBrowse(QWidget* parent, const char* name, const QString& hint) {
    auto* b = new QPushButton(QStringLiteral("Browse..."), parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Without this, a focused Browse button would take Enter from the dialog's default OK button.
    b->setAutoDefault(false);
    SetHint(b, hint);
    return b;
}

QCheckBox* MakeCheck(QWidget* parent, const char* name, const QString& caption, const QString& hint) {
    auto* c = new QCheckBox(caption, parent);
    c->setObjectName(QString::fromLatin1(name));
    SetHint(c, hint);
    return c;
}

} // namespace

// An empty mayStore_ leaves OK enabled on every show; prompt members left empty fall back to Qt
// message boxes and file dialogs.
TRtuParmsForm::TRtuParmsForm(IRtuParmsHost& host, std::function<bool()> mayStore, TRtuParmsPrompts prompts,
                             QWidget* parent)
    : QDialog(parent), host_(host), mayStore_(std::move(mayStore)), prompts_(std::move(prompts)) {
    setObjectName(QStringLiteral("RtuParmsForm"));
    setWindowTitle(QStringLiteral("ZK Rtu Setup Parameters"));
    setModal(true);
    BuildControls();
}

void TRtuParmsForm::BuildControls() {
    auto* grid = new QGridLayout;
    int row = 0;
    auto label = [this](const QString& text) { return new QLabel(text, this); };
    // Label, field, and beside the field a "Browse..." button or a note; a check box shares
    // its line with its note.
    auto addRow = [&](const QString& caption, QWidget* field, QWidget* extra = nullptr) {
        grid->addWidget(label(caption), row, 0);
        // Example: Listen ID has a check box beside it, so the box takes grid column 2; Quality
        // File has a note label, so edit and note share one stretched line, and the edit keeps its
        // fixed width of 140 instead of the 320 minimum.
        if (qobject_cast<QLineEdit*>(field) && !qobject_cast<QLabel*>(extra)) {
            field->setMinimumWidth(320);
            grid->addWidget(field, row, 1);
            if (extra) grid->addWidget(extra, row, 2);
        } else {
            auto* line = new QHBoxLayout;
            line->addWidget(field);
            if (extra) line->addWidget(extra);
            line->addStretch(1);
            grid->addLayout(line, row, 1, 1, 2);
        }
        ++row;
    };

    auto* master = MakeEdit(this, "MasterIDEdit",
                            QStringLiteral("ID of computer base station|Represents the RLP Unit ID of the computer base station."));
    auto* listen = MakeEdit(this, "ListenIDEdit",
                            QStringLiteral("Communications to listen to from other Master ID(s)|List of other RLP Master ID(s) "
                                           "to listen in on for data but not respond to."));
    auto* listenUpdate = MakeCheck(this, "ListenUpdateCheckBox", QStringLiteral("Listen Update"),
                                   QStringLiteral("Update last poll date/time while in Listen mode."));
    auto* run = MakeEdit(this, "RunEdit",
                         QStringLiteral("Auto start program(s) when Rtu Server starts| Program(s) to run on startup before "
                                        "Rtu Server starts collecting data."));
    auto* runBrowse = MakeBrowse(this, "btnRTURun",
                                 QStringLiteral("Browse for auto start programs|Browse for auto start programs."));
    addRow(QStringLiteral("Master ID:"), master);
    addRow(QStringLiteral("Listen ID:"), listen, listenUpdate);
    addRow(QStringLiteral("Run:"), run, runBrowse);

    auto* rlp = new QGroupBox(QStringLiteral("RLP Settings"), this);
    auto* rlpLayout = new QGridLayout(rlp);
    auto* packet = MakeEdit(rlp, "PacketSizeEdit", QStringLiteral("Enter number of bytes to send in an RLP packet."));
    // Built without MakeEdit so that the mask is set before any text; FillControls replaces the
    // starting text on each programmatic show.
    auto* repoll = new QLineEdit(rlp);
    repoll->setObjectName(QStringLiteral("RePollLimitMaskEdit"));
    repoll->setInputMask(Q(RePollLimitMask()));
    repoll->setText(QStringLiteral("00:00:00"));
    rlpLayout->addWidget(new QLabel(QStringLiteral("Packet Size:"), rlp), 0, 0);
    rlpLayout->addWidget(packet, 0, 1);
    rlpLayout->addWidget(new QLabel(QStringLiteral("Re-Poll Limit:"), rlp), 1, 0);
    rlpLayout->addWidget(repoll, 1, 1);
    auto* modbus = new QGroupBox(QStringLiteral("MODBUS Settings"), this);
    auto* modbusLayout = new QGridLayout(modbus);
    auto* mbPacket = MakeEdit(modbus, "MBPacketSizeEdit", QStringLiteral("Enter number of bytes to send in an MODBUS packet."));
    modbusLayout->addWidget(new QLabel(QStringLiteral("Packet Size:"), modbus), 0, 0);
    modbusLayout->addWidget(mbPacket, 0, 1);
    modbusLayout->setRowStretch(1, 1);
    auto* groups = new QHBoxLayout;
    groups->addWidget(rlp);
    groups->addWidget(modbus);
    // The two packet groups sit side by side on one row spanning all three grid columns.
    grid->addLayout(groups, row++, 0, 1, 3);

    auto* setupPath = MakeEdit(this, "edtSetupPath",
                               QStringLiteral("Directory/path for setup files (.SET)|Directory to store setup files for a "
                                              "GETSETUP and  SENDSETUP commands."));
    auto* setupBrowse = MakeBrowse(this, "btnRTUSetupPath",
                                   QStringLiteral("Browse for Setup file path|Browse for Setup file path."));
    auto* tablePath = MakeEdit(this, "edtTablePath",
                               QStringLiteral("Directory/path for table files (.TBL)|Lookup tables (.TBL) files must be "
                                              "stored in Table path direcotory to be used."));
    auto* tableBrowse = MakeBrowse(this, "btnRTUTablePath",
                                   QStringLiteral("Browse for Table file Path|Browse for Table file Path."));
    addRow(QStringLiteral("Setup Path:"), setupPath, setupBrowse);
    addRow(QStringLiteral("Table Path:"), tablePath, tableBrowse);

    // The caption stays empty because the row label names the box; the note beside it is a plain
    // label.
    auto* storeQuality = MakeCheck(this, "chkStoreQuality", QString(),
                                   QStringLiteral("Store RLP communication information in database|Store RLP polling "
                                                  "information in database."));
    addRow(QStringLiteral("Store Quality:"), storeQuality,
           label(QStringLiteral("Data will be stored in ZK_RTUQC data tables for database.")));
    auto* qualityPath = MakeEdit(this, "edtQualityPath",
                                 QStringLiteral("Directory/path to store Quality log files|Directory to store ASCII log "
                                                "files for quality information."));
    auto* qualityBrowse = MakeBrowse(this, "btnRTUQuality",
                                     QStringLiteral("Browse for Quality File Path|Browse for Quality File Path."));
    addRow(QStringLiteral("Quality File Path:"), qualityPath, qualityBrowse);
    auto* qualityFile = MakeEdit(this, "Edit2",
                                 QStringLiteral("Format for Quality files|Format used for log filenames to store Quality "
                                                "information; yy, mm, dd"));
    // The quality file pattern is shown only: it takes no focus, cannot be edited and
    // OKBitBtnClick never reads it.
    qualityFile->setReadOnly(true);
    qualityFile->setFixedWidth(140);
    qualityFile->setFocusPolicy(Qt::NoFocus);
    qualityFile->setText(QString::fromLatin1(kQualityFilePattern));
    addRow(QStringLiteral("Quality File:"), qualityFile,
           label(QStringLiteral("Data will be stored in ASCII files for Logger, XML storage.")));
    auto* saveItems = MakeCheck(this, "chkRtuSaveItems", QString(),
                                QStringLiteral("Save data values in the internal real-time database|Data values are saved "
                                               "in the internal real-time database for operator display programs and "
                                               "other client applications."));
    addRow(QStringLiteral("Save real-time data items:"), saveItems);
    // Empty hints leave this box with neither tool tip nor status tip.
    auto* finishPolls = MakeCheck(this, "chkFinishPollBeforeReInit", QString(), QString());
    addRow(QStringLiteral("Finish all polls before ReInitialize:"), finishPolls);

    auto* autoTopic = new QGroupBox(QStringLiteral("Auto Topic Settings "), this);
    auto* autoLayout = new QGridLayout(autoTopic);
    auto* autoPoll = MakeEdit(autoTopic, "AutoPollEdit",
                              QStringLiteral("How often automatic DDE data points will be polled, 0=Disable."));
    auto* autoUpdate = MakeEdit(autoTopic, "AutoUpdateEdit",
                                QStringLiteral("How quickly automatic DDE data points are updated, 0=Disable."));
    autoLayout->addWidget(new QLabel(QStringLiteral("Auto Poll:"), autoTopic), 0, 0);
    autoLayout->addWidget(autoPoll, 0, 1);
    autoLayout->addWidget(new QLabel(QStringLiteral("sec."), autoTopic), 0, 2);
    autoLayout->addWidget(new QLabel(QStringLiteral("Auto Update:"), autoTopic), 1, 0);
    autoLayout->addWidget(autoUpdate, 1, 1);
    autoLayout->addWidget(new QLabel(QStringLiteral("sec."), autoTopic), 1, 2);
    grid->addWidget(autoTopic, row++, 0, 1, 3);

    auto* ok = new QPushButton(QStringLiteral("&OK"), this);
    ok->setObjectName(QStringLiteral("OKBitBtn"));
    // OK is the default button, so Enter in any field triggers OKBitBtnClick.
    ok->setDefault(true);
    SetHint(ok, QStringLiteral("Click to save changes|Save changes and update Setup Server."));
    auto* cancel = new QPushButton(QStringLiteral("&Cancel"), this);
    cancel->setObjectName(QStringLiteral("CancleBitBtn"));
    cancel->setAutoDefault(false);
    SetHint(cancel, QStringLiteral("Cancel changes."));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);

    // event() sends the status tips of the controls here instead of to the main window.
    statusBar_ = new QStatusBar(this);
    statusBar_->setObjectName(QStringLiteral("StatusBar"));
    statusBar_->setSizeGripEnabled(false);

    auto* top = new QVBoxLayout(this);
    top->addLayout(grid);
    top->addLayout(buttons);
    top->addWidget(statusBar_);
    // Column 1 holds the fields, so they are what widens when the dialog is resized.
    grid->setColumnStretch(1, 1);

    QWidget* order[] = {master,    listen,      listenUpdate, run,       runBrowse,   packet,
                        repoll,    mbPacket,    setupPath,    setupBrowse, tablePath, tableBrowse,
                        storeQuality, qualityPath, qualityBrowse, saveItems, autoPoll, autoUpdate,
                        ok,        cancel,      finishPolls};
    // Each widget is chained to the next, 21 in all; the finish-polls check box comes after
    // Cancel.
    for (std::size_t i = 1; i < std::size(order); ++i) QWidget::setTabOrder(order[i - 1], order[i]);

    connect(ok, &QPushButton::clicked, this, [this] { OKBitBtnClick(); });
    // Cancel closes the dialog without writing anything; edits already read into working_ by a
    // refused OK are dropped at the next show.
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // The captured edits are children of the dialog, so they live as long as these connections.
    connect(setupBrowse, &QPushButton::clicked, this, [this, setupPath] { BrowseFolder(setupPath); });
    connect(tableBrowse, &QPushButton::clicked, this, [this, tablePath] { BrowseFolder(tablePath); });
    connect(qualityBrowse, &QPushButton::clicked, this, [this, qualityPath] { BrowseFolder(qualityPath); });
    connect(runBrowse, &QPushButton::clicked, this, [this] { BrowseProgram(); });
}

QLineEdit* TRtuParmsForm::Edit(const char* objectName) const {
    // findChild searches recursively, so fields whose parent is a group box, such as
    // PacketSizeEdit, are still found; the callers use the result directly, so every name passed
    // must be one set in BuildControls.
    return findChild<QLineEdit*>(QString::fromLatin1(objectName));
}

QCheckBox* TRtuParmsForm::CheckBox(const char* objectName) const {
    return findChild<QCheckBox*>(QString::fromLatin1(objectName));
}

QPushButton* TRtuParmsForm::Button(const char* objectName) const {
    return findChild<QPushButton*>(QString::fromLatin1(objectName));
}

void TRtuParmsForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A programmatic show() is not spontaneous, so each call reloads the record and drops entries
    // left from an earlier showing.
    if (event->spontaneous()) return;  // restored from minimized: the operator's entries stay
    working_ = host_.Server();
    // shown_ keeps the packet sizes as loaded, which CheckNumber compares against to let an
    // untouched stored size through.
    shown_ = working_;
    // With mayStore_ empty OK stays enabled; otherwise its answer, taken at each show, decides.
    Button("OKBitBtn")->setEnabled(!mayStore_ || mayStore_());
    FillControls();
}

bool TRtuParmsForm::event(QEvent* event) {
    // The long part of the hint under the mouse goes to the dialog's own status bar; the
    // event stops here, so the main window's status bar keeps its text.
    if (event->type() == QEvent::StatusTip) {
        statusBar_->showMessage(static_cast<QStatusTipEvent*>(event)->tip());
        return true;
    }
    return QDialog::event(event);
}

void TRtuParmsForm::FillControls() {
    // The setup and table paths come from the general setup; every other field comes from
    // working_.
    const TGeneralSetup& general = host_.General();
    Edit("MasterIDEdit")->setText(Q(working_.MasterID));
    Edit("ListenIDEdit")->setText(Q(working_.ListenIDs));
    CheckBox("ListenUpdateCheckBox")->setChecked(working_.ListenUpdate);
    Edit("RunEdit")->setText(Q(working_.RunPrograms));
    Edit("PacketSizeEdit")->setText(QString::number(working_.PacketSize));
    // A limit the mask cannot show whole is left to the record: the edit shows what fits,
    // and only an operator's change is read back (see OKBitBtnClick).
    Edit("RePollLimitMaskEdit")->setText(Q(FormatRePollLimit(working_.RePollLimit)));
    // Marks the filled text as not an edit, so OKBitBtnClick reads the limit back only when the
    // operator changed it.
    Edit("RePollLimitMaskEdit")->setModified(false);
    Edit("MBPacketSizeEdit")->setText(QString::number(working_.ModbusPacketSize));
    Edit("edtSetupPath")->setText(Q(general.SetupPath));
    Edit("edtTablePath")->setText(Q(general.TablePath));
    CheckBox("chkStoreQuality")->setChecked(working_.StoreQuality);
    Edit("edtQualityPath")->setText(Q(working_.QualityPath));
    CheckBox("chkRtuSaveItems")->setChecked(working_.SaveItems);
    Edit("AutoPollEdit")->setText(QString::number(working_.AutoPoll));
    Edit("AutoUpdateEdit")->setText(QString::number(working_.AutoUpdate));
    CheckBox("chkFinishPollBeforeReInit")->setChecked(working_.FinishPollsBeforeReinit);
}

TRtuParmsForm::FolderCheck TRtuParmsForm::CheckFolder(QLineEdit* edit) {
    // The completed text is written back to the edit, so the operator sees and OK stores
    // "D:/logs/" for "D:/logs".
    const QString text = Q(CompleteFolder(S(edit->text())));
    if (text != edit->text()) edit->setText(text);
    // An empty folder is taken as empty, with no check on disk.
    if (text.isEmpty() || QFileInfo(text).isDir()) return FolderCheck::Taken;
    if (!Ask(text + QStringLiteral(" does not exist.  Do you wish to create it?"))) return FolderCheck::Declined;
    // One level only: a folder whose parent is missing is most likely a typing error.
    if (!QDir().mkdir(text)) {
        // A failed creation stops OK at once; the remaining entries are not checked.
        Error(QStringLiteral("Cannot create ") + text);
        return FolderCheck::Failed;
    }
    return FolderCheck::Taken;
}

std::optional<std::int32_t> TRtuParmsForm::CheckNumber(QLineEdit* edit, const char* error,
                                                       std::optional<std::int32_t> storedPacketSize) {
    // Example with a stored RLP size of 100: an untouched "100" is kept although below 256,
    // "70000" or "abc" is refused; with no stored size, any 32-bit integer passes, negatives
    // included.
    const std::optional<std::int32_t> value = ConvertEntryInteger(S(edit->text()));
    // A packet size outside the range is refused when typed; the one the setup server
    // already holds is kept as it is, so that OK never fails on a value nobody touched.
    const bool badPacketSize = storedPacketSize && value && !PacketSizeAllowed(*value) && *value != *storedPacketSize;
    if (!value || badPacketSize) {
        Error(QString::fromLatin1(error));
        // Focus goes to the offending field so that the operator can correct it directly.
        edit->setFocus();
        return std::nullopt;
    }
    return value;
}

void TRtuParmsForm::OKBitBtnClick() {
    // A direct call obeys the same store gate that showEvent set on the button.
    if (!Button("OKBitBtn")->isEnabled()) return;
    // w is working_ itself, so entries read on a refused OK stay in it until the next show reloads
    // it; each OK reads every control again.
    TVUVAzevarSetup& w = working_;
    w.MasterID = S(Edit("MasterIDEdit")->text());
    w.ListenIDs = S(Edit("ListenIDEdit")->text());
    w.RunPrograms = S(Edit("RunEdit")->text());
    w.ListenUpdate = CheckBox("ListenUpdateCheckBox")->isChecked();
    w.SaveItems = CheckBox("chkRtuSaveItems")->isChecked();
    w.FinishPollsBeforeReinit = CheckBox("chkFinishPollBeforeReInit")->isChecked();
    w.StoreQuality = CheckBox("chkStoreQuality")->isChecked();
    // The IDs this window edits are refused here in the words zksetup check uses for a setup file.
    for (const TFieldProblem& p : CheckServerSetup(w)) {
        // Only Error-level problems on the two ID fields stop here, the first one found; warnings
        // and other fields' problems are left alone.
        if (p.Level != SetupProblemLevel::Error || (p.Field != "MasterID" && p.Field != "ListenIDs")) continue;
        Error(Q(p.Message));
        Edit(p.Field == "MasterID" ? "MasterIDEdit" : "ListenIDEdit")->setFocus();
        return;
    }

    // A text that does not scan keeps the value; so does a limit the operator left alone,
    // which the mask may not be able to show whole (100 hours and more).
    if (QLineEdit* repoll = Edit("RePollLimitMaskEdit"); repoll->isModified())
        if (auto seconds = ScanRePollLimit(S(repoll->text()))) w.RePollLimit = *seconds;

    // A declined folder fails the check but the other entries are still checked, so the
    // operator hears of every bad entry before the next try.
    bool checked = true;
    // The table and setup paths belong to the general setup, which is built only after every check
    // has passed.
    std::string tablePath;
    std::string setupPath;
    const std::pair<const char*, std::string*> folders[] = {
        {"edtTablePath", &tablePath}, {"edtSetupPath", &setupPath}, {"edtQualityPath", &w.QualityPath}};
    // Checked in this order, so a missing table path is asked about first; a declined folder lets
    // the rest of the checks run.
    for (const auto& [name, field] : folders) {
        QLineEdit* edit = Edit(name);
        switch (CheckFolder(edit)) {
        case FolderCheck::Taken: *field = S(edit->text()); break;
        case FolderCheck::Declined: checked = false; break;
        // A folder that could not be created ends OK here, before any number is checked.
        case FolderCheck::Failed: return;
        }
    }

    // The sizes shown at load time are passed so that an unchanged out-of-range size is kept.
    const auto packet = CheckNumber(Edit("PacketSizeEdit"), "Invalid RLP Packet Size value", shown_.PacketSize);
    if (!packet) return;
    // An accepted size is either within 256 to 20000 or equal to the size shown from the record.
    w.PacketSize = static_cast<std::uint16_t>(*packet);
    const auto mbPacket = CheckNumber(Edit("MBPacketSizeEdit"), "Invalid MODBUS Packet Size value",
                                      shown_.ModbusPacketSize);
    if (!mbPacket) return;
    w.ModbusPacketSize = static_cast<std::uint16_t>(*mbPacket);
    // The auto topic values are checked only for being whole 32-bit integers.
    const auto autoPoll = CheckNumber(Edit("AutoPollEdit"), "Invalid Auto Poll value", std::nullopt);
    if (!autoPoll) return;
    w.AutoPoll = *autoPoll;
    const auto autoUpdate = CheckNumber(Edit("AutoUpdateEdit"), "Invalid Auto Update value", std::nullopt);
    if (!autoUpdate) return;
    w.AutoUpdate = *autoUpdate;
    // A declined folder is reported by its own question, and nothing is stored until the next OK
    // passes it.
    if (!checked) return;

    // The general setup is copied from the host so that fields this dialog does not edit keep
    // their values.
    TGeneralSetup general = host_.General();
    general.TablePath = tablePath;
    general.SetupPath = setupPath;
    // The host's records are replaced before either put is tried, and stay replaced even when a
    // put fails.
    host_.ReplaceSetupRecords(general, w);

    ISetupServer* setup = host_.Setup();
    // Both puts are tried even when the first fails, each failure with its own message; the dialog
    // closes only when both succeed.
    const bool serverStored = PutServerSetup(setup, w);
    if (!serverStored) Error(QStringLiteral("Error 701: Unable to update ZK Rtu Setup parameters"));
    const bool generalStored = PutGeneralSetup(setup, general);
    if (!generalStored) Error(QStringLiteral("Error 401: Unable to update General setup parameters"));
    if (serverStored && generalStored) accept();
}

void TRtuParmsForm::BrowseFolder(QLineEdit* edit) {
    // A replaced prompt answers directly; otherwise the Qt folder dialog opens at the edit's
    // current text, and a cancel gives an empty name, turned into nothing.
    const std::optional<QString> chosen =
        prompts_.ChooseFolder ? prompts_.ChooseFolder(edit->text())
                              : [&]() -> std::optional<QString> {
                                    const QString dir = QFileDialog::getExistingDirectory(
                                        this, QStringLiteral("Browse for Folder"), edit->text(),
                                        QFileDialog::ShowDirsOnly);
                                    if (dir.isEmpty()) return std::nullopt;
                                    return dir;
                                }();
    if (!chosen || chosen->isEmpty()) return;
    // The chosen folder is completed with a trailing '/' like a typed one.
    edit->setText(Q(CompleteFolder(S(*chosen))));
    // setText clears the modified flag, so it is set again to mark the change as the operator's.
    edit->setModified(true);
}

void TRtuParmsForm::BrowseProgram() {
    QLineEdit* run = Edit("RunEdit");
    // The browser starts in the host's home when the run list is empty, else at the run text.
    const QString folder = run->text().isEmpty() ? Q(host_.Home()) : run->text();
    std::optional<QString> chosen;
    if (prompts_.ChooseProgram) {
        chosen = prompts_.ChooseProgram(folder);
    } else {
        QFileDialog dialog(this);
        dialog.setFileMode(QFileDialog::ExistingFile);
        // Example: a run text "C:/tools/a.exe" is not a folder, so the dialog opens in "C:/tools".
        dialog.setDirectory(QFileInfo(folder).isDir() ? folder : QFileInfo(folder).absolutePath());
        dialog.setNameFilters({QStringLiteral("Applications (*.exe *.EXE)"), QStringLiteral("INI Files (*.ini *.INI)"),
                               QStringLiteral("Text files (*.txt *.TXT)"),
                               QStringLiteral("Setup files (*.set *.ssf *.sls *.SET *.SSF *.SLS)"),
                               QStringLiteral("All files (*)")});
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            chosen = dialog.selectedFiles().first();
    }
    if (!chosen || chosen->isEmpty()) return;
    // The chosen program is added to what the run edit holds now, including unsaved typing.
    const std::optional<std::string> list = AppendRunProgram(S(run->text()), S(*chosen));
    if (!list) {
        // The run text is left as it was when the name cannot be kept apart in the list.
        Error(QStringLiteral("Cannot add ") + *chosen +
              QStringLiteral(" to the programs to run: its name holds a comma or a double quote"));
        return;
    }
    run->setText(Q(*list));
    run->setModified(true);
}

bool TRtuParmsForm::Ask(const QString& question) {
    if (prompts_.Ask) return prompts_.Ask(question);
    // No is the default answer, so Enter on the question declines.
    return QMessageBox::question(this, windowTitle(), question, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

void TRtuParmsForm::Error(const QString& text) {
    if (prompts_.Error) {
        prompts_.Error(text);
        return;
    }
    // Used for every refusal and store failure when no Error prompt is set.
    QMessageBox::critical(this, windowTitle(), text, QMessageBox::Ok);
}

} // namespace zk
