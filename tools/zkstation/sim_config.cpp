/*
 * Parses the simulator's INI text into a TSimConfig in two passes. The first pass splits lines
 * into sections of key/value pairs and remembers where each header and key was seen. The second
 * pass reads each section by its kind and fills in the configuration, stopping at the first
 * problem with an error that names a line. Sections are read in file order, so a sensor section
 * can only attach to a station declared above it. LoadConfig reads a whole file, hands it to
 * ParseConfig, and puts the path in front of any error.
 */
#include "tools/zkstation/sim_config.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "protocol/rlp_frame.h"
#include "protocol/rlp_msg.h"

namespace zk::sim {
namespace {

// Strips leading and trailing characters for which std::isspace holds, so "  x \t" becomes "x" and
// an all-blank string becomes empty.
std::string Trim(std::string s) {
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
    s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
    return s;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Accepts only a whole base-10 number within [lo, hi]. Trailing text ("12x"), an empty string or
// an out-of-range value fails and leaves out unchanged. Leading blanks and a sign still pass
// through strtol, so "+5" is read as 5.
bool ToInt(const std::string& s, long lo, long hi, long& out) {
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || !end || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool ToBool(const std::string& s) { return TextReadsTrue(s); }

// One bracketed header with the raw key/value lines that follow it. keys keeps file order and
// duplicates. keyLines maps each key to the line of its last occurrence and is used only to point
// error messages at a line.
struct Section {
    std::string kind; // simulator, station, sensor, faults
    std::string name;
    int line = 0;
    std::vector<std::pair<std::string, std::string>> keys;
    std::map<std::string, int> keyLines;
};

// Numeric fault keys take 0..3600000, and the nested conditional picks which field receives the
// value. nak and silent take any text judged by TextReadsTrue. Any other key fails with "unknown
// key".
bool ApplyFault(TFaultSettings& f, const std::string& key, const std::string& value, std::string& why) {
    long n = 0;
    if (key == "drop_every" || key == "corrupt_crc_every" || key == "delay_ms" || key == "stop_after") {
        if (!ToInt(value, 0, 3600000, n)) {
            why = "not a number";
            return false;
        }
        (key == "drop_every"          ? f.DropEvery
         : key == "corrupt_crc_every" ? f.CorruptCrcEvery
         : key == "delay_ms"          ? f.DelayMs
                                      : f.StopAfter) = static_cast<int>(n);
        return true;
    }
    // The comma operator assigns the flag first and then yields true.
    if (key == "nak") return f.Nak = ToBool(value), true;
    if (key == "silent") return f.Silent = ToBool(value), true;
    why = "unknown key";
    return false;
}

} // namespace

std::optional<TSimConfig> ParseConfig(const std::string& text, std::string& error) {
    std::vector<Section> sections;
    std::istringstream in(text);
    std::string raw;
    int lineNo = 0;
    while (std::getline(in, raw)) {
        ++lineNo;
        std::string line = raw;
        // A ';' or '#' anywhere ends the line, so neither character can appear inside a value such
        // as mail_text.
        const auto comment = line.find_first_of(";#");
        if (comment != std::string::npos) line.erase(comment);
        line = Trim(line);
        if (line.empty()) continue;
        if (line.front() == '[') {
            if (line.back() != ']') {
                error = "line " + std::to_string(lineNo) + ": unclosed section";
                return std::nullopt;
            }
            // "[station ST1]" yields kind "station" and name "ST1". Words after the name are
            // ignored. A header with no words leaves kind empty, and that section is later
            // reported as unknown.
            std::istringstream head(line.substr(1, line.size() - 2));
            Section s;
            head >> s.kind >> s.name;
            s.kind = Lower(s.kind);
            s.line = lineNo;
            sections.push_back(std::move(s));
            continue;
        }
        const auto eq = line.find('=');
        // A key line before the first header is an error, as is a line with no '='.
        if (eq == std::string::npos || sections.empty()) {
            error = "line " + std::to_string(lineNo) + ": expected key = value inside a section";
            return std::nullopt;
        }
        const std::string key = Lower(Trim(line.substr(0, eq)));
        // Duplicate keys are all kept in order. For plain fields the last one is applied last and
        // wins.
        sections.back().keys.emplace_back(key, Trim(line.substr(eq + 1)));
        sections.back().keyLines[key] = lineNo;
    }

    TSimConfig cfg;
    // Reports the line of the offending key when that key was seen. Otherwise, as with pseudo-keys
    // like "[station]", it reports the section header's line.
    auto bad = [&](const Section& s, const std::string& key, const std::string& why) {
        const auto it = s.keyLines.find(key);
        error = "line " + std::to_string(it == s.keyLines.end() ? s.line : it->second) + ": " + key + ": " + why;
        return std::nullopt;
    };
    for (const auto& s : sections) {
        if (s.kind == "simulator") {
            for (const auto& [k, v] : s.keys) {
                long n = 0;
                // A known key with an out-of-range value falls through to the same error as an
                // unknown key, because the range check is part of each condition.
                if (k == "master") cfg.Master = Upper(v);
                else if (k == "ack_timeout_ms" && ToInt(v, 1, 600000, n)) cfg.AckTimeoutMs = static_cast<int>(n);
                else if (k == "retries" && ToInt(v, 0, 100, n)) cfg.Retries = static_cast<int>(n);
                else return bad(s, k, "unknown key or bad value");
            }
        } else if (s.kind == "faults") {
            for (const auto& [k, v] : s.keys) {
                std::string why;
                if (!ApplyFault(cfg.Faults, k, v, why)) return bad(s, k, why);
            }
        } else if (s.kind == "station") {
            // Station names are uppercased, and the address defaults to the name until an address
            // key replaces it.
            if (s.name.empty()) return bad(s, "[station]", "needs a name");
            TStationConfig st;
            st.Name = Upper(s.name);
            st.Address = st.Name;
            for (const auto& [k, v] : s.keys) {
                long n = 0;
                if (k == "address") st.Address = Upper(v);
                else if (k == "site_type") {
                    st.SiteType = SiteTypeCode(v);
                    if (st.SiteType == 0) return bad(s, k, "not a site type");
                } else if (k == "time_offset") {
                    char* end = nullptr;
                    st.TimeOffsetHours = std::strtod(v.c_str(), &end);
                    // Hours may be fractional, as in "5.5". Any trailing text, or a magnitude
                    // above 48, is rejected.
                    if (v.empty() || *end != '\0' || std::abs(st.TimeOffsetHours) > 48) return bad(s, k, "bad hours");
                } else if (k == "log_interval" && ToInt(v, 1, 86400, n)) st.LogInterval = static_cast<int>(n);
                else if (k == "history_days" && ToInt(v, 0, 3650, n)) st.HistoryDays = static_cast<int>(n);
                else if (k == "max_records" && ToInt(v, 1, 100000, n)) st.MaxRecords = static_cast<int>(n);
                else if (k == "status" && ToInt(v, -2147483647L - 1, 2147483647L, n)) st.StatusWord = static_cast<std::int32_t>(n);
                else if (k == "alarm_interval" && ToInt(v, 0, 86400 * 30, n)) st.AlarmInterval = static_cast<int>(n);
                else if (k == "alert_interval" && ToInt(v, 0, 86400 * 30, n)) st.AlertInterval = static_cast<int>(n);
                else if (k == "alert_id" && ToInt(v, 0, 8191, n)) st.AlertId = static_cast<std::uint16_t>(n);
                else if (k == "alert_sensor") st.AlertSensor = Upper(v);
                else if (k == "mail_interval" && ToInt(v, 0, 86400 * 30, n)) st.MailInterval = static_cast<int>(n);
                else if (k == "mail_text") st.MailText = v;
                else if (k == "setup_file") st.SetupFile = v;
                else if (k == "setup_save_file") st.SetupSaveFile = v;
                else if (k == "packet_size" && ToInt(v, 100, 65535, n)) st.PacketSize = static_cast<int>(n);
                else if (k == "ack_polls") st.AckPolls = ToBool(v);
                else return bad(s, k, "unknown key or bad value");
            }
            // Checked after all keys, so an explicit address and the default taken from the name
            // are validated alike.
            if (!ValidStationAddress(st.Address)) return bad(s, "address", "must not be empty or hold \"/\" or DLE");
            cfg.Stations.push_back(std::move(st));
        } else if (s.kind == "sensor") {
            const auto dot = s.name.find('.');
            // The name splits at its first dot, so "st1.stage" gives station "ST1" and sensor
            // "STAGE".
            if (dot == std::string::npos) return bad(s, "[sensor]", "name must be STATION.SENSOR");
            const std::string station = Upper(s.name.substr(0, dot));
            auto it = std::find_if(cfg.Stations.begin(), cfg.Stations.end(),
                                   [&](const TStationConfig& x) { return x.Name == station; });
            // Only stations pushed so far are searched, so the station section must come earlier
            // in the file.
            if (it == cfg.Stations.end()) return bad(s, "[sensor]", "station " + station + " not declared above");
            TSensorConfig sensor;
            sensor.Name = Upper(s.name.substr(dot + 1));
            TParams params;
            std::string kind = "constant";
            // generator and type are taken here. Every other key goes to MakeGenerator as a
            // parameter, and the generator kind defaults to "constant".
            for (const auto& [k, v] : s.keys) {
                if (k == "generator") kind = Lower(v);
                else if (k == "type") sensor.Type = Lower(v);
                else params[k] = v;
            }
            static const char* kTypes[] = {"real", "cardinal", "integer", "long", "boolean"};
            if (std::find(std::begin(kTypes), std::end(kTypes), sensor.Type) == std::end(kTypes))
                return bad(s, "type", "real, cardinal, integer, long or boolean");
            // A sensor without its own interval inherits the station's log_interval as a decimal
            // string.
            if (!params.count("interval")) params["interval"] = std::to_string(it->LogInterval);
            std::string why;
            sensor.Generator = MakeGenerator(kind, params, why);
            if (!sensor.Generator) return bad(s, "generator", why);
            it->Sensors.push_back(std::move(sensor));
        } else {
            error = "line " + std::to_string(s.line) + ": unknown section [" + s.kind + "]";
            return std::nullopt;
        }
    }
    // Parsing succeeds only with at least one station, whatever else the text held.
    if (cfg.Stations.empty()) {
        error = "no [station ...] section";
        return std::nullopt;
    }
    return cfg;
}

std::optional<TSimConfig> LoadConfig(const std::string& path, std::string& error) {
    std::ifstream f(path);
    if (!f) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    auto cfg = ParseConfig(ss.str(), error);
    if (!cfg) error = path + ": " + error;
    return cfg;
}

bool ValidStationAddress(const std::string& a) { return !a.empty() && rlp::ValidAddress(a); }

} // namespace zk::sim
