/*
 * Gives operator windows the command language: the dispatcher is built on the first Execute that
 * finds the lifecycle's databases loaded, then reused for every later command. FillHost fills a
 * command window's host with the addresses of those databases, the clock, and callbacks that lead
 * back into this object and the lifecycle, so the host must not outlive this object.
 */
#include "ui/window_commands.h"

#include "app/rtu_command_host.h"
#include "app/rtu_lifecycle.h"
#include "core/setup_server.h"
#include "frontends/command_dispatcher.h"
#include "ui/command_window.h"

namespace zk {

std::vector<std::string> StationSensorNames(ISetupServer* setup, const std::string& station,
                                            const TStationSetup& record) {
    // The setup server's list wins whenever it is not empty; only an empty answer falls back to
    // splitting the record's carried list.
    auto sensors = GetStationSensors(setup, station);
    return sensors.empty() ? SplitSetupList(record.Carried13) : sensors;
}

TWindowCommands::TWindowCommands(RtuLifecycle& lifecycle, IPortRouter& ports)
    : lifecycle_(lifecycle), ports_(ports), stations_(std::make_unique<RtuCommandHost>(lifecycle)) {}

TWindowCommands::~TWindowCommands() = default;

bool TWindowCommands::Execute(const std::string& command, const std::string& value) {
    // Before the databases exist every command is refused and no dispatcher is made.
    if (!lifecycle_.HasDatabases()) return false;
    if (!dispatcher_)
        dispatcher_ = std::make_unique<TCommandDispatcher>(lifecycle_.Data(), lifecycle_.Control(), ports_, *stations_,
                                                           lifecycle_.Status());
    return dispatcher_->ExecuteCommand(command, value);
}

void TWindowCommands::FillHost(TCommandWindowHost& host, const IClock& clock) {
    host.data = &lifecycle_.Data();
    host.control = &lifecycle_.Control();
    host.clock = &clock;
    // Each callback reads the lifecycle when called, so stations, sensors and rights follow the
    // current setup and user.
    host.execute = [this](const std::string& c, const std::string& v) { return Execute(c, v); };
    host.checkRight = [this](OperatorAction action) { return lifecycle_.Users().CheckRight(action); };
    host.stations = [this] { return SplitSetupList(lifecycle_.General().Stations); };
    host.sensors = [this](const std::string& station, const TStationSetup& record) {
        return StationSensorNames(lifecycle_.Setup(), station, record);
    };
}

} // namespace zk
