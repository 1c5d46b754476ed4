/*
 * Checks a whole setup and returns every problem found as an error or a warning. The per-record
 * checks (port, station, server, poll group) look only at one record's fields and return field
 * problems. CheckSetup builds a SetupChecker, whose constructor first gathers case-insensitive
 * name sets from all records. Its Run then applies the per-record checks and the rules between
 * records, tagging each field problem with its record kind and keys so that Text can put a record
 * title before the message. Rating tables are looked up through the options' table loader, or
 * through the checker's own loader set to the General record's TablePath.
 */
#include "core/setup_check.h"

#include "core/calculator.h"
#include "core/list_helpers.h"
#include "core/rating_tables.h"

#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <set>

namespace zk {
namespace {

// Longest name IsRlpAddress accepts; the messages below quote the same 1 to 64 range, so they must
// change together.
constexpr std::size_t kMaxRlpAddress = 64;
// Appended to the PortType error; the numbers in it must agree with kLastPortType,
// kPortTypeVirtual and kPortTypeSocket.
constexpr std::string_view kPortTypeList = "0 not used, 1 direct, 2 radio, 3 modem, 4 virtual, 5 SMS modem, 6 socket";
// Types above this are errors; 0 is a valid type, and CheckPort does not warn about an unused port
// of type 0.
constexpr std::uint8_t kLastPortType = 6;
constexpr std::uint8_t kPortTypeVirtual = 4;
constexpr std::uint8_t kPortTypeSocket = 6;

// Only spaces and tabs are stripped; other whitespace stays part of the name. A copy is returned,
// so the result outlives the view's source.
std::string Trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// The entries of a comma list as the server reads them, blanks around each dropped.
std::vector<std::string> Entries(std::string_view list) {
    // Trailing empty entries are dropped but inner ones are kept: "A,,B," gives A, "" and B, and
    // most callers skip the empty one.
    std::vector<std::string> out;
    for (const std::string& f : ListFields(list)) out.push_back(Trimmed(f));
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Types 1, 2, 3 and 5 are serial lines; 4 (virtual) and 6 (socket) are not, and 0 is neither
// serial nor IP, so it gets no baud or protocol checks.
bool IsSerialType(std::uint8_t type) { return type >= 1 && type <= 5 && type != kPortTypeVirtual; }
bool IsIpType(std::uint8_t type) { return type == kPortTypeVirtual || type == kPortTypeSocket; }
// Any of these spellings means no address is set, and the host name check is skipped.
bool IsNoAddress(std::string_view ip) { return ip.empty() || ip == "0.0.0.0" || ip == "...."; }

// The trimmed text must be all decimal digits and at most 65535: "80 " passes, "8o" fails because
// parsing stops before the end, "70000" fails the bound, and "" or "-1" fail to parse.
bool IsIpPort(std::string_view text) {
    const std::string t = Trimmed(text);
    unsigned v = 0;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return !t.empty() && ec == std::errc() && p == t.data() + t.size() && v <= 65535;
}

// Collects field problems in the order found; Take moves the list out, so each Problems is read
// once.
class Problems {
public:
    void Error(std::string field, std::string message) {
        list_.push_back({SetupProblemLevel::Error, std::move(field), std::move(message)});
    }
    void Warning(std::string field, std::string message) {
        list_.push_back({SetupProblemLevel::Warning, std::move(field), std::move(message)});
    }
    std::vector<TFieldProblem> Take() { return std::move(list_); }

private:
    std::vector<TFieldProblem> list_;
};

// Names of a comma list given twice; letter case does not make a name another one.
void CheckListTwice(Problems& p, const std::string& field, std::string_view list, std::string_view what) {
    std::map<std::string, std::string> seen;
    for (const std::string& name : Entries(list)) {
        if (name.empty()) continue;
        auto [it, fresh] = seen.emplace(UpperCase(name), name);
        if (fresh) continue;
        if (it->second == name) p.Error(field, field + " names " + std::string(what) + " " + name + " twice");
        else p.Error(field, field + " names " + std::string(what) + " " + it->second + " and " + name +
                                ", which differ only in letter case");
    }
}

// Keys compare without regard to case: a set of upper-cased names.
class NameSet {
public:
    void Add(std::string_view name) { names_.insert(UpperCase(name)); }
    bool Has(std::string_view name) const { return names_.count(UpperCase(name)) != 0; }

private:
    std::set<std::string> names_;
};

} // namespace

// Any level other than Error reads "warning".
std::string_view SetupProblemLevelName(SetupProblemLevel level) {
    return level == SetupProblemLevel::Error ? "error" : "warning";
}

// No kind means the problem belongs to the user record. A server record with an empty key is the
// main server, shown as "[Server]".
std::string TSetupProblem::RecordTitle() const {
    if (!Kind) return "[User]";
    switch (*Kind) {
    case SetupRecordKind::General: return "[General]";
    case SetupRecordKind::Server: return Key1.empty() ? "[Server]" : "[Server " + Key1 + "]";
    case SetupRecordKind::DataServer: return "[DataServer]";
    case SetupRecordKind::Com: return "[Port " + Key1 + "]";
    case SetupRecordKind::Station: return "[Station " + Key1 + "]";
    case SetupRecordKind::Sensor: return "[Sensor " + Key1 + "." + Key2 + "]";
    case SetupRecordKind::PollGroup: return "[PollGroup " + Key1 + "]";
    }
    // Reached only by an enum value outside the listed kinds, which gets an empty title.
    return {};
}

// Gives, for example, "[Station S1] has no RtuName: replies from the station cannot be told
// apart".
std::string TSetupProblem::Text() const { return RecordTitle() + " " + Problem.Message; }

// Accepts 1 to 64 bytes of printable ASCII other than '/' and ','; a space, a control byte or any
// byte from 0x7F up (including every UTF-8 byte beyond ASCII) refuses the name, so "RIVER 1" is
// refused.
bool IsRlpAddress(std::string_view name) {
    if (name.empty() || name.size() > kMaxRlpAddress) return false;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || c == '/' || c == ',') return false;
    }
    return true;
}

