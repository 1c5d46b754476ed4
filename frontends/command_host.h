#pragma once
// The server-side actions behind command texts that do not go to a station: the station
// setup cache, the setup reset, poll groups and the poll status. The main window implements
// it; the dispatcher only calls it on the main thread.
#include <optional>
#include <string>

namespace zk {

struct TStationSetup;

class ICommandHost {
public:
    virtual ~ICommandHost() = default;
    // The setup of the named station, fetched from the setup server when it is not the
    // cached one. False for an unknown station.
    virtual bool FindStation(const std::string& station, TStationSetup& out) = 0;
    // Why the last FindStation failed when the station may well exist (the setup server did
    // not answer); empty when the station is simply unknown.
    virtual std::string SetupProblem() { return {}; }
    // Posts the setup-reset message: 1 plain, 2 "ALL", 3 "DDE".
    virtual void PostSetupReset(int variant) = 0;
    // Runs the poll group at once and reschedules it; false when there is no such group.
    virtual bool TriggerPollGroup(int number) = 0;
    // POLLINFO keys "STATUS", "GROUP", "TIME" (any other key: empty); nullopt while the
    // status window is closed.
    virtual std::optional<std::string> PollInfo(const std::string& key) = 0;
};

} // namespace zk
