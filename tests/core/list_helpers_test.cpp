/*
 * Checks the comma-list helpers: case-insensitive lookup, lists longer than the scanner limit,
 * keyword scanning, popping, numeric parsing with defaults, and text splitting and comparing.
 */
#include "core/list_helpers.h"
#include "core/text_format.h"

#include <gtest/gtest.h>

namespace zk {
namespace {

// Indexes are 1-based and 0 means absent. Empty fields count, so "" is field 2 of "A,,B", and
// "\r\n" ends the list, so B after it is not found.
TEST(ListHelpers, ListIndexOf) {
    EXPECT_EQ(ListIndexOf("dde", "ALL,DDE"), 2);
    EXPECT_EQ(ListIndexOf("X", "ALL,DDE"), 0);
    EXPECT_EQ(ListIndexOf("all", "ALL,DDE"), 1);
    EXPECT_EQ(ListIndexOf("", "A,,B"), 2);
    EXPECT_EQ(ListIndexOf("B", "A,,B"), 3);
    EXPECT_EQ(ListIndexOf("A", ""), 0);
    EXPECT_EQ(ListIndexOf("B", "A\r\nB"), 0);
}

// A list is not held to the scanner's 65,535 characters: 10,000 six-character station names
// (69,999 characters) read whole; only a single field longer than that stops the reading,
// and says so.
TEST(ListHelpers, ListsOfAnyLengthReadWhole) {
    std::string big;
    for (int i = 0; i < 10000; ++i) AppendFormatList(big, "%P", {FormatList("ST%04w", {i})});
    ASSERT_GT(big.size(), kMaxScanText);
    const ListReading all = ReadListFields(big);
    EXPECT_TRUE(all.complete);
    ASSERT_EQ(all.fields.size(), 10000u);
    EXPECT_EQ(all.fields.front(), "ST0000");
    EXPECT_EQ(all.fields[5461], "ST5461");  // around where the first 65,535 characters end
    EXPECT_EQ(all.fields.back(), "ST9999");
    EXPECT_EQ(ListIndexOf("st9999", big), 10000);
    EXPECT_EQ(ListReadProblem("Stations", big), "");
    // A terminator still ends a long list, and popping works at any length.
    EXPECT_EQ(ListFields(big + "\r\nST-NOT").size(), 10000u);
    std::string popped = big;
    EXPECT_EQ(PopListItem(popped), "ST0000");
    // Popping removes the first six-character name and its comma: 7 characters.
    EXPECT_EQ(popped, big.substr(7));

    struct Case {
        std::string list;
        std::vector<std::string> fields;
        bool complete;
    };
    // A field of exactly kMaxScanText characters is still read; one more character stops the
    // reading there with complete false, keeping the fields before it.
    const std::string longest(kMaxScanText, 'L'), tooLong(kMaxScanText + 1, 'T');
    const Case cases[] = {
        {"A," + longest + ",B", {"A", longest, "B"}, true},  // a field as long as the scanner takes
        {"A," + longest, {"A", longest}, true},
        {longest + "\r\nB", {longest}, true},
        {"A," + tooLong + ",B", {"A"}, false},
        {tooLong, {}, false},
    };
    for (const Case& c : cases) {
        const ListReading r = ReadListFields(c.list);
        EXPECT_EQ(r.fields, c.fields) << c.list.size();
        EXPECT_EQ(r.complete, c.complete) << c.list.size();
    }
    // Fields are counted from 1: the too-long one is field 3, so 2 are used.
    EXPECT_EQ(ListReadProblem("Stations of poll group 3", "A,B," + tooLong),
              "The list Stations of poll group 3: its field 3 is longer than 65535 characters; only the 2 fields "
              "before it are used");
}

// pos is a 1-based position that moves past the field and its comma: "poll," spans 1 to 5, so pos
// becomes 6. The failed match on "St1" still moves past it, since the next call finds "current".
// "N/A" is not matched even against a list holding it, and pos stays put.
TEST(ListHelpers, ScanKeywordWalksAText) {
    const std::string text = "poll,St1,current";
    int pos = 1;
    EXPECT_EQ(ScanKeyword(text, pos, "SEND,POLL"), 2);
    EXPECT_EQ(pos, 6);
    EXPECT_EQ(ScanKeyword(text, pos, "SEND,POLL"), 0);
    EXPECT_EQ(ScanKeyword(text, pos, "NEWEST,CURRENT"), 2);
    pos = 1;
    EXPECT_EQ(ScanKeyword("N/A", pos, "N/A"), 0);
    EXPECT_EQ(pos, 1);
}

// Popping an empty list gives "", and the not-available marker is returned and left in place.
TEST(ListHelpers, PopListItem) {
    std::string list = "A,B,C";
    EXPECT_EQ(PopListItem(list), "A");
    EXPECT_EQ(list, "B,C");
    EXPECT_EQ(PopListItem(list), "B");
    EXPECT_EQ(PopListItem(list), "C");
    EXPECT_EQ(list, "");
    EXPECT_EQ(PopListItem(list), "");
    std::string missing(NotAvailable);
    EXPECT_EQ(PopListItem(missing), "N/A");
    EXPECT_EQ(missing, "N/A");
}

// A trailing CRLF and leading spaces are accepted, but a trailing space is not. '$' reads hex, so
// "$ffffffff" wraps to -1 in 32 bits, and 2147483648 overflows to the default. FloatDef also
// returns the default for "inf" and for overflow.
TEST(ListHelpers, IntDefAndFloatDef) {
    struct IntCase {
        const char* text;
        std::int32_t expected;
    };
    const IntCase ints[] = {
        {"10\r\n", 10}, {"", -1},        {"  42", 42},    {"-17", -17},  {"+3", 3},
        {"$FF", 255},   {"$ffffffff", -1}, {"12a", -1},  {"42 ", -1},   {"2147483647", 2147483647},
        {"2147483648", -1}, {"-2147483648", INT32_MIN}, {"$", -1}, {"-", -1},
    };
    for (const auto& c : ints) EXPECT_EQ(IntDef(c.text, -1), c.expected) << '"' << c.text << '"';

    EXPECT_DOUBLE_EQ(FloatDef("2.5\r\n", 0), 2.5);
    EXPECT_DOUBLE_EQ(FloatDef(" -1e3", 0), -1000.0);
    EXPECT_DOUBLE_EQ(FloatDef("abc", 7.5), 7.5);
    EXPECT_DOUBLE_EQ(FloatDef("", 7.5), 7.5);
    EXPECT_DOUBLE_EQ(FloatDef("inf", 7.5), 7.5);
    EXPECT_DOUBLE_EQ(FloatDef("1e999", 7.5), 7.5);
}

// SplitAt cuts at the first separator only; SameText and CompareText ignore case, so "a" sorts
// before "B".
TEST(ListHelpers, SplitAndReplace) {
    EXPECT_EQ(SplitAt("ST1.SENSOR.X", '.'), (std::pair<std::string, std::string>{"ST1", "SENSOR.X"}));
    EXPECT_EQ(SplitAt("ST1", '.'), (std::pair<std::string, std::string>{"ST1", ""}));
    EXPECT_EQ(ReplaceChar("a,b,c", ',', ';'), "a;b;c");
    EXPECT_TRUE(SameText("St1.$Current", "ST1.$CURRENT"));
    EXPECT_FALSE(SameText("ST1", "ST10"));
    EXPECT_LT(CompareText("a", "B"), 0);
}

} // namespace
} // namespace zk
