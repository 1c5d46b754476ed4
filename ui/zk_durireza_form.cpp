/*
 * The main MDI window: named actions kept in a map, their menus and tool bar, three status panels
 * and the child windows. Whether an action is enabled is worked out again from the availability
 * map and two one-way flags, while the login action follows the user state on its own. Gated
 * actions check the operator's right through the bound lifecycle before their open function runs.
 * Bind ties a lifecycle and the login prompt to the window; a close goes through the lifecycle's
 * close query and shutdown and emits closed only once its parts have stopped.
 */
#include "ui/zk_durireza_form.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QShowEvent>
#include <QDesktopServices>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTextEdit>
#include <QToolBar>
#include <QUrl>

#include "app/rtu_lifecycle.h"
#include "app/status_router.h"
#include "core/rating_tables.h"
#include "ui/about_box.h"
#include "ui/child_arrangement.h"
#include "ui/exit_confirm.h"
#include "ui/login_form.h"
#include "ui/poll_status_form.h"

namespace zk {

namespace {

// Actions a halted start (no setup server) must not offer.
const char* const kSetupActions[] = {"FileResetAll1",          "PollingNextPollGroup1",    "PollingAnyPollGroup1",
                                     "OptionsControlFunctions1", "OptionsInteractivePolling1", "OptionsEditParams1"};
// Actions closed to the operator once the setup server ordered the shutdown.
const char* const kMainActions[] = {"FileResetAll1",          "FileLoginUser1",           "PollingNextPollGroup1",
                                    "PollingAnyPollGroup1",    "OptionsControlFunctions1", "OptionsInteractivePolling1",
                                    "OptionsResetTables1",     "OptionsEditParams1"};
// Actions whose windows or schedulers are not part of this build yet.
const char* const kNotBuilt[] = {"PollingNextPollGroup1", "PollingAnyPollGroup1", "OptionsControlFunctions1",
                                 "OptionsInteractivePolling1", "OptionsEditParams1", "OptionsClearStatus1",
                                 "WindowTagView1", "WindowStations1"};

// "short|long": the tool tip shows the short part, the status bar the long one.
std::pair<QString, QString> SplitHint(const QString& hint) {
    // Only the first bar splits: "Exit application|Exit Rtu Server applicaton." gives the tool tip
    // "Exit application" and the status tip after the bar; with no bar both get the whole hint.
    const int bar = hint.indexOf(QLatin1Char('|'));
    if (bar < 0) return {hint, hint};
    return {hint.left(bar), hint.mid(bar + 1)};
}

} // namespace

TZKDurIrezaForm::TZKDurIrezaForm(StatusRouter& status, bool debugMenu, QWidget* parent)
    : QMainWindow(parent), status_(status), loginPrompt_(std::make_unique<TLoginPrompt>(this)),
      exitConfirmMs_(TfrmExitConfirm::kSelfCloseMs) {
    setObjectName(QStringLiteral("ZKDurIrezaForm"));
    setWindowTitle(QStringLiteral("ZK Rtu"));
    mdi_ = new QMdiArea(this);
    mdi_->setObjectName(QStringLiteral("MdiArea"));
    mdi_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    mdi_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setCentralWidget(mdi_);

    // The MDI area has to exist first: the Cascade action is connected straight to it.
    BuildActions();
    BuildMenusAndToolBar(debugMenu);

    const int widths[3] = {120, 160, 350};
    for (int i = 0; i < 3; ++i) {
        panels_[i] = new QLabel(this);
        panels_[i]->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
        panels_[i]->setMinimumWidth(widths[i]);
        panels_[i]->setFrameShape(QFrame::Panel);
        panels_[i]->setFrameShadow(QFrame::Sunken);
        // Only the third panel stretches, taking the width left over; panel 0 shows the user and
        // panel 2 the status tips.
        statusBar()->addWidget(panels_[i], i == 2 ? 1 : 0);
    }
    resize(StartSize());
}

QSize TZKDurIrezaForm::StartSize() const {
    // Room for the status window and the monitors side by side on a usual desktop; never
    // larger than what the screen has to give.
    const QSize wanted(1600, 1000);
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen) return {1024, 700};
    // Example: an available 1920x1040 becomes 1728x936, so the 1600x1000 wish is cut to 1600x936;
    // the result is never below 640x480.
    const QSize available = screen->availableGeometry().size() * 9 / 10;
    return wanted.boundedTo(available).expandedTo(QSize(640, 480));
}

