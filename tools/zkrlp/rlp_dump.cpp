/*
 * Turns received line bytes into readable text. DescribeStream feeds the bytes one at a time to
 * rlp::FrameReceiver and first checks for a 4-byte ALERT report at the start of each read. For
 * each finished frame it prints the header and, when received OK, the body lines from
 * DescribeBody. DescribeBody runs ParseBody with TBodyDump as handler, which appends one indented
 * line per callback; it holds a record time back until the next entry or block end, and gathers
 * entry IDs for the value that follows. HexOfLine takes the hex bytes out of a log line.
 */
#include "tools/zkrlp/rlp_dump.h"

#include <algorithm>
#include <cstdio>

#include "protocol/rlp_frame.h"
#include "protocol/rlp_layout.h"

namespace zk::tools {
namespace {

std::string TimeText(std::int32_t t) {
    int y, mo, d, h, mi, s;
    DecodeProgramTime(t, y, mo, d, h, mi, s);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
    return buf;
}

// A type without a name shows as "type N". An incomplete value shows as "(cut short)", and nil
// values and types 10 and 13 show the name alone. A printable Char (32 to 126) also shows the
// character, so 65 adds 'A'.
std::string ValueText(const TRLPValue& v) {
    std::string type(ValueTypeName(v.Type));
    if (type.empty()) type = "type " + std::to_string(v.Type);
    if (!v.Ok) return type + " (cut short)";
    if (v.IsNil() || v.Type == 10 || v.Type == 13) return type;
    if (v.IsText()) return type + " \"" + v.Text + "\"";
    if (v.Type == static_cast<std::uint8_t>(TValueType::Char) && v.Number >= 32 && v.Number < 127)
        return type + " " + v.Text + " '" + std::string(1, static_cast<char>(v.Number)) + "'";
    return type + " " + v.Text;
}

// Shows the operation code's name and number, as "NAME (5)".
std::string Code(std::uint8_t c) { return std::string(OpcodeName(c)) + " (" + std::to_string(c) + ")"; }

// The dump of a body: a head line per block and its parts underneath, each part as the
// body parser hands it over.
class TBodyDump final : public IRLPBodyHandler {
public:
    // Keeps a reference, so out must outlive the dump; DescribeBody's local vector does.
    explicit TBodyDump(std::vector<std::string>& out) : out_(out) {}

    bool OnBlockBegin(const TRLPBlock& b) override {
        // Blocks are numbered from 1 across the whole body; entry numbers restart at each block
        // end.
        std::string head = "  block " + std::to_string(++blocks_) + ": " + Code(b.Opcode) + ", " +
                           std::to_string(b.Data.size()) + " bytes";
        if (b.Truncated) head += " (declares " + std::to_string(b.DeclaredLength) + ", cut at the body end)";
        out_.push_back(head);
        return true;
    }
    bool OnBlockEnd(const TRLPBlock& b, const std::optional<TBodyFault>& fault) override {
        FlushRecordTime();
        entry_ = 0;
        // A cut at the body end is not repeated, because the block's head line already notes it.
        if (!fault || fault->Kind == TFaultKind::CutAtBodyEnd) return true;
        std::string line = "    (" + fault->What;
        if (fault->Kind == TFaultKind::Overlong) {
            const std::size_t end = b.Offset + 3 + b.Data.size();
            // Fault offsets count from the body start, and block data begins 3 bytes after the
            // block offset. The clamp keeps an offset outside the data from indexing past it. For
            // a block at offset 10 with 6 data bytes, the data runs 13 to 19, and a fault at 16
            // prints the last 3 bytes.
            const std::size_t from = std::clamp(fault->Offset, b.Offset + 3, end) - (b.Offset + 3);
            line += ": " + rlp::ToHex(b.Data.subspan(from));
        }
        out_.push_back(line + ")");
        return true;
    }

