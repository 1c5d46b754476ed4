#pragma once
// What the server's lifecycle needs of the window that hosts it. The desktop main window
// implements it; tests implement it without widgets.
#include <string>

namespace zk {

class IRtuShell {
public:
    virtual ~IRtuShell() = default;

    // Creates and shows a new status window; it becomes the target of status lines.
    virtual void ShowNewStatusWindow() = 0;
    virtual void BringStatusToFront() = 0;
    virtual bool StatusWindowOpen() const = 0;
    // Closes every child window of the main window, the last opened first.
    virtual void CloseAllChildWindows() = 0;
    virtual int ChildWindowCount() const = 0;

    // The start was halted (no setup server): reinitialization, both poll group triggers,
    // control functions, edit setup parameters and interactive polling become unavailable.
    virtual void DisableSetupActions() = 0;
    // The setup server ordered a shutdown: no main action may start anything any more.
    virtual void DisableMainActions() = 0;
    virtual void SetWindowStateNormal() = 0;
    virtual void RestoreAndActivate() = 0;
    virtual std::string Caption() const = 0;
    virtual void SetCaption(const std::string& caption) = 0;
    virtual void CascadeChildren() = 0;
    // Asks the window to close; the close goes through the usual confirmation, which the
    // lifecycle answers (see RtuLifecycle::MayClose).
    virtual void CloseMainWindow() = 0;

    // Status bar panel 0 and the login action.
    virtual void ShowUser(const std::string& panelText) = 0;
    virtual void SetLoginAction(const std::string& caption, bool enabled) = 0;
};

} // namespace zk
