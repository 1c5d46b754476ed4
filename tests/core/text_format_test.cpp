/*
 * Tests the zk text formatter and scanner through tables of cases. FormatList and AppendFormatList
 * turn a format string of %-specifiers and a list of FmtArg values into text. ScanList and
 * ScanListAt read such text back into typed destinations. ScanListAt takes a one-based position
 * and moves it past what it read, so repeated calls walk through a list. Date and time specifiers
 * use host separators, which are process-wide state, so the fixture sets them before every test.
 */
#include "core/text_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "core/program_time.h"

namespace zk {
namespace {

class TextFormat : public ::testing::Test {
protected:
    // Host separators are global, so each test starts from '/' and ':' again; otherwise a test
    // that changes them (as HostSeparatorsShapeDatesBothWays does) would change the date text
    // every later test expects.
    void SetUp() override { SetHostDateTimeSeparators({'/', ':'}); }
};

// One formatting case: the format string, the arguments given to it, and the exact text FormatList
// must return.
struct FormatCase {
    const char* format;
    std::vector<FmtArg> args;
    std::string expected;
};

TEST_F(TextFormat, FormatsEverySpecifier) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Specifiers in capitals put a comma before the value unless nothing has been written yet
    // ("%P" on "x" gives "x", but after "MANUAL" it gives ",a"). %" quotes a value holding a comma
    // or a quote, using whichever quote mark the value does not start with. The date cases place
    // day 1 at 01/01/1985, so 1156 is 1985–1987 (1095 days) plus 61 days, giving 03/01/1988. %j
    // counts seconds, so 172801 is two days and one second. %D takes 65537 as day 1, and INT64_MIN
    // still prints its full magnitude.
    const FormatCase cases[] = {
        {"POLL,%p,MANUAL%P%P", {"ST1", "a", "b"}, "POLL,ST1,MANUAL,a,b"},
        {"%P", {"x"}, "x"},
        {"%P", {"a,b"}, "a,b"},
        {"%\"", {"a,b"}, "\"a,b\""},
        {"%\"", {"a,\"b"}, "'a,\"b'"},
        {"%\"", {"\"ab"}, "'\"ab'"},
        {"%\"", {"'ab"}, "\"'ab\""},
        {"%\"", {"ab"}, "ab"},
        {"%\"", {""}, ""},
        {"[%5p]", {"ab"}, "[ab   ]"},
        {"[%5s]", {"abcdefg"}, "[abcdefg]"},
        {"%05l", {-5}, "-0005"},
        {"%05l", {42}, "00042"},
        {"%5l", {123456}, "123456"},
        {"%5i|", {-12}, "  -12|"},
        {"%w", {65535}, "65535"},
        {"%c%C", {'a', 'b'}, "a,b"},
        {"%b %b", {true, false}, "Yes No"},
        {"%1.*r", {3, 2.5}, "2.500"},
        {"%.10r", {2.5}, "2.5"},
        {"%.12r", {3.0}, "3.0"},
        {"%.2x", {-1.005}, "-1.00"},
        {"[%r]", {nan}, "[]"},
        {"%8.3r", {3.14159}, "   3.142"},
        {"%08.2r", {-3.5}, "-0003.50"},
        {"%r", {2}, "2.000000"},
        {"%.1m", {1500}, "1.5"},
        {"%.3M", {-250}, "-0.250"},
        {"%d", {1}, "01/01/1985"},
        {"%d", {1156}, "03/01/1988"},
        {"%D", {65536 + 1}, "01/01/1985"},
        {"%j", {172801}, "01/02/1985 00:00:01"},
        {"%T", {-3725}, "-01:02:05"},
        {"%t", {90000}, "25:00:00"},
        {"%t", {INT64_MIN}, "-2562047788015215:30:08"},
        {"%3f|", {"abcdef"}, "abc|"},
        {"%4f|", {"ab"}, "ab  |"},
        {"a%nb", {}, "a\r\nb"},
        {"a% b", {}, "a\xA0" "b"},
        {"100%%", {}, "100%"},
        {"%z%p", {"x"}, "x"},
        {"x%Z", {}, "x,"},
    };
    for (const auto& c : cases) {
        // The format is streamed with the failure, so a broken case in the table names itself.
        EXPECT_EQ(FormatList(c.format, FmtArgs(c.args)), c.expected) << "format " << c.format;
    }
}

TEST_F(TextFormat, WrongOrMissingArgumentsFormatAsNothing) {
    // An argument whose type does not suit the specifier, or a missing one, prints nothing and
    // does not stop the rest of the format.
    EXPECT_EQ(FormatList("[%p]", {42}), "[]");
    EXPECT_EQ(FormatList("[%i]", {"12"}), "[]");
    EXPECT_EQ(FormatList("[%r]", {"2.5"}), "[]");
    EXPECT_EQ(FormatList("[%j]", {1.5}), "[]");
    EXPECT_EQ(FormatList("[%p|%i|%r|%d]", {}), "[|||]");
    // The non-numeric width "x" is still used up as the width, so 7 reaches %i and prints without
    // padding.
    EXPECT_EQ(FormatList("[%*i]", {"x", 7}), "[7]");
    const char* null = nullptr;
    EXPECT_EQ(FormatList("[%s]", {null}), "[]");
    // A lone '%' at the end of the format is dropped.
    EXPECT_EQ(FormatList("trailing %"), "trailing ");
}

TEST_F(TextFormat, AppendSeesExistingText) {
    std::string list = "A,B";
    // With AppendFormatList, %P sees the text already in the target. A non-empty list gets its
    // comma, and an empty string gets none, which is how the loop below builds "ST1,ST2,ST3".
    EXPECT_EQ(AppendFormatList(list, "%P", {"C"}), "A,B,C");
    std::string built;
    for (const char* s : {"ST1", "ST2", "ST3"}) AppendFormatList(built, "%P", {s});
    EXPECT_EQ(built, "ST1,ST2,ST3");
}

TEST_F(TextFormat, HostSeparatorsShapeDatesBothWays) {
    // Both directions follow the new separators: the formatter writes them and the scanner needs
    // them to read the same text back.
    SetHostDateTimeSeparators({'.', '-'});
    EXPECT_EQ(FormatList("%j", {EncodeSeconds(2024, 2, 29, 13, 5, 9)}), "02.29.2024 13-05-09");
    std::int32_t t = 0;
    EXPECT_TRUE(ScanList("02.29.2024 13-05-09", "%j", {&t}));
    EXPECT_EQ(t, EncodeSeconds(2024, 2, 29, 13, 5, 9));
}

// Plain TEST, without the fixture, so the separators come only from the process locale, which the
// test expects to be the C locale.
TEST(DateTimeSeparatorsTest, CLocaleUsesSlashAndColon) {
    DateTimeSeparators s = DateTimeSeparators::FromLocale();
    EXPECT_EQ(s.date, '/');
    EXPECT_EQ(s.time, ':');
}

// ---------------------------------------------------------------- scanner

TEST_F(TextFormat, ListFieldsAndPositions) {
    // A scan case: the text, the format, whether the scan should succeed, the string left in the
    // destination, and the one-based position after the scan.
    struct Case {
        const char* text;
        const char* format;
        bool ok;
        std::string value;
        int position;
    };
    // %P moves past the following comma (position 5 on "ST1,POLL") while %p stops on it (position
    // 4). The last case stops at the embedded NUL and leaves the position on it.
    const Case cases[] = {
        {"ST1,POLL", "%P", true, "ST1", 5},
        {"ST1,POLL", "%p", true, "ST1", 4},
        {"", "%P", true, "", 1},
        {"\"a,b\",c", "%\",", true, "a,b", 7},
        {"'x\"y',c", "%\",", true, "x\"y", 7},
        {"plain,c", "%\",", true, "plain", 7},
        {"\"abcdef\",x", "%3\",", true, "abc", 10},
        {"ab\tcd", "%\"\t", true, "ab", 3},
        {"key=value", "%s=", true, "key", 5},
        {"key value", "%s", true, "key value", 10},
        {"'a,b',c", "%V'", true, "'a,b'", 7},
        {"#a,b#,c", "%v#", true, "#a,b#", 6},
        {"abcdef,g", "%3P", true, "abc", 8},
        {"line\r\nnext", "%P", true, "line", 5},
        {"ab\x00" "cd", "%P", true, "ab", 3},
    };
    for (const auto& c : cases) {
        // Destination and position are reset for each case, so a case that writes nothing shows up
        // as "unset".
        std::string v = "unset";
        int pos = 1;
        // A text with an embedded NUL compares equal to "ab", because the view is measured with
        // strlen. That one case is then given its full five bytes, so the scanner sees the NUL
        // rather than the end of the text.
        std::string_view text(c.text, c.text == std::string_view("ab") ? 5 : std::strlen(c.text));
        EXPECT_EQ(ScanListAt(text, pos, c.format, {&v}), c.ok) << c.text << " / " << c.format;
        EXPECT_EQ(v, c.value) << c.text << " / " << c.format;
        EXPECT_EQ(pos, c.position) << c.text << " / " << c.format;
    }
}

TEST_F(TextFormat, WalksAListWithRepeatedScans) {
    const std::string list = "ST1,,ST3";
    std::vector<std::string> items;
    int pos = 1;
    // Each %P scan moves pos past the next comma or the end of the text. The loop ends once pos
    // passes the last character, and the empty middle field still yields an item.
    while (pos <= static_cast<int>(list.size())) {
        std::string item;
        ScanListAt(list, pos, "%P", {&item});
        items.push_back(item);
    }
    EXPECT_EQ(items, (std::vector<std::string>{"ST1", "", "ST3"}));
}

TEST_F(TextFormat, IntegerFields) {
    struct Case {
        const char* text;
        const char* format;
        bool ok;
        std::int64_t value;  // -999 = destination untouched
        int position;
    };
    // The capital forms also consume the next character after the number (position 4 on "12x"
    // against 3 for %w). %W on "70000" fails but still moves past it. %m keeps thousandths, so
    // "1.5" becomes 1500 and "2E3" becomes 2000000. %t reads hours beyond 24, as in "25:00:00".
    const Case cases[] = {
        {"70000", "%W", false, -999, 6},
        {"12x", "%W", true, 12, 4},
        {"12x", "%w", true, 12, 3},
        {"x", "%W", false, -999, 2},
        {"", "%W", false, -999, 1},
        {"-5", "%w", false, -999, 1},
        {"65535", "%w", true, 65535, 6},
        {"-123,4", "%I", true, -123, 6},
        {"+7", "%i", true, 7, 3},
        {"-", "%i", false, -999, 2},
        {"", "%l", false, -999, 1},
        {"2147483648", "%l", false, -999, 11},
        {"-2147483648", "%l", true, INT32_MIN, 12},
        {"12345", "%3i", true, 123, 4},
        {"1.5", "%m", true, 1500, 4},
        {"-0.0019", "%m", true, -1, 8},
        {"2E3", "%m", true, 2000000, 4},
        {"1E", "%m", false, -999, 3},
        {".", "%m", false, -999, 2},
        {"99999999", "%m", false, -999, 9},
        {"3:02:01", "%t", true, 3 * 3600 + 121, 8},
        {"-0:00:05", "%T", true, -5, 9},
        {"25:00:00,x", "%T", true, 90000, 10},
    };
    for (const auto& c : cases) {
        std::int64_t v = -999;
        int pos = 1;
        EXPECT_EQ(ScanListAt(c.text, pos, c.format, {&v}), c.ok) << c.text << " / " << c.format;
        EXPECT_EQ(v, c.value) << c.text << " / " << c.format;
        EXPECT_EQ(pos, c.position) << c.text << " / " << c.format;
    }
}

TEST_F(TextFormat, RealFields) {
    float f = 0;
    double d = 0;
    // %R fills a float and %X a double, so one text of two fields can fill destinations of
    // different widths.
    EXPECT_TRUE(ScanList("2.5,-1e-3", "%R%X", {&f, &d}));
    EXPECT_FLOAT_EQ(f, 2.5f);
    EXPECT_DOUBLE_EQ(d, -0.001);
    EXPECT_FALSE(ScanList("abc", "%r", {&f}));
    EXPECT_FALSE(ScanList("1e999", "%x", {&d}));

    float e = 0;
    // Spaces around the number are accepted.
    EXPECT_TRUE(ScanList(" 4.25 ,x", "%E", {&e}));
    EXPECT_FLOAT_EQ(e, 4.25f);
    // The failed %E still writes its destination: the check below expects the float's bits to be
    // all ones.
    EXPECT_FALSE(ScanList("bad,x", "%E", {&e}));
    std::uint32_t bits = 0;
    std::memcpy(&bits, &e, sizeof bits);
    EXPECT_EQ(bits, 0xFFFFFFFFu);
}

TEST_F(TextFormat, BooleanWordsArePrefixes) {
    struct Case {
        const char* text;
        bool ok;
        bool value;
        int position;
    };
    // Words match by prefix, so "Yesterday" reads as true and stops after "Yes" at position 4.
    // Text matching no word fails and leaves the position at 1.
    const Case cases[] = {
        {"Yesterday", true, true, 4}, {"y", true, true, 2},       {"TRUE", true, true, 5},
        {"ok", true, true, 3},        {"1", true, true, 2},       {"off", true, false, 4},
        {"No", true, false, 3},       {"bad", true, false, 4},    {"0", true, false, 2},
        {"maybe", false, false, 1},   {"", false, false, 1},
    };
    for (const auto& c : cases) {
        // The destination starts as the opposite of the expected value, so a scan that writes
        // nothing fails the value check.
        bool v = !c.value;
        int pos = 1;
        EXPECT_EQ(ScanListAt(c.text, pos, "%b", {&v}), c.ok) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(pos, c.position) << c.text;
    }
}

TEST_F(TextFormat, DatesAndTimes) {
    std::uint16_t day = 0;
    std::int32_t t = 0;
    // A day without leading zeros is accepted. 1156 is the same day number the formatter prints as
    // 03/01/1988.
    EXPECT_TRUE(ScanList("3/1/1988", "%d", {&day}));
    EXPECT_EQ(day, 1156);
    EXPECT_TRUE(ScanList("01/02/1985 00:00:01,next", "%J", {&t}));
    EXPECT_EQ(t, 172801);
    // %j needs both the date and the time, and a date with '-' separators fails while the
    // separator is '/'.
    EXPECT_FALSE(ScanList("01/02/1985", "%j", {&t}));
    EXPECT_FALSE(ScanList("1-2-1985", "%d", {&day}));

    // Round trip of the formatter's own output.
    const ProgramTime when = EncodeSeconds(2031, 12, 31, 23, 59, 58);
    std::int32_t back = 0;
    // Whatever %J prints must scan back to the same second.
    EXPECT_TRUE(ScanList(FormatList("%J", {when}), "%J", {&back}));
    EXPECT_EQ(back, when);
}

TEST_F(TextFormat, TimeExpressionFieldUsesDestinationAsBase) {
    std::int32_t t = EncodeSeconds(2020, 6, 15, 10, 30, 0);
    // %Q starts from the destination's current time, so "yesterday" from 2020-06-15 10:30 becomes
    // the start of 2020-06-14.
    EXPECT_TRUE(ScanList("yesterday,x", "%Q", {&t}));
    EXPECT_EQ(t, EncodeSeconds(2020, 6, 14, 0, 0, 0));
}

TEST_F(TextFormat, SkipsLiteralsAndOptionalSections) {
    std::string a, b;
    // %s stops at the literal '.' that follows it in the format.
    EXPECT_TRUE(ScanList("st1.SENSOR", "%s.%s", {&a, &b}));
    EXPECT_EQ(a, "st1");
    EXPECT_EQ(b, "SENSOR");

    int pos = 1;
    // %? skips to the ';' in the format, and %p then reads the rest of the text.
    EXPECT_TRUE(ScanListAt("xyz;rest", pos, "%?;%p", {&a}));
    EXPECT_EQ(a, "rest");
    pos = 1;
    // With a width of 2, %? cannot reach the ';' three characters in, so the scan fails.
    EXPECT_FALSE(ScanListAt("xyz;rest", pos, "%2?;", {}));
    pos = 1;
    EXPECT_FALSE(ScanListAt("xyz", pos, "%?;", {}));

    // The optional part between %[ and %] may fail to match without failing the whole scan.
    EXPECT_TRUE(ScanList("AB", "%[x%]%p", {&a}));
    EXPECT_EQ(a, "B");  // the mismatch still consumed one character
    EXPECT_FALSE(ScanList("AB", "x%p", {&a}));
    // Literal text in the format matches without regard to case.
    EXPECT_TRUE(ScanList("poll", "POLL", {}));

    // %n needs "\r\n"; a bare "\n" fails.
    EXPECT_TRUE(ScanList("\r\nX", "%n%p", {&a}));
    EXPECT_EQ(a, "X");
    EXPECT_FALSE(ScanList("\nX", "%n", {}));

    pos = 1;
    // %_ skips spaces, tabs, control characters and 0xA0, and leaves the position on 'Z' at 5.
    EXPECT_TRUE(ScanListAt(" \t\x01\xA0Z", pos, "%_", {}));
    EXPECT_EQ(pos, 5);

    char c = 0;
    pos = 1;
    // %c at the end of the text writes '\0', succeeds and does not move.
    EXPECT_TRUE(ScanListAt("", pos, "%c", {&c}));
    EXPECT_EQ(c, '\0');
    EXPECT_EQ(pos, 1);
    // An unknown specifier such as %k fails the scan.
    EXPECT_FALSE(ScanList("a", "%k", {}));
}

TEST_F(TextFormat, FiveFieldCommandText) {
    std::string cmd, station, kind;
    std::int32_t n = 0;
    double x = 0;
    EXPECT_TRUE(ScanList("POLL,ST1,MANUAL,42,2.5", "%P%P%P%I%X", {&cmd, &station, &kind, &n, &x}));
    EXPECT_EQ(cmd, "POLL");
    EXPECT_EQ(station, "ST1");
    EXPECT_EQ(kind, "MANUAL");
    EXPECT_EQ(n, 42);
    EXPECT_DOUBLE_EQ(x, 2.5);
}

TEST_F(TextFormat, WrongDestinationsFailTheItemOnly) {
    std::string s = "keep";
    std::int32_t i = 7;
    int pos = 1;
    // A number destination for a string field, a string destination for a number field,
    // and too few destinations: items fail, nothing is written, scanning goes on.
    EXPECT_FALSE(ScanListAt("abc,12,def,x", pos, "%P%I%P%P", {&i, &s, nullptr}));
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(i, 7);
    EXPECT_EQ(pos, 13);
    // nullptr discards without failing.
    EXPECT_TRUE(ScanList("abc,12", "%P%I", {nullptr, &i}));
    EXPECT_EQ(i, 12);
    // %w into a wider integer is fine.
    std::int64_t wide = 0;
    EXPECT_TRUE(ScanList("123", "%w", {&wide}));
    EXPECT_EQ(wide, 123);
}

TEST_F(TextFormat, TextLongerThanScannerLimitFailsCleanly) {
    // One character over kMaxScanText fails before anything is read: the position stays 3 and the
    // destination keeps "unset".
    std::string big(kMaxScanText + 1, 'a');
    std::string v = "unset";
    int pos = 3;
    EXPECT_FALSE(ScanListAt(big, pos, "%P", {&v}));
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(v, "unset");
    big.pop_back();
    pos = 1;
    // A text of exactly kMaxScanText characters is read whole, and the position ends one past it.
    EXPECT_TRUE(ScanListAt(big, pos, "%P", {&v}));
    EXPECT_EQ(pos, static_cast<int>(kMaxScanText) + 1);
}

TEST_F(TextFormat, PositionOutsideTheTextIsClamped) {
    std::string v;
    int pos = -4;
    // A position below 1 is treated as 1.
    EXPECT_TRUE(ScanListAt("ab,cd", pos, "%P", {&v}));
    EXPECT_EQ(v, "ab");
    pos = 99;
    // A position past the end is set to one past the text (6 for "ab,cd"), and %P then reads an
    // empty value and succeeds.
    EXPECT_TRUE(ScanListAt("ab,cd", pos, "%P", {&v}));
    EXPECT_EQ(v, "");
    EXPECT_EQ(pos, 6);
}

} // namespace
} // namespace zk
