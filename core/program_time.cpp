/*
 * Converts between calendar fields, program time (32-bit seconds from 1984-12-31), 16-bit day
 * numbers and the host's floating date-time counted from 1899-12-30. All of these go through the
 * day-count pair DaysFromCivil and CivilFromDays, with floor division keeping negative values on
 * real dates. The current time comes from the clock chosen with SetProgramClock, held in an atomic
 * pointer, and LocalNow turns it into local fields with a per-thread cache of the UTC offset.
 * ParseTimeExpression reads a base time or an absolute date, adds a signed field offset and
 * encodes the sum with DayNumberOf.
 */
#include "core/program_time.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <string>

#include "core/list_helpers.h"
#include "core/text_format.h"
#include "platform/clock.h"

namespace zk {
namespace {

// Cumulative days before each month; index 13 is the January of the following year.
constexpr int kDaysBefore[14] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Rounds toward negative infinity where / truncates: FloorDiv(-1, 4) is -1, not 0. b must not be
// 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Leap years in 1..y (proleptic Gregorian).
std::int64_t LeapsUpTo(std::int64_t y) { return FloorDiv(y, 4) - FloorDiv(y, 100) + FloorDiv(y, 400); }

// Days from 1970-01-01 to a civil date (any year).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counting years from March puts the leap day at a year's end, so January and February belong
    // to the year before. Check: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and the result
    // 0.
    y -= m <= 2;
    const std::int64_t era = FloorDiv(y, 400);
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the day count of a 400-year cycle; the last constant rebases the count on
    // 1970-01-01.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const std::int64_t era = FloorDiv(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp is the March-based month index, 0 for March up to 11 for February.
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(y + (month <= 2));
}

// Unix day of program time 0; kEpochDateTime below works out to 31047, the floating date-time of
// that day.
const std::int64_t kEpochUnixDays = DaysFromCivil(1984, 12, 31);
// 1984-12-31 as a floating date-time (days since 1899-12-30).
const double kEpochDateTime = static_cast<double>(kEpochUnixDays - DaysFromCivil(1899, 12, 30));

// Keeps the low 32 bits as two's complement: 2^31 becomes INT32_MIN.
std::int32_t Wrap32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// Null means the system clock; atomic so the clock can be swapped while other threads read the
// time.
std::atomic<const IClock*> g_programClock{nullptr};

struct LocalParts {
    DateTimeFields fields;
    int millis = 0;
};

// Local time of a wall-clock instant. The offset from UTC is looked up once per minute and
// thread (every zone changes its offset on a minute boundary), because the C library's
// conversion takes a process-wide lock and dominates the cost of stamping a tag value.
LocalParts LocalNow(const IClock& clock) {
    using namespace std::chrono;
    const std::int64_t ms = duration_cast<milliseconds>(clock.WallNow().time_since_epoch()).count();
    // Floor division keeps instants before 1970 on the right second, with millis in 0..999.
    const std::int64_t secs = FloorDiv(ms, 1000);
    const std::int64_t minute = FloorDiv(secs, 60);
    // INT64_MIN never equals a real minute, so each thread's first call looks the offset up.
    thread_local std::int64_t cachedMinute = INT64_MIN;
    thread_local std::int64_t cachedOffset = 0;
    if (minute != cachedMinute) {
        const auto t = static_cast<std::time_t>(minute * 60);
        std::tm tm{};
        localtime_r(&t, &tm);
        // Local wall time of the minute's start as seconds since 1970; less the UTC seconds it is
        // the offset, 3600 in a zone one hour east.
        const std::int64_t localSecs =
            DaysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)) *
                86400 +
            tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
        cachedOffset = localSecs - minute * 60;
        cachedMinute = minute;
    }
    const std::int64_t local = secs + cachedOffset;
    const std::int64_t days = FloorDiv(local, 86400);
    // rest is 0..86399 because days was floored.
    const auto rest = static_cast<int>(local - days * 86400);
    LocalParts p;
    CivilFromDays(days, p.fields.year, p.fields.month, p.fields.day);
    p.fields.hour = rest / 3600;
    p.fields.minute = rest / 60 % 60;
    p.fields.second = rest % 60;
    p.millis = static_cast<int>(ms - secs * 1000);
    return p;
}

} // namespace

