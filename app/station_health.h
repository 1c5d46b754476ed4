#pragma once
// How each station is doing: when it last answered a poll, when and why its last poll failed,
// how many polls in a row failed, when it is polled next, and a state the operator and the
// clients read at a glance. The state also says how far the station's values can be trusted:
// a late station's values are uncertain (last usable value), a failing one's bad
// (communication failure), and both are good again with its next good reply.
//
// Published per station S as DATA items (see docs/runtime.md):
//   S.$HEALTH       "OK", "LATE", "FAILING", "NEVER POLLED" or "DISABLED"
//   S.$LASTGOOD     time of the last good poll ("" before the first)
//   S.$LASTFAILURE  time of the last failed poll ("" before the first)
//   S.$FAILREASON   why it failed (the port's error line), "" after a good poll
//   S.$FAILURES     polls failed in a row
//   S.$NEXTPOLL     when the poll groups poll it next ("" when none does)
//
// Poll results arrive on port worker threads; the schedule and the lateness check run on the
// lifecycle's executor. Everything is kept under one lock.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/server_parts.h"
#include "core/program_time.h"
#include "core/value_record.h"

namespace zk {

class IStatusSink;
class TZKDataBase;
class TPollGroupList;

enum class StationState { NeverPolled, Ok, Late, Failing, Disabled };
// "NEVER POLLED", "OK", "LATE", "FAILING", "DISABLED".
const char* StationStateName(StationState state);

struct TStationHealthRecord {
    std::string station;
    StationState state = StationState::NeverPolled;
    std::int32_t interval = 0;     // seconds between its polls; 0: no poll group polls it
    ProgramTime lastGood = 0;      // 0: never
    ProgramTime lastFailure = 0;   // 0: never
    std::string reason;            // why the last poll failed
    std::int32_t failures = 0;     // in a row
    ProgramTime nextPoll = 0;      // 0: not scheduled
};

class TStationHealth {
public:
    // A station is late when it has not answered for longer than `lateFactor` times its poll
    // interval (counted from its last good poll, or from the start of the schedule).
    static constexpr double kDefaultLateFactor = 2.0;
    // How long after a failed poll the port's error lines still count as its reason.
    static constexpr ProgramTime kReasonWindow = 5;

    TStationHealth(TZKDataBase& data, IStatusSink& status, double lateFactor = kDefaultLateFactor);

    // The stations of the setup; forgets what it knew of the others.
    void SetStations(const std::vector<std::string>& stations, ProgramTime now);
    // Writes every station's items again (the value file replaced the items).
    void Republish();
    // Whether the items of the first station are there (false with no station).
    bool Published() const;
    // Interval and next poll of every station from the poll groups (the smallest interval and
    // the earliest due time of the enabled groups that poll it). Stations no group polls are
    // disabled: they are never late.
    void Schedule(const TPollGroupList& groups, ProgramTime now);
    // A poll of `station` ended (any thread).
    void PollEnded(const std::string& station, bool good, ProgramTime now);
    // A status or error line of a port (any thread): gives a failed poll its reason.
    void PortLine(const std::string& line, bool error, ProgramTime now);
    // Turns stations late that missed their polls, and reports failures whose reason never
    // came. Call about once a second.
    void Check(ProgramTime now);

    std::optional<TStationHealthRecord> Record(const std::string& station) const;
    std::vector<TStationHealthRecord> Records() const;
    double LateFactor() const { return lateFactor_; }

private:
    struct Entry {
        TStationHealthRecord record;
        ProgramTime since = 0;            // when its schedule started (lateness before a first poll)
        bool reasonPending = false;       // failed; the status line waits for the reason
        std::string recentError;          // an error line naming it, before the failure was known
        ProgramTime recentErrorAt = 0;
    };
    Entry* FindLocked(const std::string& station);
    void SetStateLocked(Entry& e, StationState state);
    void PublishLocked(const Entry& e);
    void ReportFailureLocked(Entry& e);
    void Write(const std::string& station, const char* field, const std::string& value);

    TZKDataBase& data_;
    IStatusSink& status_;
    double lateFactor_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> stations_;   // upper-cased name
};

// Keeps the station health of the running server: made when the databases exist, told the
// stations and the schedule on every pulse once a second (a reinitialization changes both),
// and checked for late stations then. The port runtimes report poll results and port lines
// to Health().
class StationHealthPart final : public IServerPart {
public:
    explicit StationHealthPart(double lateFactor = TStationHealth::kDefaultLateFactor) : lateFactor_(lateFactor) {}
    void Start(RtuLifecycle& lifecycle) override;
    void Pulse() override;
    // Null before Start. Lives as long as the part.
    TStationHealth* Health() { return health_.get(); }

private:
    RtuLifecycle* lifecycle_ = nullptr;
    double lateFactor_;
    std::unique_ptr<TStationHealth> health_;
    std::string stations_;
    ProgramTime lastCheck_ = 0;
};

// [Health] LateFactor in the registry INI: how many poll intervals a station may miss before
// it counts as late (default 2, at least 1).
double LoadLateFactor(const std::string& registryPath);

} // namespace zk
