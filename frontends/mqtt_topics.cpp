/*
 * Turns item names into reversible topic levels, checks topic prefixes and command messages,
 * writes host date-times as ISO 8601 and builds the JSON payload of one change, all without I/O.
 * EscapedInLevel decides which bytes become %XX in a level and which bytes a level may not hold
 * raw. Utf8Sequence is the shared UTF-8 check behind the JSON writer, the prefix check and the
 * command check. TMqttOfflineQueue keeps changes in a list for their order, plus a map from
 * "topic\nitem" to that item's newest list entry, so an item's older value can be dropped without
 * a search once the queue is full.
 */
#include "frontends/mqtt_topics.h"

#include "core/program_time.h"
#include "frontends/command_dispatcher.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace zk {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// True for every byte a level must not hold as it is: control bytes (NUL included), DEL, every
// byte from 0x80 up, the separator and wildcards, and '%' so an escape cannot be mistaken for a
// literal. Both directions use it, which keeps them inverse.
bool EscapedInLevel(unsigned char c) {
    return c < 0x20 || c == 0x7f || c >= 0x80 || c == '%' || c == '+' || c == '#' || c == '/';
}

// Only upper-case digits count, matching what ItemTopicLevel writes, so "%2f" is refused.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the valid UTF-8 sequence at `i`, 0 when the bytes there are not one.
std::size_t Utf8Sequence(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    std::size_t n = 0;
    std::uint32_t cp = 0;
    // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, so the two-byte range
    // starts at 0xC2; leads above 0xF4 would pass U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is invalid rather than read past the end.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// Valid multi-byte UTF-8 is copied unchanged; each byte that starts no valid sequence becomes
// U+FFFD and the scan resumes at the next byte, so "\xFFA" gives U+FFFD then "A".
void AppendJsonString(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const std::size_t n = Utf8Sequence(s, i);
            if (n == 0) {
                out += "\xEF\xBF\xBD";   // U+FFFD
                ++i;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
}

} // namespace

// Escapes byte by byte, so "a/b" becomes "a%2Fb" ('/' is 0x2F) and "é" in UTF-8 (C3 A9) becomes
// "%C3%A9".
std::string ItemTopicLevel(std::string_view item) {
    // A lone "%" cannot come from a non-empty name, where '%' is always followed by two hex
    // digits.
    if (item.empty()) return "%";
    std::string out;
    out.reserve(item.size());
    for (char ch : item) {
        const auto c = static_cast<unsigned char>(ch);
        if (EscapedInLevel(c)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

bool ItemFromTopicLevel(std::string_view level, std::string& item) {
    item.clear();
    if (level == "%") return true;
    if (level.empty()) return false;
    for (std::size_t i = 0; i < level.size(); ++i) {
        const char ch = level[i];
        if (ch != '%') {
            if (EscapedInLevel(static_cast<unsigned char>(ch))) return false;
            item += ch;
            continue;
        }
        // The escape needs two more characters; "%4" or a trailing "%" is refused.
        if (i + 2 >= level.size()) return false;
        const int hi = HexDigit(level[i + 1]);
        const int lo = HexDigit(level[i + 2]);
        if (hi < 0 || lo < 0) return false;
        const auto c = static_cast<unsigned char>(hi * 16 + lo);
        // "%41" would decode to 'A', which ItemTopicLevel writes plain, so accepting it would give
        // one item two topics; "%2F" is accepted as '/'.
        if (!EscapedInLevel(c)) return false;   // one name, one spelling
        item += static_cast<char>(c);
        i += 2;
    }
    return true;
}

// Trailing slashes go first, so "a/b//" becomes "a/b" and a prefix of only slashes becomes empty
// and is refused.
bool NormalizeTopicPrefix(std::string& prefix) {
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    if (prefix.empty()) return false;
    // The explicit length 3 makes the string_view include the NUL byte.
    if (prefix.find_first_of(std::string_view("+#\0", 3)) != std::string::npos) return false;
    if (prefix.front() == '/' || prefix.find("//") != std::string::npos) return false;
    for (std::size_t i = 0; i < prefix.size();) {
        const std::size_t n = Utf8Sequence(prefix, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// An empty server name falls back to "ZKRtu"; "My Server" gives "zkrtu/My Server", as spaces are
// kept.
std::string DefaultTopicPrefix(std::string_view serverName) {
    return "zkrtu/" + ItemTopicLevel(serverName.empty() ? std::string_view("ZKRtu") : serverName);
}

std::string IsoTimeStamp(double hostDateTime) {
    using namespace std::chrono;
    if (!std::isfinite(hostDateTime) || hostDateTime <= 0.0 || hostDateTime > 2958465.0) return {};
    // Rounded, not truncated, so a stamp a hair below a whole millisecond is not printed one
    // millisecond early.
    const auto totalMs = static_cast<std::int64_t>(std::llround(hostDateTime * 86400000.0));
    // Days from 1899-12-30 to 1970-01-01.
    constexpr std::int64_t kUnixEpochDay = 25569;
    // Local wall-clock time as milliseconds since 1970-01-01 00:00, no zone applied; 25569.5 gives
    // 43200000, noon that day.
    const std::int64_t localMs = totalMs - kUnixEpochDay * 86400000LL;
    const std::int64_t utcMs = duration_cast<milliseconds>(LocalDateTimeToUtc(hostDateTime).time_since_epoch()).count();
    // The zone offset in whole minutes (zones are), sign from local minus UTC.
    const std::int64_t offsetMin = static_cast<std::int64_t>(std::llround(static_cast<double>(localMs - utcMs) / 60000.0));

    // Floor division, so a date before 1970 gets the earlier day and a non-negative msOfDay: -1
    // gives day -1 and 86399999.
    const std::int64_t days = (localMs >= 0 ? localMs : localMs - 86399999) / 86400000;
    const std::int64_t msOfDay = localMs - days * 86400000;
    // Civil date from days since 1970-01-01.
    std::int64_t z = days + 719468;
    // In 400-year eras of 146097 days with years starting in March, 25569.5 traces as z 719468,
    // era 4, doe 135080, yoe 369, doy 306, mp 10, d 1, m 1, y 1970.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);

    const std::int64_t absOffset = offsetMin < 0 ? -offsetMin : offsetMin;
    char buf[128];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lld%c%02lld:%02lld",
                  static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                  static_cast<long long>(msOfDay / 3600000), static_cast<long long>(msOfDay / 60000 % 60),
                  static_cast<long long>(msOfDay / 1000 % 60), static_cast<long long>(msOfDay % 1000),
                  offsetMin < 0 ? '-' : '+', static_cast<long long>(absOffset / 60),
                  static_cast<long long>(absOffset % 60));
    return buf;
}

std::string_view ValueQuality(Quality quality) {
    switch (LevelOf(quality)) {
    case QualityLevel::Good: return "good";
    case QualityLevel::Uncertain: return "uncertain";
    case QualityLevel::Bad: break;
    }
    return "bad";
}

std::string ChangePayload(std::string_view value, double sourceTime, double serverTime, Quality quality) {
    std::string out;
    out.reserve(value.size() + 160);
    out += "{\"value\":";
    AppendJsonString(out, value);
    // The measured time is used when positive, else the server time; "time" is null when neither
    // converts.
    const std::string time = IsoTimeStamp(sourceTime > 0.0 ? sourceTime : serverTime);
    out += ",\"time\":";
    if (time.empty()) out += "null";
    else AppendJsonString(out, time);
    out += ",\"quality\":";
    AppendJsonString(out, ValueQuality(quality));
    out += ",\"reason\":";
    AppendJsonString(out, QualityName(quality));
    // Written only when NumericValue reads the text as a number and to_chars fits it; to_chars
    // gives the shortest text that reads back to the same double, e.g. 12.5.
    if (const auto n = NumericValue(value)) {
        char buf[32];
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *n);
        if (ec == std::errc{}) out.append(",\"number\":").append(buf, end);
    }
    if (const std::string server = IsoTimeStamp(serverTime); !server.empty()) {
        out += ",\"serverTime\":";
        AppendJsonString(out, server);
    }
    out += '}';
    return out;
}

namespace {

TMqttCommand Refused(std::string why) {
    TMqttCommand r;
    r.refusal = std::move(why);
    return r;
}

} // namespace

TMqttCommand CheckCommandMessage(std::string_view suffix, std::string_view payload) {
    std::string action = "10";
    if (!suffix.empty()) {
        // Only these three exact suffixes pass, so "/1" or "/10/x" is refused; no suffix means
        // action "10".
        if (suffix == "/10" || suffix == "/11" || suffix == "/12") action = std::string(suffix.substr(1));
        else return Refused("the topic's action code is not 10, 11 or 12");
    }
    // A trailing line end (mosquitto_pub -l, echo) is not part of the command.
    while (!payload.empty() && (payload.back() == '\n' || payload.back() == '\r')) payload.remove_suffix(1);
    if (payload.empty()) return Refused("the command is empty");
    // The limit applies after trailing line ends are removed, so 1024 bytes plus "\n" still pass.
    if (payload.size() > kMaxMqttCommandBytes)
        return Refused("the command is longer than " + std::to_string(kMaxMqttCommandBytes) + " bytes");
    for (std::size_t i = 0; i < payload.size();) {
        const auto c = static_cast<unsigned char>(payload[i]);
        const std::size_t n = Utf8Sequence(payload, i);
        if (n == 0) return Refused("the command is not UTF-8 text");
        // Multi-byte characters are allowed; tabs and other single-byte control bytes are not.
        if (n == 1 && (c < 0x20 || c == 0x7f)) return Refused("the command holds a control character");
        i += n;
    }
    if (!TCommandDispatcher::IsCommandWord(std::string(payload))) return Refused("unknown command");
    TMqttCommand ok;
    ok.ok = true;
    ok.command = std::string(payload);
    ok.action = std::move(action);
    return ok;
}

// Limit 3 trace: A1, B1, A2 are kept as they came; C1 finds it full, switches to newest-only and
// drops A1, leaving B1 A2 C1; D1 then drops B1 (lost 1), leaving A2 C1 D1.
void TMqttOfflineQueue::Push(TMqttChange change) {
    std::string key = Key(change);
    // In newest-only mode an item's earlier entry is removed first, so the item moves to the back.
    if (newestOnly_) {
        if (auto it = newest_.find(key); it != newest_.end()) {
            entries_.erase(it->second);
            newest_.erase(it);
        }
    } else if (entries_.size() >= limit_) {
        KeepNewestOnly();
        if (auto it = newest_.find(key); it != newest_.end()) {
            entries_.erase(it->second);
            newest_.erase(it);
        }
    }
    if (entries_.size() >= limit_) {
        // More items changed than the queue holds: the item waiting longest loses its value.
        newest_.erase(Key(entries_.front()));
        entries_.pop_front();
        ++lost_;
    }
    entries_.push_back(std::move(change));
    // The map always points at the newest entry, even while older ones of the same item stay in
    // the list.
    newest_[std::move(key)] = std::prev(entries_.end());
}

void TMqttOfflineQueue::KeepNewestOnly() {
    newestOnly_ = true;
    for (auto it = entries_.begin(); it != entries_.end();) {
        auto found = newest_.find(Key(*it));
        // An entry survives only when the map names it as its item's newest; survivors keep their
        // order.
        if (found != newest_.end() && found->second != it) it = entries_.erase(it);
        else ++it;
    }
}

std::vector<TMqttChange> TMqttOfflineQueue::TakeAll() {
    std::vector<TMqttChange> out;
    out.reserve(entries_.size());
    for (auto& e : entries_) out.push_back(std::move(e));
    entries_.clear();
    newest_.clear();
    newestOnly_ = false;
    return out;
}

std::size_t TMqttOfflineQueue::TakeLost() {
    const std::size_t n = lost_;
    lost_ = 0;
    return n;
}

} // namespace zk
