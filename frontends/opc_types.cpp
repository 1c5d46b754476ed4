/*
 * Implements the variant value used by the OPC frontend and the conversions between its types.
 * Factory functions tag a std::variant payload with a VT_ code, and the accessors read it back
 * with fallbacks for the other alternatives. ChangeType converts between the sixteen known types
 * with range checks, text parsing and text formatting, built on the helpers in the anonymous
 * namespace. ConvertForClient and VariantText wrap ChangeType for client replies and display text.
 * The rest maps times to FILETIME ticks and HRESULT and quality codes to texts.
 */
#include "frontends/opc_types.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>

#include "core/list_helpers.h"
#include "core/program_time.h"

namespace zk::opc {

namespace {

// AsText returns a reference to this when the payload holds no string, so the reference it hands
// out always stays valid.
const std::string kEmptyText;

// Covers only the eight plain integer codes; VT_BOOL and VT_CY are left out, so ChangeType gives
// them branches of their own.
bool IsIntegerType(VarType t) {
    switch (t) {
    case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8:
        return true;
    default:
        return false;
    }
}

// The range of an integer type (VT_UI8's upper end is handled apart).
std::pair<long double, long double> RangeOf(VarType t) {
    // Any other type yields {0,0}, so only zero would pass a range check against it; ChangeType
    // calls this only for integer targets.
    switch (t) {
    case VT_I1: return {-128.0L, 127.0L};
    case VT_I2: return {-32768.0L, 32767.0L};
    case VT_I4: return {-2147483648.0L, 2147483647.0L};
    case VT_I8: return {-9223372036854775808.0L, 9223372036854775807.0L};
    case VT_UI1: return {0.0L, 255.0L};
    case VT_UI2: return {0.0L, 65535.0L};
    case VT_UI4: return {0.0L, 4294967295.0L};
    case VT_UI8: return {0.0L, 18446744073709551615.0L};
    default: return {0.0L, 0.0L};
    }
}

// Only space, tab, CR and LF are stripped, and only at the ends: " 12\r\n" gives "12", while "1 2"
// keeps its inner blank.
std::string Trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

// A decimal number in the C locale, the whole text (blanks around it allowed).
std::optional<long double> ParseNumber(std::string_view text) {
    std::string t = Trim(text);
    // from_chars rejects a leading '+', so one is dropped here: "+5" parses, but "++5" leaves
    // "+5", which fails below.
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    if (t.empty()) return std::nullopt;
    // Only digits, one point, a sign and an exponent: no "inf", "nan" or hex.
    for (char c : t)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return std::nullopt;
    double d = 0;
    // The whole text must be consumed and finite: "1-2" stops early and "1e999" reports out of
    // range, and both give nullopt.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(d)) return std::nullopt;
    // Integers beyond a double's 53 bits keep every digit.
    if (t.find_first_of(".eE") == std::string::npos) {
        // Digit-only texts are parsed again as 64-bit integers so that no digit is lost:
        // "9007199254740993" keeps its last 3, where a double would end in 2. If that parse
        // overflows, the rounded double from above is returned.
        if (t[0] == '-') {
            std::int64_t i = 0;
            auto r = std::from_chars(t.data(), t.data() + t.size(), i);
            if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return static_cast<long double>(i);
        } else {
            std::uint64_t u = 0;
            auto r = std::from_chars(t.data(), t.data() + t.size(), u);
            if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return static_cast<long double>(u);
        }
    }
    return static_cast<long double>(d);
}

// "YYYY-MM-DD", optionally followed by " HH:MM" or " HH:MM:SS".
std::optional<double> ParseDate(std::string_view text) {
    const std::string t = Trim(text);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char tail = 0;
    // sscanf counts the fields it assigned: 3 is a date alone, 5 adds HH:MM and 6 adds seconds. A
    // 4 (an hour with no minute) or a 7 (text after the seconds) is rejected.
    int n = std::sscanf(t.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail);
    if (n != 3 && n != 5 && n != 6) return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0)
        return std::nullopt;
    // This is the same year span that ChangeType allows for numeric dates.
    if (y < 100 || y > 9999) return std::nullopt;
    // Days since 1899-12-30 (civil calendar arithmetic, no time zone involved).
    auto daysFromCivil = [](int yy, int mm, int dd) {
        yy -= mm <= 2;
        const int era = (yy >= 0 ? yy : yy - 399) / 400;
        const int yoe = yy - era * 400;
        const int doy = (153 * (mm + (mm > 2 ? -3 : 9)) + 2) / 5 + dd - 1;
        const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return static_cast<long>(era) * 146097 + doe - 719468;
    };
    // Rebases the count to 1899-12-30: 1900-01-01 gives 2, and a time of 12:00 adds 0.5, giving
    // 2.5.
    const long days = daysFromCivil(y, mo, d) - daysFromCivil(1899, 12, 30);
    return static_cast<double>(days) + (h * 3600.0 + mi * 60.0 + s) / 86400.0;
}

std::string FormatDate(double dt) {
    // The value is rounded to whole seconds before it is split, so a fraction just short of
    // midnight prints as the next day at 00:00:00.
    const auto totalSeconds = static_cast<long long>(std::llround(dt * 86400.0));
    long long days = totalSeconds / 86400;
    long long secs = totalSeconds % 86400;
    // Truncating division leaves a negative remainder for times before the origin: -0.25 gives 0
    // days and -21600 s, which becomes day -1 at 64800 s, i.e. 1899-12-29 18:00:00.
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    // Civil date of day `days` after 1899-12-30 (25,569 days before 1970-01-01).
    const long long zz = days - 25569 + 719468;
    const long long era = (zz >= 0 ? zz : zz - 146096) / 146097;
    const long long doe = zz - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so 10 and 11 are January and February, and the next line moves
    // those into the following year.
    const long long m = mp < 10 ? mp + 3 : mp - 9;
    const long long y = yoe + era * 400 + (m <= 2);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", y, m, d, secs / 3600, secs / 60 % 60,
                  secs % 60);
    return buf;
}

