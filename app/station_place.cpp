/*
 * Builds what a display shows of a station's polling: its ports joined with commas and, only when
 * some address differs from the station's own unit name, a route pairing each address with the
 * port at the same position. It also collects the units named for a station's sensors, keyed by
 * each sensor's upper-case tag.
 */
#include "app/station_place.h"

#include <QStringList>

#include "core/list_helpers.h"
#include "core/setup_records.h"
#include "core/setup_server.h"

namespace zk {


TStationPlace StationPlaceOf(const TStationSetup& record) {
    TStationPlace place;
    const std::vector<std::string> ports = SplitSetupList(record.Ports);
    const std::vector<std::string> addresses = SplitSetupList(record.Addresses);
    QStringList portTexts;
    for (const std::string& p : ports) portTexts << QString::fromStdString(p);
    place.port = portTexts.join(QStringLiteral(", "));
    // The unit is the RTU name when set, else the station name. Both sides are upper-cased, so a
    // difference only in case never makes a route.
    const std::string unit = UpperCase(record.RtuName.empty() ? record.Name : record.RtuName);
    bool own = true;
    // A single differing address turns own false. With no addresses at all, own stays true and no
    // route is built.
    for (const std::string& a : addresses) own = own && UpperCase(a) == unit;
    if (!own) {
        QStringList routes;
        // Ports and addresses pair by position: ports A,B with addresses X,Y,Z give "A: X, B: Y,
        // Z".
        for (std::size_t i = 0; i < addresses.size(); ++i)
            routes << (i < ports.size() ? QString::fromStdString(ports[i]) + QStringLiteral(": ") : QString()) +
                          QString::fromStdString(addresses[i]);
        place.route = routes.join(QStringLiteral(", "));
    }
    return place;
}

std::map<QString, QString> StationUnits(ISetupServer* setup, const std::string& station) {
    std::map<QString, QString> units;
    if (!setup) return units;
    for (const std::string& sensor : GetStationSensors(setup, station)) {
        const std::string text = GetSetupValue(setup, "SENSOR", station, sensor, "UNITS", "");
        // Sensors without a UNITS value are left out rather than mapped to empty text.
        if (text.empty()) continue;
        units[QString::fromStdString(UpperCase(GetSensorTagName(setup, station, sensor)))] = QString::fromStdString(text);
    }
    return units;
}


} // namespace zk