DayNumber DayNumberOf(int year, int month, int day) {
    // All-zero fields mean no date and give 0 before any carrying.
    if (year == 0 && month == 0 && day == 0) return 0;
    std::int64_t y = year;
    std::int64_t m = month;
    // Month 13 stays, since kDaysBefore[13] is the next January; month 14 becomes February of y+1
    // and month 25 becomes month 13 of y+1.
    if (m > 13) {
        y += (m - 2) / 12;
        m = (m - 2) % 12 + 2;
    } else if (m < 1) {
        // Not produced by the system's own callers; carried back so no table index is wild.
        std::int64_t total = y * 12 + (m - 1);
        y = FloorDiv(total, 12);
        // Example: 1990 with month 0 gives total 23879, so December 1989.
        m = total - y * 12 + 1;
    }
    // 1984-12-31 itself also gives 0, the same as no date.
    if (y < 1985) return 0;
    // Days from 1985-01-01 to January 1 of y: for 1989, 365*4 plus the one leap year 1988 is 1461,
    // and January 1 then becomes day 1462.
    std::int64_t days = 365 * (y - 1985) + (LeapsUpTo(y - 1) - LeapsUpTo(1984));
    days += kDaysBefore[m];
    // Month 13 of a leap year gets the extra day too, so it still lands on the next January 1.
    if (m > 2 && IsLeap(y)) ++days;
    // The day is added unchecked: day 0 is the last day of the previous month and day 32 of
    // January is February 1.
    days += day;
    // Only the low 16 bits are kept, so day counts of 65536 and above wrap.
    return static_cast<DayNumber>(static_cast<std::uint64_t>(days) & 0xFFFF);
}

ProgramTime EncodeSeconds(int year, int month, int day, int hour, int minute, int second) {
    // Summed in 64 bits, then reduced by Wrap32, so totals past 2147483647 seconds wrap to
    // negative times.
    std::int64_t t = static_cast<std::int64_t>(DayNumberOf(year, month, day)) * kSecondsPerDay +
                     static_cast<std::int64_t>(hour) * 3600 + static_cast<std::int64_t>(minute) * 60 + second;
    return Wrap32(t);
}

DateTimeFields DecodeSeconds(ProgramTime t) {
    // Floor division keeps times before the epoch on real calendar dates.
    std::int64_t days = FloorDiv(t, kSecondsPerDay);
    // rest lies in 0..86399: t = -1 gives days -1 and rest 86399, that is 1984-12-30 23:59:59.
    auto rest = static_cast<int>(static_cast<std::int64_t>(t) - days * kSecondsPerDay);
    DateTimeFields f;
    CivilFromDays(kEpochUnixDays + days, f.year, f.month, f.day);
    f.hour = rest / 3600;
    f.minute = rest / 60 % 60;
    f.second = rest % 60;
    return f;
}

void DecodeSeconds(ProgramTime t, int& year, int& month, int& day, int& hour, int& minute, int& second) {
    DateTimeFields f = DecodeSeconds(t);
    year = f.year;
    month = f.month;
    day = f.day;
    hour = f.hour;
    minute = f.minute;
    second = f.second;
}

DateTimeFields DecodeDayNumber(DayNumber day) {
    DateTimeFields f;
    // Day 0 decodes as 1984-12-31, a date DayNumberOf never produces.
    CivilFromDays(kEpochUnixDays + day, f.year, f.month, f.day);
    return f;
}

int WeekdayOf(ProgramTime t) {
    // 1984-12-31, day 0, was a Monday.
    std::int64_t days = FloorDiv(t, kSecondsPerDay);
    // Day 0 is a Monday, so the floored remainder mod 7 plus 1 is the weekday: t = -1 gives days
    // -1, remainder 6, weekday 7 (Sunday).
    return static_cast<int>(days - FloorDiv(days, 7) * 7) + 1;
}

void SetProgramClock(const IClock* clock) { g_programClock = clock; }

const IClock& ProgramClock() {
    const IClock* c = g_programClock.load();
    // Falls back to SystemClock::Instance() whenever no clock is set or it was reset to null.
    return c ? *c : SystemClock::Instance();
}

ProgramTime SecondsNow(const IClock& clock) {
    // Milliseconds are dropped; encoding goes through DayNumberOf, so a local date before 1985
    // gives day 0.
    DateTimeFields f = LocalNow(clock).fields;
    return EncodeSeconds(f.year, f.month, f.day, f.hour, f.minute, f.second);
}

ProgramTime SecondsNow() { return SecondsNow(ProgramClock()); }

double ProgramTimeToDateTime(ProgramTime t) {
    // Example: t = 86400 gives 31048.0, midnight of 1985-01-01.
    return kEpochDateTime + static_cast<double>(t) / kSecondsPerDay;
}

ProgramTime DateTimeToProgramTime(double dateTime) {
    // NaN and infinities give 0; finite values beyond the 32-bit range clamp to INT32_MAX or
    // INT32_MIN.
    if (!std::isfinite(dateTime)) return 0;
    double secs = std::round((dateTime - kEpochDateTime) * kSecondsPerDay);
    if (secs > 2147483647.0) return INT32_MAX;
    if (secs < -2147483648.0) return INT32_MIN;
    return static_cast<ProgramTime>(secs);
}

