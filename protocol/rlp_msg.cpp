/*
 * Builds and reads RLP message bodies, and handles tag references, setup image transfer and relay
 * addresses. Every builder opens a block with TRLPBodyWriter::BeginBlock, writes its fields,
 * closes it with EndBlock and returns the bytes from Take. Each reader hands one block's data to
 * ParseBlockData with a small IRLPBodyHandler that keeps only the parts it needs. Tag references
 * come from comma lists and have their indexes mapped by WireIndex and IndexFromWire, which swap 2
 * and 6 for M420/M421 sites. TSetupUploader cuts an image into upload messages, and
 * TSetupCollector rebuilds one from the same block sequence, which must start each section with
 * TagInfo.
 */
#include "protocol/rlp_msg.h"

#include "core/list_helpers.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace zk {
namespace {

// Strips leading and trailing whitespace; the unsigned char cast keeps std::isspace defined for
// bytes above 127.
std::string Trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

// Indexes are sent as one byte; anything above 256 cannot be addressed.
constexpr int kMaxIndex = 256;

// Only the text before the first zero byte is written, so an embedded NUL cannot end up inside the
// written name.
void WriteName(TRLPBodyWriter& w, std::string_view name) { w.WriteZText(name.substr(0, name.find('\0'))); }

} // namespace

// Trims the name and compares it with each list field through SameText, returning position plus
// one. For example, " m520 " trims to "m520" and matches field 2, giving code 3.
int SiteTypeCode(std::string_view name) {
    const auto fields = SplitList(kSiteTypeList);
    const std::string n = Trimmed(name);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (SameText(fields[i], n)) return static_cast<int>(i + 1);
    }
    return 0;
}

std::string_view SiteTypeName(int code) {
    // 14 is the number of names in kSiteTypeList; 0, negative or larger codes give an empty view.
    if (code < 1 || code > 14) return {};
    std::string_view list = kSiteTypeList;
    // Drops one "NAME," prefix per step before the wanted field. For code 3 two prefixes go,
    // leaving "M520,MAXUM,...", which the next line cuts at the comma to "M520".
    for (int i = 1; i < code; ++i) list.remove_prefix(list.find(',') + 1);
    return list.substr(0, list.find(','));
}

// ReadTimeTag passes this result as the parser's zero-filler option.
bool NamesEntriesById(int siteType) {
    return siteType == site::M520 || siteType == site::MAXUM || siteType == site::M331 ||
           siteType == site::M431;
}

// ---------------------------------------------------------------------------------------

void TRLPMsg::SetBody(Bytes body) {
    // Cuts the body to 65535 bytes so the 16-bit BodyLen below always equals Body.size().
    if (body.size() > 0xFFFF) body.resize(0xFFFF);
    Body = std::move(body);
    BodyLen = static_cast<std::uint16_t>(Body.size());
}

std::optional<std::uint8_t> TRLPMsg::FirstOpcode() const {
    // Both the recorded length and the vector must reach three bytes; checking only one would let
    // a stale BodyLen index past the vector.
    if (BodyLen < 3 || Body.size() < 3) return std::nullopt;
    return Body[0];
}

std::optional<std::uint8_t> TRLPMsg::AckedOpcode() const {
    // Ack and Nak carry the code as the first data byte, after the three bytes that BuildBlock
    // places before the data.
    if (BodyLen < 4 || Body.size() < 4) return std::nullopt;
    return Body[3];
}

void TRLPMsg::Reset() {
    Body.clear();
    Body.shrink_to_fit();
    BodyLen = 0;
    // 13 matches the field's initial value, so a reset record looks like one that has not
    // completed a receive.
    RxState = 13;
    Received = 0;
    Overheard = false;
    for (std::string* s : {&Dest, &DestStation, &Station, &ConnectString, &RelaySrc, &RelayDest, &RelayPort,
                           &RelayNext, &Src, &SrcUnit, &SrcStation})
        s->clear();
}

// ---------------------------------------------------------------------------------------

std::vector<std::string> SplitList(std::string_view text) {
    // Everything from the first carriage return or line feed on is ignored.
    const auto stop = text.find_first_of("\r\n");
    if (stop != std::string_view::npos) text = text.substr(0, stop);
    std::vector<std::string> fields;
    // An empty text gives no fields, while "a,,b" gives three fields with an empty middle one and
    // "a," gives "a" and "". Fields are not trimmed here.
    if (text.empty()) return fields;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        // The last field runs to the end of the text when no comma follows.
        fields.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return fields;
}

