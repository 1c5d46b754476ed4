// Message bodies against byte vectors: every request the server builds, every reply it
// reads, typed values, station times, setup chunking and relay addresses.
#include <gtest/gtest.h>

#include "protocol/rlp_msg.h"

namespace zk {
namespace {

// Each int is cast to one byte, so a test can write values such as 0xFF or -1 directly.
Bytes B(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
    return out;
}

// Joins the byte lists in order into one body.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The name followed by its NUL terminator, as names appear on the wire.
Bytes Text0(std::string_view s) {
    Bytes out(s.begin(), s.end());
    out.push_back(0);
    return out;
}

// ---------------------------------------------------------------------------------------

TEST(RlpRequests, FixedLayouts) {
    // A block is the code byte, a 16-bit little-endian length and the data. Ack has code 0 and Nak
    // code 1, and their one data byte is the answered code, for example 28 for Value.
    EXPECT_EQ(BuildAck(op::Value), B({0, 1, 0, 28}));
    EXPECT_EQ(BuildNak(op::TagEnd), B({1, 1, 0, 25}));
    EXPECT_EQ(BuildPollCurrent(), B({2, 0, 0}));
    EXPECT_EQ(BuildPollNewest(), B({4, 0, 0}));
    EXPECT_EQ(BuildBlock(op::Mail, B({'h', 'i', 0})), B({41, 3, 0, 'h', 'i', 0}));
    // Request type 10 builds code 41 (Mail) and copies the text without adding a terminator.
    // Request type 14 builds code 7.
    EXPECT_EQ(BuildDataRequest(10, "hi"), B({41, 2, 0, 'h', 'i'}));
    EXPECT_EQ(BuildDataRequest(14, ""), B({7, 0, 0}));
    // The 13 data bytes are a leading 12 and then three 32-bit little-endian numbers. So -1 is FF
    // FF FF FF and 0x01020304 is 04 03 02 01.
    EXPECT_EQ(BuildRDI(1, -1, 0x01020304),
              B({57, 13, 0, 12, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1}));
    // Only the name before the first colon is kept, with a NUL after it. An empty name or one with
    // only an index gives no body.
    EXPECT_EQ(*BuildTagCommand(op::StopTag, "FLOW:2,X"), B({15, 5, 0, 'F', 'L', 'O', 'W', 0}));
    EXPECT_FALSE(BuildTagCommand(op::StartTag, ""));
    EXPECT_FALSE(BuildTagCommand(op::StartTag, ":3"));
}

TEST(RlpRequests, RequestTypesMapToOperationCodes) {
    const std::pair<int, int> cases[] = {{0, 33}, {1, 33}, {2, 2}, {3, 2},  {4, 4},   {7, 4},   {8, 23},
                                         {9, 20}, {10, 41}, {11, 17}, {12, 30}, {16, 9}, {22, 15}, {23, 14},
                                         {26, 43}, {27, 43}, {32, 28}, {33, 27}, {37, 54}, {38, 57}, {39, 56},
                                         {40, 33}, {-1, 33}};
    // Unlisted types such as 40 and -1 fall back to 33, the same as types 0 and 1.
    for (auto [type, code] : cases) EXPECT_EQ(OperationCodeForRequestType(type), code) << type;
}

TEST(RlpRequests, TimeTagWindowInStationClock) {
    const std::int32_t start = EncodeProgramTime(2026, 12, 12, 10, 0, 0);
    const std::int32_t end = EncodeProgramTime(2026, 12, 12, 11, 30, 15);
    // The station runs 1.5 h ahead of the server.
    EXPECT_EQ(BuildTimeTagReq(start, end, 1.5),
              B({4, 12, 0, 126, 12, 12, 11, 30, 0, 126, 12, 12, 13, 0, 15}));
    // A selection adds the byte 12 and the NUL-terminated name, giving 12 + 1 + 5 = 18 data bytes.
    EXPECT_EQ(BuildTimeTagReq(start, end, 0, "REC1"),
              B({4, 18, 0, 126, 12, 12, 10, 0, 0, 126, 12, 12, 11, 30, 15, 12, 'R', 'E', 'C', '1', 0}));
    const std::string longName(100, 'N');
    // A 100-character name is cut to 80: 3 header + 12 window + 1 selector + 80 + NUL.
    EXPECT_EQ(BuildTimeTagReq(start, end, 0, longName).size(), 3u + 12 + 1 + 80 + 1);
}

TEST(RlpRequests, GetTagGroupsConsecutiveNamesAndSwapsM420Indexes) {
    // Block length 8 is FLOW with its NUL (5), the count and two indexes. References are
    // one-based, so FLOW:1 and FLOW:2 go out as 0 and 1.
    EXPECT_EQ(*BuildValueReq("FLOW:1,FLOW:2,STAGE", site::OTHER),
              Cat({B({27, 8, 0}), Text0("FLOW"), B({2, 0, 1}), B({27, 8, 0}), Text0("STAGE"), B({1, 0})}));
    // On an M420, FLOW:2 goes out as wire index 5 instead of 1.
    EXPECT_EQ(*BuildValueReq("FLOW:1,FLOW:2,STAGE", site::M420),
              Cat({B({27, 8, 0}), Text0("FLOW"), B({2, 0, 5}), B({27, 8, 0}), Text0("STAGE"), B({1, 0})}));
    // SYSTAT keeps its indexes; 6 becomes 2 the other way round.
    EXPECT_EQ(*BuildValueReq("SYSTAT:2,X:6", site::M421),
              Cat({B({27, 9, 0}), Text0("SYSTAT"), B({1, 1}), B({27, 4, 0}), Text0("X"), B({1, 1})}));
    // A name that comes back later starts a new block; an unreadable reference ends the list.
    EXPECT_EQ(*BuildValueReq("A,B,A:3,:9,C", site::OTHER),
              Cat({B({27, 4, 0, 'A', 0, 1, 0}), B({27, 4, 0, 'B', 0, 1, 0}), B({27, 4, 0, 'A', 0, 1, 2})}));
    // An empty list, index 0 and a non-numeric index all give no body.
    EXPECT_FALSE(BuildValueReq("", site::OTHER));
    EXPECT_FALSE(BuildValueReq("FLOW:0", site::OTHER));
    EXPECT_FALSE(BuildValueReq("FLOW:x", site::OTHER));
}

TEST(RlpRequests, SendTagTypesFollowTheValueText) {
    struct Case {
        const char* text;
        Bytes typed;
    };
    // Whole numbers from 0 to 65535 become Cardinal (2). Small negatives become Integer (3), and
    // -40000 becomes Long (4). ON becomes Boolean 1, and off or any other word Boolean 0. A
    // leading double quote sends the next character as Char (1). Single quotes send LongStr (14)
    // with the tab turned into a comma and a NUL added.
    const Case cases[] = {
        {"12.5", B({8, 0, 0, 0x29, 0x40})},         // upper half of the double 12.5
        {"70000", B({4, 0x70, 0x11, 0x01, 0x00})},  // above 65535: Long
        {"-5", B({3, 0xFB, 0xFF})},
        {"40000", B({2, 0x40, 0x9C})},
        {"3000000", B({8, 0x60, 0xE3, 0x46, 0x41})},  // reaches 2147484: Real
        {"-40000", B({4, 0xC0, 0x63, 0xFF, 0xFF})},
        {"ON", B({0, 1})},
        {"off", B({0, 0})},
        {"maybe", B({0, 0})},
        {"\"Z", B({1, 'Z'})},
        {"'a\tb'", B({14, 'a', ',', 'b', 0})},
    };
    for (const auto& c : cases) {
        const auto body = BuildValueMessage(std::string("T,") + c.text, site::OTHER);
        ASSERT_TRUE(body) << c.text;
        // T has no index, so the section is name T, count 1 and wire index 0, followed by the
        // typed value.
        const Bytes expected = Cat({Text0("T"), B({1, 0}), c.typed});
        ASSERT_EQ(body->size(), 3 + expected.size()) << c.text;
        EXPECT_EQ(Bytes(body->begin() + 3, body->end()), expected) << c.text;
    }
}

TEST(RlpRequests, SendTagM420WritesLowIndexesByPosition) {
    // FLOW:1 Real, FLOW:2 (wire 5) by the general rule, FLOW:5 (wire 4) Cardinal, 'quoted' by rule.
    const auto body = BuildValueMessage("FLOW:1,7,FLOW:2,7,FLOW:5,70001,FLOW:3,'x',SELECT,1", site::M420, op::SelectControl);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, Cat({B({30, 24, 0}), Text0("FLOW"),
                          B({4, 0, 8, 0, 0, 0x1C, 0x40, 5, 2, 7, 0, 4, 2, 0x71, 0x11, 2, 14, 'x', 0}),
                          B({30, 14, 0}), Text0("SELECT"), B({1, 0, 8, 0, 0, 0xF0, 0x3F})}));
    EXPECT_FALSE(BuildValueMessage("FLOW", site::OTHER)); // a reference without a value
}

TEST(RlpRequests, SetClockIsStampedAtSendTime) {
    Bytes body = BuildSetClock();
    // Code 17 has six zero bytes waiting for the time.
    EXPECT_EQ(body, B({17, 6, 0, 0, 0, 0, 0, 0, 0}));
    // An offset of -1 h moves 2027-01-01 00:30 back to 2026-12-31 23:30:00.
    ASSERT_TRUE(StampSetClock(body, EncodeProgramTime(2027, 1, 1, 0, 30, 0), -1.0));
    EXPECT_EQ(body, B({17, 6, 0, 126, 12, 31, 23, 30, 0}));
    Bytes other = BuildPollCurrent();
    // Stamping a body that is not a SetClock returns false.
    EXPECT_FALSE(StampSetClock(other, 0, 0));
}

// ---------------------------------------------------------------------------------------

TEST(RlpValues, ReadAsText) {
    struct Case {
        Bytes bytes;
        const char* text;
        std::uint16_t length;
    };
    // Length counts the value bytes after the type byte. Boolean reads any nonzero byte as Yes. FF
    // FF reads as 65535 when Cardinal and as -1 when Integer. A String includes its NUL in the
    // length. Types 10 and 11 and the empty LongStr use their full length, while types 12 and 200
    // read as Ok with no bytes.
    const Case cases[] = {
        {B({0, 0}), "No", 1},
        {B({0, 7}), "Yes", 1},
        {B({1, 65}), "65", 1},
        {B({2, 0xFF, 0xFF}), "65535", 2},
        {B({3, 0xFF, 0xFF}), "-1", 2},
        {B({4, 0xFE, 0xFF, 0xFF, 0xFF}), "-2", 4},
        {B({7, 1, 0, 0, 0}), "1", 4},
        {B({5, 0, 0, 0, 0}), "OK", 4},
        {B({5, 0, 0, 9, 0}), "H+", 4},
        {B({5, 0, 0, 0x80, 0}), "A", 4},
        {B({5, 0, 0, 0x16, 0x01}), "LR-A", 4},
        {B({8, 0, 0, 0x29, 0x40}), "12.500000", 4},
        {B({8, 0, 0, 0x3F, 0x40}), "31.000000", 4},   // below 32: six decimals
        {B({8, 0, 0, 0x40, 0x40}), "32.00000", 4},    // 32 and up: five
        {B({8, 0, 0, 0x50, 0x41}), "4194304", 4},     // 2^22: none
        {B({8, 0, 0, 0, 0}), "0.000000", 4},
        {B({8, 0, 0, 0xF8, 0x7F}), "", 4},            // not a number: nothing
        {B({9, 'a', 'b', 0}), "ab", 3},
        {B({14, 0}), "", 1},
        {B({10, 1, 2, 3, 4}), "", 4},
        {B({11, 0, 0, 0, 0}), "OK", 4},
        {B({11, 0x81, 0, 1, 0}), "HCA", 4},
        {B({12}), "", 0},
        {B({200}), "", 0},
    };
    for (const auto& c : cases) {
        TRLPDataReader r(c.bytes);
        const TRLPValue v = ReadTypedValue(r);
        EXPECT_TRUE(v.Ok) << c.text;
        EXPECT_EQ(v.Text, c.text) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(v.Length, c.length) << c.text;
        // The reader must stand just past the type byte and the value, so the next value starts
        // there.
        EXPECT_EQ(r.Position(), 1u + c.length) << c.text;
    }
}

TEST(RlpValues, TruncatedValuesAreUnreadable) {
    // These are an empty input, a type byte alone, and values one byte short of their size. Each
    // is not Ok, has empty text and length 0, and leaves the reader past at most the type byte.
    for (const Bytes& bytes : {B({}), B({0}), B({2, 1}), B({4, 1, 2, 3}), B({8, 0}), B({9, 'a', 'b'}), B({11, 1})}) {
        TRLPDataReader r(bytes);
        const TRLPValue v = ReadTypedValue(r);
        EXPECT_FALSE(v.Ok) << ::testing::PrintToString(bytes);
        EXPECT_EQ(v.Text, "");
        EXPECT_EQ(v.Length, 0);
        EXPECT_LE(r.Position(), 1u);
    }
}

TEST(RlpValues, StationTimeRoundTripsWithTheOffset) {
    // Program time counts 1985-01-01 as day 1, so 1985-01-02 00:00:01 is 2 × 86400 + 1. 1988-03-01
    // is 1095 + 31 + 29 days later, which is day 1156.
    EXPECT_EQ(EncodeProgramTime(1985, 1, 2, 0, 0, 1), 172801);
    EXPECT_EQ(EncodeProgramTime(1988, 3, 1, 0, 0, 0), 1156 * 86400);
    const std::int32_t t = EncodeProgramTime(2026, 2, 28, 23, 59, 59);
    // Encoding and reading back with the same offset must give the same program time, even for
    // fractional hours.
    for (double offset : {0.0, 1.0, -7.5, 0.0003, 13.99}) {
        const auto bytes = EncodeStationTime(t, offset);
        TRLPDataReader r(bytes);
        EXPECT_EQ(*ReadStationTime(r, offset), t) << offset;
    }
    // 0.5 h after 2026-02-28 23:59:59 is 2026-03-01 00:29:59, since 2026 is not a leap year.
    EXPECT_EQ(EncodeStationTime(t, 0.5), (std::array<std::uint8_t, 6>{126, 3, 1, 0, 29, 59}));
    // The 12-byte form carries the century.
    const Bytes twelve = B({0xEA, 0x07, 12, 0, 12, 0, 13, 0, 5, 0, 6, 0});
    TRLPDataReader r12(twelve);
    EXPECT_EQ(*ReadStationTime12(r12, 2.0), EncodeProgramTime(2026, 12, 12, 11, 5, 6));
    // Three bytes cannot hold the 6-byte time.
    TRLPDataReader shortTime(B({126, 1, 1}));
    EXPECT_FALSE(ReadStationTime(shortTime, 0));
}

// ---------------------------------------------------------------------------------------

TEST(RlpBlocks, WalkStopsAtTheBodyEnd) {
    // Second block claims 200 bytes but only 2 follow: it is cut and ends the walk.
    const Bytes body = B({3, 1, 0, 9, 41, 200, 0, 'h', 'i', 2, 0, 0});
    // The first block has code 3 and one data byte, 9. The Mail block declares 200 bytes, keeps
    // the five that remain ('h', 'i', 2, 0, 0) and is marked Truncated. ReadText stops at the
    // first NUL, giving "hi\x02".
    const auto blocks = ReadBlocks(body);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].Data.size(), 1u);
    EXPECT_FALSE(blocks[0].Truncated);
    EXPECT_TRUE(blocks[1].Truncated);
    EXPECT_EQ(blocks[1].Data.size(), 5u);
    EXPECT_EQ(ReadText(blocks[1].Data), "hi\x02");
    // Two bytes cannot hold a block header, so no block is read.
    EXPECT_TRUE(ReadBlocks(B({0, 1})).empty());
    // Fewer than three bytes after a block end no further block.
    EXPECT_EQ(ReadBlocks(B({2, 0, 0, 5, 0})).size(), 1u);

    TRLPBodyWriter w;
    w.BeginBlock(op::Mail);
    w.WriteZText("x");
    w.EndBlock();
    w.BeginBlock(op::EOT);
    w.EndBlock();
    // EndBlock writes each length, so Mail holds 2 bytes and EOT (code 16) holds none.
    EXPECT_EQ(Bytes(w.Data(), w.Data() + w.Length()), B({41, 2, 0, 'x', 0, 16, 0, 0}));
    // Rewrite empties the writer so it can be filled again.
    w.Rewrite();
    EXPECT_EQ(w.Length(), 0u);
}

