#include "app/poll_groups.h"

#include "app/rtu_lifecycle.h"

namespace zk {

TPollGroups::TPollGroups(RtuLifecycle& lifecycle, IScheduleView& view, const IClock& clock)
    : lifecycle_(lifecycle), stations_(lifecycle), host_(lifecycle, stations_, clients_), scheduler_(host_, view, clock) {
    lifecycle_.SetPollScheduler(&scheduler_);
}

TPollGroups::~TPollGroups() {
    if (lifecycle_.PollScheduler() == &scheduler_) lifecycle_.SetPollScheduler(nullptr);
}

} // namespace zk
