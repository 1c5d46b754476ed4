// The web console's plain rules, without sockets: the watch over a connection's bytes (sizes
// and times on a fake clock), sessions and their CSRF tokens, what a WebSocket client keeps
// waiting (newest value per item, bounded), and the item name filter and times of the API.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <QJsonDocument>

#include "core/program_time.h"
#include "core/value_record.h"
#include "frontends/web/web_feed.h"
#include "frontends/web/web_json.h"
#include "frontends/web/web_limits.h"
#include "frontends/web/web_sessions.h"
#include "platform/clock.h"

namespace zk {
namespace {

// 2^32 − 4,294,960,000 = 7,296 ms. Any advance longer than that wraps the tick count; 10,000 ms,
// for example, ends at tick 2,704. The watch and the sessions must therefore judge elapsed time
// across the wrap.
constexpr std::uint32_t kStart = 4'294'960'000u;   // a few seconds before the tick count wraps

// The limits are small, so short test strings can reach them: headers 200 bytes, body 100 bytes,
// 10 s to finish a request, 60 s of idle time.
TWebLimits SmallLimits() {
    TWebLimits l;
    l.maxHeaderBytes = 200;
    l.maxBodyBytes = 100;
    l.requestTimeoutMs = 10'000;
    l.idleTimeoutMs = 60'000;
    return l;
}

// pieces are fed in order. last is the verdict at the first refusal, or after every piece. An
// empty reason always matches, because find("") returns 0.
struct WatchCase {
    const char* name;
    std::vector<std::string> pieces;   // as they arrive
    RequestVerdict last;
    const char* reason;                // a part of the refusal's reason
};

class RequestWatchBytes : public ::testing::TestWithParam<WatchCase> {};

// Every piece is fed with the same time, kStart, so no timing rule can trigger; only the byte
// rules are judged.
TEST_P(RequestWatchBytes, JudgesTheBytesAsTheyArrive) {
    const TWebLimits limits = SmallLimits();
    TRequestWatch watch(limits, kStart);
    RequestVerdict v = RequestVerdict::Ok;
    for (const std::string& piece : GetParam().pieces) {
        v = watch.Feed(piece, kStart);
        // After a refusal no more pieces are fed.
        if (v != RequestVerdict::Ok) break;
    }
    EXPECT_EQ(v, GetParam().last) << RequestVerdictName(v);
    EXPECT_NE(watch.Reason().find(GetParam().reason), std::string::npos) << watch.Reason();
}

// For example, "GET" becomes {"G","E","T"}. The end of the head must then be found across pieces.
std::vector<std::string> Bytewise(const std::string& text) {
    std::vector<std::string> out;
    for (char c : text) out.emplace_back(1, c);
    return out;
}

// Pipelined requests have their bodies counted exactly: "hello" fills Content-Length 5 and the
// next request follows, whose lower-case, space-padded length is still read. A declared body of
// 101 is refused from the head alone. A later oversized request is refused after an earlier good
// one. 250 bytes with no end of head passes the 200-byte limit. Chunked bodies, a length that is
// not a number and two different lengths are Malformed. The bytes after an upgraded head are not
// judged as HTTP.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestWatchBytes,
    ::testing::Values(
        WatchCase{"byte_by_byte", Bytewise("GET / HTTP/1.1\r\nHost: a\r\n\r\n"), RequestVerdict::Ok, ""},
        WatchCase{"end_of_head_split", {"GET / HTTP/1.1\r\nHost: a\r", "\n", "\r", "\n"}, RequestVerdict::Ok, ""},
        WatchCase{"pipelined_with_bodies",
                  {"POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloPOST /b HTTP/1.1\r\ncontent-length:  3 \r\n\r\nabc"},
                  RequestVerdict::Ok, ""},
        WatchCase{"declared_body_too_large", {"POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n"}, RequestVerdict::TooLarge,
                  "body is larger than 100"},
        WatchCase{"second_request_too_large",
                  {"POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nokPOST /b HTTP/1.1\r\nContent-Length: 999999\r\n\r\n"},
                  RequestVerdict::TooLarge, "body"},
        WatchCase{"head_without_end", {"GET / HTTP/1.1\r\nX: " + std::string(150, 'a'), std::string(100, 'b')},
                  RequestVerdict::TooLarge, "headers are larger than 200"},
        WatchCase{"head_too_large_with_end", {"GET / HTTP/1.1\r\nX: " + std::string(250, 'a') + "\r\n\r\n"},
                  RequestVerdict::TooLarge, "headers"},
        WatchCase{"chunked_body", {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"}, RequestVerdict::Malformed,
                  "Content-Length"},
        WatchCase{"length_not_a_number", {"POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n"}, RequestVerdict::Malformed,
                  "not a number"},
        WatchCase{"two_different_lengths", {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"},
                  RequestVerdict::Malformed, "Content-Length"},
        WatchCase{"head_method", {"HEAD /board.html HTTP/1.1\r\nHost: a\r\n\r\n"}, RequestVerdict::HeadMethod,
                  "HEAD is not served"},
        WatchCase{"websocket_upgrade", {"GET /ws HTTP/1.1\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n\r\n", "\x81\x85"},
                  RequestVerdict::Upgraded, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestWatchTime, ARequestMustCompleteInTimeAndAnIdleConnectionEnds) {
    const TWebLimits limits = SmallLimits();
    FakeClock clock(kStart);
    TRequestWatch watch(limits, clock.TickCount());
    // Idle from the connection's start.
    clock.Advance(std::chrono::milliseconds(59'999));
    // 59,999 ms idle is just under the 60,000 ms limit.
    EXPECT_EQ(watch.Check(clock.TickCount()), RequestVerdict::Ok);
    // A request starts: its own clock, whatever the idle time was.
    ASSERT_EQ(watch.Feed("GET / HT", clock.TickCount()), RequestVerdict::Ok);
    EXPECT_TRUE(watch.InRequest());
    // The request clock started with its first bytes, "GET / HT". 9,999 ms later it is still
    // inside the 10,000 ms limit.
    clock.Advance(std::chrono::milliseconds(9'999));
    EXPECT_EQ(watch.Feed("TP/1.1\r\n", clock.TickCount()), RequestVerdict::Ok);
    EXPECT_EQ(watch.Check(clock.TickCount()), RequestVerdict::Ok);
    // Bytes that keep coming do not make a slow request in time.
    clock.Advance(std::chrono::milliseconds(1));
    // Exactly 10,000 ms after the request began, it is too slow, even though bytes arrived 1 ms
    // ago.
    EXPECT_EQ(watch.Check(clock.TickCount()), RequestVerdict::TooSlow);
}

TEST(RequestWatchTime, TheIdleTimeStartsAfterTheLastRequest) {
    const TWebLimits limits = SmallLimits();
    FakeClock clock(kStart);
    TRequestWatch watch(limits, clock.TickCount());
    clock.Advance(std::chrono::milliseconds(50'000));
    // Content-Length 3 with only two bytes sent keeps the request open.
    ASSERT_EQ(watch.Feed("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", clock.TickCount()), RequestVerdict::Ok);
    clock.Advance(std::chrono::milliseconds(5'000));
    // The third byte completes the request at 55,000 ms; the idle clock starts from here.
    ASSERT_EQ(watch.Feed("c", clock.TickCount()), RequestVerdict::Ok);
    EXPECT_FALSE(watch.InRequest());
    clock.Advance(std::chrono::milliseconds(59'999));
    EXPECT_EQ(watch.Check(clock.TickCount()), RequestVerdict::Ok);
    clock.Advance(std::chrono::milliseconds(1));
    // 60,000 ms after the request completed, the connection is Idle, so the time before the
    // request does not count.
    EXPECT_EQ(watch.Check(clock.TickCount()), RequestVerdict::Idle);
}

// ---------------------------------------------------------------- sessions

TEST(WebSessions, ATokenFindsItsSessionAndOnlyItsCsrfTokenMatches) {
    FakeClock clock(kStart);
    // Sessions end after 60,000 ms without use.
    TWebSessions sessions(clock, 60'000);
    const auto anna = sessions.Open("anna", WebRights::Operator);
    const auto bob = sessions.Open("bob", WebRights::ReadOnly);
    ASSERT_TRUE(anna && bob);
    EXPECT_EQ(anna->token.size(), 32u);
    // Both tokens of both sessions must be four distinct strings.
    std::set<std::string> tokens{anna->token, anna->csrf, bob->token, bob->csrf};
    EXPECT_EQ(tokens.size(), 4u);
    EXPECT_EQ(sessions.Find(anna->token)->user, "anna");
    EXPECT_TRUE(sessions.CsrfMatches(anna->token, anna->csrf));
    EXPECT_FALSE(sessions.CsrfMatches(anna->token, bob->csrf));
    // An empty CSRF token never matches, not even against an empty session token.
    EXPECT_FALSE(sessions.CsrfMatches(anna->token, ""));
    EXPECT_FALSE(sessions.CsrfMatches("", ""));
    EXPECT_FALSE(sessions.Find(anna->csrf));   // the CSRF token is no cookie
    // Closing one session leaves the other untouched.
    sessions.Close(anna->token);
    EXPECT_FALSE(sessions.Find(anna->token));
    EXPECT_TRUE(sessions.Find(bob->token));
}

TEST(WebSessions, ASessionEndsAfterItsIdleTimeButUseKeepsItAlive) {
    FakeClock clock(kStart);
    TWebSessions sessions(clock, 60'000);
    const auto used = sessions.Open("anna", WebRights::Operator);
    const auto left = sessions.Open("bob", WebRights::ReadOnly);
    // Find counts as use. Each 40 s gap stays under the 60 s idle time, so the used session lives
    // through 120 s.
    for (int i = 0; i < 3; ++i) {
        clock.Advance(std::chrono::milliseconds(40'000));
        ASSERT_TRUE(sessions.Find(used->token));
    }
    // The unused session, 120 s old, is no longer found.
    EXPECT_FALSE(sessions.Find(left->token));
    // 60 s after its last use, the used session expires too, and Expire leaves no sessions at all.
    clock.Advance(std::chrono::milliseconds(60'000));
    sessions.Expire();
    EXPECT_EQ(sessions.Count(), 0u);
}

TEST(WebSessions, LoginsPastTheCapEndTheSessionUsedLongestAgo) {
    FakeClock clock(kStart);
    // Without a second argument, the default idle time applies.
    TWebSessions sessions(clock);
    const auto first = sessions.Open("first", WebRights::ReadOnly);
    clock.Advance(std::chrono::milliseconds(1));
    const auto second = sessions.Open("second", WebRights::ReadOnly);
    // The sessions are opened one millisecond apart, up to exactly kMaxSessions, so each has a
    // distinct last-use time.
    for (std::size_t i = 2; i < TWebSessions::kMaxSessions; ++i) {
        clock.Advance(std::chrono::milliseconds(1));
        sessions.Open("u", WebRights::ReadOnly);
    }
    clock.Advance(std::chrono::milliseconds(1));
    // Finding it touches it, so the second session becomes the one used longest ago.
    ASSERT_TRUE(sessions.Find(first->token));   // used again: now the newest
    // Going past the cap ends the second session. The count stays at kMaxSessions.
    sessions.Open("one more", WebRights::ReadOnly);
    EXPECT_EQ(sessions.Count(), TWebSessions::kMaxSessions);
    EXPECT_TRUE(sessions.Find(first->token));
    EXPECT_FALSE(sessions.Find(second->token));
}

// ---------------------------------------------------------------- the feed

TItemChange Change(const std::string& topic, const std::string& name, const std::string& value, bool history = false) {
    // Builds a value with Good quality. The history flag marks an older measurement.
    TItemChange c;
    c.topic = topic;
    c.event.name = name;
    c.event.value = value;
    c.event.quality = Quality::Good;
    c.event.history = history;
    return c;
}

TEST(WebClientFeed, KeepsOnlyWhatTheClientFollows) {
    TWebClientFeed feed;
    feed.Offer(Change("DATA", "ST1.STAGE", "1"));
    feed.OfferLine({{}, "a line"});
    // With no subscriptions, nothing is kept, neither values nor status lines.
    EXPECT_FALSE(feed.HasPending());

    feed.Subscriptions().station = "ST1";
    for (const char* name : {"ST1.STAGE", "st1.flow", "ST1.$HEALTH", "ST1.$POLLSTATUS", "ST10.STAGE", "ST2.$HEALTH"})
        feed.Offer(Change("DATA", name, "2"));
    feed.Offer(Change("CONTROL", "ST1.STAGE", "x"));
    // This older measurement does not replace the newer value "2".
    feed.Offer(Change("DATA", "ST1.STAGE", "0.5", true));   // an older measurement
    const TWebClientFeed::Taken t = feed.Take();
    ASSERT_EQ(t.values.size(), 2u);
    EXPECT_EQ(t.values[0].event.name, "ST1.STAGE");
    EXPECT_EQ(t.values[0].event.value, "2");
    EXPECT_EQ(t.values[1].event.name, "st1.flow");
    // ST1 is named once, even though both its $HEALTH and its $POLLSTATUS changed; ST2 is not
    // named.
    EXPECT_EQ(t.stations, std::vector<std::string>{"ST1"});
    EXPECT_FALSE(feed.HasPending());
}

TEST(WebClientFeed, TheNewestValueOfAnItemWinsAndAFollowedCommandEndsInItsStatus) {
    TWebClientFeed feed;
    feed.Subscriptions().items = true;
    feed.Subscriptions().itemsTopic = "ALL";
    feed.Subscriptions().itemsFilter = "st?.*";
    feed.Subscriptions().follow = "POLL,ST1,CURRENT";
    // 2,000 offers collapse to one value per item, each holding the newest: 999 and −999.
    for (int i = 0; i < 1000; ++i) {
        feed.Offer(Change("DATA", "ST1.STAGE", std::to_string(i)));
        feed.Offer(Change("DATA", "ST2.STAGE", std::to_string(-i)));
    }
    // The CONTROL change matches the followed command despite its letter case, and the last status
    // offered, "1", is the one kept.
    for (const char* status : {"10", "8", "1"}) feed.Offer(Change("CONTROL", "poll,st1,current", status));
    // NT1 does not match the filter "st?.*".
    feed.Offer(Change("DATA", "NT1.STAGE", "ignored"));
    const TWebClientFeed::Taken t = feed.Take();
    ASSERT_EQ(t.values.size(), 2u);
    EXPECT_EQ(t.values[0].event.value, "999");
    EXPECT_EQ(t.values[1].event.value, "-999");
    ASSERT_TRUE(t.command);
    EXPECT_EQ(t.command->value, "1");
}

TEST(WebClientFeed, AClientTooFarBehindKeepsNothingAndIsToldToReload) {
    // The feed holds at most 100 pending values.
    TWebClientFeed feed(100);
    feed.Subscriptions().items = true;
    feed.Subscriptions().itemsTopic = "DATA";
    feed.Subscriptions().itemsFilter = "*";
    for (int i = 0; i < 100; ++i) feed.Offer(Change("DATA", "I" + std::to_string(i), "v"));
    EXPECT_EQ(feed.PendingValues(), 100u);
    // Replacing the value of an item already held does not add to the count.
    feed.Offer(Change("DATA", "I5", "newer"));   // an item it holds: no growth
    EXPECT_EQ(feed.PendingValues(), 100u);
    // The 101st distinct item drops everything pending.
    feed.Offer(Change("DATA", "one too many", "v"));
    EXPECT_EQ(feed.PendingValues(), 0u);
    // Until Take reports the reload, new offers are not kept either.
    feed.Offer(Change("DATA", "I1", "after"));
    TWebClientFeed::Taken t = feed.Take();
    EXPECT_TRUE(t.reload);
    EXPECT_TRUE(t.values.empty());
    // Once told, it follows again.
    feed.Offer(Change("DATA", "I1", "again"));
    EXPECT_EQ(feed.PendingValues(), 1u);
}

TEST(WebClientFeed, StatusLinesAreBoundedToTheNewest) {
    TWebClientFeed feed;
    feed.Subscriptions().status = true;
    for (std::size_t i = 0; i < TWebClientFeed::kMaxLines + 50; ++i) feed.OfferLine({{}, std::to_string(i)});
    const TWebClientFeed::Taken t = feed.Take();
    ASSERT_EQ(t.lines.size(), TWebClientFeed::kMaxLines);
    EXPECT_EQ(t.lines.front().text, "50");
}

// ---------------------------------------------------------------- filter and times

TEST(WebJson, WildcardsMatchWithoutLetterCase) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // "*" also matches zero characters, so "a*b" matches "ab". "?" needs exactly one character, so
    // "a?b" does not match "ab". The dot in "ST1.*" must be there literally, so "ST10.X" fails. An
    // empty pattern does not match "x".
    for (const Case& c : {Case{"*", "", true}, Case{"ST1*", "st1.stage", true}, Case{"ST1*", "ST10.X", true},
                          Case{"ST1.*", "ST10.X", false}, Case{"?T1.STAGE", "ST1.STAGE", true}, Case{"*.STAGE", "ST1.FLOW", false},
                          Case{"*a*b*c", "xaxbxcxc", true}, Case{"a*b", "ab", true}, Case{"a?b", "ab", false},
                          Case{"", "x", false}})
        EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
    // A pathological pattern against a long name stays quick (no back-tracking blow-up).
    EXPECT_FALSE(WildcardMatch(std::string(50, '*') + "b", std::string(5000, 'a')));
}

TEST(WebJson, TimesAreIsoUtcWithMilliseconds) {
    // Milliseconds since the epoch are written in UTC with a Z suffix and three-digit
    // milliseconds.
    EXPECT_EQ(IsoTimeMs(1'765'669'605'123).toStdString(), "2025-12-13T23:46:45.123Z");
    EXPECT_EQ(ParseIsoTime(QStringLiteral("2025-12-13T23:46:45.123Z")), 1'765'669'605'123);
    // A +01:00 offset is converted to the same instant as the Z form.
    EXPECT_EQ(ParseIsoTime(QStringLiteral("2025-12-14T00:46:45.123+01:00")), 1'765'669'605'123);
    EXPECT_FALSE(ParseIsoTime(QStringLiteral("2025-12-13T23:46:45")));   // no zone: whose?
    EXPECT_FALSE(ParseIsoTime(QStringLiteral("yesterday")));
    // A host time of 0.0 gives a null string, not a time.
    EXPECT_TRUE(IsoFromHostTime(0.0).isNull());
}

TEST(WebJson, AValueCarriesItsNumberUnitsAndQuality) {
    TItemEvent e;
    e.name = "ST1.STAGE";
    e.value = "2.40";
    e.quality = Quality::UncertainLastUsable;
    // "sensor" is the part after the dot. "2.40" becomes the number 2.4. UncertainLastUsable is
    // reported as "uncertain", and an unset source time gives null.
    const QJsonObject o = ValueJson("DATA", e, QStringLiteral("m"));
    EXPECT_EQ(o.value(QStringLiteral("sensor")).toString().toStdString(), "STAGE");
    EXPECT_DOUBLE_EQ(o.value(QStringLiteral("number")).toDouble(), 2.4);
    EXPECT_EQ(o.value(QStringLiteral("units")).toString().toStdString(), "m");
    EXPECT_EQ(o.value(QStringLiteral("quality")).toString().toStdString(), "uncertain");
    EXPECT_TRUE(o.value(QStringLiteral("sourceTime")).isNull());
    e.value = "N/A";
    e.quality = Quality::NoValue;
    // A value that is not a number gives a null number. Without units, units is null. NoValue is
    // reported as "bad".
    const QJsonObject none = ValueJson("DATA", e);
    EXPECT_TRUE(none.value(QStringLiteral("number")).isNull());
    EXPECT_TRUE(none.value(QStringLiteral("units")).isNull());
    EXPECT_EQ(none.value(QStringLiteral("quality")).toString().toStdString(), "bad");
}

TEST(WebJson, TheWrittenTextIsTheSameValueAsTheJsonObject) {
    TItemEvent e;
    // The name holds a UTF-8 é, double quotes and a backslash, and the value holds a newline, a
    // tab, a control byte and a euro sign. All of these must be escaped correctly in the written
    // text.
    e.name = "ST1.R\xc3\xa9SERVOIR \"north\"\\";
    e.value = "line\nbreak\ttab\x01 \xe2\x82\xac";
    e.serverTime = 46'000.5;
    e.sourceTime = 46'000.25;
    e.quality = Quality::BadCommFailure;
    for (const QString& units : {QString(), QStringLiteral("m\u00b3/s")}) {
        const QJsonObject written = QJsonDocument::fromJson(ValueJsonText("DATA", e, units)).object();
        EXPECT_EQ(written, ValueJson("DATA", e, units)) << ValueJsonText("DATA", e, units).toStdString();
    }
    e.value = "12.5e3";
    // A number in exponent form under another topic must also agree.
    EXPECT_EQ(QJsonDocument::fromJson(ValueJsonText("AUTO", e)).object(), ValueJson("AUTO", e));
    // Bytes that are not UTF-8 become U+FFFD, and the text stays JSON.
    e.value = "a\xff\xc3(b";
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(ValueJsonText("DATA", e), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError);
    // \xff and the \xc3 that is not followed by a continuation byte each become one U+FFFD; "("
    // and "b" stay as they are.
    EXPECT_EQ(doc.object().value(QStringLiteral("value")).toString(), QStringLiteral("a\ufffd\ufffd(b"));
}

TEST(WebJson, TheCachedZoneOffsetGivesWhatTheSystemGives) {
    using namespace std::chrono;
    // Every half hour over two years, which crosses whatever daylight saving the zone has.
    for (double t = 46'000.0; t < 46'730.0; t += 1.0 / 48.0 + 1.0 / 86'400'000.0 * 7) {
        // The time the system's own conversion gives, in milliseconds, which the cached offset in
        // HostTimeToUtcMs must equal at every sample.
        const auto system = duration_cast<milliseconds>(LocalDateTimeToUtc(t).time_since_epoch()).count();
        ASSERT_EQ(HostTimeToUtcMs(t), system) << t;
    }
}

} // namespace
} // namespace zk