// Text holding ':' is only checked to be hex digits, colons and dots. Otherwise each dot-separated
// label must be 1 to 63 letters, digits, '-' or '_', with no hyphen at either end of a label. A
// trailing dot is accepted, and a dotted IPv4 address passes as digit labels.
bool IsHostName(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    // An IPv6 literal: hex digits, ':' and '.' (an embedded IPv4 part).
    if (host.find(':') != std::string_view::npos) {
        for (const char c : host)
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
        return true;
    }
    std::size_t label = 0;
    for (std::size_t i = 0; i < host.size(); ++i) {
        const char c = host[i];
        if (c == '.') {
            // An empty label: a leading dot or two dots in a row.
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool alnum = std::isalnum(static_cast<unsigned char>(c)) != 0;
        if (!alnum && c != '-' && c != '_') return false;
        // Refuses a hyphen that starts a label, ends the host, or stands just before a dot.
        if (c == '-' && (label == 0 || i + 1 == host.size() || host[i + 1] == '.')) return false;
        if (++label > 63) return false;
    }
    return true;
}

// Only the exact rates listed pass; 14400, for example, is refused.
bool IsSerialBaudRate(std::int32_t baud) {
    static constexpr std::array<std::int32_t, 23> kRates{50,    75,     110,    134,    150,    200,     300,    600,
                                                         1200,  1800,   2400,   4800,   9600,   19200,   38400,  57600,
                                                         115200, 230400, 460800, 500000, 576000, 921600, 1000000};
    for (const std::int32_t r : kRates)
        if (r == baud) return true;
    return false;
}

// nullopt when the calculator finds nothing wrong with the equation; otherwise its message is
// prefixed with the quoted equation.
std::optional<std::string> SensorEquationProblem(std::string_view equation) {
    auto problem = TCalculator::CheckEquation(equation);
    if (!problem) return std::nullopt;
    return "equation " + Quoted(equation) + " does not compile: " + *problem;
}

std::vector<TFieldProblem> CheckComSetup(const TComSetup& port) {
    Problems p;
    if (!IsRlpAddress(port.Name)) p.Error("Name", "port name " + Quoted(port.Name) + " cannot be used in a route list");
    // Only the upper bound is checked here, so type 0 passes.
    if (port.PortType > kLastPortType) {
        p.Error("PortType", "PortType " + std::to_string(port.PortType) + " is not a port type (" +
                                std::string(kPortTypeList) + ")");
    }
    if (IsSerialType(port.PortType) && !IsSerialBaudRate(port.Baud))
        p.Error("Baud", "Baud " + std::to_string(port.Baud) + " is not a rate a serial line can be set to");
    // Socket and virtual ports need a protocol, compared after trimming, and both IP ports; serial
    // fields are not looked at for them.
    if (IsIpType(port.PortType)) {
        if (!SameText(Trimmed(port.Protocol), "UDP") && !SameText(Trimmed(port.Protocol), "TCP"))
            p.Error("Protocol", "Protocol " + Quoted(port.Protocol) + " is neither UDP nor TCP");
        if (!IsIpPort(port.LocalPort))
            p.Error("LocalPort", "LocalPort " + Quoted(port.LocalPort) + " is not an IP port number (0 to 65535)");
        if (!IsIpPort(port.RemotePort))
            p.Error("RemotePort", "RemotePort " + Quoted(port.RemotePort) + " is not an IP port number (0 to 65535)");
    }
    // A result of 0 is taken to mean the text is none of the listed values.
    if (EnumIndex("DEFAULT,NONE,CTS,DSR,CD,RING", port.ModemLine) == 0)
        p.Error("ModemLine", "ModemLine " + Quoted(port.ModemLine) + " is none of DEFAULT, NONE, CTS, DSR, CD, RING");
    // These are times in milliseconds; zero is accepted and only negative values are errors.
    const std::pair<const char*, std::int32_t> times[] = {
        {"KeyUpDelay", port.KeyUpDelay},         {"PreambleMs", port.PreambleMs},
        {"KeyDownDelay", port.KeyDownDelay},     {"PreSendDelay", port.PreSendDelay},
        {"ConnectHold", port.ConnectHold},       {"NoConnectTimeout", port.NoConnectTimeout},
        {"ConnectTimeout", port.ConnectTimeout}, {"AutoConnectHold", port.AutoConnectHold},
        {"AckDelay", port.AckDelay},             {"ResponseTimeout", port.ResponseTimeout},
        {"LoginDelay", port.LoginDelay},         {"HangupDelay", port.HangupDelay},
        {"IpSendDelay", port.IpSendDelay},       {"FrameTimeout", port.FrameTimeout}};
    for (const auto& [field, ms] : times)
        if (ms < 0) p.Error(field, std::string(field) + " " + std::to_string(ms) + " is a negative time");
    return p.Take();
}

std::vector<TFieldProblem> CheckStationSetup(const TStationSetup& station) {
    Problems p;
    // A missing RtuName is only a warning, while a malformed one is an error.
    if (station.RtuName.empty()) {
        p.Warning("RtuName", "has no RtuName: replies from the station cannot be told apart");
    } else if (!IsRlpAddress(station.RtuName)) {
        p.Error("RtuName", "RtuName " + Quoted(station.RtuName) +
                               " cannot travel in a frame (1 to 64 printable characters without '/' or ',')");
    }
    // Routes are numbered from 1 in the message, by their position in the list; empty route
    // entries are skipped.
    const std::vector<std::string> addresses = Entries(station.Addresses);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (!addresses[i].empty() && !IsRlpAddress(addresses[i]))
            p.Error("Addresses", "address " + Quoted(addresses[i]) + " of route " + std::to_string(i + 1) +
                                     " cannot travel in a frame (1 to 64 printable characters without '/' or ',')");
    }
    // Checked after trimming, but the message quotes the field as written.
    const std::string ip = Trimmed(station.IpAddress);
    if (!IsNoAddress(ip) && !IsHostName(ip))
        p.Error("IpAddress", "IpAddress " + Quoted(station.IpAddress) + " is neither an IP address nor a host name");
    if (station.SiteType < 1 || station.SiteType > 14)
        p.Error("SiteType", "SiteType " + std::to_string(station.SiteType) + " is not a site type (1 to 14)");
    // Only the upper bound of PollType is checked, unlike SiteType, which must lie in 1 to 14.
    if (station.PollType > 5)
        p.Error("PollType", "PollType " + std::to_string(station.PollType) + " is not a poll type (0 to 5)");
    return p.Take();
}