std::string FormatReal(double v, int digits) {
    char buf[64];
    // ChangeType passes 15 digits for VT_R8 and 7 for VT_R4; %g drops trailing zeros, so 0.1
    // prints "0.1" and 1e20 prints "1e+20".
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    return buf;
}

// The value is currency scaled by 10000: 15000 gives "1.5", -12345 gives "-1.2345" and 10000 gives
// "1", since trailing fraction zeros are cut.
std::string FormatCurrency(std::int64_t scaled) {
    const bool negative = scaled < 0;
    // The negation is done in unsigned arithmetic, so the most negative int64 still yields its
    // magnitude.
    const std::uint64_t mag = negative ? 0 - static_cast<std::uint64_t>(scaled) : static_cast<std::uint64_t>(scaled);
    std::string text = std::to_string(mag / 10000);
    std::uint64_t frac = mag % 10000;
    if (frac != 0) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%04llu", static_cast<unsigned long long>(frac));
        std::string f = buf;
        while (!f.empty() && f.back() == '0') f.pop_back();
        text += "." + f;
    }
    return negative ? "-" + text : text;
}

// The numeric value of a source variant, or nullopt (VT_BSTR that is no number, VT_ERROR).
// Booleans count as -1 and 0; VT_CY as its currency value.
std::optional<long double> NumericOf(const TOpcVariant& v) {
    switch (v.Type()) {
    case VT_EMPTY: return 0.0L;
    case VT_BSTR: return ParseNumber(v.AsText());
    // True maps to -1, so a true converted to VT_R8 becomes -1.0.
    case VT_BOOL: return v.AsBool() ? -1.0L : 0.0L;
    // VT_CY payloads are stored scaled by 10000: a stored 25000 is 2.5.
    case VT_CY: return static_cast<long double>(v.AsInt()) / 10000.0L;
    case VT_R4: case VT_R8: case VT_DATE: return static_cast<long double>(v.AsReal());
    case VT_UI8: return static_cast<long double>(v.AsUInt64());
    case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_UI1: case VT_UI2: case VT_UI4:
        return static_cast<long double>(v.AsInt());
    default: return std::nullopt;
    }
}

// Rounds half to even, as the platform's conversions to integer types do.
long double RoundEven(long double x) {
    // Worked cases: 2.5 gives 2 and 3.5 gives 4; for -2.5 the floor is -3, whose fmod is -1, so
    // the result is -2.
    const long double fl = std::floor(x);
    const long double diff = x - fl;
    if (diff > 0.5L) return fl + 1;
    if (diff < 0.5L) return fl;
    return std::fmod(fl, 2.0L) == 0 ? fl : fl + 1;
}

} // namespace