TEST(RlpReplies, CurdataSectionsAndValueIndexExchange) {
    // FLOW count 2: wire 0 Real 12.5 and wire 1 Cardinal 7. STAGE count 1: wire 0 Long 1.
    const Bytes data = Cat({Text0("FLOW"), B({2, 0, 8, 0, 0, 0x29, 0x40, 1, 2, 7, 0}), Text0("STAGE"), B({1, 0, 4, 1, 0, 0, 0})});
    const auto all = ReadTagSections(data, 0);
    EXPECT_TRUE(all.Complete);
    ASSERT_EQ(all.Values.size(), 3u);
    EXPECT_EQ(all.Values[0].Tag, "FLOW");
    EXPECT_EQ(all.Values[0].Value.Text, "12.500000");
    // Indexes come back one-based, so wire 1 is index 2.
    EXPECT_EQ(all.Values[1].Index, 2);
    EXPECT_EQ(all.Values[1].Value.Text, "7");
    EXPECT_EQ(all.Values[2].Tag, "STAGE");

    // With the third argument set, only FLOW's two values come back.
    const auto one = ReadTagSections(data, site::M420, true);
    ASSERT_EQ(one.Values.size(), 2u);
    EXPECT_EQ(one.Values[1].Index, 6); // wire 1 on an M420 is index 6
    const Bytes swapped = Cat({Text0("X"), B({1, 5, 2, 1, 0})});
    // On an M421, wire 5 for X comes back as index 2. SYSTAT keeps the plain rule, so wire 5
    // becomes index 6.
    EXPECT_EQ(ReadTagSections(swapped, site::M421).Values.at(0).Index, 2);
    EXPECT_EQ(ReadTagSections(Cat({Text0("SYSTAT"), B({1, 5, 2, 1, 0})}), site::M421).Values.at(0).Index, 6);

    // Count larger than the values present: what was readable stays, the rest is refused.
    const auto cut = ReadTagSections(Cat({Text0("FLOW"), B({3, 0, 2, 1, 0, 1, 2})}), 0);
    EXPECT_FALSE(cut.Complete);
    EXPECT_EQ(cut.Values.size(), 1u);
    // A name with no terminator leaves no section to read.
    EXPECT_FALSE(ReadTagSections(B({'N', 'O', 'Z', 'E', 'R', 'O'}), 0).Complete);
}