// Unhooks the status router from the status form before this window and its children go.
TZKDurIrezaForm::~TZKDurIrezaForm() { status_.ClearView(); }

void TZKDurIrezaForm::Bind(RtuLifecycle* lifecycle) {
    // The previous lifecycle gives up this window's prompt before the new one takes it; a null
    // lifecycle only unbinds.
    if (lifecycle_) lifecycle_->Users().SetPrompt(nullptr);
    lifecycle_ = lifecycle;
    if (lifecycle_) lifecycle_->Users().SetPrompt(loginPrompt_.get());
}

void TZKDurIrezaForm::SetGatedAction(const QString& actionName, std::optional<OperatorAction> right,
                                     std::function<void()> open) {
    // A second call for the same name replaces the earlier gate.
    gates_[actionName] = Gate{right, std::move(open)};
}

void TZKDurIrezaForm::RunGatedAction(const QString& actionName) {
    auto it = gates_.find(actionName);
    if (!lifecycle_ || it == gates_.end()) return;
    // Copied: the check may run a modal dialog, during which the gate may be replaced.
    const Gate gate = it->second;
    // A gate with no right opens without a check; a gate with no open function only checks the
    // right.
    if (gate.right && !lifecycle_->Users().Authorize(*gate.right)) return;
    if (gate.open) gate.open();
}

QAction* TZKDurIrezaForm::MakeAction(const char* name, const QString& caption, const QString& hint) {
    auto* action = new QAction(caption, this);
    action->setObjectName(QString::fromLatin1(name));
    if (!hint.isEmpty()) {
        const auto [shortHint, longHint] = SplitHint(hint);
        action->setToolTip(shortHint);
        action->setStatusTip(longHint);
    }
    // Every later lookup goes through this map by object name, so each action name has to be
    // unique.
    actions_[action->objectName()] = action;
    return action;
}

