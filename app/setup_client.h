#pragma once
// ZKRtu's connection to the setup server (zksetup on D-Bus).
//
// Thread rule: calls on the thread that owns the client use the one connection it keeps;
// every other thread opens a connection of its own at its first call and keeps it until it
// ends, so port workers never share the main thread's connection. Every call has a time-out: a hung setup
// server makes the call fail instead of freezing the caller.
#include "app/condition_wait.h"
#include "app/setup_answer_watch.h"
#include "app/setup_dbus.h"
#include "core/setup_server.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zk {

struct SetupClientOptions {
    bool SystemBus = false;
    QString BusAddress;      // when set, this bus instead of the session or system bus
    int TimeoutMs = 10000;   // per call
    // After a call went unanswered: calls fail at once, and one trial call with
    // TrialTimeoutMs goes through every RetryMs until the setup server answers again.
    int TrialTimeoutMs = 2000;
    std::uint32_t RetryMs = SetupAnswerWatch::kDefaultRetryMs;
    const IClock* Clock = nullptr;  // the system clock when null
    QString Service = kSetupServiceName;
    QString Identity;        // this server's identity: events carrying it are its own
};

class SetupClient : public QObject, public ISetupServer {
    Q_OBJECT

public:
    using Options = SetupClientOptions;

    explicit SetupClient(Options options = {}, QObject* parent = nullptr);
    ~SetupClient() override;

    const Options& options() const { return options_; }

    // ConnectSetupServer: opens the kept connection and listens for the setup server's events.
    // True when the setup server runs (its name has an owner).
    bool Connect();
    // Whether the setup server's name has an owner right now.
    bool IsRunning();
    // True after a call went unanswered, until the setup server answers again.
    bool NotAnswering() const { return answers_.NotAnswering(); }

    std::optional<SetupArray> GetGeneral() override;
    std::optional<SetupArray> GetServer() override;
    std::optional<SetupArray> GetDataServer() override;
    std::optional<SetupArray> GetStation(const std::string& station) override;
    std::optional<SetupArray> GetSensor(const std::string& station, const std::string& sensor) override;
    std::optional<SetupArray> GetCom(const std::string& port) override;
    std::optional<SetupArray> GetPollGroup(const std::string& number) override;
    bool PutGeneral(const SetupArray& record) override;
    bool PutServer(const SetupArray& record) override;
    bool PutStation(const std::string& station, const SetupArray& record) override;
    bool PutSensor(const std::string& station, const std::string& sensor, const SetupArray& record) override;
    std::optional<std::string> GetValue(const std::string& key) override;
    bool PutValue(const std::string& key, const std::string& value) override;
    std::optional<bool> GetFlag(const std::string& key) override;
    bool RenameSensor(const std::string& station, const std::string& oldName, const std::string& newName) override;
    bool SetupChanged(const std::string& identity) override;
    bool UserLogin(const std::string& identity, const std::string& user, const std::string& access) override;
    std::optional<SetupUser> GetUser() override;
    std::optional<std::vector<SetupRecordEntry>> ListRecords(SetupRecordKind kind, const std::string& afterKey1,
                                                             const std::string& afterKey2) override;
    std::optional<std::vector<std::pair<std::string, std::string>>> ListValues(const std::string& afterKey) override;

    // Tells every client that the suite shuts down (event 3).
    bool AnnounceShutdown(const std::string& identity);

    // The server name the setup server serves ("" for none); nothing when it does not say
    // (a zksetup older than the method, or no answer).
    std::optional<std::string> ServedServerName();
    // Whether the setup server's shared database is reachable now, with the operator's line;
    // nothing when the setup server does not say.
    struct StoreState {
        bool reachable = true;
        std::string text;
    };
    std::optional<StoreState> StoreStatus();

signals:
    // Events of the setup server; `own` is true when the identity is Options::Identity, i.e.
    // this server caused the event itself.
    void SetupChangedEvent(const QString& identity, bool own);
    void ShutdownEvent(const QString& identity, bool own);
    void UserChangedEvent(const QString& identity, const QString& user, const QString& access, bool own);
    // The setup server's shared database went away or came back; `text` is the line for the
    // operator.
    void StoreStateEvent(bool reachable, const QString& text);
    // An event that claims to come from the setup server but was sent by another bus client
    // (which could otherwise log itself in with full rights, or shut the server down); it is
    // not passed on. `what` names the event and the sender.
    void ForeignEvent(const QString& what);

private slots:
    void OnChanged(const QString& identity, const QDBusMessage& message);
    void OnShutdown(const QString& identity, const QDBusMessage& message);
    void OnUserChanged(const QString& identity, const QString& user, const QString& access,
                       const QDBusMessage& message);
    void OnStoreState(bool reachable, const QString& text, const QDBusMessage& message);

public:
    // Whether `message` was sent by the connection that owns the setup server's name now.
    bool FromSetupServer(const QDBusMessage& message, const char* event);

private:
    std::optional<QVariantList> Call(const QString& method, const QVariantList& args = {});
    std::optional<SetupArray> CallRecord(const QString& method, const QVariantList& args = {});
    bool CallPut(const QString& method, QVariantList args, const SetupArray& record);
    QDBusConnection Open(const QString& name) const;
    QDBusConnection MainConnection();
    QDBusConnection ThisThreadConnection() const;
    bool OnOwnThread() const;

    Options options_;
    QString mainName_;
    bool mainOpen_ = false;
    bool listening_ = false;
    SetupAnswerWatch answers_;
    std::uint64_t serial_;  // tells the worker threads' connections which client opened them
};

// StartSetupServer(start): the setup server runs when its name has an owner. With `start`
// allowed and no owner, zksetup is started (from the program folder, else from PATH) and
// the name is looked for again once a second, at most 11 times. The pieces are injectable
// so that the schedule is tested on a manual executor.
struct SetupStarter {
    std::function<bool()> IsRunning;
    std::function<bool(const std::string& commandLine)> Run;  // RunProgram by default
    std::string ProgramFolder;  // the folder of the running program
    std::string Arguments;      // extra arguments for zksetup, e.g. "--system"
};

inline constexpr int kSetupStartChecks = 11;
inline constexpr std::chrono::milliseconds kSetupStartLook{1000};

// `done` learns whether the setup server runs: at once when it ran already or cannot be
// started, else from the look of `wait` (on its executor) that finds its name or is the last.
// The thread is not held meanwhile; cancelling `wait` drops `done`.
void StartSetupServer(bool start, const SetupStarter& starter, ConditionWait& wait,
                      std::function<void(bool running)> done);

// A starter for `client`'s bus with the real program start; a server with an own name
// starts zksetup with "--server NAME" so that it serves that server's record.
SetupStarter MakeSetupStarter(SetupClient& client, const std::string& serverName = {});

// The command line that starts zksetup: programFolder/zksetup when it is there (or, from a
// build tree, programFolder/../tools/zksetup/zksetup), else the
// bare name for a PATH search.
std::string SetupServerCommandLine(const std::string& programFolder, const std::string& arguments);

} // namespace zk
