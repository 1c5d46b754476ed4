/*
 * Implements poll group loading, the due-time arithmetic and one run of a group.
 * TPollGroupList::Build reads each numbered group from the setup server, keeps the groups this
 * server owns and gives each a first due time through PollGroupDueTime. TPollGroupRunner then
 * turns a run into requests through IPollRunHost. It checks the group's Clients, may clear the
 * rating tables, polls each listed station via PollStation and may finish with a clock broadcast.
 * Failures are reported as status lines, not returned.
 */
#include "app/poll_group.h"

#include <climits>
#include <memory>

#include "core/list_helpers.h"
#include "core/setup_server.h"
#include "core/text_format.h"
#include "dialogue/rtu_msg.h"
#include "dialogue/station_route.h"

namespace zk {

namespace {

constexpr const char* kPollTypeNames[] = {"None", "Date", "Newest", "Current", "NoWait", "Wait"};
constexpr const char* kTimeSyncNames[] = {"No", "Yes", "Only", "All"};

// Poll type codes in the order of kPollTypeNames, so PollTypeDisplayName can index by them and the
// switch in PollStation can use them.
enum : int { ptNone = 0, ptDate = 1, ptNewest = 2, ptCurrent = 3, ptNoWait = 4, ptWait = 5 };

// Strips only spaces and tabs at either end; other whitespace stays in the field.
std::string Trim(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    return std::string(text.substr(b, e - b));
}

// A whole-text integer; nullopt when the text is not one.
bool ParseNumber(const std::string& text, std::int32_t& out) {
    const std::optional<std::int32_t> v = IntValue(text);
    if (v) out = *v;
    return v.has_value();
}

// An empty Ports list finds no RLP port, so PollStation skips such a station without a warning.
bool AnyPortUsesRlp(IPollRunHost& host, const std::string& ports) {
    for (const std::string& port : PollGroupListFields(ports))
        if (host.PortUsesRlp(port)) return true;
    return false;
}

} // namespace

std::string PollTypeDisplayName(int pollType) {
    return pollType >= 0 && pollType <= 5 ? kPollTypeNames[pollType] : "";
}

std::string TimeSyncDisplayName(int clockMode) {
    // Clock modes start at 1 (cmNo), hence the shift: 4 (cmAll) reads kTimeSyncNames[3], "All".
    return clockMode >= 1 && clockMode <= 4 ? kTimeSyncNames[clockMode - 1] : "";
}

std::vector<std::string> PollGroupListFields(const std::string& list) {
    std::vector<std::string> fields;
    for (std::string& field : ListFields(list)) {
        // Fields are trimmed before the emptiness test, so "ST1, ,ST2" gives two fields.
        field = Trim(field);
        if (!field.empty()) fields.push_back(std::move(field));
    }
    return fields;
}

ProgramTime PollGroupDueTime(ProgramTime now, std::int32_t interval, std::int32_t base) {
    if (interval <= 0) return 0;
    const std::int64_t i = interval;
    // Example: interval 60, base -10. In C++, -10 % 60 is -10, so b becomes 50.
    std::int64_t b = base % i;
    if (b < 0) b += i;  // a negative offset still lands on the same slots
    const std::int64_t n = now;
    // The slot formula of NextDueTime, in 64 bits; floor division keeps times before the
    // first slot right too.
    std::int64_t k = (n - b) / i;
    // C++ division truncates toward zero; this step turns it into floor division. Example: now 30,
    // b 50, interval 60: (30-50)/60 is 0 with remainder -20, so k becomes -1 and due is 50, the
    // first slot after 30. With now 50, k is 0 and due is 110, because the slot must lie strictly
    // after now.
    if ((n - b) < 0 && (n - b) % i != 0) --k;
    const std::int64_t due = b + i * (k + 1);
    if (due > INT32_MAX) return INT32_MAX;
    // 0 means "disabled"; a slot at the very epoch moves on to the next one.
    return due == 0 ? static_cast<ProgramTime>(i) : static_cast<ProgramTime>(due);
}

std::vector<std::string> TPollGroupList::Build(ISetupServer* server, const SetupDefaults& defaults,
                                               const std::string& pollGroups, const std::string& serverName,
                                               ProgramTime now) {
    // Earlier groups are dropped first, so an empty list leaves none. Entries that are not
    // integers, and groups owned by another server, are skipped and left out of the returned list.
    groups_.clear();
    std::vector<std::string> listed;
    for (const std::string& field : PollGroupListFields(pollGroups)) {
        std::int32_t number = 0;
        if (!ParseNumber(field, number)) continue;
        TPollGroup group;
        // The number is cut to 16 bits, so 70000 is stored as 4464. Find casts the same way, so
        // lookups still agree.
        group.Number = static_cast<std::uint16_t>(number);
        GetPollGroupSetup(server, defaults, group.Number, group.Setup);
        // Several servers share one setup; each runs only the groups it owns.
        if (!SameText(group.Setup.Server, serverName)) continue;
        group.Reschedule(now);
        groups_.push_back(std::move(group));
        listed.push_back(field);
    }
    return listed;
}

TPollGroup* TPollGroupList::Find(int number) {
    const auto wanted = static_cast<std::uint16_t>(number);
    for (TPollGroup& g : groups_)
        if (g.Number == wanted) return &g;
    return nullptr;
}

const TPollGroup* TPollGroupList::Find(int number) const {
    return const_cast<TPollGroupList*>(this)->Find(number);
}

void TPollGroupRunner::Warn(const std::string& text) {
    host_.PostStatus(text);
    host_.BringStatusToFront();
}

bool TPollGroupRunner::ClientsRunning(const TPollGroup& group) {
    // Stops at the first missing program, so the status line names only that one. An empty Clients
    // list passes.
    for (const std::string& program : PollGroupListFields(group.Setup.Clients)) {
        if (!host_.ClientRunning(program)) {
            host_.PostStatus(FormatList("Error 702: Warning, cannot poll group %p. Client %p is not running",
                                        {group.Setup.Name, program}));
            return false;
        }
    }
    return true;
}

void TPollGroupRunner::RunPollGroup(const TPollGroup& group) {
    // With a client missing nothing else happens: no table reset, no station polls and no
    // broadcast.
    if (!ClientsRunning(group)) return;
    if (group.Setup.ResetTables) host_.ClearRatingTables();
    for (const std::string& station : PollGroupListFields(group.Setup.Stations)) PollStation(group, station);
    // The broadcast comes after every station of the group, whether or not their requests were
    // queued.
    if (group.Setup.ClockMode == cmAll) BroadcastClock(group);
}

void TPollGroupRunner::PollStation(const TPollGroup& group, const std::string& s) {
    const TPollGroupSetup& g = group.Setup;
    TStationSetup station;
    if (!host_.FindStation(s, station)) {
        // A name the setup server does not know is most likely a typing error in the group.
        NotQueued(s, {});
        return;
    }
    // A disabled station, or one with no RLP port, is skipped silently, before its control command
    // runs.
    if (!station.PollEnabled || !AnyPortUsesRlp(host_, station.Ports)) return;

    if (!g.Control.empty()) {
        // The station name fills the control text's %p. "10" is the action code passed with the
        // command.
        const std::string command = FormatList(g.Control, {s});
        if (!host_.ExecuteCommand(command, "10")) {
            Warn(FormatList("Error 703: Warning, invalid poll group control %p on station %p", {command, s}));
        }
        // ControlOnly stations get the control command, even a failed one, but no poll or clock
        // request.
        if (g.ControlOnly) return;
    }

    // A nonzero override in the group replaces each station's own poll type.
    const int pollType = g.PollTypeOverride != 0 ? g.PollTypeOverride : station.PollType;
    int msgType = 0;
    int priority = priAutoPoll;
    switch (pollType) {
    case ptDate: msgType = mtPollDate; break;
    case ptNewest: msgType = mtPollNewest; break;
    case ptCurrent: msgType = mtPollCurrent; break;
    case ptNoWait: msgType = mtPollNoWait; break;
    // Wait polls send a DATE command at emergency priority, unless the group's Override puts them
    // at priOverride.
    case ptWait:
        msgType = mtPollWait;
        priority = priEmergency;
        break;
    // Type 0 ("None") and any unknown value land here, before any request is made.
    default:
        Warn(FormatList("Error 704: Warning, cannot poll station %p. Invalid PollType", {s}));
        return;
    }

    IPortDirectory* ports = host_.Ports();
    // No port directory, as while no port runs, is treated like a station without a route.
    const std::optional<TStationRoute> route = ports ? FindStationRoute(*ports, station) : std::nullopt;
    if (!route) {
        NotQueued(s, station.Ports);
        return;
    }

    std::string command;
    std::string parameter;
    if (pollType == ptCurrent) {
        command = "POLL," + s + ",CURRENT";
    } else if (pollType == ptDate || pollType == ptWait) {
        command = "POLL," + s + ",DATE";
        const bool defaultLog = SameText(station.LogFile, "[default]");
        // The window parameter is sent only when the group limits the span or the station names
        // its own log file. Otherwise the DATE poll carries an empty parameter.
        if (g.DateSpan > 0 || !defaultLog) {
            TPollWindow window;
            window.Interval = g.DateSpan;
            if (!defaultLog) window.Name = station.LogFile;
            parameter = window.Encode();
        }
    } else {
        command = "POLL," + s + ",NEWEST";
    }
    command = UpperCase(command);  // the command status item the dispatcher would use

    host_.PostStatus(FormatList("Polling station: %p", {s}));

    // cmYes queues the set-clock request before the poll on the same monitor. cmOnly queues it
    // alone, and cmNo and cmAll queue only the poll.
    if (g.ClockMode == cmYes || g.ClockMode == cmOnly) {
        auto clock = MakeRequest(*route, mtSetClock, g.Override ? priOverride : priAutoPoll, s,
                                 UpperCase("SETCLOCK," + s), "YMDHMS");
        // Each refused request reports on its own, so one station can give two warnings.
        if (!route->Monitor->Enqueue(std::move(clock))) NotQueued(s, station.Ports);
    }
    if (g.ClockMode != cmOnly) {
        auto poll = MakeRequest(*route, msgType, g.Override ? priOverride : priority, s, command, parameter);
        if (!route->Monitor->Enqueue(std::move(poll))) NotQueued(s, station.Ports);
    }
}

void TPollGroupRunner::BroadcastClock(const TPollGroup& group) {
    const std::string& port = group.Setup.ClockStation;
    TStationSetup all;
    // Called for its effect on the station cache; its result is not checked.
    host_.FindStation("*", all);
    IPortDirectory* ports = host_.Ports();
    // ClockStation names a port monitor, not a station. An empty name or no running ports gives
    // the error 705 line with "*" as the station.
    IRequestPort* monitor = ports && !port.empty() ? ports->FindMonitor(port) : nullptr;
    if (!monitor) {
        NotQueued("*", port);
        return;
    }
    auto request = std::make_unique<TRtuMsg>(mtSetClock, priAutoPoll, "*", "SETCLOCK,*", "YMDHMS", "*", port, "*",
                                             std::string(kBroadcastAckDelay),
                                             std::string(kBroadcastResponseTimeout), std::string());
    if (!monitor->Enqueue(std::move(request))) NotQueued("*", port);
}

void TPollGroupRunner::NotQueued(const std::string& station, const std::string& ports) {
    Warn(FormatList("Error 705: Warning, cannot poll station %p; not defined or comport %p is not running",
                    {station, ports}));
}

} // namespace zk
