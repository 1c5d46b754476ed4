#pragma once
// Program time: signed 32-bit seconds since 1984-12-31 00:00:00 local time, with no time
// zone and no daylight-saving correction (the host's local clock is the reference).
// Day number: unsigned 16-bit days since 1984-12-31, so 1985-01-01 is day 1 and 0 means
// "no date". Every time stamp, schedule and request time of the server is kept this way.
#include <chrono>
#include <cstdint>
#include <string_view>

namespace zk {

class IClock;

using ProgramTime = std::int32_t;
using DayNumber = std::uint16_t;

inline constexpr std::int32_t kSecondsPerDay = 86400;

struct DateTimeFields {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    bool operator==(const DateTimeFields&) const = default;
};

// Months above 13 are first carried into the year; 0 when all three are 0 or when the year
// is below 1985 (years have four digits). A day outside the month just counts on from the
// month start. The result wraps at 16 bits.
DayNumber DayNumberOf(int year, int month, int day);

// DayNumberOf(...) * 86400 + the time of day.
ProgramTime EncodeSeconds(int year, int month, int day, int hour, int minute, int second);

// Calendar fields of a program time. Day 0 decodes as 1984-12-31.
DateTimeFields DecodeSeconds(ProgramTime t);
void DecodeSeconds(ProgramTime t, int& year, int& month, int& day, int& hour, int& minute,
                   int& second);

// Calendar date of a day number (1985-01-01 for day 1).
DateTimeFields DecodeDayNumber(DayNumber day);

// Day of the week of a program time, Monday 1 to Sunday 7.
int WeekdayOf(ProgramTime t);

// The current local date and time. The one-argument form reads the given clock; the other
// reads the process clock (the system clock unless SetProgramClock chose another).
ProgramTime SecondsNow(const IClock& clock);
ProgramTime SecondsNow();

// Chooses the clock behind SecondsNow() and the "now" of time expressions. nullptr goes
// back to the system clock. The clock must outlive its use.
void SetProgramClock(const IClock* clock);
const IClock& ProgramClock();

// The host's floating date-time: days since 1899-12-30 plus the fraction of the day, the
// value automation and OPC clients exchange. Conversion to program time rounds to the
// nearest second.
double ProgramTimeToDateTime(ProgramTime t);
ProgramTime DateTimeToProgramTime(double dateTime);
// The current local time as a floating date-time, to the millisecond.
double DateTimeNow(const IClock& clock);
// A local floating date-time (a tag time stamp) as a UTC instant, for clients that exchange
// UTC times. The host's zone rules decide the offset, daylight saving included.
std::chrono::system_clock::time_point LocalDateTimeToUtc(double dateTime);

// The next slot of a schedule: offset + interval * ((now + interval - offset) / interval),
// truncating. When now lies on a slot the following slot is returned; interval 0 gives now.
ProgramTime NextDueTime(ProgramTime now, std::int32_t interval, std::int32_t offset);

// Human time expressions ("TODAY", "LAST 3 DAYS", "NOW+0/1/0 ", "TODAY-1:00:00", or an
// absolute "month/day/year hour:minute:second"). A base of 0 means SecondsNow(). An empty
// text gives the base.
ProgramTime ParseTimeExpression(std::string_view text, ProgramTime base = 0);

} // namespace zk