    void OnAckedCode(std::uint8_t c) override { Line("of " + Code(c)); }
    void OnTagValue(std::string_view name, std::uint8_t wireIndex, const TRLPValue& v) override {
        // Wire indexes count from 0 but are shown from 1: index 0 prints as ":1".
        if (v.Ok) Line(std::string(name) + ":" + std::to_string(wireIndex + 1) + " " + ValueText(v));
    }
    void OnTagRequest(std::string_view name, ByteSpan wireIndexes) override {
        std::string line = std::string(name) + " indexes";
        for (const std::uint8_t i : wireIndexes) line += " " + std::to_string(i + 1);
        Line(line);
    }
    void OnNewestData() override { Line("newest data"); }
    void OnPollWindow(const TStationClock& start, const TStationClock& stop) override {
        Line("start " + ClockText(start) + ", stop " + ClockText(stop) + " (station clock)");
    }
    void OnPollSelection(std::uint8_t selector, std::string_view first, std::optional<std::string_view>) override {
        if (selector == 12) Line("match \"" + std::string(first) + "\"");
        else Line("match " + std::string(ValueTypeName(selector)) + " \"" + std::string(first) + "\"");
    }
    // Held rather than printed, so that a following record ID can join the same line. It is
    // written at the next entry value or block end.
    void OnRecordTime(const TStationClock& t) override { recordTime_ = "time " + ClockText(t) + " (station clock)"; }
    void OnRecordId(const TRLPValue& v) override {
        if (v.Ok && recordTime_) *recordTime_ += ", record \"" + IdentifierText(v) + "\"";
    }
    void OnEntryId(const TRLPValue& v) override {
        if (v.Ok) ids_.push_back(IdentifierText(v));
    }
    // IDs gathered since the previous value are printed in brackets before it. They are cleared
    // even when the value is not OK, so they never carry over to the next entry.
    void OnEntryValue(const TRLPValue& v) override {
        FlushRecordTime();
        if (v.Ok) {
            std::string line = std::to_string(++entry_) + ":";
            if (!ids_.empty()) {
                line += " [" + ids_.front();
                for (std::size_t i = 1; i < ids_.size(); ++i) line += " " + ids_[i];
                line += "]";
            }
            Line(line + " " + ValueText(v));
        }
        ids_.clear();
    }
    void OnStatusWord(std::int32_t s) override { Line("status " + std::to_string(s)); }
    void OnText(std::string_view text) override { Line("\"" + std::string(text) + "\""); }
    void OnClock(const TStationClock& t, bool) override { Line("time " + ClockText(t) + " (station clock)"); }
    void OnSectionHeader(const TSectionHeader& h, ByteSpan) override {
        Line("section \"" + h.Name + "\", " + std::to_string(h.BytesFollowing) + " bytes follow");
    }
    void OnSetupChunk(std::uint8_t counter, ByteSpan bytes) override {
        Line("chunk " + std::to_string(counter) + ", " + std::to_string(bytes.size()) + " bytes");
    }
    void OnDdePokeHead(std::uint8_t sequence, std::optional<std::string_view> item) override {
        Line("poke block " + std::to_string(sequence) + (item ? ", item \"" + std::string(*item) + "\"" : std::string()));
    }
    void OnDdePokeValue(char continuation, std::string_view value) override {
        Line(std::string("continuation '") + continuation + "', value \"" + std::string(value) + "\"");
    }
    void OnBertCounts(std::int32_t good, std::int32_t bad) override {
        Line("good " + std::to_string(good) + ", bad " + std::to_string(bad));
    }
    void OnAlert(std::uint16_t id, std::uint16_t value) override {
        Line("id " + std::to_string(id) + ", value " + std::to_string(value));
    }
    void OnRdiParms(const TRDIParms& p, std::optional<std::int32_t> fourth) override {
        Line("base " + std::to_string(p.BaseTime) + ", interval " + std::to_string(p.Interval) + ", dwell " +
             std::to_string(p.Dwell) + (fourth ? ", then " + std::to_string(*fourth) : std::string()));
    }
    void OnOpaque(ByteSpan data) override { Line("data " + rlp::ToHex(data)); }

private:
    void Line(const std::string& text) { out_.push_back("    " + text); }
    static std::string ClockText(const TStationClock& t) { return TimeText(t.ToProgramTime(0)); }
    void FlushRecordTime() {
        if (recordTime_) Line(*recordTime_);
        recordTime_.reset();
    }