TEST(RlpReplies, TimeTagRecords) {
    // The station time 10:00:00 with offset 1.0 becomes program time 09:00:00.
    const Bytes time = B({126, 12, 12, 10, 0, 0});
    const std::int32_t t = EncodeProgramTime(2026, 12, 12, 9, 0, 0);

    // Plain record: no identifier, entries in sensor order.
    auto rec = ReadTimeTag(Cat({time, B({8, 0, 0, 0x29, 0x40, 2, 5, 0})}), 1.0, site::OTHER);
    // The first byte is type 8, a value, so there is no record identifier. The entries are Real
    // 12.5 and Cardinal 5.
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Time, t);
    EXPECT_FALSE(rec->RecordId);
    ASSERT_EQ(rec->Entries.size(), 2u);
    EXPECT_EQ(rec->Entries[1].Value.Text, "5");

    // Named record with a Char identifier.
    rec = ReadTimeTag(Cat({time, B({1, 'A', 4, 1, 0, 0, 0})}), 1.0, site::OTHER);
    // A leading Char A is the record identifier. A Char other than ':' does not turn on per-entry
    // identifiers.
    EXPECT_EQ(rec->RecordId, "A");
    EXPECT_FALSE(rec->PerEntryIds);

    // ":" record: every entry names itself; M520 stations may put a zero filler first.
    rec = ReadTimeTag(Cat({time, B({1, ':', 0, 9, 'S', 0, 0, 8, 0, 0, 0x29, 0x40, 1, ':', 9, 'U', 0, 2, 3, 0})}), 1.0,
                      site::M520);
    // Record ':' on an M520. The first entry is String S and then Real 12.5, with the zero bytes
    // beside it accepted on this site. The second starts with Char ':', so it carries a second
    // identifier, String U, before its Cardinal 3.
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->PerEntryIds);
    ASSERT_EQ(rec->Entries.size(), 2u);
    EXPECT_EQ(IdentifierText(*rec->Entries[0].Id1), "S");
    EXPECT_EQ(rec->Entries[0].Value.Text, "12.500000");
    EXPECT_EQ(IdentifierText(*rec->Entries[1].Id1), ":");
    EXPECT_EQ(IdentifierText(*rec->Entries[1].Id2), "U");
    EXPECT_EQ(rec->Entries[1].Value.Text, "3");
    EXPECT_TRUE(rec->Complete);

    // A time cut to three bytes gives no record.
    EXPECT_FALSE(ReadTimeTag(B({126, 1, 1}), 0, 0));
    // The value after a whole time is cut short, so the record is still returned but has no
    // entries and is not Complete.
    rec = ReadTimeTag(Cat({time, B({8, 0, 0})}), 0, site::OTHER);
    EXPECT_TRUE(rec->Entries.empty());
    EXPECT_FALSE(rec->Complete);
}

