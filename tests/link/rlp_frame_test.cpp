// Link framing: wire bytes as hex in, hex out. The expected frames were worked out by hand
// from the frame layout (bit-wise CRC-16/ARC), not by this code.
#include "protocol/rlp_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zk::rlp {
namespace {

// Parses hex test text. A malformed string fails the test and yields an empty vector, so the
// caller can go on.
std::vector<std::uint8_t> Hex(std::string_view s) {
    auto v = ParseHex(s);
    EXPECT_TRUE(v.has_value()) << s;
    return v.value_or(std::vector<std::uint8_t>{});
}

// The characters of a string as bytes, without a terminator.
std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(RlpCrc, MatchesTheArcCheckValue) {
    // The nine ASCII digits are the usual CRC check input, so a wrong polynomial, reflection or
    // initial value shows here before any frame test does.
    EXPECT_EQ(Crc16Arc(Bytes("123456789")), 0xBB3D);
}

// One row per frame: the fields BuildFrame takes and the wire bytes, in hex, that must result.
struct FrameCase {
    const char* name;
    const char* dest;
    const char* src;
    std::uint32_t msgNo;
    const char* body;
    const char* wire;
};

// Each row is checked both ways, built from the fields and decoded from the wire. An encoder and a
// decoder that erred the same way would still disagree with these bytes.
const FrameCase kFrames[] = {
    // DLE in the number and in the body are doubled; both copies are in the CRC.
    {"dle_in_number_and_body", "ST1", "TARNOVA", 0x102030, "01 02 00 10 05",
     "10 01 53 54 31 2F 54 41 52 4E 4F 56 41 10 02 00 30 20 10 10 01 02 00 10 10 05 10 03 CC A6"},
    {"empty_body", "ST1", "TARNOVA", 1, "",
     "10 01 53 54 31 2F 54 41 52 4E 4F 56 41 10 02 00 01 00 00 10 03 0E 4A"},
    // A body that looks like DLE DLE DLE ETX must not end the frame early.
    {"body_mimics_trailer", "TARNOVA", "ST1", 0x0A0B0C, "00 10 10 03",
     "10 01 54 41 52 4E 4F 56 41 2F 53 54 31 10 02 00 0C 0B 0A 00 10 10 10 10 03 10 03 D8 28"},
    // The CRC low byte is 0x10 and goes out once, unstuffed.
    {"crc_byte_is_dle", "A", "B", 2151, "", "10 01 41 2F 42 10 02 00 67 08 00 10 03 10 61"},
};

class FrameTable : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameTable, EncodesExactWireBytes) {
    const auto& c = GetParam();
    // Comparing as hex text makes a mismatch readable byte by byte.
    EXPECT_EQ(ToHex(BuildFrame(c.dest, c.src, c.msgNo, Hex(c.body))), c.wire);
}

TEST_P(FrameTable, DecodesBackToTheSameFields) {
    const auto& c = GetParam();
    const auto wire = Hex(c.wire);
    FrameReceiver rx;
    // The receiver must consume exactly the frame, no byte more or less, and end in the OK state.
    EXPECT_EQ(rx.FeedUntilDone(wire), wire.size());
    ASSERT_EQ(rx.State(), kRxOk) << RxStateName(rx.State());
    EXPECT_EQ(rx.Frame().Dest, c.dest);
    EXPECT_EQ(rx.Frame().Src, c.src);
    EXPECT_EQ(rx.Frame().MsgNo, c.msgNo);
    EXPECT_EQ(ToHex(rx.Frame().Body), ToHex(Hex(c.body)));
}

// Each row's name becomes the test name, so names must stay unique valid identifiers.
INSTANTIATE_TEST_SUITE_P(Link, FrameTable, ::testing::ValuesIn(kFrames),
                         [](const auto& info) { return std::string(info.param.name); });

struct RxCase {
    const char* name;
    const char* wire;
    int state;
};