void TZKDurIrezaForm::BuildActions() {
    MakeAction("FileResetAll1", QStringLiteral("Re&Initialize Params"),
               QStringLiteral("Refresh setup parameters and reinitialize com port(s)|Refresh setup parameters and "
                              "reinitialize com port(s) - Polling will be shut down."));
    MakeAction("FileLoginUser1", QStringLiteral("&Login"), {});
    MakeAction("FileExit1", QStringLiteral("E&xit"), QStringLiteral("Exit application|Exit Rtu Server applicaton."));
    MakeAction("EditCut1", QStringLiteral("Cu&t"), {});
    MakeAction("EditCopy1", QStringLiteral("&Copy"), {});
    MakeAction("PollingNextPollGroup1", QStringLiteral("Trigger &Next Poll Group"),
               QStringLiteral("Trigger next poll group|Trigger next poll group listed in Poll Group Scheduler window."));
    MakeAction("PollingAnyPollGroup1", QStringLiteral("Trigger a &Poll Group"),
               QStringLiteral("Trigger a poll group|Trigger a defined poll group."));
    MakeAction("OptionsControlFunctions1", QStringLiteral("Perform &Control Functions"),
               QStringLiteral("On Demand Functions|Perform on-demand polls and other interactive control functions."));
    MakeAction("OptionsInteractivePolling1", QStringLiteral("&Interactive Polling"),
               QStringLiteral("Open Interactive Polling window|Interactive Polling helps the user define station and "
                              "sensor parameters."));
    MakeAction("OptionsResetTables1", QStringLiteral("&Reset Rating Tables"),
               QStringLiteral("Clear rating tables from ZK Rtu memory to force a reload of the rating tables."));
    MakeAction("OptionsEditParams1", QStringLiteral("Edit &Setup Parameters"),
               QStringLiteral("Edit setup parameters|Edit Rtu Server setup parameters."));
    MakeAction("OptionsClearStatus1", QStringLiteral("Clear Status &Messages"),
               QStringLiteral("Clear messages|Clear status messages."));
    MakeAction("WindowCascade1", QStringLiteral("&Cascade"), {});
    MakeAction("WindowTileHorizontal1", QStringLiteral("Tile &Horizontally"), {});
    MakeAction("WindowTileVertical1", QStringLiteral("Tile &Vertically"), {});
    MakeAction("WindowMinimizeAll1", QStringLiteral("&Minimize All"), {});
    MakeAction("WindowArrangeAll1", QStringLiteral("&Arrange All"), {});
    MakeAction("WindowTagView1", QStringLiteral("&Tag View"),
               QStringLiteral("Show tag values|Show the live values of the DATA items, by station and name."));
    MakeAction("WindowStations1", QStringLiteral("&Stations"),
               QStringLiteral("Show stations|Show every station's health, last good poll, next poll and last failure."));
    MakeAction("HelpRtuIndex1", QStringLiteral("ZK Rtu &Help"), {});
    MakeAction("HelpRtuContents1", QStringLiteral("ZK Rtu &Contents"), {});
    MakeAction("HelpAbout1", QStringLiteral("&About..."), {});
    MakeAction("Tracing1", QStringLiteral("&Tracing"), {});

    Action("FileExit1")->setShortcut(QKeySequence::Quit);
    Action("EditCut1")->setShortcut(QKeySequence::Cut);
    Action("EditCopy1")->setShortcut(QKeySequence::Copy);
    Action("HelpRtuIndex1")->setShortcut(QKeySequence::HelpContents);
    Action("Tracing1")->setCheckable(true);

    // The unbuilt actions start unavailable; the RefreshEnabled at the end applies it.
    for (const char* name : kNotBuilt) available_[QString::fromLatin1(name)] = false;
    // Stays off until SetLoginAction reports the user state.
    Action("FileLoginUser1")->setEnabled(false);

    connect(Action("FileResetAll1"), &QAction::triggered, this, [this] {
        if (lifecycle_) lifecycle_->FileResetAll1Execute();
    });
    connect(Action("FileExit1"), &QAction::triggered, this, &QWidget::close);
    // Only the focused line, text and plain text editors take part; any other focus does nothing.
    connect(Action("EditCut1"), &QAction::triggered, this, [] {
        QWidget* w = QApplication::focusWidget();
        if (auto* e = qobject_cast<QLineEdit*>(w)) e->cut();
        else if (auto* t = qobject_cast<QTextEdit*>(w)) t->cut();
        else if (auto* p = qobject_cast<QPlainTextEdit*>(w)) p->cut();
    });
    connect(Action("EditCopy1"), &QAction::triggered, this, [] {
        QWidget* w = QApplication::focusWidget();
        if (auto* e = qobject_cast<QLineEdit*>(w)) e->copy();
        else if (auto* t = qobject_cast<QTextEdit*>(w)) t->copy();
        else if (auto* p = qobject_cast<QPlainTextEdit*>(w)) p->copy();
        else if (auto* list = qobject_cast<QListWidget*>(w)) {
            QStringList lines;
            for (int i = 0; i < list->count(); ++i)
                if (list->item(i)->isSelected()) lines << list->item(i)->text();
            QApplication::clipboard()->setText(lines.join(QLatin1Char('\n')));
        }
    });
    connect(Action("OptionsResetTables1"), &QAction::triggered, this, [] { ClearTableCache(); });
    connect(Action("FileLoginUser1"), &QAction::triggered, this, [this] {
        if (lifecycle_) lifecycle_->Users().FileLoginUser1Execute();
    });
    // These gates carry only the right; a later SetGatedAction for the same name brings the
    // function that opens the window.
    SetGatedAction(QStringLiteral("OptionsEditParams1"), OperatorAction::EditSetupParameters, {});
    SetGatedAction(QStringLiteral("OptionsInteractivePolling1"), OperatorAction::InteractivePolling, {});
    // The control window opens for every level; each of its buttons checks its own right.
    SetGatedAction(QStringLiteral("OptionsControlFunctions1"), std::nullopt, {});
    // The Tag View and Stations actions have no gate here, so RunGatedAction does nothing for them
    // until one is set.
    for (const char* name :
         {"OptionsEditParams1", "OptionsInteractivePolling1", "OptionsControlFunctions1", "WindowTagView1",
          "WindowStations1"}) {
        const QString actionName = QString::fromLatin1(name);
        connect(Action(actionName), &QAction::triggered, this, [this, actionName] { RunGatedAction(actionName); });
    }
    connect(Action("WindowCascade1"), &QAction::triggered, mdi_, &QMdiArea::cascadeSubWindows);
    connect(Action("WindowTileHorizontal1"), &QAction::triggered, this, [this] { TileHorizontally(); });
    connect(Action("WindowTileVertical1"), &QAction::triggered, this, [this] { TileVertically(); });
    connect(Action("WindowMinimizeAll1"), &QAction::triggered, this, [this] { MinimizeAll(); });
    connect(Action("WindowArrangeAll1"), &QAction::triggered, this, [this] { ArrangeAll(); });
    connect(Action("HelpRtuIndex1"), &QAction::triggered, this, [this] { OpenHelp(QStringLiteral("index.html")); });
    connect(Action("HelpRtuContents1"), &QAction::triggered, this,
            [this] { OpenHelp(QStringLiteral("contents.html")); });
    connect(Action("HelpAbout1"), &QAction::triggered, this, [this] { ShowAbout(); });
    // Uses toggled, so a programmatic change of the check state reaches the lifecycle as well.
    connect(Action("Tracing1"), &QAction::toggled, this, [this](bool on) {
        if (lifecycle_) lifecycle_->SetTracing(on);
    });
    RefreshEnabled();
}

