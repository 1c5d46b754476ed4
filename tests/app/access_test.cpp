// Users and access: the cipher and the access texts against known values, the rights
// table, stored passwords in both forms, and the operator session (login, log-off after ten
// minutes on a manual clock, the rights check) with a scripted operator.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "app/access_level.h"
#include "app/operator_session.h"
#include "app/password.h"
#include "app/registry_users.h"
#include "platform/executor.h"
#include "platform/qt/registry.h"

namespace zk {
namespace {

// Builds a string from raw byte values so that stored forms with bytes above 127 compare byte by
// byte.
std::string Bytes(std::initializer_list<unsigned char> bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(UserCipher, EnciphersAndDeciphersKnownTexts) {
    struct Case {
        std::string plain;
        std::string stored;
    };
    // Each case must give exactly these bytes when enciphered and the plain text back when
    // deciphered. The stored form of "3000002" is a prefix of the stored form of "30000020001",
    // which shows that each output byte depends only on the text up to that point.
    const Case cases[] = {
        {"1", Bytes({0x8d})},
        {"2", Bytes({0x8e})},
        {"3000002", Bytes({0x8f, 0x08, 0xeb, 0xd0, 0x82, 0x3f, 0xcc})},
        {"30000020001", Bytes({0x8f, 0x08, 0xeb, 0xd0, 0x82, 0x3f, 0xcc, 0xf6, 0x8f, 0x73, 0x10})},
        {"secret", Bytes({0xcf, 0xe8, 0x5d, 0xb0, 0xc1, 0xbc})},
        {"PresetAccessKey",
         Bytes({0xec, 0x99, 0x7d, 0x63, 0x3f, 0x33, 0xa3, 0x9c, 0x94, 0x38, 0xe3, 0x8d, 0xc9, 0xff, 0xb2})},
        {"pass:remainder", Bytes({0xcc, 0xa0, 0x5f, 0xcd, 0x7b, 0x88, 0xb6, 0x2f, 0x55, 0xcb, 0x62, 0x16, 0xb7, 0x44})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncipherText(c.plain), c.stored) << c.plain;
        EXPECT_EQ(DecipherText(c.stored), c.plain) << c.plain;
    }
    // The secret part ends at the first ':'; the rest is not used.
    EXPECT_EQ(DecipherStoredValue(Bytes({0xcc, 0xa0, 0x5f, 0xcd, 0x7b, 0x88, 0xb6, 0x2f})), "pass");
    EXPECT_EQ(DecipherStoredValue(""), "");
}

TEST(AccessText, CustomPositionsSetTheirBits) {
    // Position k: "1" sets 2^(2k+1), "2" sets 2^(2k+2).
    const std::map<std::string, AccessFlags> known = {
        {"31", 8},          {"32", 16},          {"301", 32},          {"302", 64},
        {"3000001", 8192},  {"3000002", 16384},  {"30000000001", 2097152}, {"30000000002", 4194304},
        {"312", 8 | 64},    {"3x1", 32},         {"1junk", kAccessFull},   {"2", kAccessReadOnly},
        {"0", kAccessNone}, {"", kAccessNone},   {"4", kAccessNone},       {"3", kAccessNone},
    };
    for (const auto& [text, flags] : known) EXPECT_EQ(DecodeAccess(text), flags) << text;
    // Position 10 gives 2^21 and 2^22, which matches the eleven-character texts in the map above.
    for (int k = 1; k <= 10; ++k) {
        EXPECT_EQ(CustomRight(k, '1'), AccessFlags{1} << (2 * k + 1));
        EXPECT_EQ(CustomRight(k, '2'), AccessFlags{1} << (2 * k + 2));
    }
    // Flags that have not been set yet must not be named after any level.
    EXPECT_EQ(AccessLevelName(kAccessNotSet), "NONE");
    EXPECT_EQ(AccessLevelName(DecodeAccess("3000002")), "CUSTOM");
}

TEST(AccessText, RightsTable) {
    using A = OperatorAction;
    struct Case {
        const char* access;  // nullptr: flags not yet set
        std::vector<A> allowed;
    };
    // Every case is checked against all eight actions, so an action missing from a case's list
    // must be refused, not just left untested.
    const std::vector<A> all = {A::CloseProgram,          A::EditSetupParameters, A::InteractivePolling,
                                A::ControlPoll,           A::ControlSetupFunctions, A::ControlRdiFunctions,
                                A::SetupEditorOk,         A::SaveStationParameters};
    // Flags that have not been set allow only closing the program, "2" allows only ControlPoll and
    // "0" allows nothing. Position 6 with '1' allows three more actions than position 6 with '2'.
    const Case cases[] = {
        {"1", all},
        {nullptr, {A::CloseProgram}},
        {"2", {A::ControlPoll}},
        {"0", {}},
        {"3000002", {A::EditSetupParameters, A::InteractivePolling, A::ControlPoll}},
        {"3000001",
         {A::EditSetupParameters, A::InteractivePolling, A::ControlPoll, A::ControlSetupFunctions,
          A::ControlRdiFunctions, A::SetupEditorOk}},
        {"31", {A::ControlPoll, A::ControlRdiFunctions}},
        {"32", {A::ControlPoll}},
        {"301", {A::ControlPoll, A::SaveStationParameters}},
    };
    for (const auto& c : cases) {
        // A null pointer means kAccessNotSet, which differs from decoding "0". The two cases
        // expect different rights.
        const AccessFlags flags = c.access ? DecodeAccess(c.access) : kAccessNotSet;
        for (A action : all) {
            const bool expected = std::find(c.allowed.begin(), c.allowed.end(), action) != c.allowed.end();
            EXPECT_EQ(HasRight(flags, action), expected)
                << (c.access ? c.access : "(not set)") << " action " << static_cast<int>(action);
        }
    }
}

TEST(StoredPassword, HashedAndEncipheredBothVerify) {
    const auto hash = HashPassword("s3cret pass");
    ASSERT_TRUE(hash);
    // A hash must start with "$y$". A second hash of the same password must differ from the first,
    // and both the wrong case and an empty password must fail.
    EXPECT_EQ(hash->rfind("$y$", 0), 0u) << *hash;
    EXPECT_NE(*HashPassword("s3cret pass"), *hash) << "every hash has its own salt";
    EXPECT_EQ(StoredPasswordForm(*hash), PasswordForm::Hash);
    EXPECT_TRUE(VerifyPassword(*hash, "s3cret pass"));
    EXPECT_FALSE(VerifyPassword(*hash, "s3cret Pass"));
    EXPECT_FALSE(VerifyPassword(*hash, ""));

    // In the enciphered form only the part before the first ':' is the password. Typing the whole
    // stored text, colon included, must fail.
    const std::string enciphered = EncipherText("secret:padding-the-tools-add");
    EXPECT_EQ(StoredPasswordForm(enciphered), PasswordForm::Enciphered);
    EXPECT_TRUE(VerifyPassword(enciphered, "secret"));
    EXPECT_FALSE(VerifyPassword(enciphered, "Secret"));
    EXPECT_FALSE(VerifyPassword(enciphered, "secret:padding-the-tools-add"));
    EXPECT_EQ(EncipherPassword("secret"), EncipherText("secret"));
    // EncipherPassword refuses any password containing a colon, because the colon would be read
    // back as the end of the password. The longest accepted password is 29 characters.
    EXPECT_FALSE(EncipherPassword("with:colon"));
    EXPECT_FALSE(EncipherPassword(std::string(30, 'x')));
    EXPECT_TRUE(EncipherPassword(std::string(29, 'x')));
}

TEST(StoredPassword, DamagedValuesAndGarbageNeverMatch) {
    // A password with an embedded zero byte cannot be hashed, and it must not match the same text
    // without that byte either.
    const std::string nul("se\0cret", 7);
    EXPECT_FALSE(HashPassword(nul));
    const auto hash = *HashPassword("secret");
    EXPECT_FALSE(VerifyPassword(hash, nul));
    // Each damaged or foreign stored value must fail for both the right password and an empty one.
    // The last one, 2000 '$' characters, checks that a very long value is rejected without harm.
    for (const std::string& damaged : {std::string("$"), std::string("$y$"), std::string("$y$j9T$"),
                                      hash.substr(0, hash.size() - 5), std::string("$6$rounds=x$"),
                                      std::string("$unknown$abc$def"), hash + "\n", std::string(2000, '$')}) {
        EXPECT_FALSE(VerifyPassword(damaged, "secret")) << damaged;
        EXPECT_FALSE(VerifyPassword(damaged, "")) << damaged;
    }
    // Whatever is typed, nothing crashes and nothing matches an unrelated value.
    std::string garbage;
    // The garbage input contains every byte value from 0 to 255 once, zero included.
    for (int i = 0; i < 256; ++i) garbage.push_back(static_cast<char>(i));
    EXPECT_FALSE(VerifyPassword(hash, garbage));
    EXPECT_FALSE(VerifyPassword(EncipherText("x"), garbage));
    // Texts of different lengths are always unequal, and two empty texts are equal.
    EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
    EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
    EXPECT_FALSE(ConstantTimeEquals("abc", "abcd"));
    EXPECT_FALSE(ConstantTimeEquals("", "a"));
    EXPECT_TRUE(ConstantTimeEquals("", ""));
}

// ---------------------------------------------------------------------------------------

class FakeShell final : public IRtuShell {
public:
    // The window calls do nothing. Only the user panel text and the login action's caption and
    // state are recorded, because those are what the tests check.
    void ShowNewStatusWindow() override {}
    void BringStatusToFront() override {}
    bool StatusWindowOpen() const override { return true; }
    void CloseAllChildWindows() override {}
    int ChildWindowCount() const override { return 0; }
    void DisableSetupActions() override {}
    void DisableMainActions() override {}
    void SetWindowStateNormal() override {}
    void RestoreAndActivate() override {}
    std::string Caption() const override { return "ZK Rtu"; }
    void SetCaption(const std::string&) override {}
    void CascadeChildren() override {}
    void CloseMainWindow() override {}
    void ShowUser(const std::string& text) override { panel = text; }
    void SetLoginAction(const std::string& caption, bool enabled) override {
        loginCaption = caption;
        loginEnabled = enabled;
    }
    std::string panel;
    std::string loginCaption;
    bool loginEnabled = false;
};

class Lines final : public IStatusSink {
public:
    // Keeps every status line in order. Has needs an exact match of the whole line.
    void PostStatus(const std::string& text) override { lines.push_back(text); }
    bool Has(const std::string& text) const { return std::find(lines.begin(), lines.end(), text) != lines.end(); }
    std::vector<std::string> lines;
};

class Directory final : public IUserDirectory {
public:
    // The store counts as enabled exactly when at least one user exists, so clearing users
    // switches the session back to full access.
    bool UsersEnabled() const override { return !users.empty(); }
    bool HasUser(const std::string& user) const override {
        // When broken is set, both lookups throw, imitating a registry that cannot be read.
        if (broken) throw std::runtime_error("registry unreadable");
        return users.count(user) != 0;
    }
    std::optional<std::string> UserValue(const std::string& user, const std::string& name) const override {
        if (broken) throw std::runtime_error("registry unreadable");
        auto it = users.find(user);
        if (it == users.end()) return std::nullopt;
        auto v = it->second.find(name);
        if (v == it->second.end()) return std::nullopt;
        return v->second;
    }
    void SetCurrentUser(const std::string& user) override { currentUser = user; }
    std::string StoreWarning() const override { return warning; }
    // The password is stored exactly as given, in either form, while the access text is always
    // enciphered, because the session reads access in its stored form.
    void Add(const std::string& user, const std::string& storedPassword, const std::string& access) {
        users[user]["Password"] = storedPassword;
        users[user]["Access"] = EncipherText(access);
    }
    std::map<std::string, std::map<std::string, std::string>> users;
    // "?" marks that SetCurrentUser has not been called yet.
    std::string currentUser = "?";
    std::string warning;
    bool broken = false;
};

// The operator: types what the test queued, and remembers the boxes shown.
class ScriptedOperator final : public ILoginPrompt {
public:
    // Every call counts as one dialog. An empty queue, or a queued nullopt, acts as a cancelled
    // dialog.
    std::optional<LoginCredentials> AskCredentials() override {
        ++dialogs;
        if (answers.empty()) return std::nullopt;
        auto a = answers.front();
        answers.pop_front();
        return a;
    }
    void ShowError(const std::string& text) override { errors.push_back(text); }
    void ShowWarning(const std::string& text) override { warnings.push_back(text); }
    std::deque<std::optional<LoginCredentials>> answers;
    std::vector<std::string> errors, warnings;
    int dialogs = 0;
};

class Announcements final : public TUnreachableSetupServer {
public:
    // Records every login announcement and reports success.
    bool UserLogin(const std::string& identity, const std::string& user, const std::string& access) override {
        logins.push_back({identity, user, access});
        return true;
    }
    std::optional<SetupUser> GetUser() override { return current; }
    struct Login {
        std::string identity, user, access;
    };
    std::vector<Login> logins;
    // By default the setup server reports nobody logged in, with an empty access text, so Start
    // takes over no suite login.
    std::optional<SetupUser> current = SetupUser{"NONE", ""};
};

// The collaborators are declared before session, so they are already constructed when session is
// given references to them. Moving session above them would hand it objects not yet constructed.
struct Session {
    Session() {
        session.SetUserDirectory(&users);
        session.SetPrompt(&op);
        session.SetSetupServer(&setup);
    }
    void Start() {
        session.ClearAccess();
        session.Establish();
    }
    // Queues exactly one answer for the dialog that OperatorLogin opens, so each call is one login
    // attempt.
    bool LogIn(const std::string& user, const std::string& password) {
        op.answers.push_back(LoginCredentials{user, password});
        return session.OperatorLogin();
    }
    FakeShell shell;
    Lines status;
    ManualExecutor executor;
    Directory users;
    ScriptedOperator op;
    Announcements setup;
    OperatorSession session{shell, status, executor, "{ME}"};
};

TEST(OperatorSession, NoUsersMeansFullAccessAndNoLogin) {
    Session s;
    s.Start();
    // With no users the panel reads "NONE\\FULL" and the login action stays disabled. Authorize
    // succeeds without opening a dialog.
    EXPECT_EQ(s.shell.panel, "NONE\\FULL");
    EXPECT_EQ(s.shell.loginCaption, "&Login");
    EXPECT_FALSE(s.shell.loginEnabled);
    EXPECT_TRUE(s.session.Authorize(OperatorAction::EditSetupParameters));
    EXPECT_TRUE(s.session.Authorize(OperatorAction::InteractivePolling));
    EXPECT_EQ(s.op.dialogs, 0);
    EXPECT_TRUE(s.session.HasRight(OperatorAction::CloseProgram));
}

// Users added while the server runs: the login becomes available (and needed) at once;
// when the last one goes, everybody has full access again.
TEST(OperatorSession, AChangedUserStoreIsTakenInWhileRunning) {
    Session s;
    s.session.UserStoreChanged();  // before the start: nothing to follow yet
    EXPECT_EQ(s.shell.panel, "");
    s.Start();
    ASSERT_EQ(s.shell.panel, "NONE\\FULL");
    s.session.UserStoreChanged();  // no change of kind: nothing happens
    EXPECT_TRUE(s.status.lines.empty());

    s.users.Add("anna", EncipherText("pw"), "1");
    s.users.Add("bob", EncipherText("pw"), "2");
    s.session.UserStoreChanged();
    // Once users exist, nobody is logged in and nothing is allowed until a login, even actions
    // that were allowed a moment earlier.
    EXPECT_EQ(s.shell.panel, "NONE\\NONE");
    EXPECT_TRUE(s.shell.loginEnabled);
    EXPECT_FALSE(s.session.HasRight(OperatorAction::ControlPoll));
    EXPECT_TRUE(s.status.Has("Users are configured now: log in for the operator actions"));
    ASSERT_TRUE(s.LogIn("bob", "pw"));
    EXPECT_EQ(s.shell.panel, "bob\\READ-ONLY");
    s.users.Add("carl", EncipherText("pw"), "1");
    s.session.UserStoreChanged();  // one more user: bob stays logged in
    EXPECT_EQ(s.shell.panel, "bob\\READ-ONLY");

    // Removing every user must log the current user out to full access, not keep the read-only
    // rights.
    s.users.users.clear();
    s.session.UserStoreChanged();
    EXPECT_EQ(s.shell.panel, "NONE\\FULL");
    EXPECT_FALSE(s.shell.loginEnabled);
    EXPECT_TRUE(s.session.HasRight(OperatorAction::ControlSetupFunctions));
    EXPECT_TRUE(s.status.Has("No users are configured any more: every action is allowed"));
}

TEST(OperatorSession, WrongPasswordIsError2AndLeavesNobody) {
    Session s;
    s.users.Add("ANNA", EncipherText("right"), "1");
    s.Start();
    EXPECT_EQ(s.shell.panel, "NONE\\NONE");
    EXPECT_TRUE(s.shell.loginEnabled);
    EXPECT_FALSE(s.LogIn("ANNA", "wrong"));
    // The error text must be exactly this one, and a failed login is not announced to the setup
    // server.
    EXPECT_EQ(s.op.errors, std::vector<std::string>{"Error 2: Invalid user/password settings."});
    EXPECT_EQ(s.session.UserName(), "NONE");
    EXPECT_FALSE(s.session.LoggedIn());
    EXPECT_FALSE(s.session.LoginTimerActive());
    EXPECT_TRUE(s.setup.logins.empty());
    // Unknown user, wrong case of the name, "NONE" itself: all refused the same way.
    EXPECT_FALSE(s.LogIn("anna", "right"));
    EXPECT_FALSE(s.LogIn("MALLORY", "right"));
    EXPECT_FALSE(s.LogIn("NONE", ""));
    EXPECT_EQ(s.op.errors.size(), 4u);
    // A registry that cannot be read refuses too.
    s.users.broken = true;
    // The Directory throws here, so the session has to catch the exception and report a plain
    // failed login.
    EXPECT_FALSE(s.LogIn("ANNA", "right"));
}

// Guessing passwords is slowed down: after a few failures in a row a user's next try is not
// even checked until a wait has passed, doubling with every further failure; every failure
// is logged with its source; the right password after the wait logs in and clears the count.
TEST(OperatorSession, RepeatedFailedLoginsWaitLongerEachTime) {
    Session s;
    s.users.Add("ANNA", EncipherText("right"), "1");
    s.Start();
    const int free = LoginThrottle::kFreeFailuresPerUser;
    for (int i = 0; i < free; ++i) EXPECT_FALSE(s.LogIn("ANNA", "guess" + std::to_string(i)));
    EXPECT_EQ(s.op.errors.back(), "Error 2: Invalid user/password settings.");
    // The status line written for the last free failure counts the failures in a row and names the
    // desktop as their source.
    EXPECT_NE(s.status.lines.back().find("login of ANNA from the desktop login failed, 5 in a row"), std::string::npos)
        << s.status.lines.back();
    // Now even the right password waits: the try is refused unchecked.
    EXPECT_FALSE(s.LogIn("ANNA", "right"));
    EXPECT_EQ(s.op.errors.back(), "Error 2: Too many failed logins; try again in 1 seconds.");
    s.executor.AdvanceTime(std::chrono::milliseconds(LoginThrottle::kFirstWaitMs));
    // Once the first wait has passed, the sixth failure doubles the wait to 2 seconds.
    EXPECT_FALSE(s.LogIn("ANNA", "guess"));  // the sixth failure: the wait doubles
    EXPECT_FALSE(s.LogIn("ANNA", "right"));
    EXPECT_EQ(s.op.errors.back(), "Error 2: Too many failed logins; try again in 2 seconds.");
    // A burst of guesses gets one checked try per wait, however fast they come.
    int checked = 0;
    for (int second = 0; second < 60; ++second) {
        for (int i = 0; i < 100; ++i) {
            s.LogIn("ANNA", "burst");
            if (s.op.errors.back() == "Error 2: Invalid user/password settings.") ++checked;
        }
        s.executor.AdvanceTime(std::chrono::seconds(1));
    }
    EXPECT_LE(checked, 5) << "waits of 2, 4, 8, 16 and 32 s fit in a minute";
    EXPECT_EQ(s.session.Throttle().WaitMs("ANNA", OperatorSession::kDesktopSource, s.executor.Clock().TickCount()) > 0,
              true);
    // Waiting out the longest wait is enough for the right password to succeed, and the success
    // resets the user's wait to zero.
    s.executor.AdvanceTime(std::chrono::milliseconds(LoginThrottle::kLongestWaitMs));
    EXPECT_TRUE(s.LogIn("ANNA", "right"));
    EXPECT_EQ(s.session.Throttle().WaitMs("ANNA", OperatorSession::kDesktopSource, s.executor.Clock().TickCount()), 0u);
}

// Network logins count failures per source (an OPC UA client's address): one address guessing
// invented names is slowed down, and the right password from another goes straight in.
TEST(OperatorSession, RemoteLoginsAreThrottledPerSource) {
    Session s;
    s.users.Add("ANNA", EncipherText("right"), "1");
    s.Start();
    const std::string guesser = "OPC UA client 10.0.0.9";
    const std::string other = "OPC UA client 10.0.0.7";
    // Each attempt uses a different user name, so only the per-source count can reach its limit.
    for (int i = 0; i < LoginThrottle::kFreeFailuresPerSource; ++i)
        EXPECT_FALSE(s.session.RemoteLogin({"USER" + std::to_string(i), "guess"}, guesser));
    const auto now = [&] { return s.executor.Clock().TickCount(); };
    EXPECT_EQ(s.session.Throttle().SourceWaitMs(guesser, now()), LoginThrottle::kFirstWaitMs);
    EXPECT_EQ(s.session.Throttle().SourceWaitMs(other, now()), 0u);
    EXPECT_FALSE(s.session.RemoteLogin({"ANNA", "right"}, guesser));
    // The refusal is logged with the user, the source and the seconds left.
    EXPECT_EQ(s.status.lines.back(), "Login of ANNA from " + guesser + " refused: too many failed logins, 1 s to wait");
    // The per-source wait does not touch another source, even for the same user and password.
    EXPECT_TRUE(s.session.RemoteLogin({"ANNA", "right"}, other).has_value());
    s.executor.AdvanceTime(std::chrono::milliseconds(LoginThrottle::kFirstWaitMs));
    EXPECT_EQ(s.session.Throttle().SourceWaitMs(guesser, now()), 0u);
    EXPECT_TRUE(s.session.RemoteLogin({"ANNA", "right"}, guesser).has_value());
}

TEST(OperatorSession, HashedAndEncipheredPasswordsLogIn) {
    Session s;
    // The old enciphered form, with text after the ':', has to log in with the part before the
    // colon only.
    s.users.Add("OLD", EncipherText("legacy:xx"), "2");
    s.users.Add("NEW", *HashPassword("modern"), "1");
    s.Start();
    EXPECT_TRUE(s.LogIn("OLD", "legacy"));
    EXPECT_EQ(s.shell.panel, "OLD\\READ-ONLY");
    s.session.OperatorLogOff();
    EXPECT_TRUE(s.LogIn("NEW", "modern"));
    EXPECT_EQ(s.shell.panel, "NEW\\FULL");
    EXPECT_EQ(s.shell.loginCaption, "&LogOff");
    // The login is announced with the access text as stored.
    ASSERT_FALSE(s.setup.logins.empty());
    // The identity announced is the one given to the session at construction ("{ME}"), and the
    // access text is announced still enciphered.
    EXPECT_EQ(s.setup.logins.back().identity, "{ME}");
    EXPECT_EQ(s.setup.logins.back().user, "NEW");
    EXPECT_EQ(s.setup.logins.back().access, EncipherText("1"));
}

TEST(OperatorSession, CustomPosition6Value2EditsSetupButNoSelfTest) {
    Session s;
    s.users.Add("CARL", EncipherText("pw"), "3000002");
    s.Start();
    // Editing the setup asks for the login first, then allows it.
    s.op.answers.push_back(LoginCredentials{"CARL", "pw"});
    // Authorize opens the login dialog because nobody is logged in, then checks the new user's
    // rights.
    EXPECT_TRUE(s.session.Authorize(OperatorAction::EditSetupParameters));
    EXPECT_EQ(s.op.dialogs, 1);
    EXPECT_EQ(s.shell.panel, "CARL\\CUSTOM");
    EXPECT_TRUE(s.session.Authorize(OperatorAction::InteractivePolling));
    EXPECT_EQ(s.op.dialogs, 1) << "logged in already: no second dialog";
    EXPECT_TRUE(s.op.warnings.empty());
    // The RTU control window's self test needs position 6 set to "1".
    EXPECT_FALSE(s.session.CheckRight(OperatorAction::ControlSetupFunctions));
    // CheckRight shows the refusal as a warning, with a trailing period. The status line carries
    // the same text without it.
    EXPECT_EQ(s.op.warnings,
              std::vector<std::string>{"Error 1: User does not have correct priviledges to perform action."});
    EXPECT_TRUE(s.status.Has("Error 1: User does not have correct priviledges to perform action"));
    // Custom rights never include closing the program.
    EXPECT_FALSE(s.session.HasRight(OperatorAction::CloseProgram));
}

TEST(OperatorSession, ReadOnlyUserIsRefusedEveryGatedAction) {
    Session s;
    s.users.Add("RO", EncipherText("pw"), "2");
    s.Start();
    s.op.answers.push_back(LoginCredentials{"RO", "pw"});
    // Only one answer is queued: the first Authorize logs in and the second uses the existing
    // login. Each refusal adds one warning.
    EXPECT_FALSE(s.session.Authorize(OperatorAction::EditSetupParameters));
    EXPECT_FALSE(s.session.Authorize(OperatorAction::InteractivePolling));
    EXPECT_FALSE(s.session.HasRight(OperatorAction::CloseProgram));
    EXPECT_EQ(s.op.warnings.size(), 2u);
    EXPECT_TRUE(s.session.LoggedIn()) << "a refusal does not log the user off";
}

TEST(OperatorSession, DefaultAccountKeepsTheFlagsItFinds) {
    Session s;
    s.users.Add("ANNA", EncipherText("pw"), "1");
    s.Start();
    EXPECT_TRUE(s.LogIn("ANNA", "pw"));
    s.session.OperatorLogOff();
    EXPECT_EQ(s.session.Access(), kAccessNone);
    // Logging in with the default account keeps the access flags that were already in place, here
    // none. It still starts the log-off timer.
    EXPECT_TRUE(s.LogIn(kDefaultAccount, "PresetAccessKey"));
    EXPECT_EQ(s.session.Access(), kAccessNone);
    EXPECT_EQ(s.shell.panel, "TarnovaDefault\\NONE");
    EXPECT_TRUE(s.session.LoginTimerActive());
    s.session.OperatorLogOff();
    // The default account's password is compared case-sensitively.
    EXPECT_FALSE(s.LogIn(kDefaultAccount, "presetaccesskey")) << "case sensitive";
}

TEST(OperatorSession, LoggedOffTenMinutesAfterLoginEvenWhileWorking) {
    Session s;
    s.users.Add("ANNA", *HashPassword("pw"), "1");
    s.Start();
    ASSERT_TRUE(s.LogIn("ANNA", "pw"));
    EXPECT_EQ(s.shell.panel, "ANNA\\FULL");
    // The operator keeps working: the log-off does not move.
    for (int minute = 1; minute < 10; ++minute) {
        s.executor.AdvanceTime(std::chrono::minutes{1});
        EXPECT_TRUE(s.session.Authorize(OperatorAction::EditSetupParameters));
        EXPECT_TRUE(s.session.LoggedIn()) << minute;
    }
    // After nine minutes plus 59999 ms the user is still logged in, and one more millisecond logs
    // them off.
    s.executor.AdvanceTime(std::chrono::milliseconds{59999});
    EXPECT_TRUE(s.session.LoggedIn());
    s.executor.AdvanceTime(std::chrono::milliseconds{1});
    EXPECT_FALSE(s.session.LoggedIn());
    EXPECT_EQ(s.session.UserName(), "NONE");
    EXPECT_EQ(s.shell.panel, "NONE\\NONE");
    EXPECT_EQ(s.shell.loginCaption, "&Login");
    EXPECT_TRUE(s.status.Has("ANNA logged off"));
    // The log-off must reach the user directory and the setup server as well, announced as "NONE"
    // with an empty access text.
    EXPECT_EQ(s.users.currentUser, "NONE");
    EXPECT_EQ(s.setup.logins.back().user, "NONE");
    EXPECT_EQ(s.setup.logins.back().access, "");
    EXPECT_FALSE(s.session.LoginTimerActive());
    // Nothing more happens later.
    s.executor.AdvanceTime(std::chrono::hours{1});
    EXPECT_EQ(std::count(s.status.lines.begin(), s.status.lines.end(), "ANNA logged off"), 1);
}

TEST(OperatorSession, CancelledLoginLeavesNoRights) {
    Session s;
    s.users.Add("ANNA", EncipherText("pw"), "1");
    s.Start();
    // A queued nullopt cancels the dialog, so Authorize fails without a warning and leaves every
    // right refused.
    s.op.answers.push_back(std::nullopt);
    EXPECT_FALSE(s.session.Authorize(OperatorAction::EditSetupParameters));
    EXPECT_TRUE(s.op.warnings.empty()) << "a cancelled login is no refusal of rights";
    EXPECT_EQ(s.session.Access(), kAccessNone);
    EXPECT_EQ(s.shell.loginCaption, "&Login");
    EXPECT_EQ(s.shell.panel, "NONE\\NONE");
}

TEST(OperatorSession, SuiteLoginIsTakenOverWithoutTimer) {
    Session s;
    s.users.Add("BOB", EncipherText("pw"), "2");
    // A user reported by the setup server at Start is taken over without a log-off timer.
    s.setup.current = SetupUser{"BOB", EncipherText("2")};
    s.Start();
    EXPECT_EQ(s.shell.panel, "BOB\\READ-ONLY");
    EXPECT_EQ(s.shell.loginCaption, "&LogOff");
    EXPECT_FALSE(s.session.LoginTimerActive());
    s.session.OperatorLogOff();
    // A login in this program does start the timer.
    ASSERT_TRUE(s.LogIn("BOB", "pw"));
    EXPECT_TRUE(s.session.LoginTimerActive());
    // A login elsewhere replaces it and stops the log-off here.
    s.session.OnUserChanged("ANY", EncipherText("1"));
    EXPECT_FALSE(s.session.LoginTimerActive());
    EXPECT_EQ(s.shell.panel, "NONE\\NONE") << "a user the registry does not know shows as nobody";
    // "NONE" with an empty access text clears the user and re-enables the login action.
    s.session.OnUserChanged("NONE", "");
    EXPECT_EQ(s.shell.loginCaption, "&Login");
    EXPECT_FALSE(s.session.LoggedIn());
}

TEST(OperatorSession, StartWarnsOfAStoreOthersCanRead) {
    Session s;
    s.users.Add("ANNA", EncipherText("pw"), "1");
    // The warning text from the store is posted as a status line during Start.
    s.users.warning = "Warning: readable";
    s.Start();
    EXPECT_TRUE(s.status.Has("Warning: readable"));
}

// ---------------------------------------------------------------------------------------

TEST(RegistryUsers, StoredBytesRoundTripAndPrivacyIsChecked) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/registry.ini";
    {
        Registry registry(path);
        ASSERT_TRUE(registry.CreatePrivate());
        const std::string access = EncipherText("30000020001");
        // fromLatin1 maps each byte to one character. The access text is passed with its explicit
        // length so that every byte survives.
        registry.SetUser("ANNA", QString::fromLatin1(EncipherText("pw").c_str()),
                         QString::fromLatin1(access.data(), static_cast<qsizetype>(access.size())));
        ASSERT_TRUE(registry.Sync());
    }
    Registry registry(path);
    RegistryUserDirectory users(registry);
    EXPECT_EQ(users.UserValue("ANNA", "Access"), EncipherText("30000020001"));
    EXPECT_EQ(users.UserValue("ANNA", "Password"), EncipherText("pw"));
    EXPECT_EQ(users.StoreWarning(), "");
    struct stat st {};
    ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &st), 0);
    // After the write the file mode must be exactly 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a write keeps the file private";
    users.SetCurrentUser("NONE");
    ::chmod(path.toLocal8Bit().constData(), 0644);
    EXPECT_NE(users.StoreWarning().find("other users can read it"), std::string::npos);
}

} // namespace
} // namespace zk
