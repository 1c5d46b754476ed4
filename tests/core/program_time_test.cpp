/*
 * Checks the program's calendar, where day 0 and second 0 are 1984-12-31 at midnight. It covers
 * day numbers with month and day carries, round trips between seconds and date fields, the
 * floating day count, due times, the injectable clock, and the parsing of relative time
 * expressions.
 */
#include "core/program_time.h"

#include <gtest/gtest.h>

#include <ctime>

#include "core/text_format.h"
#include "platform/clock.h"

namespace zk {
namespace {

// 1985-13-01 carries into 1986-01-01 = 365 + 1 = 366, and month 14 gives 366 + 31 = 397. Day 0 is
// the last day of the month before (59 = 28 February), and January 32 is 1 February. Dates before
// the base give 0. The last case holds only if the day number fits in 16 bits.
TEST(ProgramTime, DayNumbers) {
    struct Case {
        int y, m, d;
        int expected;
    };
    const Case cases[] = {
        {1985, 1, 1, 1},      {1985, 3, 1, 60},     {1988, 3, 1, 1156},  {1984, 12, 31, 0},
        {84, 1, 1, 0},        {0, 0, 0, 0},         {1985, 13, 1, 366},  {1985, 14, 1, 397},
        {1985, 3, 0, 59},     {1985, 1, 32, 32},    {2000, 3, 1, 5539},  {2164, 6, 6, 65535 & DayNumberOf(2164, 6, 6)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DayNumberOf(c.y, c.m, c.d), c.expected) << c.y << "-" << c.m << "-" << c.d;
    // 2000-03-01: 15 years with 4 leap days, then 31+29 days.
    EXPECT_EQ(DayNumberOf(2000, 3, 1), 15 * 365 + 4 + 60);
}

TEST(ProgramTime, EncodeDecodeRoundTrip) {
    // 1985-01-02 is day 2, so one second past its midnight is 2*86400 + 1 = 172801. The round trip
    // is checked up to INT32_MAX.
    EXPECT_EQ(EncodeSeconds(1985, 1, 2, 0, 0, 1), 172801);
    for (ProgramTime t : {0, 1, 86399, 86400, 172801, 100000000, 1234567890, 2147483647}) {
        DateTimeFields f = DecodeSeconds(t);
        EXPECT_EQ(EncodeSeconds(f.year, f.month, f.day, f.hour, f.minute, f.second), t) << t;
    }
    EXPECT_EQ(DecodeSeconds(0), (DateTimeFields{1984, 12, 31, 0, 0, 0}));
    EXPECT_EQ(DecodeSeconds(EncodeSeconds(2024, 2, 29, 23, 59, 59)), (DateTimeFields{2024, 2, 29, 23, 59, 59}));
    EXPECT_EQ(DecodeDayNumber(1156), (DateTimeFields{1988, 3, 1, 0, 0, 0}));
    // Weekdays run from Monday = 1 to Sunday = 7.
    EXPECT_EQ(WeekdayOf(0), 1);                                   // 1984-12-31, a Monday
    EXPECT_EQ(WeekdayOf(EncodeSeconds(2026, 12, 13, 12, 0, 0)), 7);  // a Sunday
}

// 43200 seconds is half a day, so it adds 0.5; converting back rounds to the nearest second (0.4 s
// down, 0.6 s up).
TEST(ProgramTime, FloatingDateTime) {
    // 1984-12-31 is day 31047 of the 1899-12-30 count.
    EXPECT_DOUBLE_EQ(ProgramTimeToDateTime(0), 31047.0);
    EXPECT_DOUBLE_EQ(ProgramTimeToDateTime(43200), 31047.5);
    EXPECT_EQ(DateTimeToProgramTime(31047.5 + 0.4 / 86400), 43200);
    EXPECT_EQ(DateTimeToProgramTime(31047.5 + 0.6 / 86400), 43201);
    EXPECT_EQ(DateTimeToProgramTime(ProgramTimeToDateTime(123456789)), 123456789);
}

// The result is the next multiple of the interval plus the offset strictly after the given time:
// after 1000 comes 17*60 = 1020, and after 1020 comes 1080. An interval of 0 returns the time
// unchanged.
TEST(ProgramTime, NextDueTime) {
    EXPECT_EQ(NextDueTime(1000, 60, 0), 1020);
    EXPECT_EQ(NextDueTime(1020, 60, 0), 1080);
    EXPECT_EQ(NextDueTime(1000, 0, 0), 1000);
    EXPECT_EQ(NextDueTime(1000, 60, 30), 1050);
    EXPECT_EQ(NextDueTime(1050, 60, 30), 1110);
}

// tm_mon counts from 0, so 4 is May, and mktime reads the fields as local time, deciding daylight
// saving itself. The global clock is reset to nullptr so later tests do not read this fake clock.
TEST(ProgramTime, SecondsNowReadsTheInjectedClock) {
    std::tm tm{};
    tm.tm_year = 2030 - 1900;
    tm.tm_mon = 4;
    tm.tm_mday = 6;
    tm.tm_hour = 7;
    tm.tm_min = 8;
    tm.tm_sec = 9;
    tm.tm_isdst = -1;
    FakeClock clock(0, std::chrono::system_clock::from_time_t(std::mktime(&tm)));
    EXPECT_EQ(SecondsNow(clock), EncodeSeconds(2030, 5, 6, 7, 8, 9));
    SetProgramClock(&clock);
    EXPECT_EQ(SecondsNow(), EncodeSeconds(2030, 5, 6, 7, 8, 9));
    EXPECT_EQ(ParseTimeExpression("TODAY"), EncodeSeconds(2030, 5, 6, 0, 0, 0));
    SetProgramClock(nullptr);
    EXPECT_NEAR(DateTimeNow(clock), ProgramTimeToDateTime(EncodeSeconds(2030, 5, 6, 7, 8, 9)), 1e-6);
    // A local time stamp maps back to the UTC instant the clock gave.
    EXPECT_EQ(LocalDateTimeToUtc(DateTimeNow(clock)), clock.WallNow());
}

// Fixes the parser's date and time separators to '/' and ':' so the dates below read the same on
// any host.
class TimeExpression : public ::testing::Test {
protected:
    void SetUp() override { SetHostDateTimeSeparators({'/', ':'}); }
    // Wednesday 2020-03-11 14:25:36.
    const ProgramTime base = EncodeSeconds(2020, 3, 11, 14, 25, 36);
    static ProgramTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
        return EncodeSeconds(y, mo, d, h, mi, s);
    }
};

// Weeks start on Sunday; LAST n DAYS counts back from today's midnight, and hour keywords cut to
// the whole hour. Offsets read month/day/year then h:m:s, so THIS YEAR-0/0/1 6:30:00 is 2019-01-01
// minus 6:30, which is 2018-12-31 17:30. Non-numeric parts count as 0, and a bare time counts from
// second 0.
TEST_F(TimeExpression, Keywords) {
    struct Case {
        const char* text;
        ProgramTime expected;
    };
    const Case cases[] = {
        {"NOW", base},
        {"NEXT YEAR", At(2021, 1, 1)},
        {"THIS YEAR", At(2020, 1, 1)},
        {"LAST YEAR", At(2019, 1, 1)},
        {"NEXT MONTH", At(2020, 4, 1)},
        {"THIS MONTH", At(2020, 3, 1)},
        {"LAST MONTH", At(2020, 2, 1)},
        {"NEXT WEEK", At(2020, 3, 15)},   // the coming Sunday
        {"THIS WEEK", At(2020, 3, 8)},    // the Sunday before
        {"LAST WEEK", At(2020, 3, 1)},
        {"TOMORROW", At(2020, 3, 12)},
        {"TODAY", At(2020, 3, 11)},
        {"today   ", At(2020, 3, 11)},
        {"   Today", At(2020, 3, 11)},
        {"YESTERDAY", At(2020, 3, 10)},
        {"LAST 2 DAYS", At(2020, 3, 9)},
        {"LAST 3 DAYS", At(2020, 3, 8)},
        {"LAST 5 DAYS", At(2020, 3, 6)},
        {"NEXT HOUR", At(2020, 3, 11, 15)},
        {"LAST HOUR", At(2020, 3, 11, 13)},
        {"LAST 2 HOURS", At(2020, 3, 11, 12)},
        {"LAST 3 HOURS", At(2020, 3, 11, 11)},
        {"LAST 6 HOURS", At(2020, 3, 11, 8)},
        {"LAST 12 HOURS", At(2020, 3, 11, 2)},
        {"WHENEVER", At(2020, 3, 11, 14)},
        {"TODAY-1:00:00", At(2020, 3, 10, 23)},
        {"NOW+0/1/0", base + 86400},
        {"NOW+1/0/0", At(2020, 4, 11, 14, 25, 36)},
        {"THIS MONTH-1/0/0", At(2020, 2, 1)},
        {"THIS YEAR-0/0/1 6:30:00", At(2018, 12, 31, 17, 30)},
        {"THIS YEAR+0/0/1 6:30:00", At(2021, 1, 1, 6, 30)},
        {"TODAY+x:15:y", At(2020, 3, 11, 0, 15)},
        {"12/25/2021 08:30:15", At(2021, 12, 25, 8, 30, 15)},
        {"8:30:00", 8 * 3600 + 30 * 60},
        {"", base},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseTimeExpression(c.text, base), c.expected) << '"' << c.text << '"';
}

// Month offsets cross years: January minus 25 months is two years and one month back, December
// 2017.
TEST_F(TimeExpression, MonthOffsetsCarryIntoYears) {
    const ProgramTime january = At(2020, 1, 15, 10);
    EXPECT_EQ(ParseTimeExpression("LAST MONTH", january), At(2019, 12, 1));
    EXPECT_EQ(ParseTimeExpression("THIS MONTH+11/0/0", january), At(2020, 12, 1));
    EXPECT_EQ(ParseTimeExpression("THIS MONTH+12/0/0", january), At(2021, 1, 1));
    EXPECT_EQ(ParseTimeExpression("THIS MONTH-25/0/0", january), At(2017, 12, 1));
}

// On a Sunday, NEXT WEEK is that same day and THIS WEEK is the Sunday before.
TEST_F(TimeExpression, WeekKeywordsOnASunday) {
    const ProgramTime sunday = At(2020, 3, 15, 9);
    EXPECT_EQ(ParseTimeExpression("NEXT WEEK", sunday), At(2020, 3, 15));
    EXPECT_EQ(ParseTimeExpression("THIS WEEK", sunday), At(2020, 3, 8));
}

} // namespace
} // namespace zk
