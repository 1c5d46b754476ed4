#pragma once
// The poll group runner's view of the running server: the lifecycle's setup, databases and
// status window, the dispatcher's station cache, the port monitors and the command language.
// The port monitors and the command language are plugged in by the parts that build them;
// until then a run reports every station as not reachable.
#include <functional>
#include <memory>
#include <string>

#include "app/poll_clients.h"
#include "app/poll_group.h"
#include "dialogue/station_route.h"

namespace zk {

class ICommandHost;
class IPortRouter;
class RtuLifecycle;
class TCommandDispatcher;

class RtuPollHost final : public IPollRunHost {
public:
    using CommandExecutor = std::function<bool(const std::string& command, const std::string& value)>;

    RtuPollHost(RtuLifecycle& lifecycle, ICommandHost& stations, TClientProbe& clients);
    ~RtuPollHost() override;

    // The directory the runs queue through; when it is also the port router, control
    // commands can go through a dispatcher of our own.
    void SetPorts(IPortDirectory* ports) { ports_ = ports; }
    // The command language the clients use. Without one, control commands go through a
    // dispatcher of our own over the port router.
    void SetCommandExecutor(CommandExecutor execute) { execute_ = std::move(execute); }

    bool FindStation(const std::string& station, TStationSetup& out) override;
    bool PortUsesRlp(const std::string& port) override;
    bool ExecuteCommand(const std::string& command, const std::string& value) override;
    bool ClientRunning(const std::string& program) override;
    void ClearRatingTables() override;
    IPortDirectory* Ports() override;
    void PostStatus(const std::string& text) override;
    void BringStatusToFront() override;
    ISetupServer* SetupServer() override;
    SetupDefaults Defaults() override;
    bool AnyRequestsQueued() override;
    TZKDataBase* Data() override;

private:
    IPortRouter* Router();

    RtuLifecycle& lifecycle_;
    ICommandHost& stations_;
    TClientProbe& clients_;
    IPortDirectory* ports_ = nullptr;
    CommandExecutor execute_;
    std::unique_ptr<TCommandDispatcher> dispatcher_;
    IPortRouter* dispatcherRouter_ = nullptr;
};

} // namespace zk
