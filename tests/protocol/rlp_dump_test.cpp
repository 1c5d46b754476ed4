// zkrlp's stream reading: frames, ALERT reports and garbage get the receive state the link
// layer reports, and every block is named.
#include <gtest/gtest.h>

#include "protocol/rlp_frame.h"
#include "tools/zkrlp/rlp_dump.h"

namespace zk::tools {
namespace {

// Parses the hex text and describes the whole stream with the given site in TDumpOptions. The
// optional from ParseHex is dereferenced without a check, so every case's hex must parse.
std::string Dump(const std::string& hex, int site = 0) {
    return DescribeStream(*rlp::ParseHex(hex), TDumpOptions{site}).Text;
}

TEST(RlpDump, GarbageGetsTheLinkLayerState) {
    struct Case {
        const char* hex;
        const char* firstLine;
    };
    // The address bytes 53 54 31 are ST1 and 5A 4B 52 54 55 are ZKRTU. A start with no frame end
    // stays TIMEOUT, and an end right after the address is BAD HEADER with no=0. In the fifth case
    // the number bytes 34 12 are read low byte first: 0x1234 = 4660. The last case is the fifth
    // frame with a leading 11 and a different final byte, and its first line is the wake-up note.
    const Case cases[] = {
        {"", "frame 1: to= from= state=TIMEOUT"},
        {"DE AD BE EF", "frame 1: to= from= state=TIMEOUT"},
        {"10 01 53 54 31", "frame 1: to=ST1 from= state=TIMEOUT"},
        {"10 01 53 54 31 10 02", "frame 1: to=ST1 from= no=0 state=BAD HEADER"},
        {"10 01 53 54 31 2F 5A 4B 52 54 55 10 02 00 34 12 00 02 00 00 10 03 CB 53",
         "frame 1: to=ST1 from=ZKRTU no=4660 state=BAD CRC"},
        {"45 46 C1 C2", "frame 1: ALERT to=* from=4485 state=OK"},
        {"11 10 01 53 54 31 2F 5A 4B 52 54 55 10 02 00 34 12 00 02 00 00 10 03 CB 52", "wake-up DC1"},
    };
    for (const auto& c : cases) {
        // Only the first line is compared. When the text has no newline, find returns npos and
        // substr keeps the whole text.
        const std::string text = Dump(c.hex);
        EXPECT_EQ(text.substr(0, text.find('\n')), c.firstLine) << c.hex;
    }
}

TEST(RlpDump, BlocksWithNamesAndValues) {
    // The body traces as follows. Ack has length 01 00 and data 1C = 28 (Value). Curdata has 12
    // bytes: FLOW, count 1, wire index 0 (printed as FLOW:1), type 8 and the Real 12.5.
    // SystemStatus is 1. Alert is 85 11 = 4485 and 40 00 = 64. Mail declares FF 00 = 255 bytes,
    // but only 41 remains.
    const auto frame = rlp::BuildFrame("ZKRTU", "ST1", 77,
                                       *rlp::ParseHex("00 01 00 1C  03 0C 00 46 4C 4F 57 00 01 00 08 00 00 29 40  "
                                                      "0A 04 00 01 00 00 00  37 04 00 85 11 40 00  29 FF 00 41"));
    // The frame is hexed and read back, so BuildFrame's first name comes out as to= and the number
    // 77 as no=.
    EXPECT_EQ(Dump(rlp::ToHex(frame)),
              "frame 1: to=ZKRTU from=ST1 no=77 state=OK\n"
              "  block 1: Ack (0), 1 bytes\n"
              "    of Value (28)\n"
              "  block 2: Curdata (3), 12 bytes\n"
              "    FLOW:1 Real 12.500000\n"
              "  block 3: SystemStatus (10), 4 bytes\n"
              "    status 1\n"
              "  block 4: Alert (55), 4 bytes\n"
              "    id 4485, value 64\n"
              "  block 5: Mail (41), 1 bytes (declares 255, cut at the body end)\n"
              "    \"A\"\n");
}

// Blocks only the dump used to show, and damage the parser finds inside a block.
TEST(RlpDump, PokesLoginsAndDamageInsideABlock) {
    // Login has five bytes: OPER and its terminator. DDEPoke has seq 1, ITEM, '+' (2B) and VAL
    // without a terminator. SystemStatus carries two extra EE bytes. Curdata holds only FLOW and
    // count 1, so its section is cut short. CurdataReq carries one stray byte. The final 05 is too
    // short for a block header and shows as trailing.
    const auto body = *rlp::ParseHex("23 05 00 4F 50 45 52 00  2B 0A 00 01 49 54 45 4D 00 2B 56 41 4C  "
                                     "0A 06 00 01 00 00 00 EE EE  03 06 00 46 4C 4F 57 00 01  02 01 00 07  05");
    std::string text;
    // DescribeBody returns lines without newlines, so they are joined here to compare one string.
    for (const auto& l : DescribeBody(body)) text += l + "\n";
    EXPECT_EQ(text,
              "  block 1: Login (35), 5 bytes\n"
              "    \"OPER\"\n"
              "  block 2: DDEPoke (43), 10 bytes\n"
              "    poke block 1, item \"ITEM\"\n"
              "    continuation '+', value \"VAL\"\n"
              "  block 3: SystemStatus (10), 6 bytes\n"
              "    status 1\n"
              "    (2 bytes past the end of the status word layout: EE EE)\n"
              "  block 4: Curdata (3), 6 bytes\n"
              "    (section cut short)\n"
              "  block 5: CurdataReq (2), 1 bytes\n"
              "    (1 bytes past the end of the no data layout: 07)\n"
              "  trailing 05\n");
}

TEST(RlpDump, LogLinesGiveTheirBytes) {
    // The hex after the bar becomes bytes, and a bare hex string is read whole. A log line with no
    // hex part gives an empty result.
    EXPECT_EQ(HexOfLine("13:00:00.000 RX to=ST1 from=ZKRTU no=1 OK CurdataReq | 10 01 41"), (Bytes{0x10, 0x01, 0x41}));
    EXPECT_EQ(HexOfLine("0203"), (Bytes{2, 3}));
    EXPECT_FALSE(HexOfLine("13:00:00.000 RX DC1, TX ACK"));
}

} // namespace
} // namespace zk::tools