void TZKDurIrezaForm::BuildMenusAndToolBar(bool debugMenu) {
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    file->addAction(Action("FileResetAll1"));
    file->addAction(Action("FileLoginUser1"));
    file->addSeparator();
    file->addAction(Action("FileExit1"));
    QMenu* edit = menuBar()->addMenu(QStringLiteral("&Edit"));
    edit->addAction(Action("EditCut1"));
    edit->addAction(Action("EditCopy1"));
    QMenu* polling = menuBar()->addMenu(QStringLiteral("&Polling"));
    polling->addAction(Action("PollingNextPollGroup1"));
    polling->addAction(Action("PollingAnyPollGroup1"));
    QMenu* options = menuBar()->addMenu(QStringLiteral("&Options"));
    options->addAction(Action("OptionsControlFunctions1"));
    options->addAction(Action("OptionsInteractivePolling1"));
    options->addAction(Action("OptionsResetTables1"));
    options->addAction(Action("OptionsEditParams1"));
    options->addSeparator();
    options->addAction(Action("OptionsClearStatus1"));
    debugMenu_ = menuBar()->addMenu(QStringLiteral("&Debug"));
    debugMenu_->setObjectName(QStringLiteral("DebugMenu"));
    debugMenu_->addAction(Action("Tracing1"));
    // The Debug menu is always built; the flag only decides whether it is shown.
    debugMenu_->menuAction()->setVisible(debugMenu);
    QMenu* window = menuBar()->addMenu(QStringLiteral("&Window"));
    window->addAction(Action("WindowCascade1"));
    window->addAction(Action("WindowTileHorizontal1"));
    window->addAction(Action("WindowTileVertical1"));
    window->addAction(Action("WindowMinimizeAll1"));
    window->addAction(Action("WindowArrangeAll1"));
    window->addSeparator();
    window->addAction(Action("WindowStations1"));
    window->addAction(Action("WindowTagView1"));
    // The open child windows follow, listed afresh each time the menu opens.
    windowMenu_ = window;
    // The separator marks where the child window list starts and is hidden while the list is
    // empty.
    windowListSeparator_ = window->addSeparator();
    connect(window, &QMenu::aboutToShow, this, [this] { RefreshWindowList(); });
    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    help->addAction(Action("HelpRtuIndex1"));
    help->addAction(Action("HelpRtuContents1"));
    help->addSeparator();
    help->addAction(Action("HelpAbout1"));

    QToolBar* tools = addToolBar(QStringLiteral("Tools"));
    tools->setObjectName(QStringLiteral("ToolBar"));
    tools->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // The tool bar shares the menu's QAction objects, so enabling, text and shortcuts stay the
    // same in both.
    for (const char* name : {"FileResetAll1", "PollingNextPollGroup1", "PollingAnyPollGroup1",
                             "OptionsControlFunctions1", "OptionsInteractivePolling1", "OptionsEditParams1",
                             "HelpRtuIndex1", "FileExit1"}) {
        tools->addAction(Action(QString::fromLatin1(name)));
    }
}

