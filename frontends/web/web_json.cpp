/*
 * Turns item events and times into the web console's JSON. Host date-times become UTC milliseconds
 * and ISO-8601 text. Each value becomes either a QJsonObject (ValueJson) or the same fields
 * written straight into bytes (ValueJsonText). The byte writer escapes strings itself through
 * AppendJsonString and Utf8Length. HostTimeToUtcMs asks the time zone through a small per-thread
 * cache of offsets, one per quarter hour of local time. WildcardMatch is the case-insensitive name
 * filter.
 */
#include "frontends/web/web_json.h"

#include <QDateTime>
#include <QTimeZone>

#include <QLocale>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/program_time.h"

namespace zk {

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kUnixEpochDay = 25'569;   // 1970-01-01 in days since 1899-12-30
constexpr std::int64_t kQuarterHourMs = 900'000;

// Rounds toward minus infinity: FloorDiv(-1, kDayMs) is -1 where plain division gives 0, so a time
// before 1970 falls on the previous day and msOfDay stays from 0 up to kDayMs - 1.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// "2026-12-13T23:40:05.123Z" into `out` (24 characters and a NUL).
void FormatIsoMs(std::int64_t ms, char* out) {
    const std::int64_t days = FloorDiv(ms, kDayMs);
    const std::int64_t msOfDay = ms - days * kDayMs;
    // Civil date of a day count (proleptic Gregorian).
    const std::int64_t z = days + 719'468;
    // era counts whole 400-year cycles of 146'097 days. Worked example for ms 0: days 0, era 4,
    // doe 135'080, yoe 369, doy 306, mp 10, d 1, m 1, y 1970, which gives 1970-01-01.
    const std::int64_t era = FloorDiv(z, 146'097);
    const std::int64_t doe = z - era * 146'097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March, so mp 10 and 11 are January and February, and those add one to
    // the year.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2);
    // The year is cut to four digits so the text never exceeds 24 characters and the NUL fits in
    // 25.
    std::snprintf(out, 25, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", int(y % 10000), int(m), int(d), int(msOfDay / 3'600'000),
                  int(msOfDay / 60'000 % 60), int(msOfDay / 1000 % 60), int(msOfDay % 1000));
}

void AppendIso(QByteArray& out, double hostDateTime) {
    // Zero or negative host times are written as JSON null, the same as IsoFromHostTime returns.
    if (hostDateTime <= 0.0) {
        out += "null";
        return;
    }
    char text[32];
    FormatIsoMs(HostTimeToUtcMs(hostDateTime), text);
    out += '"';
    out += text;
    out += '"';
}

// The length of the valid UTF-8 sequence at `p` (1 to 4), 0 when it is not one.
std::size_t Utf8Length(const unsigned char* p, std::size_t left) {
    const unsigned char c = p[0];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) return 1;
    // The lead byte fixes the length: 110xxxxx gives two bytes, 1110xxxx three and 11110xxx four.
    // A stray continuation byte or 11111xxx gives 0.
    if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
    else return 0;
    // A sequence cut short by the end of the text is invalid.
    if (n > left) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and beyond U+10FFFF are not UTF-8.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

} // namespace

std::int64_t HostTimeToUtcMs(double hostDateTime) {
    const auto utc = [](double t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(LocalDateTimeToUtc(t).time_since_epoch()).count();
    };
    // Non-finite times, or times beyond three million days, skip the cache and its integer
    // rounding and go straight to LocalDateTimeToUtc.
    if (!std::isfinite(hostDateTime) || std::fabs(hostDateTime) > 3.0e6) return utc(hostDateTime);
    const auto localMs = static_cast<std::int64_t>(std::llround(hostDateTime * double(kDayMs)));
    // FloorDiv puts a negative local time in the bucket at or below it, the same way as positive
    // ones.
    const std::int64_t bucket = FloorDiv(localMs, kQuarterHourMs);
    struct Entry {
        std::int64_t bucket = 0;
        std::int64_t offset = 0;   // local minus UTC
        bool valid = false;
    };
    thread_local Entry cache[64];
    // 64 slots are chosen by the low six bits of the bucket. A slot that holds another bucket is
    // worked out again, so the zone is asked once per quarter hour in use.
    Entry& e = cache[static_cast<std::size_t>(bucket) & 63];
    if (!e.valid || e.bucket != bucket) {
        const std::int64_t start = bucket * kQuarterHourMs;
        // offset is the local time of the bucket's start, read as milliseconds since 1970, minus
        // its true UTC milliseconds. In a zone one hour ahead it is 3'600'000. The offset at the
        // start is used for every time in those 15 minutes.
        e = {bucket, start - kUnixEpochDay * kDayMs - utc(double(start) / double(kDayMs)), true};
    }
    return localMs - kUnixEpochDay * kDayMs - e.offset;
}

QString IsoTimeMs(qint64 ms) {
    char text[32];
    FormatIsoMs(ms, text);
    return QString::fromLatin1(text);
}

void AppendJsonString(QByteArray& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = p[i];
        // The quote and the backslash are escaped with a backslash, as JSON requires.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
            ++i;
        } else if (c < 0x20) {
            switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
            ++i;
        } else if (c < 0x80) {
            out += char(c);
            ++i;
        } else if (const std::size_t n = Utf8Length(p + i, text.size() - i); n > 0) {
            out.append(reinterpret_cast<const char*>(p + i), static_cast<qsizetype>(n));
            i += n;
        } else {
            // Each bad byte is replaced on its own, so C0 80 gives two U+FFFD, because 0x80 cannot
            // start a sequence either.
            out += "\xEF\xBF\xBD";   // U+FFFD
            ++i;
        }
    }
    out += '"';
}

QByteArray ValueJsonText(std::string_view topic, const TItemEvent& event, const QString& units) {
    QByteArray out;
    // 200 bytes cover the keys, times and quality. The name is counted twice because it appears as
    // item and again within sensor.
    out.reserve(static_cast<qsizetype>(200 + 2 * event.name.size() + event.value.size()));
    // sensor is the text after the first dot, or the whole name when there is none.
    const std::size_t dot = event.name.find('.');
    out += "{\"topic\":";
    AppendJsonString(out, topic);
    out += ",\"item\":";
    AppendJsonString(out, event.name);
    out += ",\"sensor\":";
    AppendJsonString(out, dot == std::string::npos ? std::string_view(event.name) : std::string_view(event.name).substr(dot + 1));
    out += ",\"value\":";
    AppendJsonString(out, event.value);
    out += ",\"number\":";
    // The shortest text that reads back as the same double.
    if (const std::optional<double> number = event.Number()) out += QByteArray::number(*number, 'g', QLocale::FloatingPointShortest);
    else out += "null";
    out += ",\"units\":";
    // Empty units are written as null, not as an empty string.
    if (units.isEmpty()) out += "null";
    else AppendJsonString(out, units.toStdString());
    out += ",\"sourceTime\":";
    AppendIso(out, event.sourceTime);
    out += ",\"serverTime\":";
    AppendIso(out, event.serverTime);
    out += ",\"quality\":\"";
    out += QualityLevelName(event.quality);
    out += "\",\"qualityText\":";
    AppendJsonString(out, QualityText(event.quality));
    out += '}';
    return out;
}

QString IsoTime(std::chrono::system_clock::time_point when) {
    return IsoTimeMs(std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count());
}

QJsonValue IsoFromHostTime(double hostDateTime) {
    if (hostDateTime <= 0.0) return QJsonValue::Null;
    return IsoTimeMs(HostTimeToUtcMs(hostDateTime));
}

std::optional<qint64> ParseIsoTime(const QString& text) {
    const QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    // A text without a zone parses as local time and is refused: "2026-12-13T23:40:05" gives none,
    // but the same with "Z" gives its milliseconds.
    if (!t.isValid() || t.timeSpec() == Qt::LocalTime) return std::nullopt;
    return t.toMSecsSinceEpoch();
}

bool WildcardMatch(std::string_view pattern, std::string_view text) {
    // Iterative, with one back-up point: linear enough for any pattern a client sends.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    const auto same = [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
    };
    while (t < text.size()) {
        // '?' takes any one character. Any other character except '*' must equal the text's
        // character without regard to case.
        if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && same(pattern[p], text[t])))) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // A star first matches nothing. mark is the text position it will take next if the
            // rest fails.
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            // On a mismatch, the most recent star absorbs one more character and the match resumes
            // after it. For "ST*.A" against "ST1.B.A", the star takes "1", then "1.", then "1.B"
            // before ".A" matches.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

