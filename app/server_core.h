#pragma once
// The server without its windows: the status log, the single-instance name, the setup
// server connection, the lifecycle with its databases, the DDE-style service, the port
// runtimes on their executor, and the poll groups — composed with Qt Core and Qt D-Bus only.
// `zkrtu --headless` runs this alone; the windowed program builds the same core and adds
// the main window (as the lifecycle's shell), the monitor windows and the schedule panel,
// which attach to the core's port runtimes and poll groups and own nothing the server needs.
//
// Two steps, because the window needs the core's status sink before the lifecycle can be
// given the window: construct, then Build with the shell.
#include <QObject>
#include <QString>

#include <memory>
#include <string>

#include "app/rtu_lifecycle.h"
#include "app/rtu_shell.h"
#include "app/single_instance.h"
#include "app/status_log.h"
#include "app/status_router.h"
#include "frontends/port_registry.h"
#include "platform/executor.h"
#include "platform/qt/bus_choice.h"
#include "platform/qt/registry.h"

namespace zk {

class DBusSetupConnection;
class DataStorePart;
class RegistryUserDirectory;
class UserStoreWatcher;
class TerminationSignals;
class TPollGroups;
class TPortRuntimes;

struct ServerCoreOptions {
    bool debug = false;
    QString registryPath;             // empty: DefaultRegistryPath()
    // The executors; null: the core's own (the Qt loop for the lifecycle, an Asio thread for
    // the ports). Tests pass ManualExecutors.
    IExecutor* mainExecutor = nullptr;
    IExecutor* portExecutor = nullptr;
    bool statusToStderr = true;
    BusKind bus = BusKind::Session;   // --system: every service and client on the system bus
    std::string serverName;           // --server NAME; empty: the registry's Settings/ServerName
};

class ServerCore final : public QObject {
    Q_OBJECT
public:
    // Made after the application object; names the application and takes the locale's
    // date and time separators.
    explicit ServerCore(ServerCoreOptions options, QObject* parent = nullptr);
    ~ServerCore() override;

    // Claims the single-instance name. False: the program must exit with `exitCode`
    // (another ZK Rtu runs and was asked to come to the front, or the name is taken).
    bool ClaimInstance(int& exitCode);

    // Makes the lifecycle with its shell and the parts that plug into it, the port runtimes
    // and the poll groups. `headless`: the ports' lines go to the status window's router (the
    // console); otherwise to the log file only, the monitor windows showing them.
    void Build(IRtuShell& shell, bool headless);
    // FormCreate now, FormShow once the event loop runs.
    void Start();

    Registry& Settings() { return registry_; }
    // The own server name: --server, else the registry's; empty when neither names one.
    const std::string& OwnServerName() const { return ownServerName_; }
    const QString& Home() const { return home_; }
    StatusLogFile& Log() { return log_; }
    StatusRouter& Status() { return router_; }
    RtuLifecycle& Lifecycle() { return *lifecycle_; }
    TPortRegistry& Ports() { return ports_; }
    TPortRuntimes& PortRuntimes() { return *runtimes_; }
    TPollGroups& PollGroups() { return *pollGroups_; }
    IExecutor& MainExecutor() { return *mainExecutor_; }
    IExecutor& PortExecutor() { return *portExecutor_; }
    SingleInstance& Instance() { return *single_; }
    // The data store watchdog; its Pause() is the pause request (set by Build).
    DataStorePart* DataStore() { return dataStore_; }

private:
    ServerCoreOptions options_;
    std::unique_ptr<IExecutor> ownMain_;
    std::unique_ptr<IExecutor> ownPorts_;
    IExecutor* mainExecutor_;
    IExecutor* portExecutor_;
    Registry registry_;
    QString home_;
    std::string ownServerName_;
    StatusLogFile log_;
    StatusRouter router_;
    std::unique_ptr<SingleInstance> single_;
    std::unique_ptr<DBusSetupConnection> setup_;
    TPortRegistry ports_;   // the port runtimes by port name
    std::unique_ptr<RegistryUserDirectory> users_;
    std::unique_ptr<UserStoreWatcher> usersWatcher_;
    std::unique_ptr<RtuLifecycle> lifecycle_;
    std::unique_ptr<TPortRuntimes> runtimes_;
    std::unique_ptr<TPollGroups> pollGroups_;
    std::unique_ptr<TerminationSignals> termination_;
    DataStorePart* dataStore_ = nullptr;   // owned by the lifecycle
};

// The shell of a server without windows: status lines go to the log (the router always has
// it), the caption is remembered, and closing the "main window" runs the orderly shutdown
// and ends the event loop.
class THeadlessShell final : public QObject, public IRtuShell {
    Q_OBJECT
public:
    explicit THeadlessShell(QObject* parent = nullptr) : QObject(parent) {}
    void Bind(RtuLifecycle* lifecycle) { lifecycle_ = lifecycle; }

    void ShowNewStatusWindow() override {}
    void BringStatusToFront() override {}
    bool StatusWindowOpen() const override { return true; }
    void CloseAllChildWindows() override {}
    int ChildWindowCount() const override { return 0; }
    void DisableSetupActions() override {}
    void DisableMainActions() override {}
    void SetWindowStateNormal() override {}
    void RestoreAndActivate() override {}
    std::string Caption() const override { return caption_; }
    void SetCaption(const std::string& caption) override { caption_ = caption; }
    void CascadeChildren() override {}
    void CloseMainWindow() override;
    void ShowUser(const std::string&) override {}
    void SetLoginAction(const std::string&, bool) override {}

    // The orderly shutdown has ended, every part has stopped.
    bool Closed() const { return closed_; }

signals:
    void closed();

private:
    RtuLifecycle* lifecycle_ = nullptr;
    std::string caption_ = "ZK Rtu";
    bool closing_ = false;   // the shutdown runs; a second close request is not another
    bool closed_ = false;
};

} // namespace zk