QAction* TZKDurIrezaForm::Action(const QString& name) const {
    auto it = actions_.find(name);
    // Unknown names give null; the calls in this file use the result at once, so they must name an
    // action made in BuildActions.
    return it == actions_.end() ? nullptr : it->second;
}

TPollStatusForm* TZKDurIrezaForm::StatusForm() const { return statusForm_.data(); }

QLabel* TZKDurIrezaForm::StatusPanel(int index) const {
    // Outside 0 to 2 the answer is null.
    return index >= 0 && index < 3 ? panels_[index] : nullptr;
}

void TZKDurIrezaForm::SetActionAvailable(const QString& actionName, bool available) {
    // Clear Status Messages therefore stays unavailable whatever the caller asks.
    if (actionName == QLatin1String("OptionsClearStatus1")) return;  // it has no handler
    available_[actionName] = available;
    RefreshEnabled();
}

// Example: PollingNextPollGroup1 starts off as unbuilt; after SetActionAvailable(name, true) it is
// enabled, unless a halted start or an ordered shutdown has set a flag that lists it; nothing here
// clears those flags.
void TZKDurIrezaForm::RefreshEnabled() {
    for (auto& [name, action] : actions_) {
        if (name == QLatin1String("FileLoginUser1")) continue;  // follows the user state
        bool enabled = true;
        auto it = available_.find(name);
        if (it != available_.end() && !it->second) enabled = false;
        if (setupActionsDisabled_)
            for (const char* n : kSetupActions) enabled = enabled && name != QLatin1String(n);
        if (mainActionsDisabled_)
            for (const char* n : kMainActions) enabled = enabled && name != QLatin1String(n);
        action->setEnabled(enabled);
    }
    // Once the main actions are closed, login stays off whatever the user state says.
    if (mainActionsDisabled_) Action("FileLoginUser1")->setEnabled(false);
}

QMdiSubWindow* TZKDurIrezaForm::AddChildWindow(QWidget* widget) {
    QMdiSubWindow* sub = mdi_->addSubWindow(widget);
    // Closing the subwindow deletes it together with the widget it holds; the title is copied only
    // once, here.
    sub->setAttribute(Qt::WA_DeleteOnClose);
    sub->setWindowTitle(widget->windowTitle());
    sub->show();
    return sub;
}

void TZKDurIrezaForm::ShowNewStatusWindow() {
    auto* form = new TPollStatusForm;
    QMdiSubWindow* sub = AddChildWindow(form);
    sub->resize(form->size());
    // A guarded pointer that turns null when the status window is deleted, which is what
    // StatusWindowOpen reports.
    statusForm_ = form;
    status_.SetView(form, form);
}

void TZKDurIrezaForm::BringStatusToFront() {
    if (statusForm_) statusForm_->BringStatusToFront();
}

bool TZKDurIrezaForm::StatusWindowOpen() const { return !statusForm_.isNull(); }

void TZKDurIrezaForm::CloseAllChildWindows() {
    // Saving and restoring the flag keeps an outer close-all in effect when calls nest.
    const bool wasClosing = closingChildren_;
    closingChildren_ = true;
    emit childWindowsClosing();
    QList<QMdiSubWindow*> windows = mdi_->subWindowList(QMdiArea::CreationOrder);
    // Newest window first, in reverse creation order, after listeners have heard the signal.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) (*it)->close();
    closingChildren_ = wasClosing;
}

int TZKDurIrezaForm::ChildWindowCount() const {
    // A closed window may still wait for its deferred deletion; it no longer counts.
    int count = 0;
    for (QMdiSubWindow* sub : mdi_->subWindowList())
        if (!sub->isHidden()) ++count;
    return count;
}

