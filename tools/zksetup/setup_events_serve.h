#pragma once
// A zksetup whose setup lives in a database shared by several servers: the outage copy over
// the shared store, the events to and from the other machines, both joined to the service.
#include "tools/zksetup/fallback_setup_store.h"
#include "tools/zksetup/login_user_mirror.h"
#include "tools/zksetup/setup_events.h"

#include <QString>

#include <functional>
#include <memory>
#include <string>

namespace zk {

class SetupService;

struct SharedSetupParts {
    // The shared database's conninfo, for the event connection and the reachability probe;
    // empty: no events across machines (a test of the outage copy alone).
    std::string conninfo;
    FallbackSetupStore::OpenPrimary open;
    // Default: PostgresReachable(conninfo).
    std::function<bool()> probe;
    std::string copyPath;
    // The machine's registry, which takes the shared login users; empty: they are left alone.
    QString registryPath;
};

class SharedSetup {
public:
    // Throws SetupStoreError when the database is away and there is no copy to serve from.
    SharedSetup(SharedSetupParts parts, IExecutor& executor);
    SharedSetup(const SharedSetup&) = delete;
    SharedSetup& operator=(const SharedSetup&) = delete;

    ISetupStore& Store() { return *store_; }
    FallbackSetupStore& Fallback() { return *store_; }
    SetupEventBridge* Bridge() { return bridge_.get(); }
    // The service's events go to the other machines, theirs come out as its signals, and it
    // answers StoreStatus and signals StoreState. Once, before serving.
    void Attach(SetupService& service);

private:
    void OnEvent(const SetupEvent& event);
    void ScheduleRefresh();
    void MirrorUsers();

    IExecutor& executor_;
    SetupService* service_ = nullptr;
    bool eventsLost_ = false;  // the event connection alone was lost, and that was reported
    std::unique_ptr<FallbackSetupStore> store_;
    std::unique_ptr<SetupEventBridge> bridge_;
    std::unique_ptr<LoginUserMirror> users_;
    Timer refresh_;  // the copy's refresh after other servers' changes; cancelled first
};

// The local copy's default path: <home>/zksetup-cache-<server name, or "default">.db.
std::string DefaultSetupCachePath(const QString& home, const std::string& serverName);

// How zksetup serves a store on its bus, with a hook that joins the service to more before
// it is registered (main's Serve).
using ServeOnBus = std::function<int(ISetupStore& store, const std::function<void(SetupService&)>& attach)>;
// Serves a shared setup: `open` opens the shared store (throws when it cannot be reached),
// `conninfo` is its database, `copyPath` the local copy.
// `registryPath` the machine's registry, which takes the shared login users.
int ServeShared(const std::string& conninfo, FallbackSetupStore::OpenPrimary open, const std::string& copyPath,
                const QString& registryPath, const ServeOnBus& serve);

} // namespace zk
