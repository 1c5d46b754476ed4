#pragma once
// The automation object as a part of the server: on the bus once the databases exist, the
// heartbeat event from the lifecycle's heartbeat timer, and the shutdown announcement when an
// orderly shutdown begins.
#include <QDBusConnection>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/rtu_lifecycle.h"
#include "app/server_parts.h"
#include "frontends/automation_bus.h"
#include "platform/executor.h"

namespace zk {

class AutomationPart final : public IServerPart {
public:
    // PauseDataStore(pause): pauses (true) or resumes (false) the data store program's
    // storage. Returns an empty text when done, otherwise why not; the client gets that text
    // as the error org.zkrtu.ZKRtu.Automation1.Error.DataStore. Without a hook every call
    // fails with "data store not available".
    using PauseDataStoreHook = std::function<std::string(bool pause)>;

    // Clients get a moment to react to the shutdown announcement before the automation
    // object leaves the bus.
    static constexpr std::chrono::milliseconds kShutdownPause{500};

    explicit AutomationPart(QDBusConnection bus, PauseDataStoreHook pauseDataStore = {});
    ~AutomationPart() override;

    // May be set (or replaced) at any time; calls after it use the new hook.
    void SetPauseDataStore(PauseDataStoreHook hook) { pauseDataStore_ = std::move(hook); }
    // Null before Start.
    TAutomationService* Service() { return service_.get(); }

    void Start(RtuLifecycle& lifecycle) override;
    void HeartBeat() override;
    void ShutdownStarting(const std::string& serverIdentity) override;

private:
    QDBusConnection bus_;
    PauseDataStoreHook pauseDataStore_;
    RtuLifecycle* lifecycle_ = nullptr;
    std::unique_ptr<TAutomationService> service_;
    ExitHold exitHold_;   // from the shutdown announcement until the service has stopped
    Timer stop_;          // the service's stop once the clients had their moment
};

} // namespace zk
