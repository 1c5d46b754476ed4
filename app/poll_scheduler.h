#pragma once
// The poll group scheduler behind the main window's poll timer: once a second it runs the
// groups that are due, keeps the schedule panel of the status window and status bar panel 1
// up to date, and publishes "$ISPOLLING". Time comes from an IClock, so tests drive it with
// a FakeClock.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/poll_group.h"
#include "app/server_parts.h"
#include "platform/clock.h"

namespace zk {

// The schedule panel of the status window and status bar panel 1, as the scheduler sees them.
class IScheduleView {
public:
    virtual ~IScheduleView() = default;
    virtual bool StatusWindowOpen() const = 0;
    // "NEXT POLLGROUP:" and "NEXT POLL TIME" values.
    virtual void ShowNextGroup(const std::string& group, const std::string& time) = 0;
    // "Stations in Next Poll Group".
    virtual void ShowNextStations(const std::vector<std::string>& stations) = 0;
    virtual void ShowNextPollPanel(const std::string& text) = 0;
    // The closed-status-window message with the buttons OK and Ignore. It must not block:
    // `ignore` runs later if the operator picks Ignore.
    virtual void WarnStatusClosed(const std::string& text, std::function<void()> ignore) = 0;
    // The status window's message lines, newest first, for POLLINFO "STATUS".
    virtual std::vector<std::string> StatusLines() const = 0;
};

inline constexpr const char* kStatusClosedMessage =
    "Error 730: Pollgroup Status window is closed.  Please ReInitialize ZK Rtu";

class TPollScheduler final : public IPollScheduler {
public:
    // A clock step larger than this (either way) between two ticks counts as a clock jump.
    static constexpr ProgramTime kJumpSeconds = 5;
    // The closed-status-window message is not repeated sooner than this.
    static constexpr std::uint32_t kWarningGapMs = 30000;

    TPollScheduler(IPollRunHost& host, IScheduleView& view, const IClock& clock);

    // IPollScheduler
    void ClearPollGroups() override;
    void BuildPollGroups(const TVUVAzevarSetup& serverSetup) override;
    void SetLastTick(ProgramTime seconds) override;
    void PollTimerTimer() override;
    void RefreshScheduleDisplay() override { RefreshSchedule(nextGroup_, nextDue_); }
    bool TriggerPollGroup(int number) override;
    std::string PollInfo(const std::string& key) override;
    const TPollGroupList* LoadedGroups() const override { return &groups_; }

    // "Trigger &Next Poll Group": the group the schedule panel names.
    bool TriggerNextPollGroup();
    void RefreshSchedule(int number, ProgramTime due);
    void RunPollGroup(const TPollGroup& group) { runner_.RunPollGroup(group); }

    // State for the windows and for tests.
    const TPollGroupList& Groups() const { return groups_; }
    // The list entries of the loaded groups, for the selection dialog.
    const std::vector<std::string>& ListedGroups() const { return listed_; }
    ProgramTime NextDue() const { return nextDue_; }
    int NextGroup() const { return nextGroup_; }
    const std::string& NextGroupLabel() const { return groupLabel_; }
    const std::string& NextTimeLabel() const { return timeLabel_; }
    // Scheduling stopped because the status window was found closed; a reinitialization or a
    // time change (both set the last tick) starts it again.
    bool Stopped() const { return stopped_; }
    bool WarningIgnored() const { return ignoreWarning_; }

private:
    void RecomputeAfterJump(ProgramTime now, bool forward);
    void ClearSchedule();
    void WarnStatusClosed(bool always);
    void PublishIsPolling();

    IPollRunHost& host_;
    IScheduleView& view_;
    const IClock& clock_;
    TPollGroupRunner runner_;
    TPollGroupList groups_;
    std::vector<std::string> listed_;

    ProgramTime tick_ = 0;       // time of the current tick
    ProgramTime lastTick_ = 0;
    ProgramTime nextDue_ = 0;
    int nextGroup_ = 0;
    std::string groupLabel_;
    std::string timeLabel_;
    bool stopped_ = false;
    bool warned_ = false;
    std::uint32_t lastWarningTicks_ = 0;
    bool ignoreWarning_ = false;
};

} // namespace zk
