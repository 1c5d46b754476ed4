#include "app/automation_part.h"

#include "app/rtu_lifecycle.h"
#include "app/server_identity.h"
#include "core/rating_tables.h"

namespace zk {

AutomationPart::AutomationPart(QDBusConnection bus, PauseDataStoreHook pauseDataStore)
    : bus_(std::move(bus)), pauseDataStore_(std::move(pauseDataStore)) {}

AutomationPart::~AutomationPart() {
    // At the program's end the pause may not have run out: the service stops now.
    stop_.Cancel();
    service_.reset();
}

void AutomationPart::Start(RtuLifecycle& lifecycle) {
    lifecycle_ = &lifecycle;
    TComHooks hooks;
    // Reinitialization runs on the lifecycle's executor after the answer, not inside the
    // call: it may wait for the ports longer than a client waits for an answer, and a burst
    // of requests folds into one reload.
    hooks.reinitialize = [&lifecycle]() -> std::string {
        if (lifecycle.Halted()) return "it is halted because ZK Setup is not running";
        lifecycle.RequestReinitialize();
        return {};
    };
    hooks.clearTables = [] { ClearTableCache(); };
    hooks.pauseDataStore = [this](bool pause) -> std::string {
        return pauseDataStore_ ? pauseDataStore_(pause) : std::string(kNoDataStore);
    };
    service_ = std::make_unique<TAutomationService>(
        TAutomationService::TParts{kServerIdentity, lifecycle.Data(), lifecycle.Status(), lifecycle.Executor().Clock(),
                                   std::move(hooks)},
        bus_, lifecycle.Catalogue());
    if (!service_->Start()) lifecycle.Status().PostStatus("Automation object not registered: " + service_->LastError());
}

void AutomationPart::HeartBeat() {
    if (service_ && service_->IsRunning()) service_->Com().RaiseHeartBeat();
}

void AutomationPart::ShutdownStarting(const std::string&) {
    if (!service_ || !service_->IsRunning()) return;
    service_->Com().AnnounceShutdown();
    service_->Flush();
    if (!lifecycle_) {
        service_->Stop();
        return;
    }
    // The name stays on the bus for the pause, and the main thread serves meanwhile; the
    // program does not end before the service has stopped.
    exitHold_ = lifecycle_->HoldExit();
    stop_ = lifecycle_->Executor().Schedule(kShutdownPause, [this] {
        service_->Stop();
        exitHold_.Release();
    });
}

} // namespace zk
