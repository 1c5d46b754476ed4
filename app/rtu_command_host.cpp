/*
 * Serves the command dispatcher's station lookups from a one-entry cache, keyed by station name
 * compared with SameText and by the lifecycle's setup generation, so a setup reload makes the
 * cache stale. A call that reaches no setup server records problem_ and asks the lifecycle to
 * restart that server; an unknown station returns false with problem_ empty. Poll triggers and
 * poll info are forwarded to the lifecycle's scheduler, if one is present.
 */
#include "app/rtu_command_host.h"

#include "core/list_helpers.h"
#include "core/program_time.h"

namespace zk {

bool RtuCommandHost::FindStation(const std::string& station, TStationSetup& out) {
    // Example: an entry cached at generation 4 misses once a reload moves the generation to 5.
    if (cached_ && cachedGeneration_ == lifecycle_.SetupGeneration() && SameText(cachedStation_.Name, station)) {
        out = cachedStation_;
        return true;
    }
    problem_.clear();
    ISetupServer* setup = lifecycle_.Setup();
    std::optional<SetupArray> answer;
    try {
        // A null setup server and a thrown call both count as no answer.
        answer = setup ? setup->GetStation(station) : std::nullopt;
    } catch (...) {
        answer.reset();
    }
    if (!answer) {
        // No answer is not "no such station": say so, and get the setup server back.
        problem_ = "the setup server ZK Setup is unreachable";
        lifecycle_.OnSetupUnreachable();
        return false;
    }
    TStationSetup found = DefaultStationSetup(lifecycle_.Defaults(), station);
    // Defaults are filled in first, so fields the array lacks keep them; an empty array or a
    // failed parse means no such station and leaves the cache as it was.
    if (answer->empty() || !FromArray(*answer, found)) return false;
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
    // Returns nullopt while the status window is closed, and an empty string when there is no
    // scheduler.
    if (!lifecycle_.Shell().StatusWindowOpen()) return std::nullopt;
    IPollScheduler* scheduler = lifecycle_.PollScheduler();
    return scheduler ? scheduler->PollInfo(key) : std::string();
}

} // namespace zk
