#include "core/list_helpers.h"

#include <gtest/gtest.h>

namespace zk {
namespace {

TEST(ListHelpers, ListIndexOf) {
    EXPECT_EQ(ListIndexOf("dde", "ALL,DDE"), 2);
    EXPECT_EQ(ListIndexOf("X", "ALL,DDE"), 0);
    EXPECT_EQ(ListIndexOf("all", "ALL,DDE"), 1);
    EXPECT_EQ(ListIndexOf("", "A,,B"), 2);
    EXPECT_EQ(ListIndexOf("B", "A,,B"), 3);
    EXPECT_EQ(ListIndexOf("A", ""), 0);
    EXPECT_EQ(ListIndexOf("B", "A\r\nB"), 0);
}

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
