/*
 * Reads and stores setup through an ISetupServer pointer, and every function accepts a null server
 * and treats it as a failed call. Record getters go through Fetch, which puts a default record
 * into `out` first and then converts the server's array over it, so the bool only tells whether
 * the server's record was used. Keyed-value reads build a key with BuildSetupKey and fall back to
 * a caller-chosen text when the call fails or answers "ERROR". The named lookups only choose key
 * parts and defaults, and the stores pass on the server's yes/no.
 */
#include "core/setup_server.h"

#include "core/list_helpers.h"
#include "core/program_time.h"
#include "core/text_format.h"

#include <algorithm>
#include <cctype>

namespace zk {
namespace {

// Strips spaces, tabs, CR and LF from both ends, so "  OK\r\n" becomes "OK"; an empty or all-blank
// string gives "".
std::string TrimCopy(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// One fetch: the answer must arrive, be non-empty and convert whole; anything else leaves
// the defaults in `out`.
template <class R>
bool Fetch(const std::optional<SetupArray>& answer, R defaults, R& out) {
    // The defaults are assigned before any check, so each early return still leaves a complete
    // record in `out`.
    out = std::move(defaults);
    if (!answer || answer->empty()) return false;
    return FromArray(*answer, out);
}

} // namespace

bool GetGeneralSetup(ISetupServer* server, const SetupDefaults& d, TGeneralSetup& out) {
    // The default record is built even when the server is null or the call fails, because Fetch
    // needs it in every case.
    return Fetch(server ? server->GetGeneral() : std::nullopt, DefaultGeneralSetup(d), out);
}

bool GetServerSetup(ISetupServer* server, const SetupDefaults& d, TVUVAzevarSetup& out) {
    return Fetch(server ? server->GetServer() : std::nullopt, DefaultServerSetup(d), out);
}

bool GetDataServerSetup(ISetupServer* server, const SetupDefaults& d, TDataServerSetup& out) {
    return Fetch(server ? server->GetDataServer() : std::nullopt, DefaultDataServerSetup(d), out);
}

bool GetStationSetup(ISetupServer* server, const SetupDefaults& d, const std::string& station, TStationSetup& out) {
    return Fetch(server ? server->GetStation(station) : std::nullopt, DefaultStationSetup(d, station), out);
}

bool GetSensorSetup(ISetupServer* server, const SetupDefaults& d, const std::string& station,
                    const std::string& sensor, TSensorSetup& out) {
    return Fetch(server ? server->GetSensor(station, sensor) : std::nullopt,
                 DefaultSensorSetup(d, station, sensor), out);
}

bool GetComSetup(ISetupServer* server, const SetupDefaults& d, const std::string& port, TComSetup& out) {
    return Fetch(server ? server->GetCom(port) : std::nullopt, DefaultComSetup(d, port), out);
}

bool GetPollGroupSetup(ISetupServer* server, const SetupDefaults& d, std::uint16_t number, TPollGroupSetup& out) {
    // The poll-group number is sent as decimal text, so 7 becomes "7".
    return Fetch(server ? server->GetPollGroup(std::to_string(number)) : std::nullopt,
                 DefaultPollGroupSetup(d, number), out);
}

bool PutGeneralSetup(ISetupServer* server, const TGeneralSetup& r) {
    return server && server->PutGeneral(ToArray(r));
}

bool PutServerSetup(ISetupServer* server, const TVUVAzevarSetup& r) {
    return server && server->PutServer(ToArray(r));
}

bool PutStationSetup(ISetupServer* server, const TStationSetup& r) {
    return server && server->PutStation(r.Name, ToArray(r));
}

bool PutSensorSetup(ISetupServer* server, const TSensorSetup& r) {
    return server && server->PutSensor(r.Station, r.Name, ToArray(r));
}

// For example, ("Station", "North", "", "Sensors") gives "Station:North,Sensors", and ("UNITS",
// "", "", "ft") gives "UNITS,ft".
std::string BuildSetupKey(const std::string& part1, const std::string& part2, const std::string& part3,
                          const std::string& name) {
    std::string key = part1;
    if (!part2.empty()) key += ":" + part2;
    if (!part3.empty()) key += ":" + part3;
    // With no parts at all the name stands alone with no leading comma, so ("", "", "", "X") gives
    // "X".
    if (!name.empty()) key = key.empty() ? name : key + "," + name;
    return key;
}

// Blanks are trimmed before the comparison, so " error\n" also counts as no value.
bool IsSetupError(const std::string& answer) { return UpperCase(TrimCopy(answer)) == "ERROR"; }

std::string GetSetupValue(ISetupServer* server, const std::string& part1, const std::string& part2,
                          const std::string& part3, const std::string& name, const std::string& fallback) {
    if (!server) return fallback;
    auto answer = server->GetValue(BuildSetupKey(part1, part2, part3, name));
    // A stored value that is literally "ERROR" cannot be told apart from a missing one; any other
    // answer is returned untrimmed.
    if (!answer || IsSetupError(*answer)) return fallback;
    return *answer;
}

bool PutSetupValue(ISetupServer* server, const std::string& part1, const std::string& part2,
                   const std::string& part3, const std::string& name, const std::string& value) {
    return server && server->PutValue(BuildSetupKey(part1, part2, part3, name), value);
}

bool PutSetupTime(ISetupServer* server, const std::string& part1, const std::string& part2,
                  const std::string& part3, const std::string& name, std::int32_t programTime) {
    return PutSetupValue(server, part1, part2, part3, name, FormatList("%j", {programTime}));
}

bool PutSetupDuration(ISetupServer* server, const std::string& part1, const std::string& part2,
                      const std::string& part3, const std::string& name, std::int32_t seconds) {
    return PutSetupValue(server, part1, part2, part3, name, FormatList("%t", {seconds}));
}

std::string GetSensorTagName(ISetupServer* server, const std::string& station, const std::string& sensor) {
    // The key is "SENSOR:station:sensor,TAGNAME", and the sensor's own name is the default.
    return GetSetupValue(server, "SENSOR", station, sensor, "TAGNAME", sensor);
}

std::string GetTagInfo(ISetupServer* server, const std::string& station, const std::string& tag) {
    // The key is "TAGINFO:station,tag", and an unknown tag comes back as itself.
    return GetSetupValue(server, "TAGINFO", station, "", tag, tag);
}

std::string GetUnits(ISetupServer* server, const std::string& value) {
    return GetSetupValue(server, "UNITS", "", "", value, value);
}

LogInfo GetLogInfo(ISetupServer* server, const std::string& station, const std::string& name) {
    LogInfo info;
    // Value and Flag come from two separate calls on the same key, so either can fail alone; Flag
    // stays false when the server is null or GetFlag fails.
    info.Value = GetSetupValue(server, "LOGINFO", station, "", name, "");
    if (server) {
        if (auto flag = server->GetFlag(BuildSetupKey("LOGINFO", station, "", name))) info.Flag = *flag;
    }
    return info;
}

int GetPortTypeIndex(ISetupServer* server, const std::string& port) {
    // The port name itself is the first key part, so port "COM1" is looked up as "COM1,Type".
    return EnumIndex(kPortTypes, GetSetupValue(server, port, "", "", "Type", "Not Used"));
}

int GetPortProtocolIndex(ISetupServer* server, const std::string& port) {
    return EnumIndex(kPortProtocols, GetSetupValue(server, port, "", "", "ComProtocol", "RLP"));
}

std::string GetAlertIdText(ISetupServer* server, std::uint16_t id) {
    const std::string text = std::to_string(id);
    // For id 12 the key is "ALERTID,12" and the default is "ALERT.12,,".
    return GetSetupValue(server, "ALERTID", "", "", text, "ALERT." + text + ",,");
}

std::vector<std::string> GetStationSensors(ISetupServer* server, const std::string& station) {
    auto list = GetSetupValue(server, "Station", station, "", "Sensors", "");
    return SplitSetupList(list);
}

std::string GetStationLogFile(ISetupServer* server, const std::string& station) {
    auto value = GetSetupValue(server, "Station", station, "", "Logfile", "");
    // A blank answer is replaced with "[default]", but a non-blank answer is returned with its
    // surrounding blanks kept.
    return TrimCopy(value).empty() ? std::string("[default]") : value;
}

std::string GetStationSiteType(ISetupServer* server, const std::string& station) {
    return GetSetupValue(server, "STATION", station, "", "SITETYPE", "");
}

bool IsSetupLoaded(ISetupServer* server) {
    // All other parts are empty, so the key is the bare "SetupLoad"; a failed call gives "" and so
    // false.
    return UpperCase(TrimCopy(GetSetupValue(server, "SetupLoad", "", "", "", ""))) == "OK";
}

// Quote characters only toggle the quoted state and are dropped. For example, `a, "b,c" ,d` gives
// "a", "b,c" and "d"; "a," gives "a" and ""; an unclosed quote keeps the rest of the list as one
// field.
std::vector<std::string> SplitSetupList(const std::string& list) {
    std::vector<std::string> out;
    // A blank list gives no fields rather than one empty field.
    if (TrimCopy(list).empty()) return out;
    std::string field;
    bool quoted = false;
    for (char c : list) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            out.push_back(TrimCopy(field));
            field.clear();
        } else {
            field += c;
        }
    }
    // The text after the last comma is always pushed as a final field.
    out.push_back(TrimCopy(field));
    return out;
}

} // namespace zk
