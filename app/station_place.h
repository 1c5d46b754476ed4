#pragma once
// What the setup says of a station for those who show it: the ports and route it is polled
// on, and the units of its sensors' items.
#include <QString>

#include <map>
#include <string>

namespace zk {

class ISetupServer;
struct TStationSetup;

// Where the setup polls a station: the ports of its routes in the order they are tried, and
// the addresses when any of them is not the station's own unit name (a relay, a second unit).
struct TStationPlace {
    QString port;
    QString route;
};
TStationPlace StationPlaceOf(const TStationSetup& record);

// The units the setup names for the items of `station`, by item name without the station in
// upper case: the named value "SENSOR:S:N,UNITS" of each sensor N, under the sensor's tag.
std::map<QString, QString> StationUnits(ISetupServer* setup, const std::string& station);

} // namespace zk