std::vector<TFieldProblem> CheckServerSetup(const TVUVAzevarSetup& server) {
    Problems p;
    if (!IsRlpAddress(server.MasterID)) {
        p.Error("MasterID", "MasterID " + Quoted(server.MasterID) +
                                " cannot travel in a frame (1 to 64 printable characters without '/' or ',')");
    }
    // An empty entry between commas is reported here as a listen ID that cannot travel, although
    // CheckListTwice skips empties.
    for (const std::string& id : Entries(server.ListenIDs)) {
        if (SameText(id, server.MasterID)) {
            p.Error("ListenIDs", "ListenIDs holds " + id +
                                     ", the MasterID: this server's own traffic would be listened to and never answered");
        } else if (!IsRlpAddress(id)) {
            p.Error("ListenIDs", "listen ID " + Quoted(id) + " cannot travel in a frame");
        }
    }
    // Duplicates are checked after each entry's validity, so one bad entry can give two problems.
    CheckListTwice(p, "ListenIDs", server.ListenIDs, "ID");
    CheckListTwice(p, "Ports", server.Ports, "port");
    CheckListTwice(p, "PollGroups", server.PollGroups, "poll group");
    return p.Take();
}

std::vector<TFieldProblem> CheckPollGroupSetup(const TPollGroupSetup& group) {
    Problems p;
    if (group.ClockMode < 1 || group.ClockMode > 4)
        p.Error("ClockMode", "ClockMode " + std::to_string(group.ClockMode) + " is not a clock mode (1 to 4)");
    if (group.PollTypeOverride > 5)
        p.Error("PollTypeOverride",
                "PollTypeOverride " + std::to_string(group.PollTypeOverride) + " is not a poll type (0 to 5)");
    // Zero is accepted for both Interval and Offset; only negative values are refused.
    if (group.Interval < 0) p.Error("Interval", "Interval " + std::to_string(group.Interval) + " is negative");
    if (group.Offset < 0) p.Error("Offset", "Offset " + std::to_string(group.Offset) + " is negative");
    CheckListTwice(p, "Stations", group.Stations, "station");
    return p.Take();
}

