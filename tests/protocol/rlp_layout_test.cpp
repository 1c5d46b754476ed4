// The body parser against the bodies the system's own builders make: every operation code's
// layout hands its parts over in wire order, and every body cut short, grown past its layout
// or followed by stray bytes is refused with what was wrong and where, never read beyond.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "protocol/rlp_frame.h"
#include "protocol/rlp_layout.h"
#include "protocol/rlp_msg.h"

namespace zk {
namespace {

// Writes every part it is handed as one word list, so a case states the walk in one string.
class TRecorder final : public IRLPBodyHandler {
public:
    // Returning true lets the parser go on into the block's parts. The Stopper handler at the end
    // shows a false return skipping them.
    bool OnBlockBegin(const TRLPBlock& b) override {
        Add(std::string(OpcodeName(b.Opcode)) + ":");
        return true;
    }
    // A fault is written in brackets after the block's parts, for example "[short]". Returning
    // true keeps the walk going to the next block.
    bool OnBlockEnd(const TRLPBlock&, const std::optional<TBodyFault>& f) override {
        if (f) Add("[" + std::string(FaultKindName(f->Kind)) + "]");
        return true;
    }
    void OnAckedCode(std::uint8_t c) override { Add("of " + std::string(OpcodeName(c))); }
    void OnTagSection(std::string_view name, std::uint8_t count) override {
        Add("section " + std::string(name) + " " + std::to_string(count));
    }
    // The section name is dropped here because OnTagSection already wrote it. A section then reads
    // like "section FLOW 2 0=Real(12.500000) 1=Cardinal(7)".
    void OnTagValue(std::string_view, std::uint8_t i, const TRLPValue& v) override { Add(std::to_string(i) + "=" + Val(v)); }
    // The index bytes are written as decimal numbers, so a request for FLOW's first two values
    // reads "request FLOW 0 1".
    void OnTagRequest(std::string_view name, ByteSpan idx) override {
        std::string s = "request " + std::string(name);
        for (auto i : idx) s += " " + std::to_string(i);
        Add(s);
    }
    void OnNewestData() override { Add("newest"); }
    void OnPollWindow(const TStationClock& a, const TStationClock& b) override { Add("window " + Clock(a) + " " + Clock(b)); }
    // The second name is added after a slash only when present, so a one-name selection reads
    // "select 12 LOG1".
    void OnPollSelection(std::uint8_t sel, std::string_view first, std::optional<std::string_view> second) override {
        Add("select " + std::to_string(sel) + " " + std::string(first) + (second ? "/" + std::string(*second) : ""));
    }
    void OnRecordTime(const TStationClock& c) override { Add("time " + Clock(c)); }
    void OnRecordId(const TRLPValue& v) override { Add("record " + Val(v)); }
    void OnEntryId(const TRLPValue& v) override { Add("id " + Val(v)); }
    void OnEntryValue(const TRLPValue& v) override { Add("entry " + Val(v)); }
    void OnStatusWord(std::int32_t s) override { Add("status " + std::to_string(s)); }
    void OnText(std::string_view t) override { Add("text '" + std::string(t) + "'"); }
    void OnClock(const TStationClock& c, bool words) override { Add(std::string(words ? "clock12 " : "clock ") + Clock(c)); }
    // Only the header's name and BytesFollowing are recorded. The raw header bytes are ignored.
    void OnSectionHeader(const TSectionHeader& h, ByteSpan) override {
        Add("header " + h.Name + " " + std::to_string(h.BytesFollowing));
    }
    // Records the chunk number and the count of data bytes after it, for example "chunk 1 3".
    void OnSetupChunk(std::uint8_t c, ByteSpan b) override { Add("chunk " + std::to_string(c) + " " + std::to_string(b.size())); }
    void OnDdePokeHead(std::uint8_t seq, std::optional<std::string_view> item) override {
        Add("poke " + std::to_string(seq) + (item ? " " + std::string(*item) : ""));
    }
    void OnDdePokeValue(char c, std::string_view v) override { Add(std::string(1, c) + "'" + std::string(v) + "'"); }
    void OnBertCounts(std::int32_t g, std::int32_t b) override { Add("bert " + std::to_string(g) + " " + std::to_string(b)); }
    void OnAlert(std::uint16_t id, std::uint16_t v) override { Add("alert " + std::to_string(id) + " " + std::to_string(v)); }
    void OnRdiParms(const TRDIParms& p, std::optional<std::int32_t> f) override {
        Add("rdi " + std::to_string(p.BaseTime) + " " + std::to_string(p.Interval) + " " + std::to_string(p.Dwell) +
            (f ? " " + std::to_string(*f) : ""));
    }
    void OnOpaque(ByteSpan d) override { Add("opaque " + rlp::ToHex(d)); }

