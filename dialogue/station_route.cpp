#include "dialogue/station_route.h"

#include "core/setup_records.h"
#include "dialogue/route_list.h"

namespace zk {

std::optional<TStationRoute> FindStationRoute(IPortDirectory& ports, const TStationSetup& station) {
    TStationRoute r;
    r.StationName = station.RtuName;
    r.PortList = station.Ports;
    r.AddressList = station.Addresses;
    r.AckDelayList = station.AckDelays;
    r.ResponseTimeoutList = station.ResponseTimeouts;
    r.ConnectList = station.ConnectStrings;
    while (!r.PortList.empty()) {
        if (IRequestPort* m = ports.FindMonitor(route_list::FirstField(r.PortList))) {
            r.Monitor = m;
            return r;
        }
        route_list::PopField(r.PortList);
        route_list::PopField(r.AddressList);
        route_list::PopField(r.AckDelayList);
        route_list::PopField(r.ResponseTimeoutList);
        route_list::PopQuotedField(r.ConnectList);
    }
    return std::nullopt;
}

std::unique_ptr<TRtuMsg> MakeRequest(const TStationRoute& route, int msgType, int priority,
                                     const std::string& station, const std::string& command,
                                     const std::string& data) {
    return std::make_unique<TRtuMsg>(msgType, priority, station, command, data, route.StationName,
                                     route.PortList, route.AddressList, route.AckDelayList,
                                     route.ResponseTimeoutList, route.ConnectList);
}

bool Requeue(IPortDirectory& ports, std::unique_ptr<TRtuMsg>&& request) {
    if (!request) return false;
    IRequestPort* m = ports.FindMonitor(request->Port);
    return m != nullptr && m->Enqueue(std::move(request));
}

} // namespace zk

namespace zk {

bool IRequestPort::AdoptDialogue(std::unique_ptr<TParser>&&) { return false; }

} // namespace zk