// Each factory sets the type tag and one payload alternative. Int stores an int64 under whatever
// code it is given, including VT_CY, while UInt64 is the only factory that stores a uint64.
TOpcVariant TOpcVariant::Text(std::string text) {
    TOpcVariant v;
    v.type_ = VT_BSTR;
    v.v_ = std::move(text);
    return v;
}

TOpcVariant TOpcVariant::Int(VarType type, std::int64_t value) {
    TOpcVariant v;
    v.type_ = type;
    v.v_ = value;
    return v;
}

TOpcVariant TOpcVariant::UInt64(std::uint64_t value) {
    TOpcVariant v;
    v.type_ = VT_UI8;
    v.v_ = value;
    return v;
}

TOpcVariant TOpcVariant::Real(VarType type, double value) {
    TOpcVariant v;
    v.type_ = type;
    v.v_ = value;
    return v;
}

TOpcVariant TOpcVariant::Bool(bool value) {
    TOpcVariant v;
    v.type_ = VT_BOOL;
    v.v_ = value;
    return v;
}

TOpcVariant TOpcVariant::Error(HRESULT code) {
    TOpcVariant v;
    v.type_ = VT_ERROR;
    // The code is stored as an int64 so that AsInt returns it; VariantText prints it as eight hex
    // digits.
    v.v_ = static_cast<std::int64_t>(code);
    return v;
}

const std::string& TOpcVariant::AsText() const {
    if (auto* s = std::get_if<std::string>(&v_)) return *s;
    return kEmptyText;
}

