#pragma once
// The command language as a window that sends commands on demand reaches it: a dispatcher over
// the lifecycle's databases and the port router, as the clients' pokes use, made on first use
// because the databases exist only once the lifecycle has loaded.
#include <memory>
#include <string>
#include <vector>

#include "core/setup_records.h"

namespace zk {

class IClock;
class IPortRouter;
class ISetupServer;
struct TCommandWindowHost;
class RtuCommandHost;
class RtuLifecycle;
class TCommandDispatcher;

// A station's sensors as the operator windows list them: the setup server's answer to
// "Station:S,Sensors"; the record's carried list only when that answer is empty (the record's
// position for the list does not line up with what the setup server keeps there).
std::vector<std::string> StationSensorNames(ISetupServer* setup, const std::string& station,
                                            const TStationSetup& record);

class TWindowCommands final {
public:
    TWindowCommands(RtuLifecycle& lifecycle, IPortRouter& ports);
    ~TWindowCommands();
    TWindowCommands(const TWindowCommands&) = delete;
    TWindowCommands& operator=(const TWindowCommands&) = delete;

    // The text and its action code; false when the language did not take it (or nothing is
    // loaded yet).
    bool Execute(const std::string& command, const std::string& value);
    // The members every command window's host has: the lifecycle's databases, `clock`, this
    // command language, the session's rights and the setup's stations and sensors.
    void FillHost(TCommandWindowHost& host, const IClock& clock);

private:
    RtuLifecycle& lifecycle_;
    IPortRouter& ports_;
    std::unique_ptr<RtuCommandHost> stations_;
    std::unique_ptr<TCommandDispatcher> dispatcher_;
};

} // namespace zk
