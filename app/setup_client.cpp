/*
 * Sends each setup request as a blocking D-Bus method call to the setup server and returns the
 * reply's arguments, or nothing on refusal, error, time-out or a reply of the wrong shape. Call
 * picks the owner thread's kept main connection, or on a worker the thread's own connection from
 * ThreadConnection. SetupAnswerWatch gates every call, so that after one silent call the later
 * calls fail at once. Signals arrive on the main connection, are checked against the current owner
 * of the service name, and are re-emitted as Qt signals. Free functions build zksetup's command
 * line and start it, then look for its name through a ConditionWait.
 */
#include "app/setup_client.h"

#include "app/server_name.h"
#include "core/setup_cache.h"
#include "platform/process.h"
#include "platform/qt/bus_name.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <chrono>
#include <filesystem>
#include <unistd.h>

namespace zk {
namespace {

// Qt treats a second connectToBus with a name it already holds as the same connection, so every
// connection gets a fresh name from this counter, shared by all clients and threads.
std::atomic<unsigned> g_connectionSerial{0};

QString NewConnectionName(const char* role) {
    // Pre-increment makes the first names "zk-setup-main-1", then "zk-setup-call-2", and so on.
    return QStringLiteral("zk-setup-%1-%2").arg(QLatin1String(role)).arg(++g_connectionSerial);
}

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Starts at 0 and is pre-incremented, so clients get serials from 1 upward and a
// ThreadConnection's initial client_ of 0 matches none of them.
std::atomic<std::uint64_t> g_clientSerial{0};

// What a setup server on a shared database adds: the name it serves and the state of the
// database. An older zksetup has neither; the client then assumes a reachable store.
const QString kServerNameMethod = QStringLiteral("ServerName");
const QString kStoreStatusMethod = QStringLiteral("StoreStatus");
constexpr const char* kStoreStateSignal = "StoreState";

// A worker thread's own connection: opened at the thread's first call, kept for the calls
// that follow (a per-value path on port workers: opening a connection costs several times
// the call itself), and closed when the thread ends. Opened anew for another client, or
// when the bus dropped it.
class ThreadConnection {
public:
    ThreadConnection() = default;
    ThreadConnection(const ThreadConnection&) = delete;
    ThreadConnection& operator=(const ThreadConnection&) = delete;
    ~ThreadConnection() { Close(); }

    template <class OpenFn>
    QDBusConnection& For(std::uint64_t client, OpenFn open) {
        // Reopens in three cases: nothing open yet, a different client than the one that opened
        // it, or the bus dropped the connection.
        if (!connection_ || client_ != client || !connection_->isConnected()) {
            // The old named connection is released before a new one under a new name takes its
            // place, so a thread holds at most one.
            Close();
            name_ = NewConnectionName("call");
            connection_.emplace(open(name_));
            client_ = client;
        }
        return *connection_;
    }

private:
    void Close() {
        if (!connection_) return;
        connection_.reset();
        QDBusConnection::disconnectFromBus(name_);
    }