TEST(RlpReplies, SmallLayouts) {
    // Four FF bytes read as the status -1, and three bytes are refused.
    EXPECT_EQ(*ReadSystemStatus(B({0xFF, 0xFF, 0xFF, 0xFF})), -1);
    EXPECT_FALSE(ReadSystemStatus(B({1, 2, 3})));
    // The 6-byte station time 13:00 with offset 1.0 becomes 12:00. The 12-byte form with offset 0
    // stays 13:00. Five or seven bytes are refused.
    EXPECT_EQ(*ReadSetClock(B({126, 12, 12, 13, 0, 0}), 1.0), EncodeProgramTime(2026, 12, 12, 12, 0, 0));
    EXPECT_EQ(*ReadSetClock(B({0xEA, 0x07, 12, 0, 12, 0, 13, 0, 0, 0, 0, 0}), 0), EncodeProgramTime(2026, 12, 12, 13, 0, 0));
    EXPECT_FALSE(ReadSetClock(B({126, 12, 12, 13, 0}), 0));
    EXPECT_FALSE(ReadSetClock(B({126, 12, 12, 13, 0, 0, 0}), 0));
    // Both words are little-endian: 85 11 = 4485 and 40 00 = 64. BuildAlertBody puts them in a
    // block with code 0x37 = 55 and length 4.
    const auto alert = ReadAlert(B({0x85, 0x11, 0x40, 0x00}));
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->Id, 4485);
    EXPECT_EQ(alert->Value, 64);
    EXPECT_EQ(BuildAlertBody(4485, 64), B({0x37, 4, 0, 0x85, 0x11, 0x40, 0}));
    EXPECT_FALSE(ReadAlert(B({1, 2, 3})));
    // The RDI data is read with or without the leading 12. Five bytes are refused.
    const auto rdi = ReadRDI(B({12, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}));
    ASSERT_TRUE(rdi);
    EXPECT_EQ(rdi->Interval, 2);
    EXPECT_EQ(ReadRDI(B({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}))->Dwell, 3);
    EXPECT_FALSE(ReadRDI(B({12, 1, 0, 0, 0})));
    // Text stops at the NUL or at the data's end.
    EXPECT_EQ(ReadText(B({'j', 'o', 0, 'x'})), "jo");
    EXPECT_EQ(ReadText(B({'j', 'o'})), "jo");

    TRLPMsg msg;
    msg.SetBody(BuildAck(op::Value));
    EXPECT_EQ(msg.FirstOpcode(), op::Ack);
    EXPECT_EQ(msg.AckedOpcode(), op::Value);
    msg.MsgNo = 5;
    msg.Src = "ST1";
    // Reset clears the body and Src and sets RxState to 13, but keeps MsgNo.
    msg.Reset();
    EXPECT_EQ(msg.BodyLen, 0);
    EXPECT_EQ(msg.RxState, 13);
    EXPECT_EQ(msg.MsgNo, 5u);
    EXPECT_EQ(msg.Src, "");
    EXPECT_FALSE(msg.FirstOpcode());
}

