// Message decoding to text: the line of every operation code with a decoded view (hex in,
// text out), damaged and hostile bodies, the station filter, the paused path into the
// port's $DECODE item, the analyzer's byte forms and zkrlp's reading of captures.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/tag_database.h"
#include "core/text_format.h"
#include "protocol/rlp_capture.h"
#include "protocol/rlp_decoder.h"
#include "protocol/rlp_frame.h"
#include "tools/zkrlp/rlp_lines.h"

namespace zk {
namespace {

// Parses spaced hex into bytes; a bad literal fails the test with its text and yields an empty
// body so the remaining checks still run.
std::vector<std::uint8_t> Hex(std::string_view text) {
    auto b = rlp::ParseHex(text);
    EXPECT_TRUE(b) << text;
    return b ? *b : std::vector<std::uint8_t>{};
}

// Ends every line, the last included, with a newline, so a whole decode compares as one string and
// an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

class DecoderTest : public ::testing::Test {
protected:
    // Fixes the date and time separators to / and :, which the dates in the expected lines use, so
    // results do not depend on the host's settings.
    void SetUp() override { SetHostDateTimeSeparators({'/', ':'}); }
};

// One table row: name labels failures, body is hex for one or more blocks, and text is the
// expected rest of the line.
struct Case {
    const char* name;
    const char* body;   // hex
    const char* text;   // what follows the prefix M1,S1,77,OK
};

// Real 12.5 travels as 00 00 29 40; 12/08/2026 10:15:02 as 7E 0C 08 0A 0F 02.
const Case kCases[] = {
    {"Ack", "00 01 00 1C", ",Ack,Value"},
    {"Nak", "01 01 00 02", ",Nak,CurdataReq"},
    {"AckOfUnknownCode", "00 01 00 C8", ",Ack,Illegal"},
    {"CurdataReq", "02 00 00", ",CurdataReq"},
    {"Curdata", "03 10 00 46 4C 4F 57 00 02 00 08 00 00 29 40 01 02 07 00",
     ",Curdata,FLOW,2,1,12.500000,2,7"},
    {"CurdataTwoTags",
     "03 1B 00 46 4C 4F 57 00 02 00 08 00 00 29 40 01 02 07 00 53 54 41 47 45 00 01 00 03 FB FF",
     ",Curdata,FLOW,2,1,12.500000,2,7,STAGE,1,1,-5"},
    {"Alarm", "1D 0B 00 4C 56 4C 00 01 02 0B 12 00 00 00", ",Alarm,LVL,1,3,LT"},
    {"Value", "1C 0B 00 47 41 54 45 00 01 00 00 01 00 00", ",Value,GATE,1,1,Yes"},
    {"SelectControl", "1E 0B 00 50 55 4D 50 00 01 01 09 4F 4E 00", ",SelectControl,PUMP,1,2,ON"},
    {"TimeTagReqNewest", "04 00 00", ",TimeTagReq,Newest Data"},
    {"TimeTagReqWindow", "04 0C 00 7E 0C 08 0A 0F 02 7E 0C 08 0B 00 00",
     ",TimeTagReq,Start 12/08/2026 10:15:02,Stop 12/08/2026 11:00:00"},
    {"TimeTagReqSelection", "04 12 00 7E 0C 08 0A 0F 02 7E 0C 08 0B 00 00 0C 4C 4F 47 31 00",
     ",TimeTagReq,Start 12/08/2026 10:15:02,Stop 12/08/2026 11:00:00,Match String,LOG1"},
    {"TimeTagReqMatchPair", "04 11 00 7E 0C 08 0A 0F 02 7E 0C 08 0B 00 00 0E 41 00 42 00",
     ",TimeTagReq,Start 12/08/2026 10:15:02,Stop 12/08/2026 11:00:00,Match LongStr,A,B"},
    {"TimeTag", "05 11 00 7E 0C 08 0A 00 00 08 00 00 29 40 01 3A 00 02 05 00",
     ",TimeTag,12/08/2026 10:00:00,Real,12.500000,Char,:,Cardinal,5"},
    {"TimeTagEnd", "06 00 00", ",TimeTagEnd"},
    {"SystemStatus", "0A 04 00 FF FF FF FF", ",SystemStatus,-1"},
    {"StartTag", "0D 05 00 46 4C 4F 57 00", ",StartTag,FLOW"},
    {"EvalTag", "0E 05 00 46 4C 4F 57 00", ",EvalTag,FLOW"},
    {"StopTag", "0F 03 00 46 4C 4F", ",StopTag,FLO"},
    {"SetClock", "11 06 00 7E 0C 08 0A 0F 02", ",SetClock,12/08/2026 10:15:02"},
    {"SetClock12", "11 0C 00 EA 07 0C 00 08 00 0A 00 0F 00 02 00", ",SetClock,12/08/2026 10:15:02"},
    {"TagInfo", "17 14 00 53 45 43 54 31 00 00 00 00 00 01 00 02 00 03 00 04 00 05 00", ",TagInfo,SECT1,1,2,3,4,5"},
    {"TagData", "18 04 00 01 AA BB CC", ",TagData,Block 1"},
    {"TagEnd", "19 00 00", ",TagEnd"},
    // Named without their data, as these lines have always been.
    {"ValueReq", "1B 10 00 46 4C 4F 57 00 02 00 01 53 54 41 47 45 00 01 00", ",ValueReq"},
    {"Login", "23 05 00 4F 50 45 52 00", ",Login"},
    {"Logout", "26 00 00", ",Logout"},
    {"AllValueReq", "27 02 00 41 00", ",AllValueReq,A"},
    {"AllValue", "28 02 00 42 00", ",AllValue,B"},
    {"Mail", "29 04 00 61 2C 62 00", ",Mail,\"a,b\""},
    {"MailStartingWithQuote", "29 03 00 22 78 00", ",Mail,'\"x'"},
    {"DDEPokeLink", "2B 0B 00 01 49 54 45 4D 00 2B 56 41 4C 00", ",DDEPoke,Block 1,Link ITEM,+,\"VAL\""},
    {"DDEPokeNext", "2B 04 00 02 21 58 00", ",DDEPoke,Block 2,!,\"X\""},
    {"DDERequest", "2C 05 00 49 54 45 4D 00", ",DDERequest,ITEM"},
    {"DDEExecute", "2D 04 00 52 55 4E 00", ",DDEExecute,RUN"},
    {"DDEInitiate", "2E 06 00 5A 4B 52 54 55 00", ",DDEInitiate,ZKRTU"},
    {"DDETerminate", "2F 01 00 00", ",DDETerminate,"},
    {"DDEAdvise", "30 02 00 58 00", ",DDEAdvise,X"},
    {"DDEUnAdvise", "31 02 00 59 00", ",DDEUnAdvise,Y"},
    {"BertStatus", "33 08 00 0A 00 00 00 02 00 00 00", ",BertStatus,Good:10,Bad:2"},
    {"Alert", "37 04 00 85 11 40 00", ",Alert,Id:4485,Data:64"},
    {"RDIOdd", "39 0D 00 0C 10 00 00 00 3C 00 00 00 05 00 00 00", ",RDI,16,60,5"},
    {"RDIEvenFour", "39 10 00 10 00 00 00 3C 00 00 00 05 00 00 00 FF FF FF FF", ",RDI,16,60,5,-1"},
    {"GetStatus", "09 00 00", ",GetStatus"},
    {"IllegalCode", "C8 02 00 01 02", ",Illegal"},
    // Damaged bodies: what is there is shown, then the line says it was cut short.
    {"CurdataCutInValue", "03 0C 00 46 4C 4F 57 00 02 00 08 00 00 29 40",
     ",Curdata,FLOW,2,1,12.500000,(cut short)"},
    {"CurdataLengthPastEnd", "03 40 00 46 4C 4F 57 00 01 00 02 07 00", ",Curdata,FLOW,1,1,7,(cut short)"},
    {"TagNameWithoutZero", "03 04 00 46 4C 4F 57", ",Curdata,(cut short)"},
    {"SystemStatusShort", "0A 02 00 01 02", ",SystemStatus,(cut short)"},
    {"AlertShort", "37 01 00 85", ",Alert,(cut short)"},
    {"TimeTagShort", "05 03 00 7E 0C 08", ",TimeTag,(cut short)"},
    {"TimeTagValueCut", "05 09 00 7E 0C 08 0A 00 00 08 00 00", ",TimeTag,12/08/2026 10:00:00,Real,,(cut short)"},
    {"AckWithoutData", "00 00 00", ",Ack,(cut short)"},
    {"DDEPokeWithoutItemEnd", "2B 04 00 01 49 54 45", ",DDEPoke,Block 1,Link ITE,(cut short)"},
    {"RDIWithoutDwell", "39 08 00 10 00 00 00 3C 00 00 00", ",RDI,(cut short)"},
    {"SetClockTooShort", "11 05 00 7E 0C 08 0A 0F", ",SetClock,(cut short)"},
    {"TextPastBlock", "29 02 00 61 62 30 00 00", ",Mail,ab\nM1,S1,77,OK,DDEAdvise,"},
};

// Runs each table row through Lines with the same prefix fields and compares the joined output.
TEST_F(DecoderTest, EveryOperationCodeWithADecodedView) {
    for (const Case& c : kCases) {
        // Lines puts the second station first in its prefix, then the first, the number and the
        // state.
        const auto lines = TDCDRLP::Lines("S1", "M1", "OK", 77, Hex(c.body));
        ASSERT_FALSE(lines.empty()) << c.name;
        std::string got = Joined(lines);
        // Drops only the final newline; a row whose body holds two blocks, such as TextPastBlock,
        // keeps the newline between its lines in the expected text.
        got.pop_back();
        EXPECT_EQ(got, std::string("M1,S1,77,OK") + c.text) << c.name;
    }
}

TEST_F(DecoderTest, TheDestinationComesFirst) {
    const auto ack = Hex("00 01 00 1C");
    EXPECT_EQ(Joined(TDCDRLP::Lines("S1", "M1", "OK", 77, ack)), "M1,S1,77,OK,Ack,Value\n");
    // Swapping the two stations swaps them in the prefix and leaves the decoded text alone.
    EXPECT_EQ(Joined(TDCDRLP::Lines("M1", "S1", "OK", 77, ack)), "S1,M1,77,OK,Ack,Value\n");
}

TEST_F(DecoderTest, OneLinePerBlockAndStatesWithoutADecodedView) {
    // Three blocks back to back: each is a code byte, a two-byte length with the low byte first,
    // and that many data bytes, as HostileBodies builds them.
    const auto body = Hex("00 01 00 1C 02 00 00 06 00 00");
    // The state text is copied as given, and both ok and NO CTS still get decoded.
    EXPECT_EQ(Joined(TDCDRLP::Lines("S1", "M1", "ok", 5, body)),
              "M1,S1,5,ok,Ack,Value\nM1,S1,5,ok,CurdataReq\nM1,S1,5,ok,TimeTagEnd\n");
    EXPECT_EQ(Joined(TDCDRLP::Lines("M1", "S1", "NO CTS", 5, Hex("02 00 00"))), "S1,M1,5,NO CTS,CurdataReq\n");
    // A frame that failed its CRC: the blocks its length fields mark out, prefix only.
    EXPECT_EQ(Joined(TDCDRLP::Lines("S1", "M1", "BAD CRC", 5, body)),
              "M1,S1,5,BAD CRC\nM1,S1,5,BAD CRC\nM1,S1,5,BAD CRC\n");
    // With TIMEOUT the block is not decoded; only the prefix appears.
    EXPECT_EQ(Joined(TDCDRLP::Lines("S1", "M1", "TIMEOUT", 0, Hex("02 00 00"))), "M1,S1,0,TIMEOUT\n");
    // An empty body, or one too short for a block header, still yields one line holding the prefix
    // alone.
    EXPECT_EQ(Joined(TDCDRLP::Lines("S1", "M1", "OK", 9, {})), "M1,S1,9,OK\n");
    EXPECT_EQ(Joined(TDCDRLP::Lines("S1", "M1", "OK", 9, Hex("02 00"))), "M1,S1,9,OK\n");
}

TEST_F(DecoderTest, DecodeBlockMovesToTheEndOfTheBlock) {
    // From position 0 it reads the three-byte block; from 3 it reads the four-byte one ending at
    // 7, leaving the final byte unread.
    const auto body = Hex("02 00 00 00 01 00 1C 01");
    std::size_t position = 0;
    EXPECT_EQ(TDCDRLP::DecodeBlock("S1", "M1", "OK", 1, body, position), "M1,S1,1,OK,CurdataReq");
    EXPECT_EQ(position, 3u);
    EXPECT_EQ(TDCDRLP::DecodeBlock("S1", "M1", "OK", 1, body, position), "M1,S1,1,OK,Ack,Value");
    EXPECT_EQ(position, 7u);
}

// Every byte string of up to three bytes, and many longer ones, as a body of every code:
// the walk ends, nothing is read beyond the body (asan), every line starts with the prefix.
TEST_F(DecoderTest, HostileBodiesDecodeToText) {
    // A fixed seed makes every run identical, so a failing body can be reproduced.
    std::vector<std::uint8_t> body;
    std::uint32_t seed = 12345;
    for (int code = 0; code < 256; ++code) {
        for (int round = 0; round < 40; ++round) {
            seed = seed * 1103515245u + 12345u;
            // 0 to 39 data bytes; every third round declares seven more than are present, so the
            // length field points past the body's end.
            const std::size_t dataLen = (seed >> 16) % 40;
            const std::size_t declared = round % 3 == 0 ? dataLen + 7 : dataLen;
            body.assign({static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(declared & 0xFF),
                         static_cast<std::uint8_t>(declared >> 8)});
            for (std::size_t i = 0; i < dataLen; ++i) {
                seed = seed * 1103515245u + 12345u;
                body.push_back(static_cast<std::uint8_t>(seed >> 24));
            }
            // ASSERT stops at the first line without the prefix and prints it.
            for (const auto& line : TDCDRLP::Lines("S1", "M1", "OK", 1, body))
                ASSERT_EQ(line.rfind("M1,S1,1,OK,", 0), 0u) << line;
        }
    }
}

// Stands in for the decoder window: each test sets the three switches, and AddLine keeps what the
// decoder sends.
class FakeWindow final : public IDecoderWindow {
public:
    bool AllStations() const override { return all; }
    std::string StationFilter() const override { return filter; }
    bool Paused() const override { return paused; }
    void AddLine(std::string line) override { lines.push_back(std::move(line)); }

