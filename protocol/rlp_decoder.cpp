#include "protocol/rlp_decoder.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "core/tag_database.h"
#include "core/text_format.h"
#include "protocol/rlp_layout.h"
#include "protocol/rlp_opcodes.h"
#include "protocol/rlp_values.h"

namespace zk {
namespace {

bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

// The data text of one block, part by part as the parser hands them over. What could not be
// read is never invented: the parser's fault marks the line cut short instead.
class TBlockText final : public IRLPBodyHandler {
public:
    explicit TBlockText(std::string& line) : line_(line) {}

    void OnAckedCode(std::uint8_t code) override { Field(OpcodeName(code)); }
    void OnTagSection(std::string_view name, std::uint8_t count) override {
        AppendFormatList(line_, "%P%W", {name, count});
    }
    void OnTagValue(std::string_view, std::uint8_t wireIndex, const TRLPValue& v) override {
        AppendFormatList(line_, "%W%P", {wireIndex + 1, v.Text});
    }
    void OnTagRequest(std::string_view name, ByteSpan wireIndexes) override {
        AppendFormatList(line_, "%P%W", {name, static_cast<int>(wireIndexes.size())});
        for (const std::uint8_t i : wireIndexes) AppendFormatList(line_, "%W", {i + 1});
    }
    void OnNewestData() override { line_ += ",Newest Data"; }
    void OnPollWindow(const TStationClock& start, const TStationClock& stop) override {
        Time(",Start ", start);
        Time(",Stop ", stop);
    }
    void OnPollSelection(std::uint8_t selector, std::string_view first, std::optional<std::string_view> second) override {
        if (second) {
            AppendFormatList(line_, ",Match %p,%p", {ValueTypeName(selector), first});
            AppendFormatList(line_, ",%p", {*second});
        } else {
            AppendFormatList(line_, ",Match %p,%p", {std::string_view("String"), first});
        }
    }
    void OnRecordTime(const TStationClock& t) override { Time(",", t); }
    // History values are listed as they come, identifiers and values alike.
    void OnRecordId(const TRLPValue& v) override { Listed(v); }
    void OnEntryId(const TRLPValue& v) override { Listed(v); }
    void OnEntryValue(const TRLPValue& v) override { Listed(v); }
    void OnStatusWord(std::int32_t s) override { AppendFormatList(line_, ",%l", {s}); }
    // The text ends at its zero byte or at the block's end: the next block's bytes are not
    // part of it.
    void OnText(std::string_view text) override { AppendFormatList(line_, ",%\"", {text}); }
    void OnClock(const TStationClock& t, bool) override { Time(",", t); }
    void OnSectionHeader(const TSectionHeader& h, ByteSpan) override {
        Field(h.Name);
        for (const std::uint16_t c : h.Counts) AppendFormatList(line_, "%W", {c});
    }
    void OnSetupChunk(std::uint8_t counter, ByteSpan) override { AppendFormatList(line_, ",Block %w", {counter}); }
    void OnDdePokeHead(std::uint8_t sequence, std::optional<std::string_view> item) override {
        AppendFormatList(line_, ",Block %w", {sequence});
        if (item) AppendFormatList(line_, ",Link %p", {*item});
    }
    void OnDdePokeValue(char continuation, std::string_view value) override {
        AppendFormatList(line_, ",%c,\"%p\"", {continuation, value});
    }
    void OnBertCounts(std::int32_t good, std::int32_t bad) override {
        AppendFormatList(line_, ",Good:%l,Bad:%l", {good, bad});
    }
    void OnAlert(std::uint16_t id, std::uint16_t value) override {
        AppendFormatList(line_, ",Id:%w,Data:%w", {id, value});
    }
    void OnRdiParms(const TRDIParms& p, std::optional<std::int32_t> fourth) override {
        for (const std::int32_t v : {p.BaseTime, p.Interval, p.Dwell}) Field(std::to_string(v));
        if (fourth) Field(std::to_string(*fourth));
    }

private:
    void Field(std::string_view text) { AppendFormatList(line_, "%P", {text}); }

    void Listed(const TRLPValue& v) {
        std::string text = v.Text;
        if (v.Ok && v.Type == static_cast<std::uint8_t>(TValueType::Char))
            text = std::string(1, static_cast<char>(static_cast<unsigned char>(v.Number)));
        AppendFormatList(line_, "%P%P", {ValueTypeName(v.Type), text});
    }

