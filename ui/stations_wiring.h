#pragma once
// "&Stations" in the main window's Window menu: after the window's gate (any access level but
// none, as for the Tag View) the Stations window, one instance, as a child window of the main
// window; a double-click on a station opens that station's values, one window per station.
// Closing a window frees it and its subscription; the Stations window's filter and sort are
// kept here for the next opening. ZKRTU_STATIONS=1 in the environment opens it at start,
// through the same gate (the demo does).
//
// The windows read the setup (the stations' ports and routes, the sensors' units) when they
// open, through the lifecycle's setup server, whose records a running server already keeps.
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <map>

#include "app/station_place.h"
#include "ui/station_values_form.h"
#include "ui/stations_form.h"

namespace zk {

class ISetupServer;
class RtuLifecycle;
class TZKDurIrezaForm;


class TStationsWiring final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kActionName = "WindowStations1";
    static constexpr int kOpenAtStartMs = 3000;

    TStationsWiring(TZKDurIrezaForm& window, RtuLifecycle& lifecycle, QObject* parent = nullptr);
    ~TStationsWiring() override;

    void Open();
    // The values of `station`: its window brought to the front, made when there is none.
    void OpenStation(const QString& station);
    TStationsForm* Form() const { return form_; }
    TStationValuesForm* ValuesForm(const QString& station) const;
    const TStationsState& State() const { return state_; }

signals:
    // A station's values window asked for a trend of these items.
    void TrendRequested(QStringList items);

private:
    TZKDurIrezaForm& window_;
    RtuLifecycle& lifecycle_;
    TStationsState state_;
    QPointer<TStationsForm> form_;
    std::map<QString, QPointer<TStationValuesForm>> values_;  // by station in upper case
};

} // namespace zk
