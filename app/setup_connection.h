#pragma once
// The lifecycle's way to the setup server over D-Bus: make sure zksetup runs (starting it
// when allowed), connect, and pass its events on to the lifecycle until shutdown.
#include <QObject>

#include <memory>
#include <string>

#include "app/rtu_lifecycle.h"
#include "app/setup_client.h"

namespace zk {

class DBusSetupConnection final : public QObject, public ISetupConnection {
    Q_OBJECT
public:
    // `starter` decides how zksetup is found and started; MakeSetupStarter(client) when empty.
    DBusSetupConnection(SetupClientOptions options, QObject* parent = nullptr);

    void SetStarter(SetupStarter starter) { starter_ = std::move(starter); hasStarter_ = true; }
    // Events go to `lifecycle` from Connect() on until Release().
    void SetLifecycle(RtuLifecycle* lifecycle) { lifecycle_ = lifecycle; }
    SetupClient& Client() { return client_; }

    ISetupServer* Connect() override;
    void Release() override;
    bool Restart() override;

private:
    SetupClient client_;
    SetupStarter starter_;
    bool hasStarter_ = false;
    RtuLifecycle* lifecycle_ = nullptr;
    bool listening_ = false;
};

} // namespace zk