namespace {

// The rules between records.
class SetupChecker {
public:
    // A missing General or Server record is replaced by defaults built from empty SetupDefaults,
    // so that the rules between records still have a Ports list and a TablePath. All name sets are
    // filled here, before Run, so the order in which records are checked does not matter.
    SetupChecker(const TSetupUnderCheck& setup, const TSetupCheckOptions& options)
        : setup_(setup), options_(options) {
        const SetupDefaults none;
        general_ = setup.General.value_or(DefaultGeneralSetup(none));
        server_ = setup.Server.value_or(DefaultServerSetup(none));
        for (const auto& s : setup.Stations) stations_.Add(s.Name);
        for (const auto& c : setup.Ports) ports_.Add(c.Name);
        for (const auto& g : setup.PollGroups) groups_.Add(std::to_string(g.Number));
        // Ports run by any server, the main one or a named one, count as run.
        for (const std::string& port : Entries(server_.Ports)) runPorts_.Add(port);
        for (const auto& [name, server] : setup.NamedServers)
            for (const std::string& port : Entries(server.Ports)) runPorts_.Add(port);
        for (const auto& s : setup.Stations)
            for (const std::string& route : Entries(s.Ports)) usedPorts_.Add(route);
        for (const auto& g : setup.PollGroups)
            for (const std::string& name : Entries(g.Stations)) grouped_.Add(name);
        for (const auto& s : setup.Sensors) {
            // A sensor can be referred to by its name or by its tag, so both are added.
            sensors_.Add(s.Station + "." + s.Name);
            sensors_.Add(s.Station + "." + s.TagName);
            for (const std::string& item : Entries(s.CopyTo)) items_.Add(item);
        }
        // Keys that differ only in letter case collapse: emplace keeps the first value.
        for (const auto& [key, value] : setup.Values) values_.emplace(UpperCase(key), value);
        // tables_ may point into this object's own ownTables_, so the checker has to stay where it
        // was built and not be copied or moved.
        if (!options.Tables) {
            ownTables_.SetDirectory(general_.TablePath);
            tables_ = &ownTables_;
        } else {
            tables_ = options.Tables;
        }
    }

