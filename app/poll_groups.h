#pragma once
// The poll groups of the server: the scheduler with the hosts it polls through, registered
// with the lifecycle (which drives it from the poll timer). The server core keeps them in
// both programs; the main window's schedule panel attaches as their view and its Polling
// actions command them, and the groups run on whether or not a panel is there.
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

// The view the scheduler talks to: the attached panel, else nowhere.
class TScheduleViewSlot final : public IScheduleView {
public:
    void Attach(IScheduleView* view) { view_ = view; }
    IScheduleView* Attached() const { return view_; }

    bool StatusWindowOpen() const override { return Current().StatusWindowOpen(); }
    void ShowNextGroup(const std::string& group, const std::string& time) override {
        Current().ShowNextGroup(group, time);
    }
    void ShowNextStations(const std::vector<std::string>& stations) override { Current().ShowNextStations(stations); }
    void ShowNextPollPanel(const std::string& text) override { Current().ShowNextPollPanel(text); }
    void WarnStatusClosed(const std::string& text, std::function<void()> ignore) override {
        Current().WarnStatusClosed(text, std::move(ignore));
    }
    std::vector<std::string> StatusLines() const override { return Current().StatusLines(); }

private:
    IScheduleView& Current() const { return view_ ? *view_ : nowhere_; }

    IScheduleView* view_ = nullptr;
    mutable TNoScheduleView nowhere_;
};

class TPollGroups {
public:
    // Registers the scheduler with the lifecycle; set up before the lifecycle's FormShow.
    TPollGroups(RtuLifecycle& lifecycle, const IClock& clock);
    ~TPollGroups();
    TPollGroups(const TPollGroups&) = delete;
    TPollGroups& operator=(const TPollGroups&) = delete;

    TPollScheduler& Scheduler() { return scheduler_; }
    RtuPollHost& Host() { return host_; }
    // The schedule panel shows the groups from now on (null: none does). Attached before the
    // lifecycle's FormShow, it shows the first schedule the groups make.
    void AttachView(IScheduleView* view);
    IScheduleView* AttachedView() const { return view_.Attached(); }

private:
    RtuLifecycle& lifecycle_;
    TScheduleViewSlot view_;
    TClientProbe clients_;
    RtuCommandHost stations_;
    RtuPollHost host_;
    TPollScheduler scheduler_;
};

} // namespace zk