// One-way: no code here turns setup actions back on.
void TZKDurIrezaForm::DisableSetupActions() {
    setupActionsDisabled_ = true;
    RefreshEnabled();
}

void TZKDurIrezaForm::DisableMainActions() {
    mainActionsDisabled_ = true;
    RefreshEnabled();
}

void TZKDurIrezaForm::SetWindowStateNormal() {
    if (isMinimized()) showNormal();
}

void TZKDurIrezaForm::RestoreAndActivate() {
    // Shows a hidden window too, not only a minimized one, before raising it.
    if (isMinimized() || !isVisible()) showNormal();
    raise();
    activateWindow();
}

std::string TZKDurIrezaForm::Caption() const { return windowTitle().toStdString(); }

void TZKDurIrezaForm::SetCaption(const std::string& caption) {
    setWindowTitle(QString::fromStdString(caption));
    repaint();
}

void TZKDurIrezaForm::CascadeChildren() {
    // Until the window shows, the MDI area has no size to share out.
    if (!isVisible()) {
        arrangeWhenShown_ = true;
        return;
    }
    arrangeWhenShown_ = false;
    // With no status window the arrangement gets null.
    ArrangeStatusAbove(*mdi_, statusForm_ ? qobject_cast<QMdiSubWindow*>(statusForm_->parentWidget()) : nullptr);
}

void TZKDurIrezaForm::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (arrangeWhenShown_) CascadeChildren();
}

void TZKDurIrezaForm::CloseMainWindow() {
    // Queued: the caller may be deep inside an event handler of a part the close tears down.
    QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
}

void TZKDurIrezaForm::ShowUser(const std::string& panelText) { panels_[0]->setText(QString::fromStdString(panelText)); }

void TZKDurIrezaForm::SetLoginAction(const std::string& caption, bool enabled) {
    QAction* login = Action("FileLoginUser1");
    login->setText(QString::fromStdString(caption));
    login->setEnabled(enabled && !mainActionsDisabled_);
}

bool TZKDurIrezaForm::AskExit(bool mayShutDown) {
    // While the modal dialog runs, a further close request is ignored by closeEvent instead of
    // opening a second dialog.
    confirmShowing_ = true;
    TfrmExitConfirm dialog(mayShutDown, exitConfirmMs_, this);
    dialog.exec();
    confirmShowing_ = false;
    return dialog.ExitAllowed();
}

void TZKDurIrezaForm::closeEvent(QCloseEvent* event) {
    // Without a lifecycle there is nothing to shut down: the window closes and reports closed at
    // once.
    if (!lifecycle_) {
        event->accept();
        emit closed();
        return;
    }
    // The lifecycle decides; it may ask the operator through AskExit, and a refusal keeps the
    // window open.
    if (confirmShowing_ || !lifecycle_->CloseQuery([this](bool may) { return AskExit(may); })) {
        event->ignore();
        return;
    }
    // Shutdown starts before the form-close step, and both come before the deferred deletes are
    // flushed.
    lifecycle_->BeginShutdown();
    lifecycle_->FormClose();
    // The child windows the close ended go now, while the databases they show exist; nothing
    // is waited for here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    event->accept();
    // The window goes at once; the program ends once every part has stopped (the automation
    // object gives its clients a moment first).
    lifecycle_->WhenPartsStopped([this] { emit closed(); });
}

bool TZKDurIrezaForm::event(QEvent* event) {
    if (event->type() == QEvent::StatusTip) {
        // Status tips go to the third panel and the event is taken, so the default status bar
        // message is never shown.
        panels_[2]->setText(static_cast<QStatusTipEvent*>(event)->tip());
        return true;
    }
    return QMainWindow::event(event);
}

void TZKDurIrezaForm::OpenHelp(const QString& page) {
    // The signal goes out before the checks, even when the page turns out to be missing.
    emit helpRequested(page);
    // Example: a help folder "help" and "index.html" give "help/index.html"; an empty folder is
    // always reported as not found.
    const QString path = helpFolder_ + QLatin1Char('/') + page;
    if (helpFolder_.isEmpty() || !QFileInfo::exists(path)) {
        status_.PostStatus(("Help page not found: " + path).toStdString());
        return;
    }
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path))) {
        status_.PostStatus(("No browser could open " + path).toStdString());
    }
}

