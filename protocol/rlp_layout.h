#pragma once
// The data layout of every operation code's block, written down once, and the one parser that
// walks a body by it. Whoever needs the contents of a body (received processing, the decoder
// text, zkrlp dump, the station simulator) implements IRLPBodyHandler and is handed each
// part of each block in wire order; nobody reads block data by hand any more.
//
//   struct Statuses : IRLPBodyHandler {
//       void OnStatusWord(std::int32_t s) override { words.push_back(s); }
//       std::vector<std::int32_t> words;
//   } h;
//   const TBodyParse p = ParseBody(body, h);   // p.Fault: the first thing wrong, if any
//
// The parser reads nothing outside the bytes it is given and takes time in proportion to
// them: every turn of its loops consumes at least one byte. A damaged block still yields
// what could be read before the damage, then a fault saying what was wrong and where.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/rlp_body.h"
#include "protocol/rlp_values.h"

namespace zk {

// What a block's data is made of.
enum class TBodyLayout : std::uint8_t {
    NoData,        // nothing; any data byte is too many
    Opaque,        // bytes the system carries without looking inside
    AckedCode,     // one byte: the acknowledged or rejected operation code
    TagSections,   // tag sections until the end: name, zero, count, count x (index, typed value)
    OneTagSection, // exactly one tag section
    TagRequests,   // request sections until the end: name, zero, count, count index bytes
    PollWindow,    // nothing (newest data) or start and stop times, then an optional selection
    TimeTagRecord, // time, optional record identifier, entries
    StatusWord,    // signed 32-bit number
    Text,          // characters up to a zero byte or the end of the data
    ClockTime,     // a time of six bytes, or of six 16-bit words
    SectionHeader, // the 20-byte header of a setup section
    SetupChunk,    // chunk counter, then setup bytes
    DdePoke,       // sequence, item (first block only), continuation byte, value text
    BertCounts,    // good and bad counts, signed 32-bit each
    AlertReport,   // identifier and value, unsigned 16-bit each
    RdiParms,      // optional lead byte, base time, interval, dwell, optional fourth number
};

std::string_view BodyLayoutName(TBodyLayout layout);
// The layout of an operation code's block; codes without a known layout are Opaque.
TBodyLayout BodyLayoutOf(std::uint8_t opcode);

inline constexpr std::size_t kSectionHeaderSize = 20;
// A setup section header: five 16-bit counts (offsets 10..18) that add up to the bytes that
// follow it in its section.
struct TSectionHeader {
    std::string Name; // first 10 bytes up to a zero byte
    std::uint16_t Counts[5] = {};
    std::uint32_t BytesFollowing = 0;
};

struct TRDIParms {
    std::int32_t BaseTime = 0, Interval = 0, Dwell = 0;
};

enum class TFaultKind : std::uint8_t {
    Short,        // the data ended inside its layout
    Overlong,     // bytes left after the layout's end
    CutAtBodyEnd, // the block's length runs past the end of the body
    Trailing,     // one or two bytes after the last block, too few for a block header
};

struct TBodyFault {
    TFaultKind Kind = TFaultKind::Short;
    std::string What;
    std::size_t Offset = 0; // where in the body (or the data given) the fault was found
    // "section cut short at offset 12"
    std::string Text() const;
};
std::string_view FaultKindName(TFaultKind kind);

struct TBodyParseOptions {
    // M520-class stations may put a zero byte in front of a time-tagged entry's type byte.
    bool ZeroFillers = false;
};

// Each On... call hands over one part of the block being walked, in wire order. Every
// method does nothing unless overridden, so a handler names only what it uses.
class IRLPBodyHandler {
public:
    virtual ~IRLPBodyHandler() = default;
    // False skips the block's data (OnBlockEnd still follows; only a cut block has a fault).
    virtual bool OnBlockBegin(const TRLPBlock&) { return true; }
    // The block's first fault, if any. False ends the walk after this block.
    virtual bool OnBlockEnd(const TRLPBlock&, const std::optional<TBodyFault>&) { return true; }

    virtual void OnAckedCode(std::uint8_t) {}
    virtual void OnTagSection(std::string_view /*name*/, std::uint8_t /*count*/) {}
    virtual void OnTagValue(std::string_view /*name*/, std::uint8_t /*wireIndex*/, const TRLPValue&) {}
    // The indexes read before the data ended, when a request is cut short.
    virtual void OnTagRequest(std::string_view /*name*/, ByteSpan /*wireIndexes*/) {}
    virtual void OnNewestData() {}
    virtual void OnPollWindow(const TStationClock& /*start*/, const TStationClock& /*stop*/) {}
    // Selector 12: one text (no second). Selectors 9 and 14: two texts.
    virtual void OnPollSelection(std::uint8_t /*selector*/, std::string_view /*first*/,
                                 std::optional<std::string_view> /*second*/) {}
    virtual void OnRecordTime(const TStationClock&) {}
    virtual void OnRecordId(const TRLPValue&) {}
    virtual void OnEntryId(const TRLPValue&) {}
    virtual void OnEntryValue(const TRLPValue&) {}
    virtual void OnStatusWord(std::int32_t) {}
    virtual void OnText(std::string_view) {}
    // `words`: the twelve-byte form (six 16-bit words).
    virtual void OnClock(const TStationClock&, bool /*words*/) {}
    virtual void OnSectionHeader(const TSectionHeader&, ByteSpan /*raw*/) {}
    virtual void OnSetupChunk(std::uint8_t /*counter*/, ByteSpan /*bytes*/) {}
    // `item` only for the first block of a poke (sequence 1).
    virtual void OnDdePokeHead(std::uint8_t /*sequence*/, std::optional<std::string_view> /*item*/) {}
    virtual void OnDdePokeValue(char /*continuation*/, std::string_view /*value*/) {}
    virtual void OnBertCounts(std::int32_t /*good*/, std::int32_t /*bad*/) {}
    virtual void OnAlert(std::uint16_t /*id*/, std::uint16_t /*value*/) {}
    virtual void OnRdiParms(const TRDIParms&, std::optional<std::int32_t> /*fourth*/) {}
    virtual void OnOpaque(ByteSpan) {}
};

// Walks one block's data by the layout of `opcode`. `baseOffset` is added to the offsets of
// faults (the data's position in its body).
std::optional<TBodyFault> ParseBlockData(std::uint8_t opcode, ByteSpan data, IRLPBodyHandler& handler,
                                         const TBodyParseOptions& options = {}, std::size_t baseOffset = 0);

struct TBodyParse {
    int Blocks = 0;
    std::size_t Consumed = 0;         // bytes walked; short of the body size when blocks were skipped
    std::optional<TBodyFault> Fault;  // the first fault of the body
};
// Walks every block of a body, in order, while at least three bytes remain.
TBodyParse ParseBody(ByteSpan body, IRLPBodyHandler& handler, const TBodyParseOptions& options = {});

} // namespace zk