    // Public so that Walk can return the collected words after ParseBody finishes.
    std::string text;

private:
    // Puts a single space between parts and none before the first, so a body with no parts yields
    // an empty string.
    void Add(const std::string& s) { text += (text.empty() ? "" : " ") + s; }
    // Writes the type name and then the value's text. A value cut short shows empty text, as in
    // "Address()" in the filler test.
    static std::string Val(const TRLPValue& v) { return std::string(ValueTypeName(v.Type)) + "(" + v.Text + ")"; }
    // Uses a fixed zero-padded format, so every case states times as 2026-12-08_10:15:02.
    static std::string Clock(const TStationClock& c) {
        char b[40];
        std::snprintf(b, sizeof b, "%04d-%02d-%02d_%02d:%02d:%02d", c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second);
        return b;
    }
};

// Runs ParseBody with a fresh recorder. When result is given, the whole TBodyParse is copied out
// so a test can check Fault and Consumed as well as the parts.
std::string Walk(ByteSpan body, TBodyParse* result = nullptr, TBodyParseOptions opt = {}) {
    TRecorder r;
    const TBodyParse p = ParseBody(body, r, opt);
    if (result) *result = p;
    return r.text;
}

// Wraps fill between BeginBlock and EndBlock, so the written data becomes exactly one block.
// EndBlock fills in the block's 16-bit length, as the Mail/EOT test shows.
Bytes Writer(std::uint8_t code, const std::function<void(TRLPBodyWriter&)>& fill) {
    TRLPBodyWriter w;
    w.BeginBlock(code);
    fill(w);
    w.EndBlock();
    return w.Take();
}

// The window case adds 2698 s (44 min 58 s) to 10:15:02, which gives exactly 11:00:00.
const std::int32_t kT0 = EncodeProgramTime(2026, 12, 8, 10, 15, 2);

// A case pairs a body from the system's builders with the recorder's expected text for it.
struct Case {
    const char* name;
    Bytes body;
    std::string parts;
    // A byte more inside the block is refused (layouts that run to the block's end take it).
    bool growRefused = true;
};

std::vector<Case> Cases() {
    std::vector<Case> c;
    // grow defaults to true, so only the cases passing false are spared the grown-block check.
    auto add = [&](const char* n, Bytes b, std::string p, bool grow = true) { c.push_back({n, std::move(b), std::move(p), grow}); };
    add("Ack", BuildAck(op::Value), "Ack: of Value");
    add("Nak", BuildNak(op::CurdataReq), "Nak: of CurdataReq");
    add("CurdataReq", BuildPollCurrent(), "CurdataReq:");
    // The Curdata section is written by hand: name FLOW, count 2, then index 0 with a Real and
    // index 1 with a Cardinal.
    add("Curdata", Writer(op::Curdata, [](auto& w) {
            w.WriteZText("FLOW");
            w.WriteByte(2);
            w.WriteByte(0);
            WriteReal(w, 12.5);
            w.WriteByte(1);
            WriteCardinal(w, 7);
        }),
        "Curdata: section FLOW 2 0=Real(12.500000) 1=Cardinal(7)");
    add("TimeTagReqNewest", BuildPollNewest(), "TimeTagReq: newest");
    // With offset 0 the window stays as given. The selection byte 12 and the name LOG1 follow the
    // two times.
    add("TimeTagReqWindow", BuildTimeTagReq(kT0, kT0 + 2698, 0, "LOG1"),
        "TimeTagReq: window 2026-12-08_10:15:02 2026-12-08_11:00:00 select 12 LOG1");
    // A ':' record identifier means every entry carries its own identifier. Here the one entry is
    // String LVL with the Real 1.5.
    add("TimeTag", Writer(op::TimeTag, [](auto& w) {
            WriteStationTime(w, kT0, 0);
            WriteChar(w, ':');
            WriteString(w, "LVL");
            WriteReal(w, 1.5);
        }),
        "TimeTag: time 2026-12-08_10:15:02 record Char(58) id String(LVL) entry Real(1.500000)", false);
    add("TimeTagEnd", BuildBlock(op::TimeTagEnd), "TimeTagEnd:");
    // Request type 14 builds operation code 7, whose layout hands its data over as opaque bytes.
    add("SelfTest", BuildDataRequest(14, "\x01"), "SelfTest: opaque 01", false);
    add("GetStatus", BuildBlock(op::GetStatus), "GetStatus:");
    add("SystemStatus", Writer(op::SystemStatus, [](auto& w) { w.WriteI32(-1); }), "SystemStatus: status -1");
    // All three tag commands share one layout. BuildTagCommand keeps only the name before the
    // colon, so "FLOW:2" is sent as text FLOW.
    for (std::uint8_t code : {op::StartTag, op::EvalTag, op::StopTag})
        add("TagCommand", *BuildTagCommand(code, "FLOW:2"), std::string(OpcodeName(code)) + ": text 'FLOW'");
    // BuildSetClock leaves the six time bytes zero. StampSetClock writes kT0 into them with a zero
    // offset.
    add("SetClock", [] {
            Bytes b = BuildSetClock();
            StampSetClock(b, kT0, 0);
            return b;
        }(),
        "SetClock: clock 2026-12-08_10:15:02");
    // The 12-byte form is six 16-bit words: year, month, day, hour, minute and second. The
    // recorder shows it as clock12.
    add("SetClock12", Writer(op::SetClock, [](auto& w) {
            for (int v : {2026, 12, 8, 10, 15, 2}) w.WriteU16(static_cast<std::uint16_t>(v));
        }),
        "SetClock: clock12 2026-12-08_10:15:02");
    add("SetupReq", BuildBlock(op::SetupReq), "SetupReq:");
    {
        // A 20-byte header whose parse gives name S and 3 following bytes, then the three data
        // bytes AA BB CC.
        Bytes image(20, 0);
        image[0] = 'S';
        image[10] = 3;
        image.insert(image.end(), {0xAA, 0xBB, 0xCC});
        // With 1024 bytes of room the whole upload fits one message: TagInfo, one TagData chunk
        // numbered 1, TagEnd and SetupEnd.
        TSetupUploader up(image, 1024, 3, 5);
        add("SetupUpload", up.NextMessage(),
            "TagInfo: header S 3 TagData: chunk 1 3 TagEnd: SetupEnd:", false);
    }
    // c.back() is the SetupUpload case just added, so TagInfo alone is tested with that upload's
    // 20 header bytes.
    add("TagInfo", BuildBlock(op::TagInfo, FirstBlock(c.back().body)->Data), "TagInfo: header S 3");
    add("TagData", BuildBlock(op::TagData, Bytes{1, 0xAA}), "TagData: chunk 1 1", false);
    // On an M420, reference FLOW:6 goes out as wire index 1.
    add("ValueReqOne", *BuildValueReq("FLOW:6", site::M420), "ValueReq: request FLOW 1");
    // Consecutive references to FLOW share one block with wire indexes 0 and 1, which are the
    // references minus one. STAGE with no index goes in its own block as index 0.
    add("ValueReq", *BuildValueReq("FLOW:1,FLOW:2,STAGE", 0), "ValueReq: request FLOW 0 1 ValueReq: request STAGE 0");
    // The word ON becomes a Boolean that reads back as Yes at index 0.
    add("Value", *BuildValueMessage("GATE,ON", 0), "Value: section GATE 1 0=Boolean(Yes)");
    add("Alarm", Writer(op::Alarm, [](auto& w) {
            w.WriteZText("LVL");
            w.WriteByte(1);
            w.WriteByte(0);
            WriteInteger(w, -5);
        }),
        "Alarm: section LVL 1 0=Integer(-5)");
    // The quoted text goes out as LongStr. PUMP:2 has wire index 1, and the third argument puts
    // the section under SelectControl instead of Value.
    add("SelectControl", *BuildValueMessage("PUMP:2,'RUN'", 0, op::SelectControl),
        "SelectControl: section PUMP 1 1=LongStr(RUN)");
    add("BeginControl", BuildDataRequest(13, "GO"), "BeginControl: opaque 47 4F", false);
    add("Login", Writer(op::Login, [](auto& w) { w.WriteZText("OPER"); }), "Login: text 'OPER'");
    add("Logout", BuildBlock(op::Logout), "Logout:");
    // The Mail data is read as text up to its terminator, so the NUL does not show.
    add("Mail", BuildDataRequest(10, std::string_view("hi\0", 3)), "Mail: text 'hi'");
    add("AllValue", Writer(op::AllValue, [](auto& w) { w.WriteZText("A"); }), "AllValue: text 'A'");
    add("DDEPoke", Writer(op::DDEPoke, [](auto& w) {
            w.WriteByte(1);
            w.WriteZText("ITEM");
            w.WriteByte('+');
            w.WriteZText("VAL");
        }),
        "DDEPoke: poke 1 ITEM +'VAL'", false);
    add("DDEExecute", BuildDataRequest(29, std::string_view("RUN\0", 4)), "DDEExecute: text 'RUN'");
    add("BertStatusReq", BuildDataRequest(34, ""), "BertStatusReq:");
    add("BertStatus", Writer(op::BertStatus, [](auto& w) {
            w.WriteI32(10);
            w.WriteI32(2);
        }),
        "BertStatus: bert 10 2");
    add("Alert", BuildAlertBody(4485, 64), "Alert: alert 4485 64");
    add("RDIReq", BuildDataRequest(39, ""), "RDIReq:");
    add("RDI", BuildRDI(16, 60, 5), "RDI: rdi 16 60 5");
    // Code 58 has an opaque layout, so its two data bytes come back as they are.
    add("ScreenDeltaReq", BuildBlock(58, Bytes{1, 2}), "ScreenDeltaReq: opaque 01 02", false);
    return c;
}

TEST(BodyLayout, EveryLayoutHandsItsPartsOverInWireOrder) {
    // Each case must give exactly its part list, report no fault and consume every byte of the
    // body.
    for (const Case& c : Cases()) {
        TBodyParse p;
        EXPECT_EQ(Walk(c.body, &p), c.parts) << c.name;
        // Google Test evaluates the streamed message only when the check fails. Fault->Text()
        // therefore runs only when a fault is present.
        EXPECT_FALSE(p.Fault) << c.name << ": " << p.Fault->Text();
        EXPECT_EQ(p.Consumed, c.body.size()) << c.name;
    }
}

// Every code 0..255 with the data of a one-block case of its layout: the same parts.
TEST(BodyLayout, EveryOperationCodeRoundTripsThroughItsLayout) {
    // Maps each layout to the first single-block case of that layout. emplace keeps the first one
    // when a later case has the same layout.
    std::map<TBodyLayout, const Case*> example;
    const auto cases = Cases();
    for (const Case& c : cases) {
        const auto blocks = ReadBlocks(c.body);
        // Only single-block cases can serve, because the rebuilt body below holds just the first
        // block's data.
        if (blocks.size() == 1) example.emplace(BodyLayoutOf(blocks[0].Opcode), &c);
    }
    for (int code = 0; code <= 255; ++code) {
        const auto op8 = static_cast<std::uint8_t>(code);
        const TBodyLayout l = BodyLayoutOf(op8);
        // Codes beyond op::LastCode must all fall back to the opaque layout.
        if (code > op::LastCode) {
            EXPECT_EQ(l, TBodyLayout::Opaque) << code;
        }
        const auto it = example.find(l);
        // Stops the test, so the dereference below never meets a layout without an example.
        ASSERT_NE(it, example.end()) << "no case for code " << code << " layout " << BodyLayoutName(l);
        const Case& c = *it->second;
        const Bytes body = BuildBlock(op8, FirstBlock(c.body)->Data);
        // Keeps the example's parts from its colon on, for example ": of Value", so they can be
        // put after this code's own name.
        const std::string parts = c.parts.substr(c.parts.find(':'));
        TBodyParse p;
        EXPECT_EQ(Walk(body, &p), std::string(OpcodeName(op8)) + parts) << code;
        EXPECT_FALSE(p.Fault) << code;
    }
}

TEST(BodyLayout, EveryCutShortBodyIsRefusedWithWhereItEnded) {
    for (const Case& c : Cases()) {
        std::set<std::size_t> blockEnds;
        // A block ends at its offset plus the 3 header bytes plus its data size. A cut at such an
        // end is a whole message of fewer blocks that parses cleanly, so it is skipped.
        for (const auto& b : ReadBlocks(c.body)) blockEnds.insert(b.Offset + 3 + b.Data.size());
        for (std::size_t n = 1; n < c.body.size(); ++n) {
            if (blockEnds.count(n)) continue; // a whole message of fewer blocks
            // A copy of just the prefix, so a read past it is caught by the sanitizers.
            const Bytes cut(c.body.begin(), c.body.begin() + static_cast<std::ptrdiff_t>(n));
            TBodyParse p;
            Walk(cut, &p);
            // Every other prefix must be refused. The fault may lie no later than the cut, and
            // nothing past the cut may be counted as consumed.
            ASSERT_TRUE(p.Fault) << c.name << " cut to " << n;
            EXPECT_LE(p.Fault->Offset, n) << c.name << " cut to " << n;
            EXPECT_LE(p.Consumed, n) << c.name;
        }
    }
}

TEST(BodyLayout, AByteMoreInsideABlockOrAfterTheLastIsRefused) {
    for (const Case& c : Cases()) {
        // Stray bytes after the last block, too few for a block header.
        for (const Bytes& tail : {Bytes{0x00}, Bytes{0x02, 0x00}}) {
            // One or two stray bytes cannot hold a 3-byte block header. The fault must be Trailing
            // and placed at the old body end.
            Bytes b = c.body;
            b.insert(b.end(), tail.begin(), tail.end());
            TBodyParse p;
            Walk(b, &p);
            ASSERT_TRUE(p.Fault) << c.name;
            EXPECT_EQ(p.Fault->Kind, TFaultKind::Trailing) << c.name;
            EXPECT_EQ(p.Fault->Offset, c.body.size()) << c.name;
        }
        // Layouts that run to the block's end would take the extra byte, so they skip the
        // grown-block check.
        if (!c.growRefused) continue;
        // One byte more inside the last block, its length grown to match.
        const auto blocks = ReadBlocks(c.body);
        const TRLPBlock& last = blocks.back();
        Bytes b = c.body;
        b.push_back(0xEE);
        // The block length is a 16-bit little-endian number at the block offset plus 1 and plus 2.
        // It grows by one to cover the 0xEE appended at the body end, where the first test shows
        // each last block ends.
        const std::uint16_t n = static_cast<std::uint16_t>(last.DeclaredLength + 1);
        b[last.Offset + 1] = static_cast<std::uint8_t>(n & 0xFF);
        b[last.Offset + 2] = static_cast<std::uint8_t>(n >> 8);
        TBodyParse p;
        Walk(b, &p);
        ASSERT_TRUE(p.Fault) << c.name;
        // Either kind is accepted, but the fault must lie within the grown block's data, between
        // its header end and the new body end.
        EXPECT_TRUE(p.Fault->Kind == TFaultKind::Overlong || p.Fault->Kind == TFaultKind::Short) << c.name;
        EXPECT_GE(p.Fault->Offset, last.Offset + 3) << c.name;
        EXPECT_LE(p.Fault->Offset, b.size()) << c.name;
    }
}

TEST(BodyLayout, FaultsSayWhatAndWhere) {
    struct F {
        const char* hex;
        TFaultKind kind;
        const char* text;
    };
    // Traces: the Curdata section declares 2 values, holds one and runs out at offset 15 = 3 + 12.
    // The status word needs 4 bytes but 2 follow the header at offset 3. The six status bytes
    // leave 2 over at 3 + 4 = 7. Mail declares 0x40 = 64 bytes, and the fault points at its length
    // field. The 7-byte time is one byte over a 6-byte time at offset 9. The last two cases each
    // leave one byte at offset 3.
    const F faults[] = {
        {"03 0C 00 46 4C 4F 57 00 02 00 08 00 00 29 40", TFaultKind::Short, "section cut short at offset 15"},
        {"0A 02 00 01 02", TFaultKind::Short, "status word cut short at offset 3"},
        {"0A 06 00 01 02 03 04 05 06", TFaultKind::Overlong, "2 bytes past the end of the status word layout at offset 7"},
        {"29 40 00 41", TFaultKind::CutAtBodyEnd, "block declares 64 data bytes, 1 remain at offset 1"},
        {"11 07 00 7E 0C 08 0A 0F 02 00", TFaultKind::Overlong, "not a 6- or 12-byte time at offset 9"},
        {"02 00 00 00", TFaultKind::Trailing, "1 bytes after the last block at offset 3"},
        {"06 01 00 00", TFaultKind::Overlong, "1 bytes past the end of the no data layout at offset 3"},
    };
    for (const F& f : faults) {
        TBodyParse p;
        Walk(*rlp::ParseHex(f.hex), &p);
        ASSERT_TRUE(p.Fault) << f.hex;
        EXPECT_EQ(p.Fault->Kind, f.kind) << f.hex;
        EXPECT_EQ(p.Fault->Text(), f.text) << f.hex;
    }
}

TEST(BodyLayout, ZeroFillersInFrontOfHistoryEntriesOnlyWhenAsked) {
    // TimeTag of 11 bytes: the 6-byte time 10:00:00, then 00 02 05 00 00.
    const Bytes body = *rlp::ParseHex("05 0B 00 7E 0C 08 0A 00 00 00 02 05 00 00");
    // With fillers on, the zero bytes are skipped and 02 05 00 is one Cardinal 5.
    EXPECT_EQ(Walk(body, nullptr, TBodyParseOptions{true}), "TimeTag: time 2026-12-08_10:00:00 entry Cardinal(5)");
    // Without fillers a zero byte is a Boolean's type byte, and the last one has no value.
    EXPECT_EQ(Walk(body, nullptr, TBodyParseOptions{false}),
              "TimeTag: time 2026-12-08_10:00:00 entry Boolean(Yes) entry Address() [short]");
}

TEST(BodyLayout, AHandlerEndsTheWalkOrSkipsBlocks) {
    struct Stopper final : IRLPBodyHandler {
        // Returning false for SystemStatus skips its status word, but OnBlockEnd is still called
        // for it.
        bool OnBlockBegin(const TRLPBlock& b) override { return b.Opcode != op::SystemStatus; }
        bool OnBlockEnd(const TRLPBlock& b, const std::optional<TBodyFault>&) override {
            ++blocks;
            // Returning false after Mail ends the walk, so the third block is never read.
            return b.Opcode != op::Mail;
        }
        void OnStatusWord(std::int32_t) override { ++words; }
        int blocks = 0, words = 0;
    } h;
    const Bytes body = *rlp::ParseHex("0A 04 00 01 00 00 00  29 01 00 41  0A 04 00 01 00 00 00");
    // Only the status block (7 bytes) and the Mail block (4 bytes) are read, so 11 bytes are
    // consumed and no fault is set.
    const TBodyParse p = ParseBody(body, h);
    EXPECT_EQ(h.blocks, 2);
    EXPECT_EQ(h.words, 0);
    EXPECT_EQ(p.Consumed, 11u);
    EXPECT_FALSE(p.Fault);
}

} // namespace
} // namespace zk
