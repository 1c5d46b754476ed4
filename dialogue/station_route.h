#pragma once
// How producers reach a station: the open port monitors by port name, the first route of a
// station whose port has a monitor, and re-queueing a request on the port of its route.
#include "dialogue/rtu_msg.h"

#include <memory>
#include <optional>
#include <string>

namespace zk {

struct TStationSetup;
class TParser;

// A port's monitor as request producers see it.
class IRequestPort {
public:
    virtual ~IRequestPort() = default;
    // Adds the request to the port's queue and wakes the port's worker. The request is moved
    // from only on success.
    virtual bool Enqueue(std::unique_ptr<TRtuMsg>&& request) = 0;
    // Takes a dialogue that moves here (a relayed message) into the port's collection at
    // its worker's next pass; moved from only on success.
    virtual bool AdoptDialogue(std::unique_ptr<TParser>&& dialogue);
};

// The open monitors of the process (the main window implements it).
class IPortDirectory {
public:
    virtual ~IPortDirectory() = default;
    // The monitor serving the port (letter case ignored), or null.
    virtual IRequestPort* FindMonitor(const std::string& port) = 0;
};

// A station's routes from its first port that has a monitor on.
struct TStationRoute {
    IRequestPort* Monitor = nullptr;
    std::string StationName; // the station's RTU name
    std::string PortList;
    std::string AddressList;
    std::string AckDelayList;
    std::string ResponseTimeoutList;
    std::string ConnectList;
};

// Skips leading routes whose port has no monitor; nothing when no route is left.
std::optional<TStationRoute> FindStationRoute(IPortDirectory& ports, const TStationSetup& station);

// Builds a request for a station over the given routes (Created is now).
std::unique_ptr<TRtuMsg> MakeRequest(const TStationRoute& route, int msgType, int priority,
                                     const std::string& station, const std::string& command,
                                     const std::string& data = {});

// Hands the request to the monitor of its current Port. On false (no monitor, or it would
// not take it) the request stays with the caller, who drops it.
bool Requeue(IPortDirectory& ports, std::unique_ptr<TRtuMsg>&& request);

} // namespace zk