TEST(RlpNames, OpcodesTypesAndSiteTypes) {
    EXPECT_EQ(OpcodeName(0), "Ack");
    EXPECT_EQ(OpcodeName(131), "SpecialDataEnd");
    EXPECT_EQ(OpcodeName(200), "Illegal");
    EXPECT_EQ(OpcodeLongName(2), "Current Request");
    EXPECT_EQ(OpcodeLongName(57), "RDI Data");
    EXPECT_EQ(OpcodeLongName(41), "Mail");
    // The lookup by name ignores case. An unknown name gives no code.
    EXPECT_EQ(OpcodeByName("curdatareq"), 2);
    EXPECT_FALSE(OpcodeByName("Nothing"));
    EXPECT_EQ(ValueTypeName(14), "LongStr");
    EXPECT_EQ(ValueTypeName(15), "");
    // Site names also match regardless of case, and an unknown name gives 0.
    EXPECT_EQ(SiteTypeCode("m421"), 2);
    EXPECT_EQ(SiteTypeCode("SATNODE"), 14);
    EXPECT_EQ(SiteTypeCode("X"), 0);
    EXPECT_EQ(SiteTypeName(3), "M520");
}

// ---------------------------------------------------------------------------------------

Bytes Section(std::string_view name, std::uint16_t n, std::uint8_t fill) {
    // A 20-byte header: the name from byte 0 padded with zeros, and n as 16 bits little-endian at
    // bytes 18 and 19. It is followed by n bytes counting up from fill in uint8 steps.
    Bytes s(20, 0);
    std::copy(name.begin(), name.end(), s.begin());
    s[18] = static_cast<std::uint8_t>(n & 0xFF);
    s[19] = static_cast<std::uint8_t>(n >> 8);
    for (std::uint16_t i = 0; i < n; ++i) s.push_back(static_cast<std::uint8_t>(fill + i));
    return s;
}

