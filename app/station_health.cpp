/*
 * Tracks how each station's polls go and publishes the result as DATA items. SetStations fixes
 * which stations are tracked under upper-cased keys, so names match regardless of case. Schedule
 * takes intervals and due times from the poll groups. PollEnded and PortLine arrive from port
 * threads and pair a failed poll with the error line naming the station within kReasonWindow
 * seconds, whichever comes first. Check turns overdue stations Late and reports failures whose
 * reason never came. StationHealthPart drives all this from the lifecycle pulse, and every state
 * change marks all of a station's values with the matching quality.
 */
#include "app/station_health.h"

#include <cctype>

#include <QSettings>
#include <QString>

#include "app/poll_group.h"
#include "app/rtu_lifecycle.h"
#include "core/list_helpers.h"
#include "core/status_sink.h"
#include "core/tag_database.h"
#include "core/text_format.h"

namespace zk {

namespace {

// A zero time means never or unscheduled and is published as an empty text.
std::string TimeOrEmpty(ProgramTime t) { return t ? FormatList("%j", {t}) : std::string(); }

// Whether `line` names `station` as a word of its own ("NT1" in "Connect Failed: NT1", not
// in "NT10").
bool Names(const std::string& line, const std::string& upperStation) {
    // The key is upper-case and the line is upper-cased too, so the match ignores case. For "NT1"
    // in "NT10, NT1": the first hit is followed by '0' and skipped; the search goes on from at +
    // 1, finds the later whole word and returns true.
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    const std::string upper = UpperCase(line);
    for (std::size_t at = upper.find(upperStation); at != std::string::npos; at = upper.find(upperStation, at + 1)) {
        const std::size_t end = at + upperStation.size();
        if ((at == 0 || !word(upper[at - 1])) && (end == upper.size() || !word(upper[end]))) return true;
    }
    return false;
}

Quality QualityOf(StationState state) {
    switch (state) {
    case StationState::Late: return Quality::UncertainLastUsable;
    case StationState::Failing: return Quality::BadCommFailure;
    default: return Quality::Good;   // no mark over the values' own quality
    }
}

} // namespace

const char* StationStateName(StationState state) {
    switch (state) {
    case StationState::NeverPolled: return "NEVER POLLED";
    case StationState::Ok: return "OK";
    case StationState::Late: return "LATE";
    case StationState::Failing: return "FAILING";
    case StationState::Disabled: return "DISABLED";
    }
    return "?";
}

// A factor of zero or below falls back to 2.
TStationHealth::TStationHealth(TZKDataBase& data, IStatusSink& status, double lateFactor)
    : data_(data), status_(status), lateFactor_(lateFactor > 0.0 ? lateFactor : kDefaultLateFactor) {}

TStationHealth::Entry* TStationHealth::FindLocked(const std::string& station) {
    auto it = stations_.find(UpperCase(station));
    return it == stations_.end() ? nullptr : &it->second;
}

// Blank names and later case-insensitive duplicates are skipped. A station already known keeps its
// entry and history, including the spelling it was first added with. A new one starts NeverPolled,
// counting from now, and is published at once. The swap drops the stations no longer listed, but
// their items stay in the database.
void TStationHealth::SetStations(const std::vector<std::string>& stations, ProgramTime now) {
    std::lock_guard lock(mutex_);
    std::map<std::string, Entry> kept;
    for (const std::string& station : stations) {
        if (station.empty()) continue;
        const std::string key = UpperCase(station);
        if (kept.count(key)) continue;
        auto old = stations_.find(key);
        if (old != stations_.end()) {
            kept.emplace(key, std::move(old->second));
            continue;
        }
        Entry e;
        e.record.station = station;
        e.since = now;
        PublishLocked(e);
        kept.emplace(key, std::move(e));
    }
    stations_.swap(kept);
}

void TStationHealth::Republish() {
    std::lock_guard lock(mutex_);
    for (auto& [key, e] : stations_) {
        PublishLocked(e);
        // The marks are set again as well, since the load replaced the values they were on.
        for (const std::string& name : data_.MarkStale(e.record.station + ".", QualityOf(e.record.state))) data_.Notify(name);
    }
}

bool TStationHealth::Published() const {
    std::lock_guard lock(mutex_);
    // Only the first station's $HEALTH item is sampled; a value file load removes it along with
    // all the others.
    return stations_.empty() || data_.ItemExists(stations_.begin()->second.record.station + ".$HEALTH");
}

void TStationHealth::Schedule(const TPollGroupList& groups, ProgramTime now) {
    std::lock_guard lock(mutex_);
    // For example, NT1 polled by groups with intervals 10 and 60, due at 95 and 100, gets interval
    // 10 and next poll 95.
    std::map<std::string, std::pair<std::int32_t, ProgramTime>> plan;   // interval, next poll
    for (const TPollGroup& g : groups.Groups()) {
        // Unscheduled groups and groups without a positive interval do not count, so a station
        // polled only by them gets interval 0.
        if (!g.Scheduled() || g.Setup.Interval <= 0) continue;
        for (const std::string& station : PollGroupListFields(g.Setup.Stations)) {
            auto [it, fresh] = plan.try_emplace(UpperCase(station), g.Setup.Interval, g.NextDue);
            if (!fresh) {
                it->second.first = std::min(it->second.first, g.Setup.Interval);
                it->second.second = std::min(it->second.second, g.NextDue);
            }
        }
    }
    for (auto& [key, e] : stations_) {
        auto p = plan.find(key);
        const std::int32_t interval = p == plan.end() ? 0 : p->second.first;
        const ProgramTime next = p == plan.end() ? 0 : p->second.second;
        const bool changed = interval != e.record.interval || next != e.record.nextPoll;
        // Going from unscheduled to scheduled restarts the lateness clock, so the time spent
        // disabled does not count as missed polls.
        if (interval > 0 && e.record.interval == 0) e.since = now;   // lateness counts from here
        e.record.interval = interval;
        e.record.nextPoll = next;
        StationState state = e.record.state;
        // Losing every group disables NeverPolled and Late stations; Ok and Failing stations keep
        // their state. Getting a group back turns Disabled into Ok if the station ever answered,
        // else into NeverPolled.
        if (interval == 0 && (state == StationState::NeverPolled || state == StationState::Late)) state = StationState::Disabled;
        if (interval > 0 && state == StationState::Disabled)
            state = e.record.lastGood ? StationState::Ok : StationState::NeverPolled;
        if (state != e.record.state) SetStateLocked(e, state);
        if (changed) Write(e.record.station, "$NEXTPOLL", TimeOrEmpty(next));
    }
}

void TStationHealth::PollEnded(const std::string& station, bool good, ProgramTime now) {
    std::lock_guard lock(mutex_);
    Entry* e = FindLocked(station);
    // Polls of stations not in the setup are ignored.
    if (!e) return;
    TStationHealthRecord& r = e->record;
    if (good) {
        // The recovery line is only for Late or Failing stations, not for a first good poll.
        const bool recovered = r.state == StationState::Late || r.state == StationState::Failing;
        r.lastGood = now;
        r.failures = 0;
        r.reason.clear();
        e->reasonPending = false;
        if (recovered) status_.PostStatus("Station " + r.station + " answers again");
        SetStateLocked(*e, StationState::Ok);
        PublishLocked(*e);
        return;
    }
    r.lastFailure = now;
    ++r.failures;
    r.reason.clear();
    // For example, an error line at 100 followed by a failure at 104 becomes its reason. If the
    // failure comes at 106, the failure waits for the next line instead.
    if (!e->recentError.empty() && now - e->recentErrorAt <= kReasonWindow) {
        r.reason = e->recentError;
        ReportFailureLocked(*e);
    } else {
        // The port says why right after it reports the failure: the status line waits for it.
        e->reasonPending = true;
    }
    // The line is cleared either way, so it cannot explain a later failure.
    e->recentError.clear();
    SetStateLocked(*e, StationState::Failing);
    PublishLocked(*e);
}

void TStationHealth::PortLine(const std::string& line, bool error, ProgramTime now) {
    // Only error lines, or lines starting with "Error ", can be reasons.
    if (!error && line.rfind("Error ", 0) != 0) return;
    std::lock_guard lock(mutex_);
    // One line may name several stations; each named station gets it.
    for (auto& [key, e] : stations_) {
        if (!Names(line, key)) continue;
        if (e.reasonPending && now - e.record.lastFailure <= kReasonWindow) {
            e.record.reason = line;
            e.reasonPending = false;
            ReportFailureLocked(e);
            // $FAILREASON is written here because the failure was published with an empty reason.
            Write(e.record.station, "$FAILREASON", line);
        } else {
            e.recentError = line;
            e.recentErrorAt = now;
        }
    }
}

void TStationHealth::Check(ProgramTime now) {
    std::lock_guard lock(mutex_);
    for (auto& [key, e] : stations_) {
        TStationHealthRecord& r = e.record;
        // A pending failure waits at least until the next second: a failure at 200 with no line
        // yet is reported by Check at 201 without a reason. Later lines then go to recentError.
        if (e.reasonPending && now - r.lastFailure >= 1) {
            e.reasonPending = false;
            ReportFailureLocked(e);
        }
        // Only scheduled Ok or NeverPolled stations can turn late, so a Late station is reported
        // once until it answers again.
        if (r.interval <= 0 || (r.state != StationState::Ok && r.state != StationState::NeverPolled)) continue;
        const ProgramTime from = r.lastGood ? r.lastGood : e.since;
        // For example, interval 30, factor 2 and a last good poll at 1000: at 1060 the station is
        // not late (60 ≤ 60), at 1061 it is.
        if (static_cast<double>(now - from) <= lateFactor_ * r.interval) continue;
        status_.PostStatus("Station " + r.station + " is late: " +
                           (r.lastGood ? "no good poll since " + TimeOrEmpty(r.lastGood) : std::string("never answered a poll")) +
                           " (polled every " + std::to_string(r.interval) + " s)");
        SetStateLocked(e, StationState::Late);
    }
}

void TStationHealth::ReportFailureLocked(Entry& e) {
    const TStationHealthRecord& r = e.record;
    std::string text = "Poll of " + r.station + " failed";
    text += r.reason.empty() ? std::string(" (the port gave no reason)") : ": " + r.reason;
    // The run length is shown from the second failure on.
    if (r.failures > 1) text += " (" + std::to_string(r.failures) + " in a row)";
    status_.PostStatus(text);
}

void TStationHealth::SetStateLocked(Entry& e, StationState state) {
    const bool changed = e.record.state != state;
    e.record.state = state;
    // Every value of the station carries the mark; those already marked are left alone.
    for (const std::string& name : data_.MarkStale(e.record.station + ".", QualityOf(state))) data_.Notify(name);
    // $HEALTH is written only on a change; PublishLocked writes it regardless.
    if (changed) Write(e.record.station, "$HEALTH", StationStateName(state));
}

void TStationHealth::PublishLocked(const Entry& e) {
    const TStationHealthRecord& r = e.record;
    Write(r.station, "$HEALTH", StationStateName(r.state));
    Write(r.station, "$LASTGOOD", TimeOrEmpty(r.lastGood));
    Write(r.station, "$LASTFAILURE", TimeOrEmpty(r.lastFailure));
    Write(r.station, "$FAILREASON", r.reason);
    Write(r.station, "$FAILURES", std::to_string(r.failures));
    Write(r.station, "$NEXTPOLL", TimeOrEmpty(r.nextPoll));
}

void TStationHealth::Write(const std::string& station, const char* field, const std::string& value) {
    const std::string item = station + "." + field;
    // The item is added first, so the first write for a new station has an item to go to.
    data_.AddItem(item);
    // Unchanged texts are not sent again: clients follow changes, not repetitions.
    if (auto now = data_.Event(item); now && now->quality != Quality::NoValue && now->value == value) return;
    data_.WriteValue(item, value);
    data_.Notify(item);
}

std::optional<TStationHealthRecord> TStationHealth::Record(const std::string& station) const {
    std::lock_guard lock(mutex_);
    auto it = stations_.find(UpperCase(station));
    if (it == stations_.end()) return std::nullopt;
    // A copy is returned, so the caller reads it without the lock.
    return it->second.record;
}

std::vector<TStationHealthRecord> TStationHealth::Records() const {
    std::lock_guard lock(mutex_);
    std::vector<TStationHealthRecord> all;
    // The records come in the order of the upper-cased keys.
    for (const auto& [key, e] : stations_) all.push_back(e.record);
    return all;
}

void StationHealthPart::Start(RtuLifecycle& lifecycle) {
    lifecycle_ = &lifecycle;
    health_ = std::make_unique<TStationHealth>(lifecycle.Data(), lifecycle.Status(), lateFactor_);
}

void StationHealthPart::Pulse() {
    // Nothing happens before Start or before the databases exist.
    if (!health_ || !lifecycle_ || !lifecycle_->HasDatabases()) return;
    const ProgramTime now = SecondsNow(lifecycle_->Executor().Clock());
    // Pulses within the same second do nothing, so the work runs at most once per second of
    // program time.
    if (now == lastCheck_) return;
    lastCheck_ = now;
    // Any change in the text of the station list sets the stations again; stations kept keep their
    // history.
    if (lifecycle_->General().Stations != stations_) {
        stations_ = lifecycle_->General().Stations;
        health_->SetStations(ListFields(stations_), now);
    } else if (!health_->Published()) {
        health_->Republish();   // a value file load replaced every item
    }
    // Without a scheduler or loaded groups, the last interval and next poll stay as they were.
    if (IPollScheduler* scheduler = lifecycle_->PollScheduler())
        if (const TPollGroupList* groups = scheduler->LoadedGroups()) health_->Schedule(*groups, now);
    health_->Check(now);
}

double LoadLateFactor(const std::string& registryPath) {
    QSettings ini(QString::fromStdString(registryPath), QSettings::IniFormat);
    bool ok = false;
    // The value is read as text and trimmed; a missing value, a non-number or a value below 1
    // gives 2. For example, "1.5" gives 1.5 and "0.5" gives 2.
    const double factor = ini.value(QStringLiteral("Health/LateFactor")).toString().trimmed().toDouble(&ok);
    return ok && factor >= 1.0 ? factor : TStationHealth::kDefaultLateFactor;
}

} // namespace zk