// A uint64 above INT64_MAX comes out negative here. A bool gives -1 or 0, and a string or double
// payload gives 0.
std::int64_t TOpcVariant::AsInt() const {
    if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    if (auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<std::int64_t>(*u);
    if (auto* b = std::get_if<bool>(&v_)) return *b ? -1 : 0;
    return 0;
}

// Only a uint64 payload is read directly; anything else goes through AsInt, so -1 becomes the
// largest uint64.
std::uint64_t TOpcVariant::AsUInt64() const {
    if (auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
    return static_cast<std::uint64_t>(AsInt());
}

double TOpcVariant::AsReal() const {
    if (auto* d = std::get_if<double>(&v_)) return *d;
    return static_cast<double>(AsInt());
}

bool TOpcVariant::AsBool() const {
    if (auto* b = std::get_if<bool>(&v_)) return *b;
    return AsInt() != 0;
}

// The sixteen codes the conversions handle; VT_VARIANT is not among them, although ChangeType
// accepts it as a target.
bool IsKnownType(std::uint16_t type) {
    switch (type) {
    case VT_EMPTY: case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_UI1: case VT_UI2: case VT_UI4:
    case VT_UI8: case VT_R4: case VT_R8: case VT_BOOL: case VT_BSTR: case VT_DATE: case VT_CY: case VT_ERROR:
        return true;
    default:
        return false;
    }
}

// The checks run in a fixed order: same type or VT_VARIANT returns the value unchanged, VT_EMPTY
// empties it, and errors convert only to themselves. Then come text, bool, date and numeric
// targets in turn. nullopt means no conversion exists.
std::optional<TOpcVariant> ChangeType(const TOpcVariant& value, VarType target) {
    const VarType from = value.Type();
    if (target == VT_VARIANT || target == from) return value;
    if (target == VT_EMPTY) return TOpcVariant();
    if (from == VT_ERROR) return std::nullopt; // an error converts to nothing but itself
    if (target == VT_ERROR) return std::nullopt;

    if (target == VT_BSTR) {
        switch (from) {
        case VT_EMPTY: return TOpcVariant::Text({});
        // The VT_BOOL branch below accepts these same two words back from trimmed text.
        case VT_BOOL: return TOpcVariant::Text(value.AsBool() ? "True" : "False");
        case VT_R8: return TOpcVariant::Text(FormatReal(value.AsReal(), 15));
        case VT_R4: return TOpcVariant::Text(FormatReal(value.AsReal(), 7));
        case VT_DATE: return TOpcVariant::Text(FormatDate(value.AsReal()));
        case VT_CY: return TOpcVariant::Text(FormatCurrency(value.AsInt()));
        case VT_UI8: return TOpcVariant::Text(std::to_string(value.AsUInt64()));
        default:
            // Only integer sources reach this point; any other type has no text form and yields
            // nullopt.
            if (IsIntegerType(from)) return TOpcVariant::Text(std::to_string(value.AsInt()));
            return std::nullopt;
        }
    }
    if (target == VT_BOOL) {
        // Text other than the two words falls through to NumericOf: "0" gives false, "2" gives
        // true and "abc" gives nullopt.
        if (from == VT_BSTR) {
            const std::string t = Trim(value.AsText());
            if (SameText(t, "True")) return TOpcVariant::Bool(true);
            if (SameText(t, "False")) return TOpcVariant::Bool(false);
        }
        auto n = NumericOf(value);
        if (!n) return std::nullopt;
        return TOpcVariant::Bool(*n != 0);
    }
    if (target == VT_DATE) {
        // Text becomes a date only through ParseDate, so "2.5" as text is rejected, while the
        // number 2.5 is accepted below.
        if (from == VT_BSTR) {
            auto d = ParseDate(value.AsText());
            if (!d) return std::nullopt;
            return TOpcVariant::Real(VT_DATE, *d);
        }
        auto n = NumericOf(value);
        // The platform's date range: years 100 to 9999.
        if (!n || *n < -657434.0L || *n > 2958465.99999L) return std::nullopt;
        return TOpcVariant::Real(VT_DATE, static_cast<double>(*n));
    }
    if (from == VT_BSTR && !ParseNumber(value.AsText())) return std::nullopt;
    auto n = NumericOf(value);
    if (!n) return std::nullopt;
    if (target == VT_R8) return TOpcVariant::Real(VT_R8, static_cast<double>(*n));
    if (target == VT_R4) {
        // Values beyond float's largest magnitude are rejected, while very small ones may round to
        // zero in the cast.
        if (std::fabs(*n) > std::numeric_limits<float>::max()) return std::nullopt;
        return TOpcVariant::Real(VT_R4, static_cast<double>(static_cast<float>(*n)));
    }
    if (target == VT_CY) {
        // 1.23456 becomes 12345.6 and is stored as 12346; 0.00005 becomes 0.5 and rounds to 0, the
        // even neighbour.
        const long double scaled = RoundEven(*n * 10000.0L);
        if (scaled < -9223372036854775808.0L || scaled > 9223372036854775807.0L) return std::nullopt;
        return TOpcVariant::Int(VT_CY, static_cast<std::int64_t>(scaled));
    }
    if (IsIntegerType(target)) {
        long double r = RoundEven(*n);
        // A true boolean is all bits set, whatever the width.
        if (from == VT_BOOL && value.AsBool() && (target == VT_UI1 || target == VT_UI2 || target == VT_UI4 || target == VT_UI8))
            r = RangeOf(target).second;
        const auto [lo, hi] = RangeOf(target);
        // Rounding comes before the range check: 2.5 to VT_I2 gives 2, while 300 to VT_UI1 fails.
        if (r < lo || r > hi) return std::nullopt;
        if (target == VT_UI8) return TOpcVariant::UInt64(static_cast<std::uint64_t>(r));
        return TOpcVariant::Int(target, static_cast<std::int64_t>(r));
    }
    return std::nullopt;
}

TOpcVariant ConvertForClient(const TOpcVariant& value, VarType target) {
    auto converted = ChangeType(value, target);
    // A failed conversion is reported in the value itself as a VT_ERROR with DISP_E_TYPEMISMATCH,
    // never as a missing value.
    return converted ? *converted : TOpcVariant::Error(DISP_E_TYPEMISMATCH);
}

std::string VariantText(const TOpcVariant& value) {
    if (value.Type() == VT_ERROR) {
        char buf[16];
        // Eight hex digits plus the terminator fit in the 16-byte buffer.
        std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(value.AsInt()));
        return buf;
    }
    auto text = ChangeType(value, VT_BSTR);
    // Types with no text form give an empty string.
    return text ? text->AsText() : std::string();
}

FileTime ToFileTime(std::chrono::system_clock::time_point utc) {
    using namespace std::chrono;
    constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000LL;
    // FILETIME counts 100 ns ticks, so microseconds are multiplied by 10 and any finer part is
    // lost; a time before the FILETIME epoch clamps to 0.
    const std::int64_t ticks = duration_cast<microseconds>(utc.time_since_epoch()).count() * 10 + kUnixEpochAsFileTime;
    return ticks < 0 ? 0 : static_cast<FileTime>(ticks);
}

FileTime LocalDateTimeToFileTime(double localDateTime) {
    // The local date-time is turned into a UTC time point first and then into ticks.
    return ToFileTime(LocalDateTimeToUtc(localDateTime));
}

std::optional<std::string> ErrorString(HRESULT code) {
    static const std::map<std::uint32_t, std::string> kTexts = {
        {0x0004000D, "The server does not support the requested data rate but will use the closest available rate."},
        {0x0004000E, "A value passed to WRITE was accepted but the output was clamped."},
        {0x0004000F, "The operation cannot be completed because the object still has references that exist."},
        {0x00040200, "The condition has already been acknowleged."},
        {0x00040201, "The buffer time parameter was invalid."},
        {0x00040202, "The max size parameter was invalid."},
        {0xC0040001, "The value of the handle is invalid."},
        {0xC0040004, "The server cannot convert the data between the requested data type and the canonical data type."},
        {0xC0040005, "The requested operation cannot be done on a public group."},
        {0xC0040006, "The Items AccessRights do not allow the operation."},
        {0xC0040007, "The item is no longer available in the server address space."},
        {0xC0040008, "The item definition does not conform to the server's syntax."},
        {0xC0040009, "The filter string was not valid."},
        {0xC004000A, "The item's access path is not known to the server."},
        {0xC004000B, "The value was out of range."},
        {0xC004000C, "Duplicate name not allowed."},
        {0xC0040010, "The server's configuration file is an invalid format."},
        {0xC0040011, "The server could not locate the requested object."},
        {0xC0040203, "The server does not recognise the passed property ID."},
        {0xC0040204, "The time does not match the latest active time."},
        {0xC0040205, "A refresh is currently in progress."},
        {0xC0040206, "Information is not available."},
    };
    // The host's message table for the standard codes, as it words them; the server cuts
    // the closing point and line end off.
    static const std::map<std::uint32_t, std::string> kSystemTexts = {
        {0x00000000, "The operation completed successfully.\r\n"},
        {0x00000001, "Incorrect function.\r\n"},
        {0x80004001, "Not implemented\r\n"},
        {0x80004002, "No such interface supported\r\n"},
        {0x80004005, "Unspecified error\r\n"},
        {0x80070005, "Access is denied.\r\n"},
        {0x8007000E, "Not enough storage is available to complete this operation.\r\n"},
        {0x80070057, "The parameter is incorrect.\r\n"},
        {0x80020005, "Type mismatch.\r\n"},
        {0x8002000A, "Out of present range.\r\n"},
        {0x80040200, "Connection does not exist.\r\n"},
    };
    const auto key = static_cast<std::uint32_t>(code);
    // The OPC table is searched first; a code found in neither table gives nullopt, and the caller
    // chooses the reply.
    if (auto it = kTexts.find(key); it != kTexts.end()) return it->second;
    auto it = kSystemTexts.find(key);
    if (it == kSystemTexts.end()) return std::nullopt;
    std::string text = it->second;
    // Trailing control characters, blanks and points are trimmed: "Access is denied.\r\n" becomes
    // "Access is denied".
    while (!text.empty() && (static_cast<unsigned char>(text.back()) < 32 || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

std::string OpcQualityText(std::uint16_t quality) {
    switch (quality) {
    case OPC_QUALITY_GOOD: return "good";
    case OPC_QUALITY_OUT_OF_SERVICE: return "out of service";
    case 0x44: return "uncertain (last usable)";
    case 0x54: return "uncertain (out of limits)";
    case 0x40: return "uncertain";
    case 0x18: return "bad (comm failure)";
    case 0x08: return "bad (not connected)";
    case 0x04: return "bad (config error)";
    case 0x00: return "bad";
    // Codes without a name are printed in decimal, as in "quality 200".
    default: return "quality " + std::to_string(quality);
    }
}

} // namespace zk::opc