TEST(RlpSetup, UploadChunksRespectTheSpaceLeftAndCollectBack) {
    // The image is 'F' plus sections of 520, 20 and 30 bytes: 571 bytes in all.
    const Bytes image = Cat({B({'F'}), Section("SETM420V2", 500, 1), Section("EMPTY", 0, 0), Section("TAIL", 10, 0x10)});
    TSetupUploader up(image, 256, 3, 5);
    TSetupCollector collector;
    std::vector<Bytes> messages;
    while (!up.Done()) {
        messages.push_back(up.NextMessage());
        // The bound stops the loop if the uploader never reports Done.
        ASSERT_LT(messages.size(), 20u);
    }
    for (const auto& m : messages) {
        // Each message plus 3 + 5 + 9 bytes must fit the 256 bytes given to the uploader. Feeding
        // every block back must rebuild the image byte for byte.
        EXPECT_LE(m.size() + 3 + 5 + 9, 256u);
        for (const auto& b : ReadBlocks(m)) ASSERT_EQ(collector.Feed(b), TSetupCollector::Result::Ok);
    }
    EXPECT_TRUE(collector.Complete());
    EXPECT_EQ(collector.Image(), image);

    // First message: TagInfo (20), then one TagData of space - 50 bytes, then the space left
    // is below 75 and the message ends.
    const auto first = ReadBlocks(messages[0]);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].Opcode, op::TagInfo);
    EXPECT_EQ(first[0].Data.size(), 20u);
    EXPECT_EQ(first[1].Opcode, op::TagData);
    EXPECT_EQ(first[1].Data[0], 1);
    // 256 - 3 - 5 - 23 (the TagInfo block) - 9 - 50 = 166 data bytes, plus the chunk number byte.
    EXPECT_EQ(first[1].Data.size(), 1u + (256 - 3 - 5 - 23 - 9 - 50));
    EXPECT_EQ(ReadBlocks(messages.back()).back().Opcode, op::SetupEnd);
    // Once Done, further calls return an empty message.
    EXPECT_TRUE(up.NextMessage().empty());
}

