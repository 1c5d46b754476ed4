#pragma once
// Poll groups: named sets of stations polled on a fixed interval and offset, with optional
// clock setting and a control command per station. A TPollGroup is one loaded group; the
// runner turns one run of a group into requests queued at the stations' port monitors,
// through the same port directory the command dispatcher uses.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/program_time.h"
#include "core/setup_records.h"

namespace zk {

class IPortDirectory;
class ISetupServer;
class TZKDataBase;

// ClockMode of a poll group.
enum TClockMode : std::uint8_t {
    cmNo = 1,    // poll only
    cmYes = 2,   // set each station's clock, then poll
    cmOnly = 3,  // set each station's clock instead of polling
    cmAll = 4,   // poll, then one set-clock broadcast through the group's ClockStation port
};

// Display names: poll types 0..5 ("None" .. "Wait") and clock modes 1..4 ("No" .. "All").
// Out-of-range values give an empty text.
std::string PollTypeDisplayName(int pollType);
std::string TimeSyncDisplayName(int clockMode);

// The comma-list fields of a setup list ("ST1,ST2"), blanks around each field removed and
// empty fields dropped.
std::vector<std::string> PollGroupListFields(const std::string& list);

// The first slot base + k * interval strictly after `now`, the base first reduced modulo the
// interval; 0 (disabled) when the interval is not positive. A slot beyond the range of
// program time is never reached, so it gives the largest program time instead of wrapping.
ProgramTime PollGroupDueTime(ProgramTime now, std::int32_t interval, std::int32_t base);

struct TPollGroup {
    ProgramTime NextDue = 0;     // 0 while disabled
    std::uint16_t Number = 0;    // the number the group is listed under
    TPollGroupSetup Setup;

    // Recomputes NextDue from `now`.
    void Reschedule(ProgramTime now) { NextDue = PollGroupDueTime(now, Setup.Interval, Setup.Offset); }
    // Takes part in scheduling: enabled and with a due time.
    bool Scheduled() const { return Setup.Enabled && NextDue != 0; }
};

// The groups of one setup load, in the order of the server setup's PollGroups list.
class TPollGroupList {
public:
    // Reads every group listed in `pollGroups` from the setup server and keeps those owned by
    // `serverName` (letter case ignored) whose list entry is a number. Due times are computed
    // from `now`. Returns the list entries of the groups kept (the selection dialog's list).
    std::vector<std::string> Build(ISetupServer* server, const SetupDefaults& defaults,
                                   const std::string& pollGroups, const std::string& serverName,
                                   ProgramTime now);
    void Clear() { groups_.clear(); }
    void Add(TPollGroup group) { groups_.push_back(std::move(group)); }

    // The first group listed under `number` (16 bits compared), or null.
    TPollGroup* Find(int number);
    const TPollGroup* Find(int number) const;

    std::vector<TPollGroup>& Groups() { return groups_; }
    const std::vector<TPollGroup>& Groups() const { return groups_; }
    bool Empty() const { return groups_.empty(); }

private:
    std::vector<TPollGroup> groups_;
};

// What a run needs of the rest of the server.
class IPollRunHost {
public:
    virtual ~IPollRunHost() = default;
    // Makes the station's setup current (the station cache the dispatcher uses too); false
    // for a station the setup server does not know.
    virtual bool FindStation(const std::string& station, TStationSetup& out) = 0;
    virtual bool PortUsesRlp(const std::string& port) = 0;
    // The command language with an action code; true when the command status item was written.
    virtual bool ExecuteCommand(const std::string& command, const std::string& value) = 0;
    // A program of a group's Clients list is running.
    virtual bool ClientRunning(const std::string& program) = 0;
    virtual void ClearRatingTables() = 0;
    // The open port monitors; null while no port runs.
    virtual IPortDirectory* Ports() = 0;
    virtual void PostStatus(const std::string& text) = 0;
    virtual void BringStatusToFront() = 0;

    // Where the groups are read from at a setup load; the defaults carry the general
    // setup's ServerName, which decides the groups this server owns.
    virtual ISetupServer* SetupServer() = 0;
    virtual SetupDefaults Defaults() = 0;
    // Some port monitor has requests waiting or a dialogue running.
    virtual bool AnyRequestsQueued() = 0;
    // The DATA database ("$ISPOLLING" lives there); null before it exists.
    virtual TZKDataBase* Data() = 0;
};

// Ack delay and response time-out of the set-clock broadcast, in seconds as route lists carry
// them. Nobody answers a broadcast, so the dialogue waits these out before the port is free.
inline constexpr std::string_view kBroadcastAckDelay = "10";
inline constexpr std::string_view kBroadcastResponseTimeout = "30";

// One run of one group: clients check, rating tables, the control command and the poll (or
// clock) requests per station, and the clock broadcast.
class TPollGroupRunner {
public:
    explicit TPollGroupRunner(IPollRunHost& host) : host_(host) {}
    void RunPollGroup(const TPollGroup& group);

private:
    bool ClientsRunning(const TPollGroup& group);
    void PollStation(const TPollGroup& group, const std::string& station);
    void BroadcastClock(const TPollGroup& group);
    void Warn(const std::string& text);
    // A port monitor that would not take a request counts as a port that does not run.
    void NotQueued(const std::string& station, const std::string& ports);

    IPollRunHost& host_;
};

} // namespace zk
