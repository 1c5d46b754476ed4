/*
 * Answers the poll group runner's questions by forwarding them to the lifecycle, the station host
 * and the client probe, which it holds by reference. Commands go to the executor set by
 * SetCommandExecutor when there is one. Otherwise a dispatcher is built lazily over the port
 * router and is rebuilt whenever the directory given to SetPorts is a different router. Data and
 * command dispatch both wait until the lifecycle has its databases.
 */
#include "app/rtu_poll_host.h"

#include "app/rtu_lifecycle.h"
#include "core/rating_tables.h"
#include "dialogue/station_route.h"
#include "frontends/command_dispatcher.h"
#include "frontends/command_host.h"

namespace zk {

RtuPollHost::RtuPollHost(RtuLifecycle& lifecycle, ICommandHost& stations, TClientProbe& clients)
    : lifecycle_(lifecycle), stations_(stations), clients_(clients) {}

RtuPollHost::~RtuPollHost() = default;

bool RtuPollHost::FindStation(const std::string& station, TStationSetup& out) {
    return stations_.FindStation(station, out);
}

bool RtuPollHost::PortUsesRlp(const std::string& port) {
    // Only protocol index 1 counts as RLP; every other index answers false.
    return GetPortProtocolIndex(lifecycle_.Setup(), port) == 1;
}

bool RtuPollHost::ExecuteCommand(const std::string& command, const std::string& value) {
    if (execute_) return execute_(command, value);
    IPortRouter* router = Router();
    if (!router || !lifecycle_.HasDatabases()) return false;
    // A dispatcher is kept across calls but is rebuilt once SetPorts has put in another router, so
    // it never works through a router that has been replaced.
    if (!dispatcher_ || dispatcherRouter_ != router) {
        dispatcher_ = std::make_unique<TCommandDispatcher>(lifecycle_.Data(), lifecycle_.Control(), *router,
                                                           stations_, lifecycle_.Status());
        dispatcherRouter_ = router;
    }
    return dispatcher_->ExecuteCommand(command, value);
}

bool RtuPollHost::ClientRunning(const std::string& program) { return clients_.IsRunning(program); }

void RtuPollHost::ClearRatingTables() { ClearTableCache(); }

// Null when no directory is set or the directory is not also an IPortRouter; without an executor,
// ExecuteCommand then returns false.
IPortRouter* RtuPollHost::Router() { return dynamic_cast<IPortRouter*>(ports_); }

IPortDirectory* RtuPollHost::Ports() { return ports_; }

void RtuPollHost::PostStatus(const std::string& text) { lifecycle_.Status().PostStatus(text); }

void RtuPollHost::BringStatusToFront() { lifecycle_.Shell().BringStatusToFront(); }

ISetupServer* RtuPollHost::SetupServer() { return lifecycle_.Setup(); }

SetupDefaults RtuPollHost::Defaults() {
    return lifecycle_.Defaults();
}

bool RtuPollHost::AnyRequestsQueued() {
    IPortMonitors* monitors = lifecycle_.PortMonitors();
    // With no port monitors plugged in yet, nothing counts as queued.
    return monitors && !monitors->AllPortsIdle();
}

TZKDataBase* RtuPollHost::Data() { return lifecycle_.HasDatabases() ? &lifecycle_.Data() : nullptr; }

} // namespace zk
