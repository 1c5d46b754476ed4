#include "app/rtu_command_host.h"

#include "core/list_helpers.h"
#include "core/program_time.h"

namespace zk {

bool RtuCommandHost::FindStation(const std::string& station, TStationSetup& out) {
    if (cached_ && cachedGeneration_ == lifecycle_.SetupGeneration() && SameText(cachedStation_.Name, station)) {
        out = cachedStation_;
        return true;
    }
    TStationSetup found;
    if (!GetStationSetup(lifecycle_.Setup(), lifecycle_.Defaults(), station, found)) return false;
    cachedStation_ = found;
    cached_ = true;
    cachedGeneration_ = lifecycle_.SetupGeneration();
    out = found;
    return true;
}

bool RtuCommandHost::TriggerPollGroup(int number) {
    IPollScheduler* scheduler = lifecycle_.PollScheduler();
    return scheduler && scheduler->TriggerPollGroup(number);
}

std::optional<std::string> RtuCommandHost::PollInfo(const std::string& key) {
    if (!lifecycle_.Shell().StatusWindowOpen()) return std::nullopt;
    IPollScheduler* scheduler = lifecycle_.PollScheduler();
    return scheduler ? scheduler->PollInfo(key) : std::string();
}

} // namespace zk
