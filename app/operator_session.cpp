#include "app/operator_session.h"

#include "app/password.h"
#include "core/list_helpers.h"

namespace zk {

namespace {

constexpr const char* kNobody = "NONE";
constexpr const char* kDefaultPassword = "PresetAccessKey";
// Checked against when the user is unknown, so that a refusal takes as long as for a known
// user with a hashed password and the time does not tell which names exist.
constexpr const char* kUnknownUserHash = "$y$j9T$1FOXk8o8UBZV2F0gYvRuZ1$i9hg3XJdwaXlZwTwegUlzIX9uYoeIBkpHQ.uMQ6qUUD";

bool IsNobody(const std::string& user) { return SameText(user, kNobody); }

// Status lines get their full stop from the status window.
std::string WithoutFullStop(std::string text) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

} // namespace

OperatorSession::OperatorSession(IRtuShell& shell, IStatusSink& status, IExecutor& executor, std::string identity)
    : shell_(shell), status_(status), identity_(std::move(identity)),
      loginTimer_(std::chrono::milliseconds(kLoginTimerMs), [this] { OperatorLogOff(); }), executor_(executor) {
    loginTimer_.Bind(executor);
}

bool OperatorSession::UsersEnabled() const {
    try {
        return users_ && users_->UsersEnabled();
    } catch (...) {
        return false;
    }
}

void OperatorSession::Establish() {
    established_ = true;
    usersWereEnabled_ = UsersEnabled();
    if (!usersWereEnabled_) {
        // Nobody configured: everybody has full access and there is nothing to log in to.
        userName_ = kNobody;
        accessText_.clear();
        access_ = kAccessFull;
        loggedIn_ = false;
        loginTimer_.Stop();
        SetLoginAction(false, false);
        ShowUser();
        return;
    }
    try {
        if (const std::string warning = users_->StoreWarning(); !warning.empty()) status_.PostStatus(warning);
    } catch (...) {
    }
    // The suite's current user, as the setup server knows it. A failed call leaves the
    // state as it was. Taken over without the log-off timer: the login was made elsewhere.
    std::optional<SetupUser> current;
    try {
        current = setup_ ? setup_->GetUser() : std::nullopt;
    } catch (...) {
        current.reset();
    }
    if (current) {
        userName_ = current->User.empty() ? std::string(kNobody) : current->User;
        accessText_ = current->Access;
        access_ = DecodeAccess(DecipherStoredValue(accessText_));
    }
    loggedIn_ = !IsNobody(userName_);
    SetLoginAction(loggedIn_);
    ShowUser();
}

void OperatorSession::UserStoreChanged() {
    if (!established_ || UsersEnabled() == usersWereEnabled_) return;
    Establish();
    status_.PostStatus(usersWereEnabled_ ? "Users are configured now: log in for the operator actions"
                                         : "No users are configured any more: every action is allowed");
}

bool OperatorSession::OperatorLogin() {
    if (!IsNobody(userName_)) return true;
    userName_ = kNobody;
    std::optional<LoginCredentials> credentials;
    if (prompt_) {
        try {
            credentials = prompt_->AskCredentials();
        } catch (...) {
            credentials.reset();
        }
    } else {
        status_.PostStatus("A login needs the login dialog; without windows nobody can log in");
    }
    if (!credentials) {
        userName_ = kNobody;
        access_ = kAccessNone;
        loggedIn_ = false;
        loginTimer_.Stop();
        SetLoginAction(false);
        ShowUser();
        return false;
    }
    const std::uint32_t now = executor_.Clock().TickCount();
    const std::string shown = credentials->User.substr(0, 64);
    if (const std::uint32_t wait = throttle_.WaitMs(credentials->User, kDesktopSource, now); wait > 0) {
        // Not even checked: a guess during the wait tells nothing and costs no hash.
        const std::string text = "Error 2: Too many failed logins; try again in " + std::to_string((wait + 999) / 1000) +
                                 " seconds.";
        if (prompt_) prompt_->ShowError(text);
        status_.PostStatus("Login of " + shown + " from " + kDesktopSource + " refused: too many failed logins, " +
                           std::to_string((wait + 999) / 1000) + " s to wait");
        userName_ = kNobody;
        ShowUser();
        return false;
    }
    if (!CheckCredentials(*credentials)) {
        const int inRow = throttle_.Failed(credentials->User, kDesktopSource, now);
        if (prompt_) prompt_->ShowError(kLoginRefused);
        status_.PostStatus(WithoutFullStop(kLoginRefused) + " (login of " + shown + " from " + kDesktopSource + " failed, " +
                           std::to_string(inRow) + " in a row)");
        userName_ = kNobody;
        ShowUser();
        return false;
    }
    throttle_.Succeeded(credentials->User, kDesktopSource);
    userName_ = credentials->User;
    SetLoginAction(true);
    loggedIn_ = true;
    // Started once per login and never restarted by activity: a login lasts ten minutes.
    loginTimer_.Start();
    ShowUser();
    Announce();
    return true;
}

bool OperatorSession::CheckCredentials(const LoginCredentials& c) {
    // The built-in account works without an entry and leaves the access as it is.
    if (!c.User.empty() && !IsNobody(c.User) && c.User == kDefaultAccount &&
        ConstantTimeEquals(c.Password, kDefaultPassword))
        return true;
    const std::optional<std::string> access = StoredAccess(c);
    if (!access) return false;
    accessText_ = *access;
    access_ = access->empty() ? kAccessNone : DecodeAccess(DecipherStoredValue(*access));
    return true;
}

std::optional<std::string> OperatorSession::StoredAccess(const LoginCredentials& c) const {
    // "NONE" is nobody; a user of that name could never log off.
    if (c.User.empty() || IsNobody(c.User)) return std::nullopt;
    try {
        if (!users_ || !users_->HasUser(c.User)) {
            VerifyPassword(kUnknownUserHash, c.Password);
            return std::nullopt;
        }
        const std::optional<std::string> stored = users_->UserValue(c.User, "Password");
        if (!stored || !VerifyPassword(*stored, c.Password)) return std::nullopt;
        return users_->UserValue(c.User, "Access").value_or(std::string());
    } catch (...) {
        // A store that cannot be read refuses the login.
        return std::nullopt;
    }
}

std::optional<AccessFlags> OperatorSession::RemoteLogin(const LoginCredentials& credentials, const std::string& source) {
    const std::uint32_t now = executor_.Clock().TickCount();
    const std::string shown = credentials.User.substr(0, 64);
    if (const std::uint32_t wait = throttle_.WaitMs(credentials.User, source, now); wait > 0) {
        status_.PostStatus("Login of " + shown + " from " + source + " refused: too many failed logins, " +
                           std::to_string((wait + 999) / 1000) + " s to wait");
        return std::nullopt;
    }
    // The built-in account's password is the same at every site: it counts at the desktop only.
    const std::optional<std::string> access = StoredAccess(credentials);
    if (!access) {
        const int inRow = throttle_.Failed(credentials.User, source, now);
        status_.PostStatus(WithoutFullStop(kLoginRefused) + " (login of " + shown + " from " + source + " failed, " +
                           std::to_string(inRow) + " in a row)");
        return std::nullopt;
    }
    throttle_.Succeeded(credentials.User, source);
    return access->empty() ? kAccessNone : DecodeAccess(DecipherStoredValue(*access));
}

void OperatorSession::OperatorLogOff() {
    const std::string who = userName_;
    SetLoginAction(false);
    status_.PostStatus(who + " logged off");
    userName_ = kNobody;
    accessText_.clear();
    access_ = kAccessNone;
    loggedIn_ = false;
    loginTimer_.Stop();
    shell_.ShowUser("NONE\\NONE");
    try {
        if (users_) users_->SetCurrentUser(kNobody);
    } catch (...) {
        status_.PostStatus("The registry could not record the log-off of " + who);
    }
    ShowUser();
    Announce();
}

void OperatorSession::FileLoginUser1Execute() {
    if (loggedIn_) OperatorLogOff();
    else OperatorLogin();
}

void OperatorSession::OnUserChanged(const std::string& user, const std::string& encipheredAccess) {
    userName_ = user.empty() ? std::string(kNobody) : user;
    accessText_ = encipheredAccess;
    access_ = DecodeAccess(DecipherStoredValue(encipheredAccess));
    loginTimer_.Stop();
    loggedIn_ = !IsNobody(userName_);
    SetLoginAction(loggedIn_);
    ShowUser();
}

bool OperatorSession::Authorize(OperatorAction action) {
    const bool asksLogin =
        action == OperatorAction::EditSetupParameters || action == OperatorAction::InteractivePolling;
    if (asksLogin) {
        if (UsersEnabled()) {
            if (!OperatorLogin()) return false;
        } else if (action == OperatorAction::InteractivePolling) {
            userName_ = kNobody;
            access_ = kAccessFull;
            loginTimer_.Stop();
            SetLoginAction(false, false);
            ShowUser();
        } else {
            access_ = kAccessFull;
        }
    }
    return CheckRight(action);
}

bool OperatorSession::CheckRight(OperatorAction action) {
    if (HasRight(action)) return true;
    Warn(kRightsRefused);
    return false;
}

std::string OperatorSession::PanelText() const {
    if (IsNobody(userName_)) return std::string(kNobody) + "\\" + AccessLevelName(access_);
    bool known = SameText(userName_, kDefaultAccount) || !users_;
    if (!known) {
        try {
            known = users_->HasUser(userName_);
        } catch (...) {
            known = false;
        }
    }
    // A user the registry does not know shows as nobody.
    return known ? userName_ + "\\" + AccessLevelName(access_) : std::string("NONE\\NONE");
}

void OperatorSession::ShowUser() { shell_.ShowUser(PanelText()); }

void OperatorSession::SetLoginAction(bool loggedIn, bool enabled) {
    // With no users configured there is nobody to log in as; a login taken over from the
    // suite can still be ended here.
    loginEnabled_ = enabled && (loggedIn || UsersEnabled());
    shell_.SetLoginAction(loggedIn ? "&LogOff" : "&Login", loginEnabled_);
}

void OperatorSession::Announce() {
    if (!setup_) return;
    bool ok = false;
    try {
        ok = setup_->UserLogin(identity_, userName_, accessText_);
    } catch (...) {
        ok = false;
    }
    if (!ok) status_.PostStatus("ZK Setup could not be told that the user is now " + userName_);
}

void OperatorSession::Warn(const std::string& text) {
    status_.PostStatus(WithoutFullStop(text));
    if (prompt_) prompt_->ShowWarning(text);
}

} // namespace zk
