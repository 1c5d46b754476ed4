// The modem's result lines as the dialling handler reads them: text in, verdict out.
#include "transport/hayes_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zk {
namespace {

// An empty result means Feed never returns a verdict for these bytes. rate is the expected connect
// rate.
struct Case {
    const char* name;
    std::string wire;                      // bytes as the modem sends them
    std::optional<HayesResult> result;     // nothing: no verdict at all
    std::uint32_t rate = 0;
};

// Feeds the bytes one at a time and returns the first verdict. Any bytes after it are never fed.
std::optional<HayesVerdict> FeedAll(const std::string& wire) {
    THayesReplyReader reader;
    for (unsigned char c : wire)
        if (auto v = reader.Feed(c)) return v;
    return std::nullopt;
}

TEST(HayesReply, ResultLines) {
    // Commas are dropped from the rate and a suffix after "/" is ignored. A bare CONNECT gives
    // 300, and ERROR is reported as Busy. Text before the first LF is no line. RING lines are
    // skipped, bit 7 of each byte is cleared, and lower case matches no result. A line ends only
    // at a CR after its LF.
    const std::vector<Case> cases = {
        {"ok", "\r\nOK\r\n", HayesResult::Ok, 0},
        {"connect 9600", "\r\nCONNECT 9600\r\n", HayesResult::Ok, 9600},
        {"connect with a comma", "\r\nCONNECT 19,200\r\n", HayesResult::Ok, 19200},
        {"bare connect", "\r\nCONNECT\r\n", HayesResult::Ok, 300},
        {"connect fast", "\r\nCONNECT FAST\r\n", HayesResult::BadConnect, 0},
        {"connect with protocol suffix", "\r\nCONNECT 14400/ARQ\r\n", HayesResult::Ok, 14400},
        {"busy", "\r\nBUSY\r\n", HayesResult::Busy, 0},
        {"error counts as busy", "\r\nERROR\r\n", HayesResult::Busy, 0},
        {"no dialtone", "\r\nNO DIALTONE\r\n", HayesResult::NoDialtone, 0},
        {"no carrier", "\r\nNO CARRIER\r\n", HayesResult::NoCarrier, 0},
        {"echo before the answer", "ATDT5551234\r\r\nCONNECT 2400\r\n", HayesResult::Ok, 2400},
        {"echoed OK before the first LF is no line", "OK\rATH0\r", std::nullopt, 0},
        {"RING is discarded", "\r\nRING\r\n\r\nOK\r\n", HayesResult::Ok, 0},
        {"bit 7 is dropped", std::string("\r\n") + char('O' | 0x80) + char('K' | 0x80) + "\r\n", HayesResult::Ok, 0},
        {"lower case is no result", "\r\nok\r\n", std::nullopt, 0},
        {"LF without CR never ends a line", "\r\nOK\n", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = FeedAll(c.wire);
        ASSERT_EQ(v.has_value(), c.result.has_value());
        if (!v) continue;
        EXPECT_EQ(HayesResultName(v->Result), HayesResultName(*c.result));
        EXPECT_EQ(v->Rate, c.rate);
    }
}

// The bytes before the first LF, including a CR, are no line. The verdict's Line holds the text
// without its CR LF.
TEST(HayesReply, HexInput) {
    // 0D 0A "CONNECT 9600" 0D 0A with noise bytes before the LF.
    const std::vector<std::uint8_t> wire = {0x00, 0xFF, 0x41, 0x0D, 0x0A, 0x43, 0x4F, 0x4E, 0x4E, 0x45, 0x43,
                                            0x54, 0x20, 0x39, 0x36, 0x30, 0x30, 0x0D, 0x0A};
    THayesReplyReader reader;
    std::optional<HayesVerdict> v;
    for (std::uint8_t b : wire)
        if (!v) v = reader.Feed(b);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Rate, 9600u);
    EXPECT_EQ(v->Line, "CONNECT 9600");
}

TEST(HayesReply, ALongLineWithoutCrStaysBoundedAndIsNoResult) {
    THayesReplyReader reader;
    // An LF starts a line, and none of the 10 KiB of letters after it gives a verdict.
    EXPECT_FALSE(reader.Feed('\n'));
    for (int i = 0; i < 10 * 1024; ++i) EXPECT_FALSE(reader.Feed('O'));
    // The CR judges the first 32 characters only: noise, not a result.
    EXPECT_FALSE(reader.Feed('\r'));
    // The next line is read as usual.
    for (unsigned char c : std::string("\nOK")) EXPECT_FALSE(reader.Feed(c));
    const auto v = reader.Feed('\r');
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Result, HayesResult::Ok);
}

TEST(HayesReply, RateOverflowIsABadConnect) {
    // JudgeHayesLine judges one line as text, with no CR or LF. A rate too large for the reader
    // gives BadConnect.
    const auto v = JudgeHayesLine("CONNECT 99999999999");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Result, HayesResult::BadConnect);
}

} // namespace
} // namespace zk
