#pragma once
// The lifecycle's way to the setup server over D-Bus: make sure zksetup runs (starting it
// when allowed), connect, and pass its events on to the lifecycle until shutdown.
#include <QObject>

#include <memory>
#include <string>

#include "app/rtu_lifecycle.h"
#include "app/setup_client.h"

namespace zk {

// The status line for a setup server that serves another server's record than this server's
// own name (`served` as its ServerName method says); empty when they agree.
std::string ServedNameMismatchLine(const std::string& served, const std::string& own);

class DBusSetupConnection final : public QObject, public ISetupConnection {
    Q_OBJECT
public:
    // `starter` decides how zksetup is found and started; MakeSetupStarter(client) when empty.
    DBusSetupConnection(SetupClientOptions options, QObject* parent = nullptr);

    void SetStarter(SetupStarter starter) { starter_ = std::move(starter); hasStarter_ = true; }
    // Events go to `lifecycle` from Connect() on until Release().
    void SetLifecycle(RtuLifecycle* lifecycle) { lifecycle_ = lifecycle; }
    // Where the lines about the setup server go (the name it serves, its database's state);
    // the lifecycle's status when not set.
    void SetStatus(IStatusSink* status) { status_ = status; }
    // The own server name, compared with the one the setup server serves.
    void SetServerName(std::string name) { serverName_ = std::move(name); }
    SetupClient& Client() { return client_; }

    void Connect(IExecutor& executor, std::function<void(ISetupServer*)> connected) override;
    void Release() override;
    void Restart(IExecutor& executor, std::function<void(bool running)> done) override;

private:
    // Makes sure zksetup runs (starting it when absent); `done` learns whether it does.
    void EnsureRunning(IExecutor& executor, std::function<void(bool running)> done);
    // Once connected: says when the setup server serves another server's record, and when its
    // shared database is away.
    void LookAtSetupServer();
    void Post(const std::string& line);

    SetupClient client_;
    SetupStarter starter_;
    bool hasStarter_ = false;
    RtuLifecycle* lifecycle_ = nullptr;
    IStatusSink* status_ = nullptr;
    std::string serverName_;
    bool listening_ = false;
    // The looks for a zksetup just started, on the executor of the call that started it.
    std::unique_ptr<ConditionWait> startWait_;
};

} // namespace zk
