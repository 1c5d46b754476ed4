/*
 * Ties the scheduler to the lifecycle: the constructor registers it, and the destructor
 * unregisters it only while it is still the one registered.
 */
#include "app/poll_groups.h"

#include "app/rtu_lifecycle.h"

namespace zk {

TPollGroups::TPollGroups(RtuLifecycle& lifecycle, const IClock& clock)
    : lifecycle_(lifecycle), stations_(lifecycle), host_(lifecycle, stations_, clients_), scheduler_(host_, view_, clock) {
    lifecycle_.SetPollScheduler(&scheduler_);
}

TPollGroups::~TPollGroups() {
    if (lifecycle_.PollScheduler() == &scheduler_) lifecycle_.SetPollScheduler(nullptr);
}

} // namespace zk

namespace zk {

void TPollGroups::AttachView(IScheduleView* view) {
    view_.Attach(view);
}

} // namespace zk