// The last row is a good frame behind noise; it checks that skipped bytes do not spoil the final
// state.
const RxCase kBadFrames[] = {
    {"crc_corrupted", "10 01 53 54 31 2F 54 41 52 4E 4F 56 41 10 02 00 01 00 00 10 03 0E 4B", kRxBadCrc},
    {"stx_before_slash", "10 01 53 54 31 10 02 00 01 00 00 10 03 0E 4A", kRxBadHeader},
    {"etx_in_number", "10 01 41 2F 42 10 02 00 01 10 03", kRxBadHeader},
    {"soh_inside_frame", "10 01 41 2F 42 10 02 00 01 02 03 04 10 01", kRxBadHeader},
    {"stx_in_body", "10 01 41 2F 42 10 02 00 01 02 03 09 10 02", kRxBadHeader},
    // Noise and stray bytes before the frame start are skipped.
    {"noise_before_frame", "FF 00 03 02 10 10 03 10 01 41 2F 42 10 02 00 67 08 00 10 03 10 61", kRxOk},
};

TEST(FrameReceiver, EndsBadFramesInTheirState) {
    for (const auto& c : kBadFrames) {
        FrameReceiver rx;
        rx.FeedUntilDone(Hex(c.wire));
        EXPECT_EQ(rx.State(), c.state) << c.name;
    }
}

TEST(FrameReceiver, StateNames) {
    const char* names[] = {"OK", "TIMEOUT", "ABORT", "ERROR", "BAD HEADER", "BAD CRC"};
    // Numbers below 10 name no final receive state and give an empty name, while 10 to 15 map in
    // order onto the array. On the send side only 3 and 4 have names.
    for (int s = 0; s < 10; ++s) EXPECT_EQ(RxStateName(s), "");
    for (int s = 10; s <= 15; ++s) EXPECT_EQ(RxStateName(s), names[s - 10]);
    EXPECT_EQ(TxStateName(3), "OK");
    EXPECT_EQ(TxStateName(4), "NO CTS");
    EXPECT_EQ(TxStateName(1), "");
}

TEST(FrameReceiver, TimeoutAndAbortOnlyEndUnfinishedFrames) {
    // The partial frame stops inside the message number.
    const auto partial = Hex("10 01 41 2F 42 10 02 00 67");
    FrameReceiver rx;
    rx.FeedUntilDone(partial);
    EXPECT_EQ(rx.State(), kRxNumber);
    rx.Timeout();
    EXPECT_EQ(rx.State(), kRxTimeout);

    // Reset lets the same receiver take the partial frame again for the abort case.
    rx.Reset();
    rx.FeedUntilDone(partial);
    rx.Abort();
    EXPECT_EQ(rx.State(), kRxAbort);
    rx.Timeout();   // a final state stays
    EXPECT_EQ(rx.State(), kRxAbort);
}

TEST(FrameReceiver, ReportsFrameStartDc1AndProbesBetweenFrames) {
    FrameReceiver rx;
    // Between frames the receiver reports single events rather than states, so Feed returns DC1
    // directly.
    EXPECT_EQ(rx.Feed(kDc1), FrameReceiver::Event::Dc1);
    // A probe unit: DLE ESC 5 FA
    for (auto b : Hex("10 1B 05")) EXPECT_EQ(rx.Feed(b), FrameReceiver::Event::None);
    EXPECT_EQ(rx.Feed(0xFA), FrameReceiver::Event::Probe);
    EXPECT_EQ(rx.ProbeNumber(), 5);
    // Not a probe (5 + 5 != FF): dropped, the line stays idle.
    for (auto b : Hex("10 1B 05 05")) EXPECT_EQ(rx.Feed(b), FrameReceiver::Event::None);
    EXPECT_EQ(rx.State(), kRxIdle);
    // DLE followed by SOH starts a frame and moves the receiver to reading the destination.
    rx.Feed(kDle);
    EXPECT_EQ(rx.Feed(kSoh), FrameReceiver::Event::FrameStart);
    EXPECT_EQ(rx.State(), kRxDest);
}

