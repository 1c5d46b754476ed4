#pragma once
// The poll groups of the server without its windows: the scheduler with the hosts it polls
// through, registered with the lifecycle (which drives it from the poll timer). The main
// window wraps the same pieces with its schedule panel and Polling actions.
#include "app/poll_clients.h"
#include "app/poll_scheduler.h"
#include "app/rtu_command_host.h"
#include "app/rtu_poll_host.h"

namespace zk {

class RtuLifecycle;

// Where the schedule is shown when no window shows it: nowhere; status lines reach the log.
class TNoScheduleView final : public IScheduleView {
public:
    // The status lines go to the log, which is always there.
    bool StatusWindowOpen() const override { return true; }
    void ShowNextGroup(const std::string&, const std::string&) override {}
    void ShowNextStations(const std::vector<std::string>&) override {}
    void ShowNextPollPanel(const std::string&) override {}
    void WarnStatusClosed(const std::string&, std::function<void()>) override {}
    std::vector<std::string> StatusLines() const override { return {}; }
};

class TPollGroups {
public:
    // Registers the scheduler with the lifecycle; set up before the lifecycle's FormShow.
    TPollGroups(RtuLifecycle& lifecycle, IScheduleView& view, const IClock& clock);
    ~TPollGroups();
    TPollGroups(const TPollGroups&) = delete;
    TPollGroups& operator=(const TPollGroups&) = delete;

    TPollScheduler& Scheduler() { return scheduler_; }
    RtuPollHost& Host() { return host_; }

private:
    RtuLifecycle& lifecycle_;
    TClientProbe clients_;
    RtuCommandHost stations_;
    RtuPollHost host_;
    TPollScheduler scheduler_;
};

} // namespace zk