const char* QualityLevelName(Quality quality) {
    // NoValue counts as bad whatever its level.
    if (quality == Quality::NoValue) return "bad";
    switch (LevelOf(quality)) {
    case QualityLevel::Good: return "good";
    case QualityLevel::Uncertain: return "uncertain";
    case QualityLevel::Bad: return "bad";
    }
    // For a Quality outside the listed levels.
    return "bad";
}

QJsonObject ValueJson(std::string_view topic, const TItemEvent& event, const QString& units) {
    const QString item = QString::fromStdString(event.name);
    const qsizetype dot = item.indexOf(QLatin1Char('.'));
    QJsonObject o;
    o.insert(QStringLiteral("topic"), QString::fromUtf8(topic.data(), static_cast<qsizetype>(topic.size())));
    o.insert(QStringLiteral("item"), item);
    o.insert(QStringLiteral("sensor"), dot >= 0 ? item.mid(dot + 1) : item);
    o.insert(QStringLiteral("value"), QString::fromStdString(event.value));
    const std::optional<double> number = event.Number();
    o.insert(QStringLiteral("number"), number ? QJsonValue(*number) : QJsonValue(QJsonValue::Null));
    o.insert(QStringLiteral("units"), units.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(units));
    o.insert(QStringLiteral("sourceTime"), IsoFromHostTime(event.sourceTime));
    o.insert(QStringLiteral("serverTime"), IsoFromHostTime(event.serverTime));
    o.insert(QStringLiteral("quality"), QString::fromLatin1(QualityLevelName(event.quality)));
    o.insert(QStringLiteral("qualityText"), QString::fromLatin1(QualityText(event.quality)));
    return o;
}

} // namespace zk