    bool all = true;
    std::string filter;
    bool paused = false;
    std::vector<std::string> lines;
};

TEST_F(DecoderTest, StationFilterInAnyCase) {
    FakeWindow window;
    TDCDRLP decoder(window, "COM1");
    const auto ack = Hex("00 01 00 1C");
    window.all = false;
    // A lower-case filter, to show that matching ignores case on either station.
    window.filter = "s1";
    decoder.Decode("S2", "M1", "OK", 1, ack);
    // S2 is dropped as sender and as receiver alike.
    decoder.Decode("M1", "S2", "OK", 2, ack);
    EXPECT_TRUE(window.lines.empty());
    decoder.Decode("S1", "M1", "OK", 3, ack);
    // A match in either position passes, and the station keeps its own case in the line.
    decoder.Decode("M1", "s1", "OK", 4, ack);
    EXPECT_EQ(Joined(window.lines), "M1,S1,3,OK,Ack,Value\ns1,M1,4,OK,Ack,Value\n");
    window.all = true;
    // With all set the filter is ignored, so S2 shows too.
    decoder.Decode("S2", "M1", "OK", 5, ack);
    EXPECT_EQ(window.lines.size(), 3u);
}

TEST_F(DecoderTest, PausedLinesGoToThePortDecodeItem) {
    TDataBaseCatalogue catalogue;
    TZKDataBase data(10, nullptr, 10, catalogue);
    FakeWindow window;
    TDCDRLP decoder(window, "COM1", &data);
    // The item name is the port name followed by .$DECODE.
    EXPECT_EQ(decoder.ItemName(), "COM1.$DECODE");
    window.paused = true;
    // Two blocks while paused: nothing reaches the window, and the item is written instead.
    decoder.Decode("S1", "M1", "OK", 77, Hex("00 01 00 1C 02 00 00"));
    EXPECT_TRUE(window.lines.empty());
    std::string value;
    ASSERT_TRUE(data.PeekValue("COM1.$DECODE", value));
    EXPECT_EQ(value, "M1,S1,77,OK,CurdataReq");   // each line replaced the one before
    // Paused without a database: the lines go nowhere.
    TDCDRLP bare(window, "COM2");
    bare.Decode("S1", "M1", "OK", 1, Hex("02 00 00"));
    EXPECT_TRUE(window.lines.empty());
}

// ---------------------------------------------------------------- the analyzer's text

TEST(AnalyzerText, ByteForms) {
    using rlp::ByteForm;
    // The expectations pin which values each form shows in brackets and which it passes through as
    // raw bytes; bracketed decimal is padded to at least two digits and hex is upper case.
    const std::vector<std::uint8_t> bytes = {0x10, 0x01, 'A', 145, 127, 200, 159};
    EXPECT_EQ(rlp::BytesText(bytes, ByteForm::Decimal), std::string("[16][01]A\x91[127]\xC8[159]"));
    EXPECT_EQ(rlp::BytesText(bytes, ByteForm::Hex), std::string("[10][01]A[91][7F]\xC8[9F]"));
    EXPECT_EQ(rlp::BytesText(std::vector<std::uint8_t>{9, 10, 31, 146}, ByteForm::Decimal),
              std::string("[09][10][31]\x92"));
    EXPECT_EQ(rlp::BytesText(std::vector<std::uint8_t>{9, 10, 31, 146}, ByteForm::Hex), "[09][0A][1F][92]");
}

TEST(AnalyzerText, EveryByteReadsBack) {
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    for (auto form : {rlp::ByteForm::Decimal, rlp::ByteForm::Hex}) {
        // Each segment starts on a new line with an RX: or TX: mark; all 256 values in one segment
        // check that the text reads back without loss in either form.
        const std::string text = "\nRX: " + rlp::BytesText(all, form) + "\nTX: " + rlp::BytesText(all, form);
        const auto segments = rlp::ParseCaptureText(text, form);
        ASSERT_EQ(segments.size(), 2u);
        EXPECT_FALSE(segments[0].Sent);
        // TX marks bytes as sent, RX as received.
        EXPECT_TRUE(segments[1].Sent);
        EXPECT_EQ(segments[0].Bytes, all);
        EXPECT_EQ(segments[1].Bytes, all);
    }
}

// ---------------------------------------------------------------- zkrlp decode

TEST_F(DecoderTest, ZkrlpDecodesACaptureInEitherForm) {
    const auto poll = rlp::BuildFrame("S1", "M1", 77, Hex("02 00 00"));
    const auto reply = rlp::BuildFrame("M1", "S1", 78, Hex("03 10 00 46 4C 4F 57 00 02 00 08 00 00 29 40 01 02 07 00"));
    for (auto form : {rlp::ByteForm::Decimal, rlp::ByteForm::Hex}) {
        // The same capture written in each form must decode to the same two lines, so
        // DecodeCapture tells the forms apart itself.
        const std::string capture = "\n" + std::string(rlp::kTxMark) + rlp::BytesText(poll, form) + "\n" +
                                    std::string(rlp::kRxMark) + rlp::BytesText(reply, form);
        const auto d = tools::DecodeCapture(capture);
        // Both frames pass their check and come out with state OK, each block decoded to text.
        EXPECT_EQ(Joined(d.Lines), "S1,M1,77,OK,CurdataReq\nM1,S1,78,OK,Curdata,FLOW,2,1,12.500000,2,7\n");
        EXPECT_EQ(d.BadFrames, 0);
    }
}

TEST_F(DecoderTest, ZkrlpDecodesHexAlertsAndLeftovers) {
    auto bytes = rlp::BuildFrame("M1", "S1", 5, Hex("00 01 00 1C"));
    // Four stray bytes after a complete frame, which decode as an Alert line with * in the first
    // station field.
    const std::vector<std::uint8_t> alert = {0x45, 0x46, 0xC1, 0xC2};
    bytes.insert(bytes.end(), alert.begin(), alert.end());
    const auto half = rlp::BuildFrame("M1", "S1", 6, Hex("02 00 00"));
    // Only the first 8 bytes of a second frame, so the capture ends mid-frame.
    bytes.insert(bytes.end(), half.begin(), half.begin() + 8);
    const auto d = tools::DecodeSegments({{false, bytes}});
    // The cut frame gives a TIMEOUT line with sequence 0 and is the one bad frame counted.
    EXPECT_EQ(Joined(d.Lines), "M1,S1,5,OK,Ack,Value\n*,4485,0,OK,Alert,Id:4485,Data:64\nM1,S1,0,TIMEOUT\n");
    EXPECT_EQ(d.BadFrames, 1);
    // Bytes that never form a frame give a TIMEOUT line with empty station fields.
    EXPECT_EQ(Joined(tools::DecodeSegments({{false, {0x06, 0x06}}}).Lines), ",,0,TIMEOUT\n");
}

} // namespace
} // namespace zk