TEST(FrameReceiver, OverlongFieldsEndTheFrameInsteadOfGrowing) {
    FrameReceiver rx;
    rx.FeedUntilDone(Hex("10 01"));
    // One byte more than an address may hold, fed after a frame start.
    std::vector<std::uint8_t> noise(FrameReceiver::kMaxAddress + 1, 'A');
    rx.FeedUntilDone(noise);
    EXPECT_EQ(rx.State(), kRxBadHeader);
    // The stored destination never grows past the cap, whatever the sender sends.
    EXPECT_LE(rx.Frame().Dest.size(), FrameReceiver::kMaxAddress);
}

TEST(FrameWriter, RefusesAddressesThatWouldBreakTheFrame) {
    // An empty result is the refusal. A slash in an address or a raw DLE would let the receiver
    // split or end the frame in the wrong place.
    EXPECT_TRUE(BuildFrame("ST/1", "TARNOVA", 1, {}).empty());
    EXPECT_TRUE(BuildFrame("ST1", std::string("TAR\x10", 4), 1, {}).empty());
}

TEST(Alert, DecodesTheReportBytes) {
    auto r = DecodeAlert(Hex("45 46 C1 C2"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Id, 4485);
    EXPECT_EQ(r->Value, 64);
    EXPECT_EQ(ToHex(EncodeAlert(*r)), "45 46 C1 C2");
    EXPECT_EQ(ToHex(AlertBody(*r)), "37 04 00 85 11 40 00");
    // Changing a single byte of a valid report makes decoding fail, so not every four bytes decode
    // as a report.
    EXPECT_FALSE(DecodeAlert(Hex("45 80 C1 C2")));
    EXPECT_FALSE(DecodeAlert(Hex("45 46 41 C2")));
    // Round trip over the whole 13/11-bit range edges.
    for (AlertReport in : {AlertReport{0, 0}, AlertReport{8191, 2047}, AlertReport{4096, 31}}) {
        auto out = DecodeAlert(EncodeAlert(in));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->Id, in.Id);
        EXPECT_EQ(out->Value, in.Value);
    }
}

TEST(Probe, CountsGoodBadAndMissedRanges) {
    ProbeCounters p;
    // The sequence skips 3 and 4, two numbers, matching the two bad counts; BertNext ends one past
    // the last probe seen.
    for (std::uint8_t n : {0, 1, 2, 5, 6}) p.CountProbe(n);
    EXPECT_EQ(p.BertGood, 4);
    EXPECT_EQ(p.BertBad, 2);
    EXPECT_EQ(p.BertDist, 1u << 31);
    EXPECT_EQ(p.BertNext, 7);

    // A full pattern through the receiver counts 256 good probes.
    std::vector<std::uint8_t> pattern;
    // AppendProbeUnits writes a full pattern. Fed byte by byte, every probe the receiver reports
    // is counted, and all 256 must be good.
    AppendProbeUnits(pattern);
    ProbeCounters q;
    FrameReceiver rx;
    for (auto b : pattern)
        if (rx.Feed(b) == FrameReceiver::Event::Probe) q.CountProbe(rx.ProbeNumber());
    EXPECT_EQ(q.BertGood, 256);
    EXPECT_EQ(q.BertBad, 0);
}

TEST(Hex, RejectsMalformedText) {
    // A single digit and digits split by a space are rejected, since each byte needs two adjacent
    // digits. The last case shows that spaces between pairs are optional.
    EXPECT_FALSE(ParseHex("1"));
    EXPECT_FALSE(ParseHex("1 2"));
    EXPECT_FALSE(ParseHex("GG"));
    EXPECT_EQ(ParseHex("10ab 03")->size(), 3u);
}

} // namespace
} // namespace zk::rlp