    // A station time as it was sent: the station's clock, no offset applied. The fields are
    // shown as they are, so a station with a wrong date is seen with that date.
    // `lead` goes in front of the time: "," where the time is a list field of its own.
    void Time(std::string_view lead, const TStationClock& t) {
        const DateTimeSeparators sep = HostDateTimeSeparators();
        const std::string date(1, sep.date), time(1, sep.time);
        const std::string format = "%02w" + date + "%02w" + date + "%04w %02w" + time + "%02w" + time + "%02w";
        line_ += lead;
        AppendFormatList(line_, format, {t.Month, t.Day, t.Year, t.Hour, t.Minute, t.Second});
    }

    std::string& line_;
};

bool DataShown(std::uint8_t opcode) {
    static constexpr std::uint8_t kShown[] = {0, 1, 3, 4, 5, 10, 13, 14, 15, 17, 23, 24, 28, 29, 30, 39, 40, 41,
                                              43, 44, 45, 46, 47, 48, 49, 51, 55, 57};
    return std::find(std::begin(kShown), std::end(kShown), opcode) != std::end(kShown);
}

std::string Prefix(std::string_view from, std::string_view to, std::string_view status, std::uint32_t msgNo) {
    return FormatList("%p,%p,%p,%p", {to, from, std::to_string(msgNo), status});
}

} // namespace

TDCDRLP::TDCDRLP(IDecoderWindow& window, std::string_view portName, TZKDataBase* database)
    : window_(window), database_(database), itemName_(FormatList("%p.%p", {portName, std::string_view("$DECODE")})) {}

std::string TDCDRLP::DecodeBlock(std::string_view from, std::string_view to, std::string_view status,
                                 std::uint32_t msgNo, ByteSpan body, std::size_t& position) {
    std::string line = Prefix(from, to, status, msgNo);
    if (position + 3 > body.size()) {
        position = body.size();
        return line;
    }
    TRLPBlock block;
    block.Offset = position;
    block.Opcode = body[position];
    block.DeclaredLength = static_cast<std::uint16_t>(body[position + 1] | (body[position + 2] << 8));
    const std::size_t start = position + 3;
    const std::size_t declaredEnd = start + block.DeclaredLength;
    const std::size_t end = std::min(declaredEnd, body.size());
    block.Data = body.subspan(start, end - start);
    block.Truncated = declaredEnd > body.size();
    position = end;
    if (!SameText(status, "OK") && !SameText(status, "NO CTS")) return line;
    AppendFormatList(line, "%P", {OpcodeName(block.Opcode)});
    if (block.Opcode > op::LastCode) return line; // shown as Illegal, without data
    // The decoder's lines are what operators and $DECODE clients have always read: codes such
    // as Value Request and Login are named without their data, although the parser knows it.
    if (!DataShown(block.Opcode)) return line;
    TBlockText text(line);
    // The decoder does not know the station's type, so a zero byte in front of a history
    // entry is always taken as the filler some stations put there.
    const auto fault = ParseBlockData(block.Opcode, block.Data, text, TBodyParseOptions{true}, start);
    if ((fault && fault->Kind == TFaultKind::Short) || block.Truncated)
        AppendFormatList(line, "%P", {kCutShortText});
    return line;
}

std::vector<std::string> TDCDRLP::Lines(std::string_view from, std::string_view to, std::string_view status,
                                        std::uint32_t msgNo, ByteSpan body) {
    std::vector<std::string> lines;
    if (body.size() < 3) {
        lines.push_back(Prefix(from, to, status, msgNo));
        return lines;
    }
    std::size_t position = 0;
    while (position + 3 <= body.size()) lines.push_back(DecodeBlock(from, to, status, msgNo, body, position));
    return lines;
}

void TDCDRLP::Decode(std::string_view from, std::string_view to, std::string_view status, std::uint32_t msgNo,
                     ByteSpan body) const {
    if (!window_.AllStations()) {
        const std::string station = window_.StationFilter();
        if (!SameText(station, from) && !SameText(station, to)) return;
    }
    for (std::string& line : Lines(from, to, status, msgNo, body)) {
        if (window_.Paused()) {
            if (!database_) continue;
            if (!database_->WriteValue(itemName_, line)) {
                database_->AddItem(itemName_);
                if (!database_->WriteValue(itemName_, line)) continue;
            }
            database_->Notify(itemName_);
        } else {
            window_.AddLine(std::move(line));
        }
    }
}

} // namespace zk
