// Topic names, payloads, command checks and the offline queue of the MQTT front end.
#include "frontends/mqtt_topics.h"

#include "core/program_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace zk {
namespace {

// Each case is checked both ways: the item must give exactly that level, and the level must decode
// back to the same bytes. Per the cases, '+', '#', '/', '%', control bytes, DEL and every
// non-ASCII byte become %XX with uppercase hex, while space, '.' and ':' pass as they are. The
// empty item is written as a lone "%", so a level is never empty.
TEST(MqttTopicLevel, ReservedBytesAreEscapedAndComeBack) {
    struct Case {
        std::string item;
        std::string level;
    };
    const Case cases[] = {
        {"ST1.FLOW", "ST1.FLOW"},
        {"ST1.RAIN:3", "ST1.RAIN:3"},
        {"A B", "A B"},
        {"A+B", "A%2BB"},
        {"A#", "A%23"},
        {"A/B", "A%2FB"},
        {"100%", "100%25"},
        {std::string("A\0B", 3), "A%00B"},
        {"\t", "%09"},
        {"\x7f", "%7F"},
        {"\xc3\xa9", "%C3%A9"},
        {"", "%"},
        {"%", "%25"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ItemTopicLevel(c.item), c.level);
        std::string back;
        ASSERT_TRUE(ItemFromTopicLevel(c.level, back)) << c.level;
        EXPECT_EQ(back, c.item) << c.level;
    }
}

// Refused: an empty level, a cut-off or non-hex escape, raw '+' or '/', a doubled '%', and "A%41",
// an escape for a byte the encoder leaves as is. So each item has exactly one level that decodes
// to it.
TEST(MqttTopicLevel, LevelsNoNameGivesAreRefused) {
    std::string item;
    for (const char* level : {"", "A%2", "A%zz", "A%41", "A+B", "A/B", "%%"}) EXPECT_FALSE(ItemFromTopicLevel(level, item)) << level;
}

// A single trailing slash is stripped in place. Prefixes that are empty, hold wildcards or empty
// levels (leading or doubled slashes), or are not UTF-8 are refused. DefaultTopicPrefix puts the
// escaped name under "zkrtu/", so "A/B#" stays one level.
TEST(MqttTopicPrefix, TrailingSlashGoesWildcardsAndEmptyLevelsAreRefused) {
    std::string p = "zkrtu/SITE/";
    EXPECT_TRUE(NormalizeTopicPrefix(p));
    EXPECT_EQ(p, "zkrtu/SITE");
    for (const char* bad : {"", "/", "a/+/b", "a/#", "a//b", "/a", "a\xff"}) {
        std::string q = bad;
        EXPECT_FALSE(NormalizeTopicPrefix(q)) << bad;
    }
    EXPECT_EQ(DefaultTopicPrefix("ZKRTU"), "zkrtu/ZKRTU");
    EXPECT_EQ(DefaultTopicPrefix("A/B#"), "zkrtu/A%2FB%23");
}

// Sets TZ for one scope and calls tzset so local-time conversions follow it, then restores the
// earlier zone when the scope ends.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        // The comma expression copies the old value and notes that one existed, so an unset TZ is
        // restored as unset rather than as an empty one.
        if (const char* old = std::getenv("TZ")) old_ = old, hadOld_ = true;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneGuard() {
        if (hadOld_) ::setenv("TZ", old_.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::string old_;
    bool hadOld_ = false;
};

// The same host date-time takes the offset of the zone in force. UTC gives +00:00, the CET rule
// gives +01:00 in December and +02:00 in July, and "<-0330>3:30" (POSIX signs run west-positive)
// gives -03:30. Milliseconds always print with three digits.
TEST(MqttPayload, TimeStampCarriesTheLocalOffset) {
    // 2026-12-13 06:01:02.345 local time as a host date-time.
    const double winter = ProgramTimeToDateTime(EncodeSeconds(2026, 12, 13, 6, 1, 2)) + 345.0 / 86400000.0;
    const double summer = ProgramTimeToDateTime(EncodeSeconds(2026, 7, 1, 12, 0, 0));
    {
        ZoneGuard zone("UTC0");
        EXPECT_EQ(IsoTimeStamp(winter), "2026-12-13T06:01:02.345+00:00");
    }
    {
        ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
        EXPECT_EQ(IsoTimeStamp(winter), "2026-12-13T06:01:02.345+01:00");
        EXPECT_EQ(IsoTimeStamp(summer), "2026-07-01T12:00:00.000+02:00");
    }
    {
        ZoneGuard zone("<-0330>3:30");
        EXPECT_EQ(IsoTimeStamp(winter), "2026-12-13T06:01:02.345-03:30");
    }
    // Zero stands for no time and gives an empty string.
    EXPECT_EQ(IsoTimeStamp(0.0), "");
}

// "value" is always a JSON string. "number" is added only when the value reads as a number: "2.40"
// gives 2.4, while "" and text get none. "time" falls back to the server time when the measurement
// time is zero, and is null when both are zero. "serverTime" appears whenever it is nonzero.
// "quality" folds to good/uncertain/bad, and "reason" names the exact quality.
TEST(MqttPayload, ValueIsAJsonStringEvenWhenItIsNotText) {
    ZoneGuard zone("UTC0");
    const double t = ProgramTimeToDateTime(EncodeSeconds(2026, 12, 13, 6, 1, 2));
    // Date-times count days, so 2.5 s is 2.5/86400 of a day and prints as 06:01:04.500.
    const double later = t + 2.5 / 86400;
    EXPECT_EQ(ChangePayload("12.5", t, 0.0, Quality::Good),
              R"({"value":"12.5","time":"2026-12-13T06:01:02.000+00:00","quality":"good","reason":"good","number":12.5})");
    EXPECT_EQ(ChangePayload("", t, t, Quality::NoValue),
              R"({"value":"","time":"2026-12-13T06:01:02.000+00:00","quality":"bad","reason":"no_value",)"
              R"("serverTime":"2026-12-13T06:01:02.000+00:00"})");
    // The measurement time leads; the server's time follows; the reason names the quality.
    EXPECT_EQ(ChangePayload("2.40", t, later, Quality::UncertainLastUsable),
              R"({"value":"2.40","time":"2026-12-13T06:01:02.000+00:00","quality":"uncertain",)"
              R"("reason":"uncertain_last_usable","number":2.4,"serverTime":"2026-12-13T06:01:04.500+00:00"})");
    // With no measurement time, "time" repeats the server time.
    EXPECT_EQ(ChangePayload("7", 0.0, later, Quality::BadCommFailure),
              R"({"value":"7","time":"2026-12-13T06:01:04.500+00:00","quality":"bad","reason":"bad_comm_failure",)"
              R"("number":7,"serverTime":"2026-12-13T06:01:04.500+00:00"})");
    EXPECT_EQ(ChangePayload("a\"b\\c\td\x01", 0.0, 0.0, Quality::Good),
              R"({"value":"a\"b\\c\td\u0001","time":null,"quality":"good","reason":"good"})");
    // Latin-1 bytes are no UTF-8: each becomes U+FFFD; real UTF-8 passes.
    EXPECT_EQ(ChangePayload("\xe9t\xc3\xa9", 0.0, 0.0, Quality::Good),
              "{\"value\":\"\xEF\xBF\xBDt\xc3\xa9\",\"time\":null,\"quality\":\"good\",\"reason\":\"good\"}");
}

// The suffix is what follows the command topic. Empty means action 10, "/11" and "/12" pick those
// actions, and anything else is refused. A leading "H%", lower case and a trailing CR/LF are
// accepted. The checks give the exact refusal texts below, and JSON is not a command.
TEST(MqttCommandMessage, BadMessagesAreRefusedWithTheReason) {
    struct Case {
        std::string suffix;
        std::string payload;
        std::string refusal;   // empty: accepted
        std::string action;
    };
    const Case cases[] = {
        {"", "H%POLL,ST1,CURRENT", "", "10"},
        {"", "poll,st1,current\r\n", "", "10"},
        {"/12", "POLL,ST1,CURRENT", "", "12"},
        {"/11", "CONNECT,ST1", "", "11"},
        {"/13", "POLL,ST1,CURRENT", "the topic's action code is not 10, 11 or 12", ""},
        {"/x/y", "POLL,ST1,CURRENT", "the topic's action code is not 10, 11 or 12", ""},
        {"", "", "the command is empty", ""},
        {"", "\n", "the command is empty", ""},
        {"", std::string(2000, 'A'), "the command is longer than 1024 bytes", ""},
        {"", "POLL,ST1\x01", "the command holds a control character", ""},
        {"", std::string("POLL\0ST1", 8), "the command holds a control character", ""},
        {"", "MAIL,ST1,caf\xe9", "the command is not UTF-8 text", ""},
        {"", "FORMAT,ST1", "unknown command", ""},
        {"", "{\"command\":\"POLL\"}", "unknown command", ""},
        {"", "MAIL,ST1,Gr\xc3\xbc\xc3\x9f" "e", "", "10"},
    };
    for (const Case& c : cases) {
        const TMqttCommand got = CheckCommandMessage(c.suffix, c.payload);
        EXPECT_EQ(got.ok, c.refusal.empty()) << c.payload;
        EXPECT_EQ(got.refusal, c.refusal) << c.payload;
        if (got.ok) {
            EXPECT_EQ(got.action, c.action);
        }
    }
    // The trailing line break is trimmed from the command and its case is kept.
    EXPECT_EQ(CheckCommandMessage("", "poll,st1,current\n").command, "poll,st1,current");
}

// Every helper change goes to the DATA topic with time 1.0.
TMqttChange Change(const std::string& item, const std::string& value) { return {"DATA", item, value, 1.0}; }

// Drains the queue through TakeAll and renders each change as topic.item=value, in queue order.
std::vector<std::string> Contents(TMqttOfflineQueue& q) {
    std::vector<std::string> out;
    for (const auto& c : q.TakeAll()) out.push_back(c.topic + "." + c.item + "=" + c.value);
    return out;
}

// Below capacity every change is kept in push order, repeats of an item included. TakeAll leaves
// the queue empty.
TEST(MqttOfflineQueue, KeepsEveryChangeUntilFull) {
    TMqttOfflineQueue q(4);
    q.Push(Change("A", "1"));
    q.Push(Change("A", "2"));
    q.Push({"CONTROL", "A", "10", 1.0});
    EXPECT_EQ(Contents(q), (std::vector<std::string>{"DATA.A=1", "DATA.A=2", "CONTROL.A=10"}));
    EXPECT_EQ(q.Size(), 0u);
}

// Trace with capacity 4: A1 A2 A3 B1 fill it. B2 folds it to the newest value per item, {A3, B2}.
// A4 then moves A behind B, and C1 fits, giving B2 A4 C1. No item was dropped, so Lost stays 0.
TEST(MqttOfflineQueue, OverflowKeepsTheNewestValueOfEachItem) {
    TMqttOfflineQueue q(4);
    for (const char* v : {"1", "2", "3"}) q.Push(Change("A", v));
    q.Push(Change("B", "1"));
    q.Push(Change("B", "2"));   // full: A's older values give way
    q.Push(Change("A", "4"));
    q.Push(Change("C", "1"));
    EXPECT_EQ(q.Lost(), 0u);
    EXPECT_EQ(Contents(q), (std::vector<std::string>{"DATA.B=2", "DATA.A=4", "DATA.C=1"}));
    // Back to keeping every change once emptied.
    q.Push(Change("A", "5"));
    q.Push(Change("A", "6"));
    EXPECT_EQ(Contents(q), (std::vector<std::string>{"DATA.A=5", "DATA.A=6"}));
}

// With room for 3 items and 5 distinct items, the oldest two (A, B) are dropped and counted. C2
// replaces C1 and moves to the end. TakeLost returns the count and resets it to zero.
TEST(MqttOfflineQueue, MoreItemsThanRoomLoseTheOldestItemAndCountIt) {
    TMqttOfflineQueue q(3);
    for (const char* item : {"A", "B", "C", "D", "E"}) q.Push(Change(item, "1"));
    q.Push(Change("C", "2"));
    EXPECT_EQ(q.Lost(), 2u);
    EXPECT_EQ(q.TakeLost(), 2u);
    EXPECT_EQ(q.Lost(), 0u);
    EXPECT_EQ(Contents(q), (std::vector<std::string>{"DATA.D=1", "DATA.E=1", "DATA.C=2"}));
}

// 200000 pushes over 500 items never exceed 1000 entries. Only the newest value of each item
// remains, and the last push (i = 199999) comes last.
TEST(MqttOfflineQueue, ManyUpdatesOfFewItemsStayCheapAndBounded) {
    TMqttOfflineQueue q(1000);
    for (int i = 0; i < 200000; ++i) q.Push(Change("T" + std::to_string(i % 500), std::to_string(i)));
    EXPECT_LE(q.Size(), 1000u);
    const auto all = q.TakeAll();
    ASSERT_EQ(all.size(), 500u);
    EXPECT_EQ(all.back().value, "199999");
}

} // namespace
} // namespace zk