namespace zk::rlp {
namespace {

// What a stream scanner makes of what a peer sends: the messages in order (frames by
// final state and sender, reports by id), and the bytes it is still holding.
struct ScanCase {
    const char* name;
    std::vector<std::uint8_t> stream;
    std::vector<std::string> messages;   // "frame 10 ST1", "alert 5"
    // Read once the whole stream has been fed.
    std::size_t withoutMessage;          // BytesWithoutMessage afterwards
};

std::vector<std::uint8_t> Cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<std::uint8_t> Text(std::string_view s) { return {s.begin(), s.end()}; }

TEST(MessageScanner, TakesOnlyWholeMessagesThatCheckAndSkipsTheRest) {
    // A frame addressed to ZKRTU from ST1; the scanner's messages are reported by sender.
    const auto frame = BuildFrame("ZKRTU", "ST1", 7, std::vector<std::uint8_t>{3, 2, 0, 1});
    const auto alert = EncodeAlert({5, 300});
    // The first nine bytes stop one character into the sender, so the broken frame is reported
    // with sender S.
    const std::vector<std::uint8_t> cut(frame.begin(), frame.begin() + 9);
    // States 10, 14 and 15 are OK, BAD HEADER and BAD CRC in the state-name table. Text that never
    // forms a message stays counted as held. A frame with a bad check sum is still reported, yet
    // all of its bytes count as without a good message.
    const ScanCase cases[] = {
        {"text_that_looks_like_a_report_start", Text("HELLO and more"), {}, 14},
        {"an_http_request_line", Text("GET / HTTP/1.0\r\n\r\n"), {}, 18},
        {"junk_then_a_report", Cat({Text("GET "), alert}), {"alert 5"}, 8},
        {"a_report_start_then_a_frame", Cat({Text("H"), frame}), {"frame 10 ST1"}, 0},
        {"dc1_and_probes_between_frames", Cat({{kDc1, kDle, kEsc, 5, 0xFA}, frame}), {"frame 10 ST1"}, 0},
        {"a_frame_cut_short_by_the_next", Cat({cut, frame}), {"frame 14 S", "frame 10 ST1"}, 0},
        {"half_a_frame_is_held", cut, {}, 9},
        {"a_bad_check_sum_is_a_message_but_no_good_one",
         Cat({std::vector<std::uint8_t>(frame.begin(), frame.end() - 1), {static_cast<std::uint8_t>(frame.back() ^ 1)}}),
         {"frame 15 ST1"}, frame.size()},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        MessageScanner scanner;
        ProbeCounters probes;
        scanner.Probes = &probes;
        std::vector<std::string> got;
        // One byte at a time, as a trickling peer sends it.
        for (std::uint8_t b : c.stream) {
            // Feed returns true once a message is ready; it is taken at once, so the scanner never
            // holds two.
            if (!scanner.Feed(b)) continue;
            const auto m = scanner.Take();
            got.push_back(m.IsAlert ? "alert " + std::to_string(m.Alert.Id)
                                    : "frame " + std::to_string(m.State) + " " + m.Frame.Src);
        }
        EXPECT_EQ(got, c.messages);
        EXPECT_EQ(scanner.BytesWithoutMessage(), c.withoutMessage);
        // Every ready message was taken in the loop, so none may remain.
        EXPECT_FALSE(scanner.Ready());
        if (std::string(c.name) == "dc1_and_probes_between_frames") {
            EXPECT_EQ(probes.BertNext, 6) << "the probe unit 5 was not counted";
        }
    }
}

TEST(MessageScanner, AMessageWaitsUntilTakenAndClearForgetsEverything) {
    const auto frame = BuildFrame("ZKRTU", "ST2", 1, std::vector<std::uint8_t>{});
    const auto two = Cat({frame, frame});
    MessageScanner scanner;
    // FeedUntilReady stops at the end of the first frame and returns the bytes it used, leaving
    // the second frame unfed.
    EXPECT_EQ(scanner.FeedUntilReady(two), frame.size()) << "fed past a ready message";
    EXPECT_TRUE(scanner.Ready());
    EXPECT_EQ(scanner.Take().Frame.Src, "ST2");
    // Five bytes of the second frame put the scanner inside a frame, so Clear has partial state to
    // drop.
    scanner.FeedUntilReady(std::span(two).subspan(frame.size(), 5));
    EXPECT_TRUE(scanner.InFrame());
    scanner.Clear();
    EXPECT_FALSE(scanner.InFrame());
    EXPECT_EQ(scanner.BytesWithoutMessage(), 0u);
}

} // namespace
} // namespace zk::rlp
