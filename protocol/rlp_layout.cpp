/*
 * Walks RLP bodies block by block and hands each decoded part to an IRLPBodyHandler in wire order.
 * ParseBody takes blocks from a TRLPBlockReader and passes each block's data to ParseBlockData.
 * ParseBlockData picks the layout from the compile-time kLayouts table and runs a fresh TBlockWalk
 * over a TRLPDataReader. A walk keeps only its first fault, placed at the base offset plus the
 * reader's position. Bytes left after a clean walk become Overlong. ParseBody then adds cut-block
 * and trailing-byte faults and keeps the first fault of the whole body.
 */
#include "protocol/rlp_layout.h"

#include <algorithm>
#include <array>

#include "protocol/rlp_opcodes.h"

namespace zk {
namespace {

using L = TBodyLayout;

// Indexed by opcode 0..op::LastCode. Every entry starts as Opaque, so any code not assigned below
// stays Opaque.
constexpr std::array<TBodyLayout, op::LastCode + 1> MakeLayouts() {
    std::array<TBodyLayout, op::LastCode + 1> t{};
    for (auto& l : t) l = L::Opaque;
    t[op::Ack] = t[op::Nak] = L::AckedCode;
    t[op::CurdataReq] = t[op::TimeTagEnd] = t[op::GetStatus] = t[op::SetupReq] = L::NoData;
    t[op::TagEnd] = t[op::SetupEnd] = t[op::Logout] = t[op::BertStatusReq] = t[op::RDIReq] = L::NoData;
    t[op::Curdata] = t[op::Alarm] = L::TagSections;
    t[op::Value] = t[op::SelectControl] = L::OneTagSection;
    t[op::ValueReq] = L::TagRequests;
    t[op::TimeTagReq] = L::PollWindow;
    t[op::TimeTag] = L::TimeTagRecord;
    t[op::SystemStatus] = L::StatusWord;
    for (std::uint8_t c : {op::StartTag, op::EvalTag, op::StopTag, op::Login, op::AllValueReq, op::AllValue, op::Mail,
                           op::DDERequest, op::DDEExecute, op::DDEInitiate, op::DDETerminate, op::DDEAdvise,
                           op::DDEUnAdvise})
        t[c] = L::Text;
    t[op::SetClock] = L::ClockTime;
    t[op::TagInfo] = L::SectionHeader;
    t[op::TagData] = L::SetupChunk;
    t[op::DDEPoke] = L::DdePoke;
    t[op::BertStatus] = L::BertCounts;
    t[op::Alert] = L::AlertReport;
    t[op::RDI] = L::RdiParms;
    return t;
}

constexpr auto kLayouts = MakeLayouts();

// The identifier ":" (a Char or a text) says that every entry names itself.
bool IsColon(const TRLPValue& v) {
    // A Char compares its number and any other type compares its text, so both a Char ':' and the
    // text ":" count as the colon.
    if (v.Type == static_cast<std::uint8_t>(TValueType::Char)) return v.Number == ':';
    return v.Text == ":";
}

std::string_view AsText(ByteSpan b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Characters up to a zero byte (consumed) or the end of the data.
std::string_view TextOrRest(TRLPDataReader& r) {
    // The view points into the reader's bytes. For example, rest "AB\0C" gives "AB" and skips 3,
    // leaving "C"; rest "AB" gives "AB" and skips 2.
    const ByteSpan rest = r.Rest();
    const auto zero = std::find(rest.begin(), rest.end(), std::uint8_t{0});
    const auto n = static_cast<std::size_t>(zero - rest.begin());
    r.Skip(zero == rest.end() ? n : n + 1);
    return AsText(rest.first(n));
}

// Characters up to a zero byte, which must be there.
std::optional<std::string_view> ZText(TRLPDataReader& r) {
    // Unlike TextOrRest, a missing zero byte gives nullopt and leaves the reader where it was.
    const ByteSpan rest = r.Rest();
    const auto zero = std::find(rest.begin(), rest.end(), std::uint8_t{0});
    if (zero == rest.end()) return std::nullopt;
    const auto n = static_cast<std::size_t>(zero - rest.begin());
    r.Skip(n + 1);
    return AsText(rest.first(n));
}

// One walk over one block's data.
class TBlockWalk {
public:
    // `base` is where this data sits in its body; it is added to every fault offset so faults are
    // reported as body offsets.
    TBlockWalk(ByteSpan data, IRLPBodyHandler& h, const TBodyParseOptions& o, std::size_t base)
        : r_(data), h_(h), opt_(o), base_(base) {}

    // Overlong is checked only when the walk itself found no fault, so a Short fault always wins
    // over leftover bytes.
    std::optional<TBodyFault> Run(TBodyLayout layout) {
        Walk(layout);
        if (!fault_ && !r_.AtEnd())
            Fault(TFaultKind::Overlong,
                  std::to_string(r_.Remaining()) + " bytes past the end of the " +
                      std::string(BodyLayoutName(layout)) + " layout");
        return std::move(fault_);
    }

private:
    void Walk(TBodyLayout layout) {
        switch (layout) {
        case L::NoData: return;
        case L::Opaque:
            // Empty data calls no handler at all.
            if (!r_.AtEnd()) h_.OnOpaque(*r_.ReadBytes(r_.Remaining()));
            return;
        case L::AckedCode:
            if (const auto c = r_.ReadByte()) h_.OnAckedCode(*c);
            else Short("no acknowledged code");
            return;
        case L::TagSections:
            // Stops at the end of the data or at the first section that fails. Each section
            // consumes at least its name's zero byte and its count byte.
            while (!r_.AtEnd() && TagSection()) {}
            return;
        case L::OneTagSection: TagSection(); return;
        case L::TagRequests:
            while (!r_.AtEnd() && TagRequest()) {}
            return;
        case L::PollWindow: return PollWindow();
        case L::TimeTagRecord: return TimeTagRecord();
        case L::StatusWord:
            if (const auto s = r_.ReadI32()) h_.OnStatusWord(*s);
            else Short("status word cut short");
            return;
        // Text never faults. Bytes after the zero byte stay unread and are reported as Overlong by
        // Run.
        case L::Text: h_.OnText(TextOrRest(r_)); return;
        case L::ClockTime: return Clock();
        case L::SectionHeader: return SectionHeader();
        case L::SetupChunk:
            // The counter byte comes first, then every remaining byte is handed over as setup
            // bytes, so this layout never leaves bytes over.
            if (const auto c = r_.ReadByte()) h_.OnSetupChunk(*c, *r_.ReadBytes(r_.Remaining()));
            else Short("no chunk counter");
            return;
        case L::DdePoke: return DdePoke();
        case L::BertCounts: {
            const auto good = r_.ReadI32();
            // The second number is read only if the first one was there.
            const auto bad = good ? r_.ReadI32() : std::nullopt;
            if (good && bad) h_.OnBertCounts(*good, *bad);
            else Short("counts cut short");
            return;
        }
        case L::AlertReport: {
            const auto id = r_.ReadU16();
            const auto value = id ? r_.ReadU16() : std::nullopt;
            if (id && value) h_.OnAlert(*id, *value);
            else Short("alert cut short");
            return;
        }
        case L::RdiParms: return Rdi();
        }
    }

    // Only the first fault is kept; its offset is where reading had reached when the fault was
    // found.
    void Fault(TFaultKind kind, std::string what) {
        if (!fault_) fault_ = TBodyFault{kind, std::move(what), base_ + r_.Position()};
    }
    // Returns false so a loop step can end with `return Short(...)`.
    bool Short(std::string what) {
        Fault(TFaultKind::Short, std::move(what));
        return false;
    }

    // Example: "T1", 0x00, count 2, then two pairs of (index byte, typed value).
    bool TagSection() {
        const auto name = ZText(r_);
        const auto count = name ? r_.ReadByte() : std::nullopt;
        if (!name || !count) return Short("section cut short");
        h_.OnTagSection(*name, *count);
        for (int i = 0; i < *count; ++i) {
            const auto index = r_.ReadByte();
            if (!index) return Short("section cut short");
            const std::size_t at = r_.Position();
            const TRLPValue v = ReadTypedValue(r_);
            if (!v.Ok) {
                // The value is shown as far as it goes (its type, no text), then the damage.
                h_.OnTagValue(*name, *index, v);
                // The offset is the value's start, not where reading stopped, so the fault points
                // at the damaged value itself.
                fault_ = TBodyFault{TFaultKind::Short, "section cut short", base_ + at};
                return false;
            }
            h_.OnTagValue(*name, *index, v);
        }
        return true;
    }

    bool TagRequest() {
        const auto name = ZText(r_);
        const auto count = name ? r_.ReadByte() : std::nullopt;
        if (!name || !count) return Short("request cut short");
        // The count is clamped so the handler gets only the indexes present. For example, count 5
        // with 3 bytes left hands over 3 indexes and then faults Short.
        const std::size_t n = std::min<std::size_t>(*count, r_.Remaining());
        h_.OnTagRequest(*name, *r_.ReadBytes(n));
        if (n < *count) return Short("request cut short");
        return true;
    }

    void PollWindow() {
        // Fewer than 12 bytes means newest data. Any bytes present are left in place, so Run
        // reports them as Overlong.
        if (r_.Remaining() < 12) {
            h_.OnNewestData();
            return; // a few bytes that make no window are left over: Overlong
        }
        // The 12 bytes checked above hold both six-byte times, which is why the results below are
        // dereferenced unchecked.
        const auto start = ReadStationClock(r_);
        const auto stop = ReadStationClock(r_);
        h_.OnPollWindow(*start, *stop);
        const auto selector = r_.PeekByte();
        if (!selector) return;
        // Selector 12 takes one text, and selectors 9 and 14 take two. Any other byte is not
        // consumed and ends as Overlong.
        if (*selector == 12) {
            r_.Skip(1);
            h_.OnPollSelection(*selector, TextOrRest(r_), std::nullopt);
        } else if (*selector == 9 || *selector == 14) {
            r_.Skip(1);
            const std::string_view first = TextOrRest(r_);
            h_.OnPollSelection(*selector, first, TextOrRest(r_));
        }
    }

    // A zero byte in front of an entry's type byte is a filler for the stations that put one
    // there; one left alone at the end is a filler too.
    TRLPValue EntryValue() {
        // The optional compares false at the end of the data, so nothing is skipped there.
        if (opt_.ZeroFillers && r_.PeekByte() == 0) r_.Skip(1);
        return ReadTypedValue(r_);
    }

    void TimeTagRecord() {
        const auto time = ReadStationClock(r_);
        if (!time) {
            Short("time cut short");
            return;
        }
        h_.OnRecordTime(*time);
        bool perEntryIds = false;
        // A record identifier is read only when the next byte is 1 or 9. A ":" identifier makes
        // every following entry carry its own identifiers.
        if (const auto t = r_.PeekByte(); t && (*t == 1 || *t == 9)) {
            const std::size_t at = r_.Position();
            const TRLPValue id = ReadTypedValue(r_);
            h_.OnRecordId(id);
            if (!id.Ok) {
                fault_ = TBodyFault{TFaultKind::Short, "record cut short", base_ + at};
                return;
            }
            perEntryIds = IsColon(id);
        }
        while (!r_.AtEnd()) {
            // With fillers allowed, a single zero byte at the very end closes the record instead
            // of being read as an entry.
            if (opt_.ZeroFillers && r_.Remaining() == 1 && r_.PeekByte() == 0) {
                r_.Skip(1);
                return;
            }
            // The Short offset is where reading stopped inside the failed entry.
            if (!Entry(perEntryIds)) {
                Short("record cut short");
                return;
            }
        }
    }

    // One entry: its own identifiers when the record says so, then its value.
    bool Entry(bool perEntryIds) {
        // Example: entry ":" "X" v reads ":" as the first id, then "X" as the second, then the
        // value. An entry whose first id is not ":" has one id.
        if (perEntryIds) {
            const TRLPValue id1 = EntryValue();
            h_.OnEntryId(id1);
            if (!id1.Ok) return false;
            if (IsColon(id1)) {
                const TRLPValue id2 = EntryValue();
                h_.OnEntryId(id2);
                if (!id2.Ok) return false;
            }
        }
        const TRLPValue v = EntryValue();
        h_.OnEntryValue(v);
        return v.Ok;
    }

    void Clock() {
        // Exactly 12 bytes selects the word form. Any other size is read as six bytes. With 8
        // bytes, the handler still gets the time, then an Overlong fault follows.
        if (r_.Remaining() == 12) {
            h_.OnClock(*ReadStationClock12(r_), true);
            return;
        }
        if (const auto t = ReadStationClock(r_)) {
            h_.OnClock(*t, false);
            if (!r_.AtEnd()) Fault(TFaultKind::Overlong, "not a 6- or 12-byte time");
        } else {
            Short("not a 6- or 12-byte time");
        }
    }

    void SectionHeader() {
        const auto raw = r_.ReadBytes(kSectionHeaderSize);
        if (!raw) {
            Short("section header cut short");
            return;
        }
        TSectionHeader h;
        // The name runs up to the first zero within bytes 0..9. Counts are little-endian: bytes
        // 0x34 0x12 at offset 10 give 0x1234. Five 16-bit counts cannot overflow BytesFollowing.
        const auto nameEnd = std::find(raw->begin(), raw->begin() + 10, std::uint8_t{0});
        h.Name.assign(raw->begin(), nameEnd);
        for (int i = 0; i < 5; ++i) {
            const std::size_t at = 10 + 2 * static_cast<std::size_t>(i);
            h.Counts[i] = static_cast<std::uint16_t>((*raw)[at] | ((*raw)[at + 1] << 8));
            h.BytesFollowing += h.Counts[i];
        }
        h_.OnSectionHeader(h, *raw);
    }

    void DdePoke() {
        const auto seq = r_.ReadByte();
        if (!seq) {
            Short("poke cut short");
            return;
        }
        std::optional<std::string_view> item;
        // Only sequence 1 carries an item. Without its zero byte, the handler gets the rest of the
        // data as the item, then a Short fault.
        if (*seq == 1) {
            item = ZText(r_);
            if (!item) {
                h_.OnDdePokeHead(*seq, TextOrRest(r_));
                Short("poke cut short");
                return;
            }
        }
        h_.OnDdePokeHead(*seq, item);
        const auto more = r_.ReadByte();
        if (!more) {
            Short("poke cut short");
            return;
        }
        // The value is at most 80 characters; what follows it is no part of the poke.
        const ByteSpan rest = r_.Rest().first(std::min<std::size_t>(80, r_.Remaining()));
        const auto zero = std::find(rest.begin(), rest.end(), std::uint8_t{0});
        h_.OnDdePokeValue(static_cast<char>(*more), AsText(rest.first(static_cast<std::size_t>(zero - rest.begin()))));
        r_.Skip(r_.Remaining());
    }

    void Rdi() {
        const std::size_t size = r_.Remaining();
        // An odd size means a lead byte, which is skipped. For example, 13 bytes give three
        // numbers, 17 give four, and 16 (even) give four. With 14 bytes, the fourth read finds
        // only 2 bytes, so the handler gets three numbers and then a Short fault.
        const bool odd = size % 2 == 1;
        if (odd) r_.Skip(1);
        const auto a = r_.ReadI32();
        const auto b = a ? r_.ReadI32() : std::nullopt;
        const auto c = b ? r_.ReadI32() : std::nullopt;
        if (!c) {
            Short("parameters cut short");
            return;
        }
        std::optional<std::int32_t> fourth;
        if ((!odd && size > 12) || (odd && size > 13)) {
            fourth = r_.ReadI32();
            if (!fourth) {
                h_.OnRdiParms({*a, *b, *c}, std::nullopt);
                Short("parameters cut short");
                return;
            }
        }
        h_.OnRdiParms({*a, *b, *c}, fourth);
    }

    TRLPDataReader r_;
    IRLPBodyHandler& h_;
    const TBodyParseOptions& opt_;
    std::size_t base_;
    std::optional<TBodyFault> fault_;
};

} // namespace

std::string_view BodyLayoutName(TBodyLayout layout) {
    switch (layout) {
    case L::NoData: return "no data";
    case L::Opaque: return "opaque";
    case L::AckedCode: return "acknowledged code";
    case L::TagSections: return "tag sections";
    case L::OneTagSection: return "tag section";
    case L::TagRequests: return "tag requests";
    case L::PollWindow: return "poll window";
    case L::TimeTagRecord: return "time tag record";
    case L::StatusWord: return "status word";
    case L::Text: return "text";
    case L::ClockTime: return "clock time";
    case L::SectionHeader: return "section header";
    case L::SetupChunk: return "setup chunk";
    case L::DdePoke: return "poke";
    case L::BertCounts: return "bit error counts";
    case L::AlertReport: return "alert";
    case L::RdiParms: return "RDI parameters";
    }
    return "unknown";
}

// Codes above the table fall back to Opaque instead of indexing past it.
TBodyLayout BodyLayoutOf(std::uint8_t opcode) { return opcode <= op::LastCode ? kLayouts[opcode] : L::Opaque; }

std::string_view FaultKindName(TFaultKind kind) {
    switch (kind) {
    case TFaultKind::Short: return "short";
    case TFaultKind::Overlong: return "overlong";
    case TFaultKind::CutAtBodyEnd: return "cut at the body end";
    case TFaultKind::Trailing: return "trailing bytes";
    }
    return "unknown";
}

std::string TBodyFault::Text() const { return What + " at offset " + std::to_string(Offset); }

std::optional<TBodyFault> ParseBlockData(std::uint8_t opcode, ByteSpan data, IRLPBodyHandler& handler,
                                         const TBodyParseOptions& options, std::size_t baseOffset) {
    return TBlockWalk(data, handler, options, baseOffset).Run(BodyLayoutOf(opcode));
}

TBodyParse ParseBody(ByteSpan body, IRLPBodyHandler& handler, const TBodyParseOptions& options) {
    TBodyParse result;
    TRLPBlockReader reader(body);
    bool go = true;
    while (go) {
        const auto block = reader.Next();
        if (!block) break;
        ++result.Blocks;
        std::optional<TBodyFault> fault;
        // A block's data starts three bytes after its offset, which turns fault offsets into body
        // offsets. When OnBlockBegin declines, the data is not walked.
        if (handler.OnBlockBegin(*block)) fault = ParseBlockData(block->Opcode, block->Data, handler, options, block->Offset + 3);
        // A block cut at the body's end: its own layout's complaint says more when there is one.
        if (block->Truncated && (!fault || fault->Kind == TFaultKind::Overlong))
            fault = TBodyFault{TFaultKind::CutAtBodyEnd,
                               "block declares " + std::to_string(block->DeclaredLength) + " data bytes, " +
                                   std::to_string(block->Data.size()) + " remain",
                               block->Offset + 1};
        // The handler sees the block's fault before the body records it. False stops the walk
        // after this block.
        go = handler.OnBlockEnd(*block, fault);
        // The body keeps its first fault; later faults reach only OnBlockEnd.
        if (fault && !result.Fault) result.Fault = fault;
    }
    result.Consumed = reader.Position();
    // Trailing is reported only when the walk was not stopped and nothing failed earlier. For
    // example, a 10-byte body with 8 bytes consumed gives "2 bytes after the last block" at offset
    // 8.
    if (go && result.Consumed < body.size() && !result.Fault)
        result.Fault = TBodyFault{TFaultKind::Trailing,
                                  std::to_string(body.size() - result.Consumed) + " bytes after the last block",
                                  result.Consumed};
    return result;
}

} // namespace zk