    // Call once: the problem list is moved out. The General record is checked only when present,
    // while the server checks always run, on defaults if needed.
    std::vector<TSetupProblem> Run() {
        if (setup_.General) CheckGeneral();
        CheckServer();
        for (const auto& c : setup_.Ports) CheckPort(c);
        for (const auto& s : setup_.Stations) CheckStation(s);
        CheckSensors();
        for (const auto& g : setup_.PollGroups) CheckPollGroup(g);
        // The access level is checked only when a checker function is given and the user's level
        // is not empty.
        if (setup_.User && options_.AccessKnown && !setup_.User->Access.empty() &&
            !options_.AccessKnown(setup_.User->Access))
            Add({}, {}, {}, {SetupProblemLevel::Error, "Access", "user " + setup_.User->User + " has an unknown access level"});
        return std::move(problems_);
    }

private:
    void Add(std::optional<SetupRecordKind> kind, std::string key1, std::string key2, TFieldProblem p) {
        problems_.push_back({kind, std::move(key1), std::move(key2), std::move(p)});
    }
    void AddAll(SetupRecordKind kind, const std::string& key1, const std::string& key2,
                std::vector<TFieldProblem> list) {
        for (auto& p : list) Add(kind, key1, key2, std::move(p));
    }

    void CheckGeneral() {
        // Empty entries are skipped, and each undefined name is reported once per appearance.
        for (const std::string& name : Entries(general_.Stations)) {
            if (!name.empty() && !stations_.Has(name))
                Add(SetupRecordKind::General, {}, {},
                    {SetupProblemLevel::Error, "Stations", "Stations names " + name + ", which is not defined"});
        }
        Problems p;
        CheckListTwice(p, "Stations", general_.Stations, "station");
        AddAll(SetupRecordKind::General, {}, {}, p.Take());
    }

    void CheckServer() {
        CheckServerRecord({}, server_);
        for (const auto& [name, server] : setup_.NamedServers) CheckServerRecord(name, server);
        CheckServersShare();
    }

    // The station checks inside are repeated for each server, so a station whose RtuName clashes
    // with two servers gets two problems.
    void CheckServerRecord(const std::string& key, const TVUVAzevarSetup& server) {
        const auto kind = SetupRecordKind::Server;
        AddAll(kind, key, {}, CheckServerSetup(server));
        for (const std::string& port : Entries(server.Ports))
            if (!port.empty() && !ports_.Has(port))
                Add(kind, key, {}, {SetupProblemLevel::Error, "Ports", "Ports names port " + port + ", which is not defined"});
        for (const std::string& group : Entries(server.PollGroups))
            if (!group.empty() && !groups_.Has(group))
                Add(kind, key, {},
                    {SetupProblemLevel::Error, "PollGroups", "PollGroups names poll group " + group + ", which is not defined"});
        for (const auto& s : setup_.Stations) {
            if (!s.RtuName.empty() && SameText(s.RtuName, server.MasterID))
                Add(SetupRecordKind::Station, s.Name, {},
                    {SetupProblemLevel::Error, "RtuName", "RtuName " + s.RtuName + " is the server's MasterID"});
            for (const std::string& id : Entries(server.ListenIDs))
                if (!s.RtuName.empty() && SameText(s.RtuName, id))
                    Add(SetupRecordKind::Station, s.Name, {},
                        {SetupProblemLevel::Error, "RtuName", "RtuName " + s.RtuName + " is one of the server's ListenIDs"});
        }
    }

    // Several servers share one setup: a port opened by two of them fights over the line, and
    // a poll group owned by a server that has no record is polled by nobody.
    void CheckServersShare() {
        // With no named servers there is only one server, so nothing can be shared.
        if (setup_.NamedServers.empty()) return;
        std::map<std::string, std::string> portOwner;  // upper-cased port -> the first record's title
        // Each upper-cased port belongs to the first server title that lists it. If the main
        // server lists P1 and server B lists p1, B gets a warning naming "[Server]". A port listed
        // twice by one server is left to CheckListTwice.
        auto claim = [&](const std::string& key, const TVUVAzevarSetup& server) {
            const std::string title = TSetupProblem{SetupRecordKind::Server, key, {}, {}}.RecordTitle();
            for (const std::string& port : Entries(server.Ports)) {
                if (port.empty()) continue;
                auto [it, fresh] = portOwner.emplace(UpperCase(port), title);
                if (!fresh && it->second != title)
                    Add(SetupRecordKind::Server, key, {},
                        {SetupProblemLevel::Warning, "Ports",
                         "Ports names port " + port + ", which " + it->second + " lists too: both servers would open it"});
            }
        };
        // Uses the record as given, not the defaults, so a missing main record claims no ports.
        if (setup_.Server) claim({}, *setup_.Server);
        NameSet named;
        for (const auto& [name, server] : setup_.NamedServers) {
            claim(name, server);
            named.Add(name);
        }
        // A group with an empty Server is not checked here; a non-empty one must name one of the
        // named servers.
        for (const auto& g : setup_.PollGroups)
            if (!g.Server.empty() && !named.Has(g.Server))
                Add(SetupRecordKind::PollGroup, std::to_string(g.Number), {},
                    {SetupProblemLevel::Warning, "Server",
                     "Server names server " + g.Server + ", which has no [Server " + g.Server +
                         "] record: no server polls this group"});
    }