TEST(RlpSetup, CollectorRejectsBrokenSequences) {
    const Bytes header = Section("S", 4, 0);
    // The header states 4 following bytes. Each chunk below is its number and then two data bytes.
    const TRLPBlock info{op::TagInfo, 20, 0, ByteSpan(header.data(), 20), false};
    const Bytes chunk1 = B({1, 9, 9}), chunk3 = B({3, 9, 9}), chunk2 = B({2, 9, 9});
    auto block = [](std::uint8_t code, const Bytes& d) { return TRLPBlock{code, 0, 0, ByteSpan(d), false}; };
    {
        TSetupCollector c;
        // TagData before any TagInfo, and SetupEnd with nothing received, are both rejected.
        EXPECT_EQ(c.Feed(block(op::TagData, chunk1)), TSetupCollector::Result::Rejected); // no header
        EXPECT_EQ(c.Feed(block(op::SetupEnd, {})), TSetupCollector::Result::Rejected);    // nothing received
    }
    {
        TSetupCollector c;
        ASSERT_EQ(c.Feed(info), TSetupCollector::Result::Ok);
        ASSERT_EQ(c.Feed(block(op::TagData, chunk1)), TSetupCollector::Result::Ok);
        // Chunk 3 directly after chunk 1 is rejected as out of order.
        EXPECT_EQ(c.Feed(block(op::TagData, chunk3)), TSetupCollector::Result::Rejected);
    }
    {
        TSetupCollector c;
        ASSERT_EQ(c.Feed(info), TSetupCollector::Result::Ok);
        ASSERT_EQ(c.Feed(block(op::TagData, chunk1)), TSetupCollector::Result::Ok);
        // TagEnd after only 2 of the 4 declared bytes is rejected.
        EXPECT_EQ(c.Feed(block(op::TagEnd, {})), TSetupCollector::Result::Rejected); // 2 of 4 bytes
    }
    {
        TSetupCollector c;
        ASSERT_EQ(c.Feed(info), TSetupCollector::Result::Ok);
        ASSERT_EQ(c.Feed(block(op::TagData, chunk1)), TSetupCollector::Result::Ok);
        ASSERT_EQ(c.Feed(block(op::TagData, chunk2)), TSetupCollector::Result::Ok);
        EXPECT_EQ(c.Feed(block(op::TagEnd, {})), TSetupCollector::Result::Ok);
        EXPECT_EQ(c.Feed(block(op::SetupEnd, {})), TSetupCollector::Result::Ok);
        EXPECT_TRUE(c.Complete());
        // The image is the leading byte, the 20 header bytes and the 4 data bytes.
        EXPECT_EQ(c.Image().size(), 1u + 20 + 4);
    }
}

