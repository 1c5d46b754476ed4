#pragma once
// The server-side actions behind command texts that do not go to a station, for the command
// dispatcher: the station setup cache, the setup reset, poll group triggers and poll status.
#include <string>

#include "app/rtu_lifecycle.h"
#include "frontends/command_host.h"

namespace zk {

class RtuCommandHost final : public ICommandHost {
public:
    explicit RtuCommandHost(RtuLifecycle& lifecycle) : lifecycle_(lifecycle) {}

    // Keeps the setup of the station last looked up; a new setup load makes it stale.
    bool FindStation(const std::string& station, TStationSetup& out) override;
    std::string SetupProblem() override { return problem_; }
    void PostSetupReset(int variant) override { lifecycle_.PostSetupReset(variant); }
    bool TriggerPollGroup(int number) override;
    std::optional<std::string> PollInfo(const std::string& key) override;

private:
    RtuLifecycle& lifecycle_;
    bool cached_ = false;
    int cachedGeneration_ = -1;
    TStationSetup cachedStation_;
    std::string problem_;
};

} // namespace zk
