#pragma once
// RLP messages: the message record, the bodies the server builds for each request, the
// readers for every reply the server acts on, tag blocks, setup upload chunking and relay
// addresses.
//
// Building a poll:           auto body = BuildPollCurrent();
// Reading a current reply:   auto tags = ReadTagSections(curdataBlock.Data, siteType);
// The readers here are small handlers of the body parser (protocol/rlp_layout.h) for callers
// that want one kind of block as a record. Everything here is plain data in, bytes out (or the reverse); no I/O, no clocks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/rlp_body.h"
#include "protocol/rlp_layout.h"
#include "protocol/rlp_opcodes.h"
#include "protocol/rlp_values.h"

namespace zk {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------
// Site types: 1-based codes of "M420,M421,M520,MAXUM,ORBITER,M500,M404,PC,OTHER,ALERT,
// M331,M431,CELLNODE,SATNODE"; 0 when unknown.
namespace site {
inline constexpr int M420 = 1, M421 = 2, M520 = 3, MAXUM = 4, ORBITER = 5, M500 = 6, M404 = 7,
                     PC = 8, OTHER = 9, ALERT = 10, M331 = 11, M431 = 12, CELLNODE = 13, SATNODE = 14;
}
inline constexpr std::string_view kSiteTypeList =
    "M420,M421,M520,MAXUM,ORBITER,M500,M404,PC,OTHER,ALERT,M331,M431,CELLNODE,SATNODE";
int SiteTypeCode(std::string_view name);     // case-insensitive; 0 when not in the list
std::string_view SiteTypeName(int code);     // "" for 0 or out of range
// M420 and M421 keep value indexes 2 and 6 the other way round.
inline bool IsM42x(int siteType) { return siteType == site::M420 || siteType == site::M421; }
// M520, MAXUM, M331 and M431 may put a zero filler byte before an entry's type byte, and
// name each time-tagged entry by its own identifier.
bool NamesEntriesById(int siteType);

// ---------------------------------------------------------------------------------------
// The message record: one outgoing or incoming message. The port setup copy and the owning
// port runtime live with the dialogue layer, which wraps this record.
struct TRLPMsg {
    Bytes Body;
    std::uint16_t BodyLen = 0;
    std::uint32_t MsgNo = 0;
    std::uint8_t RxState = 13; // ERROR until a receive completes
    std::int32_t Received = 0; // program time of receipt
    std::string Dest;
    std::string DestStation;
    std::string Station;
    std::string ConnectString;
    std::string RelaySrc;
    std::string RelayDest;
    std::string RelayPort;
    std::string RelayNext;
    std::string Src;
    std::string SrcUnit;
    std::string SrcStation;
    bool Overheard = false;

