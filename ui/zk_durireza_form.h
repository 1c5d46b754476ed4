#pragma once
// The main window "ZK Rtu": an MDI frame holding the status window, the communication
// monitors and the operator windows, with the menus, tool bar and three-panel status bar.
// It is the lifecycle's shell: it shows what the lifecycle decides and hands it the
// operator's actions.
#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>

#include "app/access_level.h"
#include "app/rtu_shell.h"

class QAction;
class QLabel;
class QMdiArea;
class QMdiSubWindow;
class QMenu;
class QToolBar;

namespace zk {

class RtuLifecycle;
class StatusRouter;
class TPollStatusForm;
class TLoginPrompt;

class TZKDurIrezaForm final : public QMainWindow, public IRtuShell {
    Q_OBJECT
public:
    // `debugMenu`: the first argument was "DEBUG".
    TZKDurIrezaForm(StatusRouter& status, bool debugMenu, QWidget* parent = nullptr);
    ~TZKDurIrezaForm() override;

    // The lifecycle the actions drive; set once before the window is shown.
    void Bind(RtuLifecycle* lifecycle);
    // Where the help pages live (index.html and contents.html).
    void SetHelpFolder(const QString& folder) { helpFolder_ = folder; }
    // Milliseconds after which the exit confirmation closes itself (tests shorten it).
    void SetExitConfirmTimeout(int ms) { exitConfirmMs_ = ms; }
    // Parts that are built later enable their actions through this.
    void SetActionAvailable(const QString& actionName, bool available);
    // What an action gated by the operator's rights does once they allow it (the windows
    // of later parts). "OptionsEditParams1" and "OptionsInteractivePolling1" are gated
    // already: the operator logs in and the rights are checked ("Error 1") before `open`.
    void SetGatedAction(const QString& actionName, std::optional<OperatorAction> right, std::function<void()> open);

    QAction* Action(const QString& name) const;
    QMdiArea* MdiArea() const { return mdi_; }
    TPollStatusForm* StatusForm() const;
    QLabel* StatusPanel(int index) const;
    QMenu* DebugMenu() const { return debugMenu_; }
    // The Window menu's entries of the open child windows (as the menu shows them now).
    QList<QAction*> WindowListActions();
    // Adds a child window (monitor, operator window) to the MDI area and shows it.
    QMdiSubWindow* AddChildWindow(QWidget* widget);

    // IRtuShell
    void ShowNewStatusWindow() override;
    void BringStatusToFront() override;
    bool StatusWindowOpen() const override;
    void CloseAllChildWindows() override;
    int ChildWindowCount() const override;
    // True while the program itself closes the child windows (reinitialization, shutdown):
    // windows that would ask the operator before closing must not ask then.
    bool ClosingChildren() const { return closingChildren_; }
    void DisableSetupActions() override;
    void DisableMainActions() override;
    void SetWindowStateNormal() override;
    void RestoreAndActivate() override;
    std::string Caption() const override;
    void SetCaption(const std::string& caption) override;
    // After a (re)initialization: the status window on top and the monitors below it, both
    // in sight (see ArrangeStatusAbove). A window not shown yet does it when it shows.
    void CascadeChildren() override;
    void CloseMainWindow() override;
    void ShowUser(const std::string& panelText) override;
    void SetLoginAction(const std::string& caption, bool enabled) override;

signals:
    void helpRequested(const QString& page);
    // The window closed for good (the shutdown ran); the program ends.
    void closed();
    // Every child window is being closed (a reinitialization or the shutdown): the operator
    // windows kept outside the MDI area close with them, so none goes on with the old setup.
    void childWindowsClosing();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // The window's first size: large enough for the status window and monitors, within the screen.
    QSize StartSize() const;
    QAction* MakeAction(const char* name, const QString& caption, const QString& hint);
    void BuildActions();
    void BuildMenusAndToolBar(bool debugMenu);
    void RefreshEnabled();
    void OpenHelp(const QString& page);
    void ShowAbout();
    void RunGatedAction(const QString& actionName);
    bool AskExit(bool mayShutDown);
    void TileHorizontally();
    void TileVertically();
    void Tile(Qt::Orientation direction);
    void RefreshWindowList();
    void MinimizeAll();
    void ArrangeAll();

    StatusRouter& status_;
    RtuLifecycle* lifecycle_ = nullptr;
    QMdiArea* mdi_;
    QPointer<TPollStatusForm> statusForm_;
    QMenu* debugMenu_ = nullptr;
    QMenu* windowMenu_ = nullptr;
    QAction* windowListSeparator_ = nullptr;
    QList<QAction*> windowList_;   // owned by windowMenu_
    QLabel* panels_[3] = {};
    std::map<QString, QAction*> actions_;
    std::map<QString, bool> available_;   // false: the part behind the action is not built
    struct Gate {
        std::optional<OperatorAction> right;  // none: opens for every level
        std::function<void()> open;
    };
    std::map<QString, Gate> gates_;
    std::unique_ptr<TLoginPrompt> loginPrompt_;
    bool setupActionsDisabled_ = false;
    bool mainActionsDisabled_ = false;
    bool confirmShowing_ = false;
    bool closingChildren_ = false;
    bool arrangeWhenShown_ = false;
    int exitConfirmMs_;
    QString helpFolder_;
};

} // namespace zk