// ---------------------------------------------------------------------------------------

TEST(RlpAddresses, RelayAndOverheard) {
    // The own name zkrtu matches ZKRTU without regard to case. The text before the colon after the
    // underscore is the relay port, and the rest is RelayDest. RelaySrc joins the own name, the
    // arrival port COM1 and the source.
    auto r = RouteDestination("ZKRTU_COM2:S7", "ST1", "zkrtu", "", "COM1");
    EXPECT_TRUE(r.ForServer);
    EXPECT_EQ(r.DestStation, "ZKRTU");
    EXPECT_EQ(r.RelayDest, "S7");
    EXPECT_EQ(r.RelayPort, "COM2");
    EXPECT_EQ(r.RelaySrc, "ZKRTU_COM1:ST1");
    EXPECT_EQ(r.RelayNext, "S7");

    // Without a colon, the relay leaves by the arrival port COM1 and RelaySrc has no port.
    // RelayNext is the first hop, S7.
    r = RouteDestination("ZKRTU_S7_S9", "ST1", "ZKRTU", "", "COM1");
    EXPECT_EQ(r.RelayDest, "S7_S9");
    EXPECT_EQ(r.RelayPort, "COM1");
    EXPECT_EQ(r.RelaySrc, "ZKRTU_ST1");
    EXPECT_EQ(r.RelayNext, "S7");

    r = RouteDestination("ZKRTU_S7_P:X", "ST1", "ZKRTU", "", "COM1"); // colon after a further underscore
    EXPECT_EQ(r.RelayPort, "COM1");
    EXPECT_EQ(r.RelayDest, "S7_P:X");

    // "*" is for the server and is not relayed.
    r = RouteDestination("*", "ST1", "ZKRTU", "", "COM1");
    EXPECT_TRUE(r.ForServer);
    EXPECT_FALSE(r.Relay());
    // A destination found, in any case, in the comma list is overheard rather than for the server.
    // A name in neither place is not wanted at all.
    r = RouteDestination("OTHER", "ST1", "ZKRTU", "M2,other", "COM1");
    EXPECT_FALSE(r.ForServer);
    EXPECT_TRUE(r.Overheard);
    r = RouteDestination("NOBODY", "ST1", "ZKRTU", "M2", "COM1");
    EXPECT_FALSE(r.Wanted());

    // The unit is the part after the colon or underscore, or the whole name when there is neither.
    EXPECT_EQ(SrcUnitOf("ZKRTU_COM1:ST1"), "ST1");
    EXPECT_EQ(SrcUnitOf("M2_ST4"), "ST4");
    EXPECT_EQ(SrcUnitOf("ST1"), "ST1");

    TRLPMsg msg;
    msg.Dest = "ZKRTU";
    msg.Src = "M2_ST4";
    // ApplyRouting writes the routing result into the message's DestStation, SrcUnit and Overheard
    // fields.
    ApplyRouting(msg, "ZKRTU", "", "COM1");
    EXPECT_EQ(msg.DestStation, "ZKRTU");
    EXPECT_EQ(msg.SrcUnit, "ST4");
    EXPECT_FALSE(msg.Overheard);
}

} // namespace
} // namespace zk