    void CheckPort(const TComSetup& port) {
        AddAll(SetupRecordKind::Com, port.Name, {}, CheckComSetup(port));
        // Ports of type 0 are expected to be unused and get no warning.
        if (!usedPorts_.Has(port.Name) && port.PortType != 0)
            Add(SetupRecordKind::Com, port.Name, {}, {SetupProblemLevel::Warning, "", "is used by no station"});
    }

    void CheckStation(const TStationSetup& station) {
        const auto kind = SetupRecordKind::Station;
        AddAll(kind, station.Name, {}, CheckStationSetup(station));
        const std::vector<std::string> routes = Entries(station.Ports);
        // Even "," counts as no route, since trailing empty entries are dropped.
        if (routes.empty())
            Add(kind, station.Name, {}, {SetupProblemLevel::Error, "Ports", "is routed to no port (Ports is empty)"});
        for (const std::string& route : routes) {
            if (route.empty()) continue;
            if (!ports_.Has(route)) {
                Add(kind, station.Name, {},
                    {SetupProblemLevel::Error, "Ports", "is routed to port " + route + ", which is not defined"});
            } else if (!runPorts_.Has(route)) {
                Add(kind, station.Name, {},
                    {SetupProblemLevel::Warning, "Ports",
                     "is routed to port " + route + ", which this server does not run (it is not in [Server] Ports)"});
            }
        }
        // Stations with polling off may be left out of every group without a warning.
        if (!grouped_.Has(station.Name) && station.PollEnabled)
            Add(kind, station.Name, {}, {SetupProblemLevel::Warning, "", "is in no poll group"});
    }

    // Keys are the upper-cased "STATION.TAG". The first sensor with a key keeps it and each later
    // one is reported against it, saying whether only letter case differs.
    void CheckSensors() {
        // Tag items are named STATION.TAG: two tags of a station that differ only in case would
        // be one item.
        std::map<std::string, const TSensorSetup*> tags;
        for (const auto& s : setup_.Sensors) {
            auto [it, fresh] = tags.emplace(UpperCase(s.Station + "." + s.TagName), &s);
            if (!fresh) {
                Add(SetupRecordKind::Sensor, s.Station, s.Name,
                    {SetupProblemLevel::Error, "TagName",
                     "TagName " + s.TagName + " is also the tag of sensor " + it->second->Station + "." +
                         it->second->Name + (it->second->TagName == s.TagName ? "" : " (they differ only in letter case)")});
            }
            CheckEquation(s);
        }
    }

    void CheckEquation(const TSensorSetup& sensor) {
        auto add = [&](std::string message) {
            Add(SetupRecordKind::Sensor, sensor.Station, sensor.Name,
                {SetupProblemLevel::Error, "Equation", std::move(message)});
        };
        // An equation that does not compile gets only that one problem; its references are not
        // inspected.
        if (auto problem = SensorEquationProblem(sensor.Equation)) {
            add(*problem);
            return;
        }
        const std::string equation = "equation " + Quoted(sensor.Equation);
        for (const TEquationReference& r : TCalculator::InspectEquation(sensor.Equation).References) {
            const std::string name = Trimmed(r.Text);
            const std::string at = " at position " + std::to_string(r.Position);
            switch (r.What) {
            case TEquationReference::Kind::Name:
                if (!NameDefined(name)) add(equation + " names " + name + at + ", which no station or sensor defines");
                break;
            case TEquationReference::Kind::Station:
                if (!stations_.Has(name)) add(equation + " refers to station " + name + at + ", which is not defined");
                break;
            case TEquationReference::Kind::Sensor:
                if (!sensors_.Has(name)) add(equation + " refers to sensor " + name + at + ", which is not defined");
                break;
            case TEquationReference::Kind::RatingTable: {
                if (!sensors_.Has(name)) {
                    add(equation + " refers to sensor " + name + at + ", which is not defined");
                    break;
                }
                const auto [station, sensorName] = SplitAt(name, '.');
                // The rating table is looked up as the stored value
                // "SENSOR:station:sensor,RATINGTABLE", upper-cased to match values_.
                const auto it = values_.find(UpperCase("SENSOR:" + station + ":" + sensorName + ",RATINGTABLE"));
                if (it == values_.end()) {
                    add(equation + " looks up the rating table of " + name + at + ", which has none (SENSOR:" +
                        station + ":" + sensorName + ",RatingTable)");
                } else if (auto problem = TableProblem(TCalculator::TableNameOfFile(it->second))) {
                    add(equation + " uses rating table " + it->second + at + ", " + *problem);
                }
                break;
            }
            case TEquationReference::Kind::Table:
                if (auto problem = TableProblem(name)) add(equation + " uses rating table " + name + at + ", " + *problem);
                break;
            }
        }
    }