void TZKDurIrezaForm::ShowAbout() {
    TAboutBox about(this);
    about.exec();
}

// The names swap the orientation on purpose: Qt::Vertical stacks the windows one below the other
// as horizontal bands.
void TZKDurIrezaForm::TileHorizontally() { Tile(Qt::Vertical); }

void TZKDurIrezaForm::TileVertically() { Tile(Qt::Horizontal); }

// The visible, not minimized children in a grid that keeps each one usable (one below the
// other for Qt::Vertical as far as they fit); a cascade when the area is too small for that.
void TZKDurIrezaForm::Tile(Qt::Orientation direction) {
    QList<QMdiSubWindow*> windows;
    for (QMdiSubWindow* sub : mdi_->subWindowList(QMdiArea::CreationOrder))
        if (sub->isVisible() && !sub->isMinimized()) windows << sub;
    const QRect area = mdi_->viewport()->rect();
    // TileWindows answers false when the area is too small for a usable grid; the same windows are
    // then cascaded.
    if (!TileWindows(windows, area, direction)) CascadeWindows(windows, area);
}

QList<QAction*> TZKDurIrezaForm::WindowListActions() {
    // Built afresh, so the list matches the windows open right now.
    RefreshWindowList();
    return windowList_;
}

void TZKDurIrezaForm::RefreshWindowList() {
    for (QAction* a : windowList_) {
        windowMenu_->removeAction(a);
        // Deleted later, not at once: the action may be the one whose triggered handler is still
        // running.
        a->deleteLater();
    }
    windowList_.clear();
    int n = 0;
    for (QMdiSubWindow* sub : mdi_->subWindowList(QMdiArea::CreationOrder)) {
        // A minimized window is hidden as well, yet still listed.
        if (sub->isHidden() && !sub->isMinimized()) continue;   // closed, waiting to be deleted
        ++n;
        const QString title = sub->windowTitle().isEmpty() && sub->widget() ? sub->widget()->windowTitle() : sub->windowTitle();
        // Only the first nine entries get a keyboard mnemonic, "&1" to "&9"; later ones show just
        // the title.
        auto* action = new QAction((n < 10 ? QStringLiteral("&%1 ").arg(n) : QString()) + title, windowMenu_);
        action->setCheckable(true);
        action->setChecked(sub == mdi_->activeSubWindow());
        // The guard turns null if the window is closed before the entry is chosen, and the entry
        // then does nothing.
        connect(action, &QAction::triggered, this, [this, guard = QPointer<QMdiSubWindow>(sub)] {
            if (!guard) return;
            if (guard->isMinimized()) guard->showNormal();
            mdi_->setActiveSubWindow(guard);
        });
        windowMenu_->addAction(action);
        windowList_ << action;
    }
    windowListSeparator_->setVisible(!windowList_.isEmpty());
}

void TZKDurIrezaForm::MinimizeAll() {
    for (QMdiSubWindow* sub : mdi_->subWindowList()) sub->showMinimized();
    // Minimizing alone leaves the icons where Qt puts them; ArrangeAll then lines them up.
    ArrangeAll();
}

void TZKDurIrezaForm::ArrangeAll() {
    // Lines the minimized windows up along the bottom edge, left to right.
    const QRect area = mdi_->viewport()->rect();
    int x = 0;
    int row = 0;
    for (QMdiSubWindow* sub : mdi_->subWindowList(QMdiArea::CreationOrder)) {
        if (!sub->isMinimized()) continue;
        const QSize size = sub->size();
        // Example: a 1000x600 area and 160x30 icons: six fit at x 0 to 800 with y 570; the seventh
        // would end at 1120, so it starts a new row at x 0, y 540.
        if (x + size.width() > area.width() && x > 0) {
            x = 0;
            ++row;
        }
        // Each window's own height sets its row step, so the rows line up only when the minimized
        // sizes are equal.
        sub->move(x, area.height() - (row + 1) * size.height());
        x += size.width();
    }
}

} // namespace zk