double DateTimeNow(const IClock& clock) {
    LocalParts p = LocalNow(clock);
    const DateTimeFields& f = p.fields;
    // Counts calendar days directly, so the value is not bounded by the 16-bit day number or
    // 32-bit program time.
    std::int64_t days = DaysFromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) -
                        DaysFromCivil(1899, 12, 30);
    double frac = (f.hour * 3600.0 + f.minute * 60.0 + f.second + p.millis / 1000.0) / kSecondsPerDay;
    return static_cast<double>(days) + frac;
}

std::chrono::system_clock::time_point LocalDateTimeToUtc(double dateTime) {
    using namespace std::chrono;
    // Non-finite values or more than 3e6 days from 1899-12-30 give the clock's epoch; the bound
    // keeps the millisecond product well inside 64 bits.
    if (!std::isfinite(dateTime) || std::fabs(dateTime) > 3.0e6) return system_clock::time_point{};
    const auto totalMs = static_cast<std::int64_t>(std::llround(dateTime * 86400000.0));
    // Floored, so a time before 1899-12-30 splits into an earlier day and a non-negative time of
    // day.
    const std::int64_t days = FloorDiv(totalMs, 86400000);
    const std::int64_t msOfDay = totalMs - days * 86400000;
    int y = 0, m = 0, d = 0;
    CivilFromDays(DaysFromCivil(1899, 12, 30) + days, y, m, d);
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = static_cast<int>(msOfDay / 3600000);
    tm.tm_min = static_cast<int>(msOfDay / 60000 % 60);
    tm.tm_sec = static_cast<int>(msOfDay / 1000 % 60);
    // -1 lets mktime decide from the zone rules whether daylight saving applies to that local
    // time.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    // mktime works in whole seconds; the milliseconds are added back afterwards.
    return system_clock::from_time_t(t) + milliseconds(msOfDay % 1000);
}

ProgramTime NextDueTime(ProgramTime now, std::int32_t interval, std::int32_t offset) {
    // Also keeps the division below from dividing by zero.
    if (interval == 0) return now;
    std::int64_t n = now, i = interval, o = offset;
    // Example: now 100, interval 60, offset 10 gives 10 + 60*2 = 130; now 130 gives 190. 64-bit
    // operands keep now + interval from overflowing.
    return Wrap32(o + i * ((n + i - o) / i));
}