std::optional<TTagRef> ParseTagRef(std::string_view text) {
    // Trims both the whole text and the name, so "TEMP : 12" gives name "TEMP" and index 12.
    // Without a colon the Index keeps its default of 1.
    const std::string t = Trimmed(text);
    const auto colon = t.find(':');
    TTagRef ref;
    ref.Name = Trimmed(std::string_view(t).substr(0, colon));
    if (ref.Name.empty()) return std::nullopt;
    if (colon != std::string::npos) {
        const std::string idx = Trimmed(std::string_view(t).substr(colon + 1));
        // Limiting the text to four digits keeps std::stoi from overflowing or throwing; "TEMP:"
        // and "TEMP:x" are refused.
        if (idx.empty() || idx.size() > 4 ||
            !std::all_of(idx.begin(), idx.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            return std::nullopt;
        ref.Index = std::stoi(idx);
        // "TEMP:0" and "TEMP:257" are refused. Index 256 becomes wire byte 255, the largest a byte
        // holds.
        if (ref.Index < 1 || ref.Index > kMaxIndex) return std::nullopt;
    }
    return ref;
}

int WireIndex(std::string_view tag, int index1, int siteType) {
    // On M420/M421 sites indexes 2 and 6 swap before the shift to 0-based, except for SYSTAT. For
    // example, index 2 goes out as wire 5 and index 6 as wire 1.
    if (IsM42x(siteType) && !SameText(tag, "SYSTAT")) {
        if (index1 == 2) index1 = 6;
        else if (index1 == 6) index1 = 2;
    }
    return index1 - 1;
}

int IndexFromWire(std::string_view tag, int index0, int siteType) {
    // Inverse of WireIndex. Wire 1 reads back as index 6 and wire 5 as index 2, and every other
    // wire index is just incremented.
    if (IsM42x(siteType) && !SameText(tag, "SYSTAT")) {
        if (index0 == 1) return 6;
        if (index0 == 5) return 2;
    }
    return index0 + 1;
}

// ---------------------------------------------------------------------------------------

std::uint8_t OperationCodeForRequestType(int t) {
    static constexpr std::uint8_t kCodes[40] = {
        op::Illegal,     op::Illegal,       op::CurdataReq, op::CurdataReq,   op::TimeTagReq,
        op::TimeTagReq,  op::TimeTagReq,    op::TimeTagReq, op::TagInfo,      op::SetupReq,
        op::Mail,        op::SetClock,      op::SelectControl, op::BeginControl, op::SelfTest,
        op::ClearStatus, op::GetStatus,     op::Reset,      op::EraseSetup,   op::StartKPL,
        op::StopKPL,     op::StartTag,      op::StopTag,    op::EvalTag,      op::DDEInitiate,
        op::DDEAdvise,   op::DDEPoke,       op::DDEPoke,    op::DDERequest,   op::DDEExecute,
        op::DDEUnAdvise, op::DDETerminate,  op::Value,      op::ValueReq,     op::BertStatusReq,
        op::BertClear,   op::BertReq,       op::Bert,       op::RDI,          op::RDIReq,
    };
    // Out-of-range request types give Illegal, the same as types 0 and 1 in the table.
    if (t < 0 || t >= 40) return op::Illegal;
    return kCodes[t];
}

Bytes BuildBlock(std::uint8_t opcode, ByteSpan data) {
    TRLPBodyWriter w;
    w.BeginBlock(opcode);
    w.WriteBytes(data);
    w.EndBlock();
    return w.Take();
}

Bytes BuildDataRequest(int requestType, std::string_view data) {
    // The text's characters go out as raw bytes, with no terminator added.
    return BuildBlock(OperationCodeForRequestType(requestType),
                      ByteSpan(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Bytes BuildAck(std::uint8_t code) {
    const std::uint8_t d[1] = {code};
    return BuildBlock(op::Ack, d);
}

Bytes BuildNak(std::uint8_t code) {
    const std::uint8_t d[1] = {code};
    return BuildBlock(op::Nak, d);
}

// The polls are bare blocks with no data bytes.
Bytes BuildPollCurrent() { return BuildBlock(op::CurdataReq); }
Bytes BuildPollNewest() { return BuildBlock(op::TimeTagReq); }

Bytes BuildTimeTagReq(std::int32_t start, std::int32_t end, double offsetHours, std::string_view selection) {
    TRLPBodyWriter w;
    w.BeginBlock(op::TimeTagReq);
    WriteStationTime(w, start, offsetHours);
    WriteStationTime(w, end, offsetHours);
    if (!selection.empty()) {
        // The byte 12 precedes the selection name, and none of it is written when the selection is
        // empty.
        w.WriteByte(12);
        // Cuts the name at the first zero byte or at 80 characters, whichever comes first. When
        // there is no zero byte, find returns npos and the limit is 80.
        const auto name = selection.substr(0, std::min<std::size_t>(80, selection.find('\0')));
        w.WriteZText(name);
    }
    w.EndBlock();
    return w.Take();
}

std::optional<Bytes> BuildValueReq(std::string_view data, int siteType, std::uint8_t opcode) {
    std::vector<TTagRef> refs;
    for (const auto& field : SplitList(data)) {
        auto ref = ParseTagRef(field);
        // Parsing stops at the first unreadable field and keeps the references before it. If the
        // very first field fails, refs stays empty and the overload below returns nothing.
        if (!ref) break;
        refs.push_back(std::move(*ref));
    }
    return BuildValueReq(refs, siteType, opcode);
}

std::optional<Bytes> BuildValueReq(const std::vector<TTagRef>& refs, int siteType, std::uint8_t opcode) {
    if (refs.empty()) return std::nullopt;
    TRLPBodyWriter w;
    std::size_t i = 0;
    while (i < refs.size()) {
        std::size_t j = i;
        while (j < refs.size() && j - i < 255 && SameText(refs[j].Name, refs[i].Name)) ++j;
        w.BeginBlock(opcode);
        // Each block carries the spelling of its group's first reference.
        WriteName(w, refs[i].Name);
        w.WriteByte(static_cast<std::uint8_t>(j - i));
        for (std::size_t k = i; k < j; ++k)
            w.WriteByte(static_cast<std::uint8_t>(WireIndex(refs[k].Name, refs[k].Index, siteType)));
        w.EndBlock();
        i = j;
    }
    return w.Take();
}

std::optional<Bytes> BuildValueMessage(std::string_view data, int siteType, std::uint8_t opcode) {
    std::vector<std::pair<TTagRef, std::string>> pairs;
    const auto fields = SplitList(data);
    // Fields are taken as reference/value pairs. A trailing field without a value is ignored, and
    // an unreadable reference ends the list.
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        auto ref = ParseTagRef(fields[i]);
        if (!ref) break;
        pairs.emplace_back(std::move(*ref), fields[i + 1]);
    }
    return BuildValueMessage(pairs, siteType, opcode);
}

std::optional<Bytes> BuildValueMessage(const std::vector<std::pair<TTagRef, std::string>>& pairs, int siteType,
                                       std::uint8_t opcode) {
    if (pairs.empty()) return std::nullopt;
    TRLPBodyWriter w;
    std::size_t i = 0;
    while (i < pairs.size()) {
        std::size_t j = i;
        while (j < pairs.size() && j - i < 255 && SameText(pairs[j].first.Name, pairs[i].first.Name)) ++j;
        w.BeginBlock(opcode);
        WriteName(w, pairs[i].first.Name);
        w.WriteByte(static_cast<std::uint8_t>(j - i));
        for (std::size_t k = i; k < j; ++k) {
            const auto& [ref, text] = pairs[k];
            const int index0 = WireIndex(ref.Name, ref.Index, siteType);
            w.WriteByte(static_cast<std::uint8_t>(index0));
            // ValueForText receives the M420/M421 flag and the wire index, which is the already
            // swapped index.
            WriteTypedValue(w, ValueForText(text, IsM42x(siteType), index0));
        }
        w.EndBlock();
        i = j;
    }
    return w.Take();
}

std::optional<Bytes> BuildTagCommand(std::uint8_t opcode, std::string_view data) {
    const auto fields = SplitList(data);
    // Only the first field's name is written; its index and any further fields are ignored.
    if (fields.empty()) return std::nullopt;
    const auto ref = ParseTagRef(fields.front());
    if (!ref) return std::nullopt;
    TRLPBodyWriter w;
    w.BeginBlock(opcode);
    WriteName(w, ref->Name);
    w.EndBlock();
    return w.Take();
}

Bytes BuildRDI(std::int32_t baseTime, std::int32_t interval, std::int32_t dwell) {
    TRLPBodyWriter w;
    w.BeginBlock(op::RDI);
    // The byte 12 comes before the three 32-bit numbers.
    w.WriteByte(12);
    w.WriteI32(baseTime);
    w.WriteI32(interval);
    w.WriteI32(dwell);
    w.EndBlock();
    return w.Take();
}

Bytes BuildSetClock() {
    // A placeholder for the station time, filled in later by StampSetClock.
    const std::uint8_t zeros[6] = {};
    return BuildBlock(op::SetClock, zeros);
}

bool StampSetClock(Bytes& body, std::int32_t now, double offsetHours) {
    TRLPBlockReader reader(body);
    while (auto b = reader.Next()) {
        // Skips other blocks and SetClock blocks with fewer than six data bytes.
        if (b->Opcode != op::SetClock || b->Data.size() < 6) continue;
        const auto t = EncodeStationTime(now, offsetHours);
        // Overwrites the placeholder in place, starting three bytes past the block's offset where
        // its data begins, and leaves the rest of the body as it was.
        std::copy(t.begin(), t.end(), body.begin() + static_cast<std::ptrdiff_t>(b->Offset + 3));
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------

namespace {

// A reader for one kind of block: the parts it keeps, and whether the layout was whole.
template <typename Handler>
std::optional<TBodyFault> Parse(std::uint8_t opcode, ByteSpan data, Handler& h, bool zeroFillers = false) {
    // Returns the parser's fault, or nothing when the block was read whole.
    return ParseBlockData(opcode, data, h, TBodyParseOptions{zeroFillers});
}


struct TTagSectionsReader final : IRLPBodyHandler {
    explicit TTagSectionsReader(int site) : siteType(site) {}
    void OnTagValue(std::string_view name, std::uint8_t wire, const TRLPValue& v) override {
        // Values that did not decode are dropped instead of being stored with a flag.
        if (!v.Ok) return;
        TTagValue tv;
        tv.Tag = std::string(name);
        tv.WireIndex = wire;
        // Keeps both the raw wire byte and the 1-based index that IndexFromWire gives for this
        // site.
        tv.Index = IndexFromWire(tv.Tag, wire, siteType);
        tv.Value = v;
        out.Values.push_back(std::move(tv));
    }
    int siteType;
    TTagSections out;
};

} // namespace

TTagSections ReadTagSections(ByteSpan data, int siteType, bool oneSection) {
    TTagSectionsReader h(siteType);
    // A single Value block and a Curdata sequence use different layouts, so the opcode selects
    // which one the parser expects.
    const auto fault = Parse(oneSection ? op::Value : op::Curdata, data, h);
    // One section read, more bytes after it: the section itself is whole.
    h.out.Complete = !fault || (oneSection && fault->Kind == TFaultKind::Overlong) ||
                     (oneSection && data.empty());
    // Curdata input is complete only without any fault.
    return std::move(h.out);
}

std::string IdentifierText(const TRLPValue& v) {
    // A Char value's number becomes a one-character string; every other type uses its text.
    if (v.Type == static_cast<std::uint8_t>(TValueType::Char)) return std::string(1, static_cast<char>(v.Number));
    return v.Text;
}

void TTimeTagRecordReader::OnRecordTime(const TStationClock& c) {
    // A new time starts a new record, replacing any record not yet taken, and drops any half-built
    // entry.
    rec_.emplace().Time = c.ToProgramTime(offsetHours_);
    entry_ = {};
}

void TTimeTagRecordReader::OnRecordId(const TRLPValue& v) {
    if (!v.Ok || !rec_) return;
    rec_->RecordId = IdentifierText(v);
    // The identifier ":" marks records whose entries carry their own identifiers.
    rec_->PerEntryIds = *rec_->RecordId == ":";
}

void TTimeTagRecordReader::OnEntryId(const TRLPValue& v) {
    if (!v.Ok) return;
    // The first identifier of an entry goes to Id1 and any later one to Id2, so a third overwrites
    // the second.
    if (!entry_.Id1) entry_.Id1 = v;
    else entry_.Id2 = v;
}

void TTimeTagRecordReader::OnEntryValue(const TRLPValue& v) {
    if (v.Ok && rec_) {
        entry_.Value = v;
        // Entries are kept only after a good value and once a record exists. The entry is reset
        // either way so its identifiers cannot carry over to the next entry.
        rec_->Entries.push_back(std::move(entry_));
    }
    entry_ = {};
}

std::optional<TTimeTagRecord> TTimeTagRecordReader::Take(const std::optional<TBodyFault>& fault) {
    if (rec_) rec_->Complete = !fault;
    entry_ = {};
    // Leaves rec_ empty, so a second Take without a new record time gives nothing.
    return std::exchange(rec_, std::nullopt);
}

std::optional<TTimeTagRecord> ReadTimeTag(ByteSpan data, double offsetHours, int siteType) {
    TTimeTagRecordReader h(offsetHours);
    // The site type decides whether zero filler bytes before an entry's type byte are accepted.
    const auto fault = Parse(op::TimeTag, data, h, NamesEntriesById(siteType));
    return h.Take(fault);
}

std::optional<std::int32_t> ReadSystemStatus(ByteSpan data) {
    struct : IRLPBodyHandler {
        void OnStatusWord(std::int32_t s) override { word = s; }
        std::optional<std::int32_t> word;
    } h;
    // The fault is ignored. The last status word the parser reported is returned, or nothing when
    // none was reported.
    Parse(op::SystemStatus, data, h);
    return h.word;
}

std::optional<std::int32_t> ReadSetClock(ByteSpan data, double offsetHours) {
    struct : IRLPBodyHandler {
        void OnClock(const TStationClock& c, bool) override { clock = c; }
        std::optional<TStationClock> clock;
    } h;
    // Unlike the other readers here, any fault gives nothing, even when a clock was seen.
    if (Parse(op::SetClock, data, h) || !h.clock) return std::nullopt;
    return h.clock->ToProgramTime(offsetHours);
}

std::string ReadText(ByteSpan data) {
    struct : IRLPBodyHandler {
        void OnText(std::string_view t) override { text = t; }
        std::string text;
    } h;
    // Faults are ignored; the result is the last text reported, or an empty string.
    Parse(op::Mail, data, h);
    return std::move(h.text);
}

std::optional<TAlertData> ReadAlert(ByteSpan data) {
    struct : IRLPBodyHandler {
        void OnAlert(std::uint16_t id, std::uint16_t value) override { alert = TAlertData{id, value}; }
        std::optional<TAlertData> alert;
    } h;
    Parse(op::Alert, data, h);
    return h.alert;
}

Bytes BuildAlertBody(std::uint16_t id, std::uint16_t value) {
    TRLPBodyWriter w;
    w.BeginBlock(op::Alert);
    // The id is written before the value, the order in which ReadAlert receives them.
    w.WriteU16(id);
    w.WriteU16(value);
    w.EndBlock();
    return w.Take();
}

std::optional<TRDIParms> ReadRDI(ByteSpan data) {
    struct : IRLPBodyHandler {
        void OnRdiParms(const TRDIParms& p, std::optional<std::int32_t>) override { parms = p; }
        std::optional<TRDIParms> parms;
    } h;
    // Faults are ignored; the last parameters reported, if any, are returned.
    Parse(op::RDI, data, h);
    return h.parms;
}

// ---------------------------------------------------------------------------------------

std::optional<TSectionHeader> ReadSectionHeader(ByteSpan data) {
    struct : IRLPBodyHandler {
        void OnSectionHeader(const TSectionHeader& s, ByteSpan) override { header = s; }
        std::optional<TSectionHeader> header;
    } h;
    // Parses the data as a TagInfo block. TSetupUploader uses this to learn how many section bytes
    // follow each header.
    Parse(op::TagInfo, data, h);
    return h.header;
}

TSetupUploader::TSetupUploader(Bytes image, std::size_t packetSize, std::size_t destLen, std::size_t srcLen)
    : image_(std::move(image)), packetSize_(packetSize), destLen_(destLen), srcLen_(srcLen) {
    // The image starts with the marker byte "F" that the collecting side writes first; the
    // sections follow it.
    if (!image_.empty() && image_[0] == 'F') pos_ = 1;
}

std::size_t TSetupUploader::SpaceLeft(std::size_t bodyLen) const {
    // Nine bytes of overhead plus both address lengths are counted against the packet. The result
    // is 0 instead of wrapping when they exceed it. For example, packet 256, address lengths 5 and
    // 6 and body 100 use 120, leaving 136.
    const std::size_t used = destLen_ + srcLen_ + bodyLen + 9;
    return packetSize_ > used ? packetSize_ - used : 0;
}

Bytes TSetupUploader::NextMessage() {
    if (done_) return {};
    TRLPBodyWriter w;
    // A packet too small for even one block would never make progress; always put at least
    // one block into a message.
    bool first = true;
    // Another block is added only while at least 75 bytes remain.
    while (first || SpaceLeft(w.Length()) >= 75) {
        first = false;
        if (!inSection_) {
            if (pos_ >= image_.size()) {
                // Once the image is used up, the message ends with SetupEnd and every later call
                // returns an empty body.
                w.BeginBlock(op::SetupEnd);
                w.EndBlock();
                done_ = true;
                break;
            }
            // A header cut short by the image's end is sent as it is.
            const std::size_t headerLen = std::min(kSectionHeaderSize, image_.size() - pos_);
            const ByteSpan header(image_.data() + pos_, headerLen);
            w.BeginBlock(op::TagInfo);
            w.WriteBytes(header);
            w.EndBlock();
            const auto h = ReadSectionHeader(header);
            pos_ += headerLen;
            // An unreadable header gives a section with no data, so the next pass sends TagEnd
            // straight away. A count that overruns the image is clamped to its end.
            sectionEnd_ = std::min(image_.size(), pos_ + (h ? h->BytesFollowing : 0));
            inSection_ = true;
            chunk_ = 0;
            continue;
        }
        if (pos_ < sectionEnd_) {
            const std::size_t space = SpaceLeft(w.Length());
            // Leaves a 50-byte margin, but sends at least one byte when 50 or fewer remain. With
            // 136 bytes of space a chunk takes up to 86 bytes.
            const std::size_t n = std::min(sectionEnd_ - pos_, space > 50 ? space - 50 : 1);
            w.BeginBlock(op::TagData);
            // Chunk counters restart at 1 for each section, which is what TSetupCollector checks
            // them against.
            w.WriteByte(++chunk_);
            w.WriteBytes(image_.data() + pos_, n);
            w.EndBlock();
            pos_ += n;
            continue;
        }
        w.BeginBlock(op::TagEnd);
        w.EndBlock();
        inSection_ = false;
    }
    return w.Take();
}

TSetupCollector::Result TSetupCollector::Feed(const TRLPBlock& block) {
    struct : IRLPBodyHandler {
        void OnSectionHeader(const TSectionHeader& h, ByteSpan) override { header = h; }
        void OnSetupChunk(std::uint8_t c, ByteSpan bytes) override {
            counter = c;
            chunk = bytes;
        }
        std::optional<TSectionHeader> header;
        std::optional<std::uint8_t> counter;
        ByteSpan chunk;
    } parts;
    // The parse result is not checked; the missing parts below decide rejection.
    ParseBlockData(block.Opcode, block.Data, parts);
    switch (block.Opcode) {
    case op::TagInfo: {
        if (!parts.header) return Result::Rejected;
        // The image starts with the 'F' marker once, before its first section, matching what
        // TSetupUploader skips.
        if (image_.empty()) image_.push_back('F');
        haveHeader_ = true;
        chunk_ = 0;
        received_ = 0;
        // Each TagInfo starts a new section count, so TagEnd compares only this section's chunk
        // bytes with the header's BytesFollowing.
        expected_ = parts.header->BytesFollowing;
        // The whole block goes into the image, as the station sent it.
        image_.insert(image_.end(), block.Data.begin(), block.Data.end());
        return Result::Ok;
    }
    case op::TagData: {
        ++chunk_;
        // Chunks must arrive numbered 1, 2, 3 and so on after their header. A repeated or skipped
        // counter is rejected.
        if (!haveHeader_ || !parts.counter || *parts.counter != chunk_) return Result::Rejected;
        image_.insert(image_.end(), parts.chunk.begin(), parts.chunk.end());
        received_ += static_cast<std::uint32_t>(parts.chunk.size());
        return Result::Ok;
    }
    case op::TagEnd:
        if (!haveHeader_ || received_ != expected_) return Result::Rejected;
        // Clearing the flag makes data sent before the next TagInfo a rejection.
        haveHeader_ = false;
        return Result::Ok;
    case op::SetupEnd:
        // SetupEnd with nothing collected is refused.
        if (image_.empty()) return Result::Rejected;
        complete_ = true;
        return Result::Ok;
    default:
        // Blocks of other kinds are accepted without changing the image.
        return Result::Ok;
    }
}

// Returns every field to its default, including the image and the complete flag.
void TSetupCollector::Clear() { *this = TSetupCollector{}; }

// ---------------------------------------------------------------------------------------

std::string SrcUnitOf(std::string_view src) {
    // The unit is what follows the first underscore, minus any "PORT:" prefix. For example,
    // "ST_2:UNIT" gives "UNIT", and text with no underscore comes back whole.
    const auto us = src.find('_');
    if (us == std::string_view::npos) return std::string(src);
    std::string_view rest = src.substr(us + 1);
    const auto colon = rest.find(':');
    if (colon != std::string_view::npos) rest = rest.substr(colon + 1);
    return std::string(rest);
}

TRouting RouteDestination(std::string_view dest, std::string_view src, std::string_view ownUnit,
                          std::string_view listenIds, std::string_view arrivalPort) {
    TRouting r;
    const auto us = dest.find('_');
    const std::string_view first = dest.substr(0, us);
    r.DestStation = std::string(first);
    // "*" must match exactly; the own unit name compares through SameText.
    r.ForServer = first == "*" || SameText(first, ownUnit);
    // Listened units are checked only for messages not already addressed to this server.
    if (!r.ForServer) {
        for (const auto& id : SplitList(listenIds)) {
            const std::string name = Trimmed(id);
            if (!name.empty() && SameText(name, first)) {
                r.Overheard = true;
                break;
            }
        }
    }
    // Without a second part, or with a trailing underscore as in "HUB_", no relay fields are set.
    if (us == std::string_view::npos || us + 1 >= dest.size()) return r;
    const std::string_view rest = dest.substr(us + 1);
    const auto colon = rest.find(':');
    const auto nextUs = rest.find('_');
    // A colon counts as a port prefix only when it comes before the next underscore. For dest
    // "HUB_P2:FAR_X", source "ME" and arrival port "P1", this gives port "P2", destination
    // "FAR_X", source "HUB_P1:ME" and next hop "FAR".
    if (colon != std::string_view::npos && (nextUs == std::string_view::npos || colon < nextUs)) {
        r.RelayPort = std::string(rest.substr(0, colon));
        r.RelayDest = std::string(rest.substr(colon + 1));
        r.RelaySrc = std::string(first) + "_" + std::string(arrivalPort) + ":" + std::string(src);
    } else {
        // Without a port prefix, the message goes back out on its arrival port. For example,
        // "HUB_FAR" from "ME" gives destination "FAR" and source "HUB_ME".
        r.RelayPort = std::string(arrivalPort);
        r.RelayDest = std::string(rest);
        r.RelaySrc = std::string(first) + "_" + std::string(src);
    }
    // The next hop is the relay destination up to its first underscore, or all of it when there is
    // none.
    r.RelayNext = r.RelayDest.substr(0, r.RelayDest.find('_'));
    return r;
}

bool ApplyRouting(TRLPMsg& msg, std::string_view ownUnit, std::string_view listenIds, std::string_view arrivalPort) {
    TRouting r = RouteDestination(msg.Dest, msg.Src, ownUnit, listenIds, arrivalPort);
    msg.DestStation = std::move(r.DestStation);
    msg.Overheard = r.Overheard;
    msg.RelayDest = std::move(r.RelayDest);
    msg.RelayPort = std::move(r.RelayPort);
    msg.RelaySrc = std::move(r.RelaySrc);
    msg.RelayNext = std::move(r.RelayNext);
    msg.SrcUnit = SrcUnitOf(msg.Src);
    // ForServer is not copied into the message; the caller learns it only through this result.
    return r.Wanted();
}

} // namespace zk