    std::optional<QDBusConnection> connection_;
    QString name_;
    std::uint64_t client_ = 0;
};

// thread_local gives each thread one ThreadConnection, destroyed at thread exit, which closes it.
// A thread that alternates between two clients therefore reopens at every switch.
QDBusConnection& WorkerConnection(std::uint64_t client, const std::function<QDBusConnection(const QString&)>& open) {
    thread_local ThreadConnection connection;
    return connection.For(client, open);
}

} // namespace

// The connection name is chosen here, but the main connection only opens at the first
// MainConnection call. Clock falls back to the system clock when Options::Clock is null.
SetupClient::SetupClient(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      mainName_(NewConnectionName("main")),
      answers_(options_.Clock ? *options_.Clock : SystemClock::Instance(), options_.RetryMs),
      serial_(++g_clientSerial) {}

SetupClient::~SetupClient() {
    // mainName_ is only released if MainConnection ever registered it.
    if (mainOpen_) QDBusConnection::disconnectFromBus(mainName_);
}

QDBusConnection SetupClient::Open(const QString& name) const {
    // A set BusAddress wins over the SystemBus flag.
    if (!options_.BusAddress.isEmpty()) return QDBusConnection::connectToBus(options_.BusAddress, name);
    return QDBusConnection::connectToBus(options_.SystemBus ? QDBusConnection::SystemBus : QDBusConnection::SessionBus,
                                         name);
}

QDBusConnection SetupClient::MainConnection() {
    if (!mainOpen_) {
        // The returned handle is dropped: Qt keeps the named connection, and the line below
        // fetches it by name.
        Open(mainName_);
        mainOpen_ = true;
    }
    return QDBusConnection(mainName_);
}

QDBusConnection SetupClient::ThisThreadConnection() const {
    // The lambda lets ThreadConnection open with this client's bus settings only when it must
    // reopen.
    return WorkerConnection(serial_, [this](const QString& name) { return Open(name); });
}

// thread() is the QObject's thread affinity, so a client moved to another thread uses the main
// connection there.
bool SetupClient::OnOwnThread() const { return QThread::currentThread() == thread(); }

bool SetupClient::Connect() {
    QDBusConnection bus = MainConnection();
    if (!bus.isConnected()) return false;
    // The four subscriptions are made only once; listening_ stays false unless every one
    // succeeded, so a later Connect makes them again.
    if (!listening_) {
        const QString& s = options_.Service;
        bool ok = bus.connect(s, kSetupObjectPath, kSetupInterface, kSetupChangedSignal, this,
                              SLOT(OnChanged(QString, QDBusMessage)));
        ok = bus.connect(s, kSetupObjectPath, kSetupInterface, kSetupShutdownSignal, this,
                         SLOT(OnShutdown(QString, QDBusMessage))) && ok;
        ok = bus.connect(s, kSetupObjectPath, kSetupInterface, kSetupUserChangedSignal, this,
                         SLOT(OnUserChanged(QString, QString, QString, QDBusMessage))) && ok;
        ok = bus.connect(s, kSetupObjectPath, kSetupInterface, kStoreStateSignal, this,
                         SLOT(OnStoreState(bool, QString, QDBusMessage))) && ok;
        listening_ = ok;
    }
    // The result reflects whether the name has an owner now, whatever became of the subscriptions.
    return IsRunning();
}

bool SetupClient::IsRunning() {
    // Callable from any thread: the owner thread asks through the main connection, others through
    // their own.
    return BusNameHasOwner(OnOwnThread() ? MainConnection() : ThisThreadConnection(), options_.Service);
}

std::optional<QVariantList> SetupClient::Call(const QString& method, const QVariantList& args) {
    auto message = QDBusMessage::createMethodCall(options_.Service, kSetupObjectPath, kSetupInterface, method);
    message.setArguments(args);
    // The gate is consulted before any bus traffic; a Refuse returns nothing without touching the
    // connection.
    const SetupAnswerWatch::Gate gate = answers_.Before();
    if (gate == SetupAnswerWatch::Gate::Refuse) return std::nullopt;
    // A trial waits the shorter of the two times: with TimeoutMs 10000 and TrialTimeoutMs 2000 it
    // waits 2000 ms; with TimeoutMs 1000 it waits 1000 ms.
    const int timeoutMs = gate == SetupAnswerWatch::Gate::Trial ? std::min(options_.TrialTimeoutMs, options_.TimeoutMs)
                                                                : options_.TimeoutMs;
    auto send = [&](QDBusConnection& bus) -> std::optional<QVariantList> {
        // A disconnected bus reports nothing to the watch, so a Trial handed out here leaves the
        // gate closed until the next retry period.
        if (!bus.isConnected()) return std::nullopt;
        // Block (not BlockWithGui): no events are handled re-entrantly during the call.
        QDBusMessage reply = bus.call(message, QDBus::Block, timeoutMs);
        if (reply.type() == QDBusMessage::ErrorMessage) {
            // Only silence closes the gate: a refusal or a missing server answers at once.
            const QString name = reply.errorName();
            if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
                name == QLatin1String("org.freedesktop.DBus.Error.Timeout"))
                answers_.NoAnswer();
            else
                answers_.Answered();
            return std::nullopt;
        }
        answers_.Answered();
        // The server did answer, so the gate is open, but only a method reply carries arguments.
        if (reply.type() != QDBusMessage::ReplyMessage) return std::nullopt;
        return reply.arguments();
    };
    QDBusConnection bus = OnOwnThread() ? MainConnection() : ThisThreadConnection();
    return send(bus);
}

std::optional<SetupArray> SetupClient::CallRecord(const QString& method, const QVariantList& args) {
    auto reply = Call(method, args);
    // Exactly one argument, the record, is expected; any other count is no record.
    if (!reply || reply->size() != 1) return std::nullopt;
    return FromDBusArray(reply->at(0));
}

bool SetupClient::CallPut(const QString& method, QVariantList args, const SetupArray& record) {
    // The record always goes last, after the key arguments: PutSensor sends (station, sensor,
    // record).
    args.push_back(QVariant::fromValue(ToDBusArray(record)));
    // Success is any reply at all; its contents are not read.
    return Call(method, args).has_value();
}

std::optional<SetupArray> SetupClient::GetGeneral() { return CallRecord(QStringLiteral("GetGeneral")); }
std::optional<SetupArray> SetupClient::GetServer() { return CallRecord(QStringLiteral("GetServer")); }
std::optional<SetupArray> SetupClient::GetDataServer() { return CallRecord(QStringLiteral("GetDataServer")); }
std::optional<SetupArray> SetupClient::GetStation(const std::string& station) {
    return CallRecord(QStringLiteral("GetStation"), {Q(station)});
}
std::optional<SetupArray> SetupClient::GetSensor(const std::string& station, const std::string& sensor) {
    return CallRecord(QStringLiteral("GetSensor"), {Q(station), Q(sensor)});
}
std::optional<std::vector<SetupRecordEntry>> SetupClient::ListRecords(SetupRecordKind kind, const std::string& afterKey1,
                                                                      const std::string& afterKey2) {
    // The kind travels as its name, and afterKey1/afterKey2 let the caller ask for the page after
    // a given key.
    auto reply = Call(QStringLiteral("ListRecords"), {Q(std::string(SetupRecordKindName(kind))), Q(afterKey1), Q(afterKey2)});
    if (!reply || reply->size() != 1 || reply->at(0).metaType().id() != QMetaType::QByteArray) return std::nullopt;
    // An answer of another shape is no listing.
    const QByteArray bytes = reply->at(0).toByteArray();
    // The byte array is viewed in place, not copied, for unpacking.
    return UnpackRecordPage(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

std::optional<std::vector<std::pair<std::string, std::string>>> SetupClient::ListValues(const std::string& afterKey) {
    auto reply = Call(QStringLiteral("ListValues"), {Q(afterKey)});
    if (!reply || reply->size() != 1 || reply->at(0).metaType().id() != QMetaType::QStringList) return std::nullopt;
    const QStringList flat = reply->at(0).toStringList();
    // Key and value, one pair after the other; an answer of another shape is no listing.
    if (flat.size() % 2 != 0) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> page;
    page.reserve(static_cast<std::size_t>(flat.size() / 2));
    for (qsizetype i = 0; i < flat.size(); i += 2) page.emplace_back(flat[i].toStdString(), flat[i + 1].toStdString());
    return page;
}

std::optional<SetupArray> SetupClient::GetCom(const std::string& port) {
    return CallRecord(QStringLiteral("GetCom"), {Q(port)});
}
std::optional<SetupArray> SetupClient::GetPollGroup(const std::string& number) {
    return CallRecord(QStringLiteral("GetPollGroup"), {Q(number)});
}

bool SetupClient::PutGeneral(const SetupArray& r) { return CallPut(QStringLiteral("PutGeneral"), {}, r); }
bool SetupClient::PutServer(const SetupArray& r) { return CallPut(QStringLiteral("PutServer"), {}, r); }
bool SetupClient::PutStation(const std::string& station, const SetupArray& r) {
    return CallPut(QStringLiteral("PutStation"), {Q(station)}, r);
}
bool SetupClient::PutSensor(const std::string& station, const std::string& sensor, const SetupArray& r) {
    return CallPut(QStringLiteral("PutSensor"), {Q(station), Q(sensor)}, r);
}

std::optional<std::string> SetupClient::GetValue(const std::string& key) {
    auto reply = Call(QStringLiteral("GetValue"), {Q(key)});
    if (!reply || reply->size() != 1 || reply->at(0).metaType().id() != QMetaType::QString) return std::nullopt;
    return reply->at(0).toString().toStdString();
}

bool SetupClient::PutValue(const std::string& key, const std::string& value) {
    return Call(QStringLiteral("PutValue"), {Q(key), Q(value)}).has_value();
}

std::optional<bool> SetupClient::GetFlag(const std::string& key) {
    auto reply = Call(QStringLiteral("GetFlag"), {Q(key)});
    if (!reply || reply->size() != 1 || reply->at(0).metaType().id() != QMetaType::Bool) return std::nullopt;
    return reply->at(0).toBool();
}

bool SetupClient::RenameSensor(const std::string& station, const std::string& oldName, const std::string& newName) {
    return Call(QStringLiteral("RenameSensor"), {Q(station), Q(oldName), Q(newName)}).has_value();
}

bool SetupClient::SetupChanged(const std::string& identity) {
    // True means the server replied; the signal it may send in turn comes back through OnChanged.
    return Call(QStringLiteral("SetupChanged"), {Q(identity)}).has_value();
}

bool SetupClient::AnnounceShutdown(const std::string& identity) {
    return Call(QStringLiteral("AnnounceShutdown"), {Q(identity)}).has_value();
}

std::optional<std::string> SetupClient::ServedServerName() {
    auto reply = Call(kServerNameMethod);
    if (!reply || reply->size() != 1 || reply->at(0).metaType().id() != QMetaType::QString) return std::nullopt;
    return reply->at(0).toString().toStdString();
}

std::optional<SetupClient::StoreState> SetupClient::StoreStatus() {
    auto reply = Call(kStoreStatusMethod);
    // Only the first argument's type is checked; the second is converted with toString whatever it
    // holds.
    if (!reply || reply->size() != 2 || reply->at(0).metaType().id() != QMetaType::Bool) return std::nullopt;
    return StoreState{reply->at(0).toBool(), reply->at(1).toString().toStdString()};
}

// The enciphered access text uses all 256 byte values: on the bus each byte is one
// character (Latin-1), so that it arrives as it was sent. (A NUL byte cannot travel in a
// D-Bus text and ends it there; the rest of a custom text is lost, which grants less.)
bool SetupClient::UserLogin(const std::string& identity, const std::string& user, const std::string& access) {
    return Call(QStringLiteral("UserLogin"), {Q(identity), Q(user), EncipheredToBus(access)}).has_value();
}

std::optional<SetupUser> SetupClient::GetUser() {
    auto reply = Call(QStringLiteral("GetUser"));
    if (!reply || reply->size() != 2) return std::nullopt;
    // The access text is converted back from the bus's Latin-1 form that UserLogin used to send
    // it.
    return SetupUser{reply->at(0).toString().toStdString(), EncipheredFromBus(reply->at(1).toString())};
}

bool SetupClient::FromSetupServer(const QDBusMessage& message, const char* event) {
    // Any client on the bus can send a signal with the setup server's path and interface;
    // only the owner of the well-known name speaks for it.
    QDBusConnection bus = MainConnection();
    // message.service() is the sender's unique bus name, compared with the unique name that owns
    // Service.
    const QString sender = message.service();
    QString owner;
    // The owner is asked for afresh on each event, a blocking call to the bus daemon, so a
    // restarted server's new connection is recognised.
    if (bus.isConnected() && bus.interface()) {
        const QDBusReply<QString> reply = bus.interface()->serviceOwner(options_.Service);
        if (reply.isValid()) owner = reply.value();
    }
    // If the owner lookup fails, owner stays empty and the event is refused, as is one with no
    // sender.
    if (!sender.isEmpty() && sender == owner) return true;
    // For example: "shutdown event from :1.42, which is not the setup server …" followed by the
    // service name.
    emit ForeignEvent(QStringLiteral("%1 event from %2, which is not the setup server %3")
                          .arg(QLatin1String(event), sender.isEmpty() ? QStringLiteral("an unnamed sender") : sender,
                               options_.Service));
    return false;
}

void SetupClient::OnChanged(const QString& identity, const QDBusMessage& message) {
    if (!FromSetupServer(message, "setup change")) return;
    // `own` compares the identity exactly, letter case included.
    emit SetupChangedEvent(identity, identity == options_.Identity);
}

void SetupClient::OnShutdown(const QString& identity, const QDBusMessage& message) {
    if (!FromSetupServer(message, "shutdown")) return;
    emit ShutdownEvent(identity, identity == options_.Identity);
}

void SetupClient::OnUserChanged(const QString& identity, const QString& user, const QString& access,
                                const QDBusMessage& message) {
    if (!FromSetupServer(message, "user change")) return;
    emit UserChangedEvent(identity, user, access, identity == options_.Identity);
}

void SetupClient::OnStoreState(bool reachable, const QString& text, const QDBusMessage& message) {
    if (!FromSetupServer(message, "store state")) return;
    // A store-state event carries no identity, so it has no `own` flag.
    emit StoreStateEvent(reachable, text);
}

std::string SetupServerCommandLine(const std::string& programFolder, const std::string& arguments) {
    namespace fs = std::filesystem;
    std::string program = "zksetup";
    // For programFolder "/opt/zk/bin" the candidates are /opt/zk/bin/zksetup and
    // /opt/zk/tools/zksetup/zksetup, tried in that order.
    if (!programFolder.empty()) {
        // Installed, zksetup sits beside the server; in a build tree the server is in ui/ and
        // zksetup in tools/zksetup/.
        const fs::path folder(programFolder);
        for (const fs::path& candidate : {folder / "zksetup", folder.parent_path() / "tools" / "zksetup" / "zksetup"}) {
            std::error_code ec;
            // Both a regular file and executable by this process; the error_code overload makes a
            // failed check count as absent instead of throwing.
            if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
                // Quoted so that a folder with spaces survives the shell.
                program = "\"" + candidate.string() + "\"";
                break;
            }
        }
    }
    // For example "\"/opt/zk/bin/zksetup\" --system", or plain "zksetup" when nothing was found.
    return arguments.empty() ? program : program + " " + arguments;
}

void StartSetupServer(bool start, const SetupStarter& starter, ConditionWait& wait,
                      std::function<void(bool running)> done) {
    // Three outcomes: already running gives true at once; not allowed to start, or the start
    // failed, gives false at once; else `done` is handed to the wait.
    if (starter.IsRunning()) {
        done(true);
        return;
    }
    if (!start || !starter.Run(SetupServerCommandLine(starter.ProgramFolder, starter.Arguments))) {
        done(false);
        return;
    }
    // From here `wait` owns `done` and looks kSetupStartChecks times, kSetupStartLook apart.
    wait.Start(kSetupStartLook, kSetupStartChecks, starter.IsRunning, std::move(done));
}

SetupStarter MakeSetupStarter(SetupClient& client, const std::string& serverName) {
    SetupStarter s;
    // Captures `client` by reference: the starter must not outlive the client.
    s.IsRunning = [&client] { return client.IsRunning(); };
    s.Run = [](const std::string& commandLine) { return RunProgram(commandLine, ShowState::Minimized); };
    // Without an application object the folder is empty and the command falls back to a PATH
    // search.
    s.ProgramFolder = QCoreApplication::instance() ? QCoreApplication::applicationDirPath().toStdString() : "";
    s.Arguments = WithServerNameArgument(client.options().SystemBus ? "--system" : "", serverName);
    return s;
}

} // namespace zk