namespace {

// Reads "month/day/year " then "hours:minutes:seconds"; missing or bad fields count 0.
// The date part only when the text holds the date separator.
struct ExpressionFields {
    // 64-bit so negation and sums of parsed fields cannot overflow before clamping.
    std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

class FieldReader {
public:
    explicit FieldReader(std::string_view text) : text_(text) {}
    // Returns the integer up to the next delimiter or the end and moves past the delimiter; an
    // empty or bad field, or one read past the end, gives 0 through IntDef.
    std::int64_t Next(char delimiter) {
        std::size_t end = text_.find(delimiter, pos_);
        if (end == std::string_view::npos) end = text_.size();
        std::string_view field = text_.substr(std::min(pos_, text_.size()), end - std::min(pos_, text_.size()));
        pos_ = end < text_.size() ? end + 1 : text_.size();
        return IntDef(field, 0);
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Example with date separator '/' and time separator ':': "1/2/2020 3:04:05" gives month 1, day 2,
// year 2020 and 3:04:05; "1:30" has no '/' and gives hour 1, minute 30.
ExpressionFields ReadDateTimeFields(std::string_view text) {
    DateTimeSeparators sep = HostDateTimeSeparators();
    ExpressionFields f;
    FieldReader r(text);
    if (text.find(sep.date) != std::string_view::npos) {
        f.month = r.Next(sep.date);
        f.day = r.Next(sep.date);
        // The year ends at a space, so the time part must follow one.
        f.year = r.Next(' ');
    }
    f.hour = r.Next(sep.time);
    f.minute = r.Next(sep.time);
    f.second = r.Next(' ');
    return f;
}

std::string TrimRight(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return std::string(s);
}

} // namespace

ProgramTime ParseTimeExpression(std::string_view text, ProgramTime base) {
    // 0 cannot serve as a real base; it always means now.
    if (base == 0) base = SecondsNow();
    std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return base;
    std::string_view rest = text.substr(start);

    // '+' is looked for first and '-' only without a '+', so "TODAY-1:00:00" has a negative offset
    // of one hour.
    std::size_t signPos = rest.find('+');
    bool negative = false;
    if (signPos == std::string_view::npos) {
        signPos = rest.find('-');
        negative = signPos != std::string_view::npos;
    }
    std::string_view head = rest.substr(0, signPos);
    ExpressionFields off;
    if (signPos != std::string_view::npos) {
        // With '/' as date separator, "NOW+0/1/0 " reads month 0, day 1, year 0: one day later.
        off = ReadDateTimeFields(rest.substr(signPos + 1));
        if (negative) {
            off.year = -off.year;
            off.month = -off.month;
            off.day = -off.day;
            off.hour = -off.hour;
            off.minute = -off.minute;
            off.second = -off.second;
        }
    }

    ExpressionFields f;
    bool hasDate = true;
    // A head starting with a digit is an absolute date and time; with all date fields 0 it is a
    // bare time of day.
    if (!head.empty() && head.front() >= '0' && head.front() <= '9') {
        f = ReadDateTimeFields(head);
        hasDate = f.year != 0 || f.month != 0 || f.day != 0;
    } else {
        DateTimeFields b = DecodeSeconds(base);
        f = {b.year, b.month, b.day, b.hour, b.minute, b.second};
        // Any word but NOW, including an empty or unknown one, starts from the top of the base
        // hour.
        std::string word = UpperCase(TrimRight(head));
        if (word != "NOW") {
            f.minute = 0;
            f.second = 0;
        }
        // Weekday is Monday 1 to Sunday 7, so the week words land on Sundays: on a Wednesday THIS
        // WEEK adds -3, NEXT WEEK 4 and LAST WEEK -10 days.
        const int weekday = WeekdayOf(base);
        // Midnight of a day relative to the base; the shift joins any explicit offset in off.day.
        auto startOfDay = [&](std::int64_t dayOffset) {
            f.hour = 0;
            off.day += dayOffset;
        };
        if (word == "NOW") {
        } else if (word == "NEXT YEAR" || word == "THIS YEAR" || word == "LAST YEAR") {
            // The year words start at January 1, 00:00, of the shifted year.
            f.month = 1;
            f.day = 1;
            f.hour = 0;
            off.year += word == "NEXT YEAR" ? 1 : word == "LAST YEAR" ? -1 : 0;
        } else if (word == "NEXT MONTH" || word == "THIS MONTH" || word == "LAST MONTH") {
            f.day = 1;
            f.hour = 0;
            off.month += word == "NEXT MONTH" ? 1 : word == "LAST MONTH" ? -1 : 0;
        } else if (word == "NEXT WEEK") {
            startOfDay(7 - weekday);
        } else if (word == "THIS WEEK") {
            startOfDay(-weekday);
        } else if (word == "LAST WEEK") {
            startOfDay(-(weekday + 7));
        } else if (word == "TOMORROW") {
            startOfDay(1);
        } else if (word == "TODAY") {
            startOfDay(0);
        } else if (word == "YESTERDAY") {
            startOfDay(-1);
        } else if (word == "LAST 2 DAYS") {
            startOfDay(-2);
        } else if (word == "LAST 3 DAYS") {
            startOfDay(-3);
        } else if (word == "LAST 5 DAYS") {
            startOfDay(-5);
        } else if (word == "NEXT HOUR") {
            // Hour words keep the top of the base hour and move it by whole hours.
            off.hour += 1;
        } else if (word == "LAST HOUR") {
            off.hour -= 1;
        } else if (word == "LAST 2 HOURS") {
            off.hour -= 2;
        } else if (word == "LAST 3 HOURS") {
            off.hour -= 3;
        } else if (word == "LAST 6 HOURS") {
            off.hour -= 6;
        } else if (word == "LAST 12 HOURS") {
            off.hour -= 12;
        }
    }

    // Month offsets carry into the year. Without a date (a bare time of day) there is no
    // month to carry from.
    std::int64_t month = f.month + off.month;
    std::int64_t year = f.year + off.year;
    // Example: January with an offset of -1 month gives total -1 and carried -1: December of the
    // year before. A bare "10:00:00" keeps month, year and day 0, so DayNumberOf gives 0 and the
    // result is 36000.
    if (hasDate || off.month != 0) {
        std::int64_t total = (month - 1);
        std::int64_t carried = FloorDiv(total, 12);
        month = total - carried * 12 + 1;
        year += carried;
    }
    // Days are not carried here; DayNumberOf counts on or back from the month start.
    std::int64_t day = f.day + off.day;
    // Keeps the sums within int for DayNumberOf, where any year below 1985 gives day 0 anyway.
    auto clampInt = [](std::int64_t v) {
        return static_cast<int>(std::clamp<std::int64_t>(v, -2147483647, 2147483647));
    };
    // Hour, minute and second offsets are added as seconds, so they cross day boundaries:
    // "TODAY-1:00:00" is 23:00 of the day before.
    std::int64_t result = static_cast<std::int64_t>(DayNumberOf(clampInt(year), clampInt(month), clampInt(day))) *
                              kSecondsPerDay +
                          f.hour * 3600 + f.minute * 60 + f.second + off.hour * 3600 + off.minute * 60 + off.second;
    return Wrap32(result);
}

} // namespace zk