    std::vector<std::string>& out_;
    int blocks_ = 0;
    int entry_ = 0;
    std::optional<std::string> recordTime_;
    std::vector<std::string> ids_;
};

} // namespace

// An empty body gives a single note. Otherwise any bytes the parser did not consume are shown as
// trailing hex.
std::vector<std::string> DescribeBody(ByteSpan body, const TDumpOptions& opt) {
    std::vector<std::string> out;
    if (body.empty()) {
        out.push_back("  (empty body)");
        return out;
    }
    TBodyDump dump(out);
    const TBodyParse parse = ParseBody(body, dump, TBodyParseOptions{NamesEntriesById(opt.SiteType)});
    if (parse.Consumed < body.size()) out.push_back("  trailing " + rlp::ToHex(body.subspan(parse.Consumed)));
    return out;
}

TStreamDump DescribeStream(ByteSpan bytes, const TDumpOptions& opt) {
    TStreamDump dump;
    auto line = [&](const std::string& s) { dump.Text += s + "\n"; };
    rlp::FrameReceiver rx;
    std::size_t i = 0;
    bool atReadStart = true; // the server looks for an ALERT report at the start of each read
    while (i < bytes.size()) {
        // An ALERT needs 4 bytes, and it counts as a frame but never as a bad one.
        if (atReadStart && bytes.size() - i >= 4) {
            if (const auto a = rlp::DecodeAlert(bytes.subspan(i, 4))) {
                ++dump.Frames;
                line("frame " + std::to_string(dump.Frames) + ": ALERT to=* from=" + std::to_string(a->Id) +
                     " state=OK");
                line("  id " + std::to_string(a->Id) + ", value " + std::to_string(a->Value));
                i += 4;
                continue;
            }
        }
        // Once a byte reaches the receiver, ALERT checks stop until that frame finishes.
        atReadStart = false;
        const auto ev = rx.Feed(bytes[i++]);
        if (ev == rlp::FrameReceiver::Event::Dc1) line("wake-up DC1");
        else if (ev == rlp::FrameReceiver::Event::Probe) line("probe " + std::to_string(rx.ProbeNumber()));
        if (!rx.Finished()) continue;
        ++dump.Frames;
        const auto& f = rx.Frame();
        const auto state = rx.State();
        line("frame " + std::to_string(dump.Frames) + ": to=" + f.Dest + " from=" + f.Src + " no=" +
             std::to_string(f.MsgNo) + " state=" + std::string(rlp::RxStateName(state)));
        // Only an OK frame has its body parsed. Any other state counts as bad, and the raw body is
        // shown as hex.
        if (state == rlp::kRxOk) {
            for (const auto& l : DescribeBody(f.Body, opt)) line(l);
        } else {
            ++dump.BadFrames;
            if (!f.Body.empty()) line("  body " + rlp::ToHex(f.Body));
        }
        rx.Reset();
        atReadStart = true;
    }
    // When input ends mid-frame, or holds no frame at all, Timeout forces a final state and the
    // result counts as one bad frame. Empty input therefore makes dump exit 1.
    if (rx.State() != rlp::kRxIdle || dump.Frames == 0) {
        rx.Timeout();
        ++dump.Frames;
        ++dump.BadFrames;
        const auto& f = rx.Frame();
        line("frame " + std::to_string(dump.Frames) + ": to=" + f.Dest + " from=" + f.Src +
             " state=" + std::string(rlp::RxStateName(rx.State())));
    }
    return dump;
}

// Keeps the text after the last '|', or the whole line when there is none, and strips trailing CR,
// LF and spaces before parsing. A line that is not hex gives nothing, and ReadStdinHex skips it.
std::optional<Bytes> HexOfLine(std::string_view line) {
    const auto bar = line.rfind('|');
    if (bar != std::string_view::npos) line = line.substr(bar + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    return rlp::ParseHex(line);
}

} // namespace zk::tools