    // STATION.SENSOR (and deeper, such as RIVER1.STAGE.$CURRENT) of a sensor or tag, an item
    // a sensor copies its value to, or RTU.
    bool NameDefined(const std::string& name) const {
        if (SameText(name, "RTU") || items_.Has(name)) return true;
        const std::size_t first = name.find('.');
        if (first == std::string::npos) return false;
        const std::size_t second = name.find('.', first + 1);
        return sensors_.Has(name.substr(0, second));
    }

    // Through the server's own loader, so that what it cannot use is refused here too.
    std::optional<std::string> TableProblem(const std::string& name) const {
        // FileNameFor tells which file was looked for. If no table loads, FindFileIgnoringCase
        // tells a missing file from one that could not be read.
        const std::string file = tables_->FileNameFor(name);
        const auto table = tables_->GetTable(name);
        if (!table) {
            if (!FindFileIgnoringCase(file)) return "whose file " + file + " is missing";
            return "whose file " + file + " cannot be read or holds no table";
        }
        if (!table->Usable())
            return "whose file " + file + " holds no usable table (a known kind and at least two points)";
        return std::nullopt;
    }

    void CheckPollGroup(const TPollGroupSetup& group) {
        const auto kind = SetupRecordKind::PollGroup;
        const std::string key = std::to_string(group.Number);
        AddAll(kind, key, {}, CheckPollGroupSetup(group));
        for (const std::string& name : Entries(group.Stations))
            if (!name.empty() && !stations_.Has(name))
                Add(kind, key, {}, {SetupProblemLevel::Error, "Stations", "names station " + name + ", which is not defined"});
        // A blank ClockStation or "None" means no clock station. Otherwise it names a port, which
        // must be defined and run by some server; both cases are errors.
        const std::string clock = Trimmed(group.ClockStation);
        if (!clock.empty() && !SameText(clock, "None")) {
            if (!ports_.Has(clock))
                Add(kind, key, {},
                    {SetupProblemLevel::Error, "ClockStation", "ClockStation names port " + clock + ", which is not defined"});
            else if (!runPorts_.Has(clock))
                Add(kind, key, {},
                    {SetupProblemLevel::Error, "ClockStation",
                     "ClockStation names port " + clock + ", which is not in the server's Ports list"});
        }
    }

    // Only references are held, so the checker must not outlive the setup and options it was
    // given; CheckSetup uses it as a temporary.
    const TSetupUnderCheck& setup_;
    const TSetupCheckOptions& options_;
    TGeneralSetup general_;
    TVUVAzevarSetup server_;
    NameSet stations_, ports_, groups_, runPorts_, sensors_, items_;
    NameSet usedPorts_;  // ports some station is routed to
    NameSet grouped_;    // stations some poll group names
    std::map<std::string, std::string> values_;  // upper-cased key -> value
    TTables ownTables_;
    TTables* tables_ = nullptr;
    std::vector<TSetupProblem> problems_;
};

} // namespace

// Builds a checker, runs it once and returns its problems in the order Run finds them.
std::vector<TSetupProblem> CheckSetup(const TSetupUnderCheck& setup, const TSetupCheckOptions& options) {
    return SetupChecker(setup, options).Run();
}

} // namespace zk