    // Takes the body and keeps BodyLen in step (a body longer than 65535 bytes is cut).
    void SetBody(Bytes body);
    ByteSpan BodyBytes() const { return {Body.data(), std::min<std::size_t>(Body.size(), BodyLen)}; }
    // Operation code of the first block; nothing for a body shorter than a block header.
    std::optional<std::uint8_t> FirstOpcode() const;
    // For Ack and Nak: the acknowledged code (fourth body byte).
    std::optional<std::uint8_t> AckedOpcode() const;
    // Frees the body and clears every text; MsgNo stays.
    void Reset();
};

// ---------------------------------------------------------------------------------------
// Tag references as the command texts write them: NAME or NAME:index (1-based, default 1).
struct TTagRef {
    std::string Name;
    int Index = 1;
    bool operator==(const TTagRef&) const = default;
};
// Nothing when the text is not a tag reference (empty name, bad or out-of-range index).
std::optional<TTagRef> ParseTagRef(std::string_view text);
// Fields of a comma list (up to a carriage return or line feed).
std::vector<std::string> SplitList(std::string_view text);

// The wire index (0-based) for a 1-based index, after the M420/M421 exchange of 2 and 6
// (never for the tag "SYSTAT").
int WireIndex(std::string_view tag, int index1, int siteType);
// The 1-based index for a received 0-based wire index, undoing that exchange.
int IndexFromWire(std::string_view tag, int index0, int siteType);

// ---------------------------------------------------------------------------------------
// Requests the server builds. Every builder returns a complete body.

// Request types (0..39) to operation codes; types 0 and 1 give Illegal (never sent).
std::uint8_t OperationCodeForRequestType(int requestType);

Bytes BuildBlock(std::uint8_t opcode, ByteSpan data = {});
// Requests that carry the request's data as it is (Send Mail, Begin Control, Self Test,
// Clear Status, Reset, Erase Setup, Start, Stop, the DDE ones, the Bert ones): one block with
// the request type's operation code.
Bytes BuildDataRequest(int requestType, std::string_view data);
Bytes BuildAck(std::uint8_t ackedCode);
Bytes BuildNak(std::uint8_t rejectedCode);
Bytes BuildPollCurrent();
Bytes BuildPollNewest();
// A time-tag poll over [start, end] (program times), optionally limited to a selection
// (at most 80 characters are sent).
Bytes BuildTimeTagReq(std::int32_t start, std::int32_t end, double offsetHours,
                      std::string_view selection = {});
// Get Tag: consecutive references to the same name share one block. Nothing when the
// first reference cannot be read; a later unreadable reference ends the list.
std::optional<Bytes> BuildValueReq(std::string_view data, int siteType, std::uint8_t opcode = op::ValueReq);
std::optional<Bytes> BuildValueReq(const std::vector<TTagRef>& refs, int siteType,
                                   std::uint8_t opcode = op::ValueReq);
// Send Tag / Select Control: data alternates references and values.
std::optional<Bytes> BuildValueMessage(std::string_view data, int siteType, std::uint8_t opcode = op::Value);
std::optional<Bytes> BuildValueMessage(const std::vector<std::pair<TTagRef, std::string>>& pairs,
                                       int siteType, std::uint8_t opcode = op::Value);
// Start/Eval/Stop Tag: the first reference's name and a zero byte.
std::optional<Bytes> BuildTagCommand(std::uint8_t opcode, std::string_view data);
// Send RDI Parms: the byte 12, then the three numbers.
Bytes BuildRDI(std::int32_t baseTime, std::int32_t interval, std::int32_t dwell);
// Set Clock: six zero bytes that StampSetClock fills just before the message goes out, so
// that a message waiting for a connection still carries the time of sending.
Bytes BuildSetClock();
// Writes the time into the first SetClock block of the body; false when there is none.
bool StampSetClock(Bytes& body, std::int32_t now, double offsetHours);

// ---------------------------------------------------------------------------------------
// Replies the server reads.

struct TTagValue {
    std::string Tag;
    int Index = 1;  // 1-based, after undoing the M420/M421 exchange when asked
    int WireIndex = 0;
    TRLPValue Value;
};
struct TTagSections {
    std::vector<TTagValue> Values;
    bool Complete = true; // false when the data ended inside a section
};
// Curdata and Alarm: sections until the data ends. Value: exactly one section
// (oneSection) with the M420/M421 exchange (pass siteType 0 to skip it).
TTagSections ReadTagSections(ByteSpan data, int siteType, bool oneSection = false);

struct TTimeTagEntry {
    std::optional<TRLPValue> Id1; // per-entry identifiers, when the record carries them
    std::optional<TRLPValue> Id2;
    TRLPValue Value;
};
struct TTimeTagRecord {
    std::int32_t Time = 0;          // program time (station offset removed)
    std::optional<std::string> RecordId; // the identifier text (a Char as its character)
    bool PerEntryIds = false;       // record identifier ":"
    std::vector<TTimeTagEntry> Entries;
    bool Complete = true;
};
// Nothing when the data is shorter than the time.
std::optional<TTimeTagRecord> ReadTimeTag(ByteSpan data, double offsetHours, int siteType);

// Collects a TimeTag block's record from the body parser's parts, the station's offset taken
// off its time; for walks that handle other blocks of the same body as well.
class TTimeTagRecordReader final : public IRLPBodyHandler {
public:
    explicit TTimeTagRecordReader(double offsetHours) : offsetHours_(offsetHours) {}
    void OnRecordTime(const TStationClock& c) override;
    void OnRecordId(const TRLPValue& v) override;
    void OnEntryId(const TRLPValue& v) override;
    void OnEntryValue(const TRLPValue& v) override;
    // The record read (nothing when the time was cut short), complete unless the block's
    // fault says otherwise. The reader is empty afterwards.
    std::optional<TTimeTagRecord> Take(const std::optional<TBodyFault>& fault);

private:
    double offsetHours_;
    std::optional<TTimeTagRecord> rec_;
    TTimeTagEntry entry_;
};
// Identifier text: a Char as its character, anything else as its text.
std::string IdentifierText(const TRLPValue& v);

std::optional<std::int32_t> ReadSystemStatus(ByteSpan data);
// Set Clock from a station: six data bytes (station clock) or the 12-byte form; any other
// length is refused.
std::optional<std::int32_t> ReadSetClock(ByteSpan data, double offsetHours);
// Login name, mail text, tag names: up to the zero byte or the end of the data.
std::string ReadText(ByteSpan data);

struct TAlertData {
    std::uint16_t Id = 0;
    std::uint16_t Value = 0;
};
std::optional<TAlertData> ReadAlert(ByteSpan data);
Bytes BuildAlertBody(std::uint16_t id, std::uint16_t value);

// Three numbers, after a leading 12 when the data length is odd.
std::optional<TRDIParms> ReadRDI(ByteSpan data);

// ---------------------------------------------------------------------------------------
// Setup images: sections, each a 20-byte header whose five 16-bit counts (offsets 10..18)
// add up to the bytes that follow it.
std::optional<TSectionHeader> ReadSectionHeader(ByteSpan data);

// Cuts a setup image into upload messages (TagInfo, TagData, TagEnd, SetupEnd blocks).
class TSetupUploader {
public:
    // packetSize: 256 for M420 stations, else the server's RLP packet size.
    TSetupUploader(Bytes image, std::size_t packetSize, std::size_t destLen, std::size_t srcLen);
    bool Done() const { return done_; }
    // The next message body; empty once SetupEnd went out. An image whose section headers
    // overrun it is sent to its end, the last section cut short.
    Bytes NextMessage();

private:
    std::size_t SpaceLeft(std::size_t bodyLen) const;
    Bytes image_;
    std::size_t packetSize_, destLen_, srcLen_;
    std::size_t pos_ = 0;
    std::size_t sectionEnd_ = 0;
    bool inSection_ = false;
    std::uint8_t chunk_ = 0;
    bool done_ = false;
};

// Collects a setup image from TagInfo/TagData/TagEnd/SetupEnd blocks and checks the chunk
// sequence and the byte counts.
class TSetupCollector {
public:
    enum class Result { Ok, Rejected };
    // Feeds one block; Rejected for a chunk out of sequence, data without a header, or a
    // section whose byte count does not match its header at TagEnd.
    Result Feed(const TRLPBlock& block);
    bool Complete() const { return complete_; }
    const Bytes& Image() const { return image_; }
    void Clear();

private:
    Bytes image_;
    bool haveHeader_ = false;
    std::uint8_t chunk_ = 0;
    std::uint32_t received_ = 0, expected_ = 0;
    bool complete_ = false;
};

// ---------------------------------------------------------------------------------------
// Addresses. A destination is FIRST or FIRST_REST; REST may start with PORT: to name the
// port to forward on.
struct TRouting {
    std::string DestStation; // FIRST
    bool ForServer = false;  // FIRST is the own unit name or "*"
    bool Overheard = false;  // FIRST is a listened unit
    std::string RelayDest, RelayPort, RelaySrc, RelayNext;
    bool Relay() const { return !RelayDest.empty(); }
    bool Wanted() const { return ForServer || Overheard; }
};
// listenIds: comma list of listened unit names. Names compare case-insensitively.
TRouting RouteDestination(std::string_view dest, std::string_view src, std::string_view ownUnit,
                          std::string_view listenIds, std::string_view arrivalPort);
// The originating unit inside a source path.
std::string SrcUnitOf(std::string_view src);
// Fills the address fields of an incoming message; true when it is for this server or
// overheard from a listened unit (TRouting::Wanted).
bool ApplyRouting(TRLPMsg& msg, std::string_view ownUnit, std::string_view listenIds,
                  std::string_view arrivalPort);

} // namespace zk
