/*
 * Schedules the loaded poll groups on the poll timer and keeps the schedule display and
 * "$ISPOLLING" in step. BuildPollGroups loads the groups and reports unreadable Stations or
 * Clients lists. Each PollTimerTimer tick checks for a clock jump and stops scheduling if the
 * status window is closed. It then runs the due groups and picks the earliest next due time.
 * nextDue_, nextGroup_ and both labels are shared by the tick, RefreshSchedule, the triggers and
 * PollInfo, and SetLastTick lifts a stop.
 */
#include "app/poll_scheduler.h"

#include "core/list_helpers.h"
#include "core/tag_database.h"
#include "core/text_format.h"

namespace zk {

TPollScheduler::TPollScheduler(IPollRunHost& host, IScheduleView& view, const IClock& clock)
    : host_(host), view_(view), clock_(clock), runner_(host) {}

void TPollScheduler::ClearPollGroups() {
    groups_.Clear();
    listed_.clear();
    nextDue_ = 0;
    nextGroup_ = 0;
}

void TPollScheduler::BuildPollGroups(const TVUVAzevarSetup& serverSetup) {
    const SetupDefaults defaults = host_.Defaults();
    listed_ = groups_.Build(host_.SetupServer(), defaults, serverSetup.PollGroups, defaults.ServerName,
                            SecondsNow(clock_));
    for (const TPollGroup& g : groups_.Groups()) {
        const std::string group = "of poll group " + std::to_string(g.Number);
        for (const auto& [name, list] :
             {std::pair{"Stations ", &g.Setup.Stations}, std::pair{"Clients ", &g.Setup.Clients}}) {
            // The subject of a problem reads, for example, "Stations of poll group 3". A list with
            // no problem gives an empty text and is passed over.
            if (const std::string problem = ListReadProblem(name + group, *list); !problem.empty()) {
                host_.PostStatus(problem);
                host_.BringStatusToFront();
            }
        }
    }
    // Zeroing the remembered next poll makes the next tick see a change and redraw the schedule
    // for the new groups.
    nextDue_ = 0;
    nextGroup_ = 0;
}

void TPollScheduler::SetLastTick(ProgramTime seconds) {
    lastTick_ = seconds;
    // Reinitialization, a setup reset and a time change come through here: each may start a
    // scheduler that found the status window closed.
    stopped_ = false;
}

void TPollScheduler::RecomputeAfterJump(ProgramTime now, bool forward) {
    for (TPollGroup& g : groups_.Groups()) {
        // A slot missed while the clock leapt forward (or the machine slept) is run once at
        // this tick; every other due time follows the clock from now.
        if (forward && g.NextDue != 0 && g.NextDue <= now) continue;
        g.Reschedule(now);
    }
}

void TPollScheduler::PollTimerTimer() {
    if (stopped_) return;
    const ProgramTime now = SecondsNow(clock_);
    tick_ = now;
    // The step is taken in 64 bits. Until SetLastTick is called lastTick_ is 0, so the first tick
    // counts as a forward jump and keeps any slot already due.
    const std::int64_t step = static_cast<std::int64_t>(now) - lastTick_;
    if (step > kJumpSeconds || step < -kJumpSeconds) {
        RecomputeAfterJump(now, step > 0);
        RefreshSchedule(nextGroup_, nextDue_);
    }
    const ProgramTime previousDue = nextDue_;
    const int previousGroup = nextGroup_;
    // Cleared before the window check, so a stopped scheduler reports no next due time. The loop
    // below rebuilds both values as a minimum.
    nextDue_ = 0;
    nextGroup_ = 0;

    if (!view_.StatusWindowOpen()) {
        // The status bar must not go on promising a poll that will not run, and the log
        // (which outlives the closed window) says why the schedule stopped.
        view_.ShowNextPollPanel("Disabled");
        host_.PostStatus(std::string(kStatusClosedMessage) + "; scheduled polling stops");
        WarnStatusClosed(false);
        stopped_ = true;
        // lastTick_ is not updated here; ticks do nothing until SetLastTick clears stopped_.
        return;
    }

    for (TPollGroup& g : groups_.Groups()) {
        if (!g.Scheduled()) continue;
        if (g.NextDue <= now) {
            runner_.RunPollGroup(g);
            g.Reschedule(now);
        }
        // Strict < keeps the first listed group when two are due in the same second. A group just
        // run is compared by its new due time.
        if (g.NextDue != 0 && (nextDue_ == 0 || g.NextDue < nextDue_)) {
            nextDue_ = g.NextDue;
            nextGroup_ = g.Number;
        }
    }
    // The view is touched only when the next poll changes, not every second.
    if (nextDue_ != previousDue || nextGroup_ != previousGroup) {
        if (nextDue_ != 0) RefreshSchedule(nextGroup_, nextDue_);
        else ClearSchedule();
    }
    lastTick_ = now;
    PublishIsPolling();
}

void TPollScheduler::ClearSchedule() {
    groupLabel_.clear();
    timeLabel_.clear();
    view_.ShowNextGroup(groupLabel_, timeLabel_);
    view_.ShowNextStations({});
    view_.ShowNextPollPanel({});
}

void TPollScheduler::PublishIsPolling() {
    TZKDataBase* data = host_.Data();
    // The item exists only when the setup lists stations; it is not created here.
    if (!data || !data->ItemExists("$ISPOLLING")) return;
    // The item is written only when it differs from the stored value. A failed read counts as a
    // difference.
    const std::string wanted = host_.AnyRequestsQueued() ? "YES" : "NO";
    std::string current;
    // Clients hear of it when it changes, not once a second.
    if (data->ReadValue("$ISPOLLING", current) && current == wanted) return;
    data->WriteValue("$ISPOLLING", wanted);
    data->Notify("$ISPOLLING");
}

void TPollScheduler::WarnStatusClosed(bool always) {
    if (!always) {
        if (ignoreWarning_) return;
        // Without always, an Ignore from the operator silences the warning for good, and a repeat
        // within kWarningGapMs is dropped. The manual trigger passes always and shows it
        // regardless.
        if (warned_ && TicksSince(lastWarningTicks_, clock_.TickCount()) <= kWarningGapMs) return;
    }
    warned_ = true;
    lastWarningTicks_ = clock_.TickCount();
    // The lambda captures this, so the scheduler must outlive any message still showing in the
    // view.
    view_.WarnStatusClosed(kStatusClosedMessage, [this] { ignoreWarning_ = true; });
}

void TPollScheduler::RefreshSchedule(int number, ProgramTime due) {
    // With the window closed the labels keep their old values, and PollInfo still reports them.
    if (!view_.StatusWindowOpen()) {
        view_.ShowNextPollPanel("Disabled");
        WarnStatusClosed(false);
        return;
    }
    // Stations are cleared first, so a group number that Find cannot resolve shows an empty list.
    view_.ShowNextStations({});
    if (due == 0) {
        groupLabel_ = "NONE";
        timeLabel_ = "00/00/0000 00:00:00";
        view_.ShowNextGroup(groupLabel_, timeLabel_);
        view_.ShowNextPollPanel("No Active Poll Groups");
        return;
    }
    groupLabel_ = FormatList("%w", {number});
    timeLabel_ = FormatList("%j", {due});
    view_.ShowNextGroup(groupLabel_, timeLabel_);
    view_.ShowNextPollPanel(FormatList("Poll: %w at %j", {number, due}));
    if (const TPollGroup* g = groups_.Find(number)) view_.ShowNextStations(PollGroupListFields(g->Setup.Stations));
}

bool TPollScheduler::TriggerPollGroup(int number) {
    TPollGroup* g = groups_.Find(number);
    if (!g) return false;
    runner_.RunPollGroup(*g);
    // Rescheduled from the current tick's time, or from the clock before the first tick. nextDue_
    // and the display catch up at the next tick.
    g->Reschedule(tick_ != 0 ? tick_ : SecondsNow(clock_));
    return true;
}

bool TPollScheduler::TriggerNextPollGroup() {
    if (!view_.StatusWindowOpen()) {
        WarnStatusClosed(true);
        return false;
    }
    const std::optional<std::int32_t> label = IntValue(groupLabel_);
    // The label is "NONE" with no active group and empty after ClearSchedule. Neither parses, so
    // Error 707 is posted.
    if (!label) {
        host_.PostStatus("Error 707: Warning, unable to trigger poll group " + groupLabel_);
        host_.BringStatusToFront();
        return false;
    }
    return TriggerPollGroup(*label);
}

std::string TPollScheduler::PollInfo(const std::string& key) {
    if (SameText(key, "STATUS")) {
        std::string text;
        // Each line, the last included, ends in CR LF. An unknown key gives an empty text.
        for (const std::string& line : view_.StatusLines()) text += line + "\r\n";
        return text;
    }
    if (SameText(key, "GROUP")) return groupLabel_;
    if (SameText(key, "TIME")) return timeLabel_;
    return {};
}

} // namespace zk
