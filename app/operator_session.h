#pragma once
// Who operates the server and what they may do: the current user and access level, the
// login and log-off, the automatic log-off ten minutes after a login, the login state
// shared with the suite through the setup server, and the rights check at the call sites.
//
// All on the main thread. It reaches the window through IRtuShell (status panel 0, the
// login action) and the operator through ILoginPrompt (the login dialog, error boxes), so it
// runs in tests without widgets and with time on a ManualExecutor.
#include <optional>
#include <string>

#include "app/access_level.h"
#include "app/rtu_shell.h"
#include "core/setup_server.h"
#include "core/status_sink.h"
#include "app/login_throttle.h"
#include "platform/executor.h"

namespace zk {

// The suite's user list (kept in the registry).
class IUserDirectory {
public:
    virtual ~IUserDirectory() = default;
    // Users are enabled when at least one is configured.
    virtual bool UsersEnabled() const = 0;
    virtual bool HasUser(const std::string& user) const = 0;
    // A user's stored "Password" or "Access" value as stored (bytes); nullopt when the user
    // or the value is missing or the store cannot be read.
    virtual std::optional<std::string> UserValue(const std::string&, const std::string&) const {
        return std::nullopt;
    }
    // Records the suite's current user ("Current_User").
    virtual void SetCurrentUser(const std::string&) {}
    // What is wrong with how the store is kept (a password file others can read), for a
    // status line at the start; empty when nothing is.
    virtual std::string StoreWarning() const { return {}; }
};

struct LoginCredentials {
    std::string User;
    std::string Password;
};

// The operator's side of a login.
class ILoginPrompt {
public:
    virtual ~ILoginPrompt() = default;
    // The login dialog; nullopt when the operator cancelled it.
    virtual std::optional<LoginCredentials> AskCredentials() = 0;
    // A modal error ("Error 2: ...") or warning ("Error 1: ...").
    virtual void ShowError(const std::string& text) = 0;
    virtual void ShowWarning(const std::string& text) = 0;
};

class OperatorSession {
public:
    // LoginTimer: every login ends this long after it began, whatever the operator does.
    static constexpr int kLoginTimerMs = 600000;

    OperatorSession(IRtuShell& shell, IStatusSink& status, IExecutor& executor, std::string identity);

    // Without a directory nobody is configured: everybody has full access.
    void SetUserDirectory(IUserDirectory* users) { users_ = users; }
    // Without a prompt (no windows) a login cannot be asked for and is refused.
    void SetPrompt(ILoginPrompt* prompt) { prompt_ = prompt; }
    void SetSetupServer(ISetupServer* setup) { setup_ = setup; }

    bool UsersEnabled() const;
    // The start: flags cleared (nothing set yet), then Establish once the setup server is
    // connected: the suite's current user, or full access when no users are configured.
    void ClearAccess() { access_ = kAccessNotSet; }
    void Establish();
    // The user store changed on disk (zkusers, another program). When users appeared where
    // there were none, or the last one went, the session starts over as at start-up: the
    // login becomes possible (and needed), or everybody has full access again. A changed
    // password or level needs nothing here: the login reads the store afresh.
    void UserStoreChanged();

    // True when a user is logged in afterwards (asks for one when nobody is).
    bool OperatorLogin();
    void OperatorLogOff();
    // The desktop dialog's logins count as one source for the failed-login throttle.
    static constexpr const char* kDesktopSource = "the desktop login";
    const LoginThrottle& Throttle() const { return throttle_; }
    // The login action: log off while logged in, else log in.
    void FileLoginUser1Execute();
    // The login-change event of the setup server (its sender already checked).
    void OnUserChanged(const std::string& user, const std::string& encipheredAccess);

    // A login from a network client (`source`: "OPC UA", ...): the same store and the same
    // failed-login throttle as the desktop's, leaving the operator's own login as it is. The
    // user's access flags, or none when refused (a status line says why).
    std::optional<AccessFlags> RemoteLogin(const LoginCredentials& credentials, const std::string& source);

    bool HasRight(OperatorAction action) const { return zk::HasRight(access_, action); }
    // The rights check of a gated action: a login first when users are enabled (for the
    // actions that ask for one), then the rights; a refusal shows "Error 1".
    bool Authorize(OperatorAction action);
    // The check alone, with the "Error 1" warning on refusal.
    bool CheckRight(OperatorAction action);

    // Shutdown: no log-off may fire any more.
    void Stop() { loginTimer_.Stop(); }

    const std::string& UserName() const { return userName_; }
    AccessFlags Access() const { return access_; }
    bool LoggedIn() const { return loggedIn_; }
    bool LoginTimerActive() const { return loginTimer_.IsActive(); }
    std::string PanelText() const;

private:
    // Credentials against the built-in account and the directory; on a match the access
    // text and flags are taken over (not for the built-in account).
    bool CheckCredentials(const LoginCredentials& credentials);
    // The user's stored access text when the password is theirs ("" when they have none).
    std::optional<std::string> StoredAccess(const LoginCredentials& credentials) const;
    void ShowUser();
    void SetLoginAction(bool loggedIn, bool enabled = true);
    void Announce();
    void Warn(const std::string& text);

    IRtuShell& shell_;
    IStatusSink& status_;
    std::string identity_;
    IUserDirectory* users_ = nullptr;
    ILoginPrompt* prompt_ = nullptr;
    ISetupServer* setup_ = nullptr;
    PeriodicTimer loginTimer_;
    IExecutor& executor_;
    LoginThrottle throttle_;

    std::string userName_ = "NONE";
    std::string accessText_;  // enciphered, as stored and as the suite passes it on
    AccessFlags access_ = kAccessNotSet;
    bool loggedIn_ = false;
    bool established_ = false;       // Establish ran (the server has started)
    bool usersWereEnabled_ = false;  // what the last Establish found
    bool loginEnabled_ = false;
};

} // namespace zk
