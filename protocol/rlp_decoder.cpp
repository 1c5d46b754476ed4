#include "protocol/rlp_decoder.h"

#include <algorithm>
#include <cctype>

#include "core/tag_database.h"
#include "core/text_format.h"
#include "protocol/rlp_opcodes.h"
#include "protocol/rlp_values.h"

namespace zk {
namespace {

bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

// Builds the data text of one block. Every read is bounded by the block's data; a read that
// runs out marks the line cut short instead of inventing bytes.
class TBlockText {
public:
    TBlockText(std::string& line, ByteSpan data) : line_(line), r_(data), size_(data.size()) {}

    void Run(std::uint8_t code) {
        switch (code) {
        case op::Ack:
        case op::Nak:
            if (const auto c = r_.ReadByte()) Field(OpcodeName(*c));
            else cut_ = true;
            return;
        case op::Curdata:
        case op::Alarm:
            while (!r_.AtEnd() && TagSection()) {}
            return;
        case op::Value:
        case op::SelectControl:
            TagSection();
            return;
        case op::TimeTagReq: return TimeTagReq();
        case op::TimeTag: return TimeTag();
        case op::SystemStatus:
            if (const auto s = r_.ReadI32()) AppendFormatList(line_, ",%l", {*s});
            else cut_ = true;
            return;
        case op::StartTag:
        case op::EvalTag:
        case op::StopTag:
        case op::AllValueReq:
        case op::AllValue:
        case op::Mail:
        case op::DDERequest:
        case op::DDEExecute:
        case op::DDEInitiate:
        case op::DDETerminate:
        case op::DDEAdvise:
        case op::DDEUnAdvise:
            // The text ends at its zero byte or at the block's end: the next block's bytes are
            // not part of it.
            AppendFormatList(line_, ",%\"", {r_.ReadZTextOrRest()});
            return;
        case op::SetClock:
            // Some stations send the clock as six 16-bit words, the year with its century.
            if (size_ == 12) return Time12();
            if (!Time(",")) cut_ = true;
            return;
        case op::TagInfo: return TagInfo();
        case op::TagData:
            if (const auto c = r_.ReadByte()) AppendFormatList(line_, ",Block %w", {*c});
            else cut_ = true;
            return;
        case op::DDEPoke: return DdePoke();
        case op::BertStatus: {
            const auto good = r_.ReadI32();
            const auto bad = good ? r_.ReadI32() : std::nullopt;
            if (good && bad) AppendFormatList(line_, ",Good:%l,Bad:%l", {*good, *bad});
            else cut_ = true;
            return;
        }
        case op::Alert: {
            const auto id = r_.ReadU16();
            const auto value = id ? r_.ReadU16() : std::nullopt;
            if (id && value) AppendFormatList(line_, ",Id:%w,Data:%w", {*id, *value});
            else cut_ = true;
            return;
        }
        case op::RDI: return Rdi();
        default: return;
        }
    }

    bool CutShort() const { return cut_; }

private:
    void Field(std::string_view text) { AppendFormatList(line_, "%P", {text}); }

    // NAME, count, then count times index + 1 and the value.
    bool TagSection() {
        const auto name = r_.ReadZText();
        const auto count = name ? r_.ReadByte() : std::nullopt;
        if (!name || !count) return Cut();
        AppendFormatList(line_, "%P%W", {*name, *count});
        for (int i = 0; i < *count; ++i) {
            const auto index = r_.ReadByte();
            if (!index) return Cut();
            const TRLPValue v = ReadTypedValue(r_);
            AppendFormatList(line_, "%W%P", {*index + 1, v.Text});
            if (!v.Ok) return Cut();
        }
        return true;
    }

    bool Cut() {
        cut_ = true;
        return false;
    }

    // A station time as it was sent: the station's clock, no offset applied. The fields are
    // shown as they are, so a station with a wrong date is seen with that date.
    // `lead` goes in front of the time: "," where the time is a list field of its own.
    bool Time(std::string_view lead) {
        const auto b = r_.ReadBytes(6);
        if (!b) return false;
        const auto& t = *b;
        AppendTime(lead, t[1], t[2], 1900 + t[0], t[3], t[4], t[5]);
        return true;
    }

    void Time12() {
        int f[6];
        for (int& v : f) v = *r_.ReadU16();
        AppendTime(",", f[1], f[2], f[0], f[3], f[4], f[5]);
    }

    void AppendTime(std::string_view lead, int month, int day, int year, int hour, int minute, int second) {
        const DateTimeSeparators sep = HostDateTimeSeparators();
        const std::string date(1, sep.date), time(1, sep.time);
        const std::string format = "%02w" + date + "%02w" + date + "%04w %02w" + time + "%02w" + time + "%02w";
        line_ += lead;
        AppendFormatList(line_, format, {month, day, year, hour, minute, second});
    }

    void TimeTagReq() {
        if (size_ < 12) {
            line_ += ",Newest Data";
            return;
        }
        Time(",Start ");
        Time(",Stop ");
        if (size_ <= 12) return;
        const std::uint8_t selector = *r_.ReadByte();
        if (selector == 9 || selector == 14) {
            const std::string first = r_.ReadZTextOrRest();
            const std::string second = r_.ReadZTextOrRest();
            AppendFormatList(line_, ",Match %p,%p", {ValueTypeName(selector), first});
            AppendFormatList(line_, ",%p", {second});
        } else if (selector == 12) {
            AppendFormatList(line_, ",Match %p,%p", {std::string_view("String"), r_.ReadZTextOrRest()});
        }
    }

    void TimeTag() {
        if (!Time(",")) {
            cut_ = true;
            return;
        }
        while (!r_.AtEnd()) {
            // A zero byte in front of an entry is a filler some stations put there.
            if (r_.PeekByte() == 0) {
                r_.Skip(1);
                if (r_.AtEnd()) return;
            }
            const TRLPValue v = ReadTypedValue(r_);
            std::string text = v.Text;
            if (v.Ok && v.Type == static_cast<std::uint8_t>(TValueType::Char))
                text = std::string(1, static_cast<char>(static_cast<unsigned char>(v.Number)));
            AppendFormatList(line_, "%P%P", {ValueTypeName(v.Type), text});
            if (!v.Ok) {
                cut_ = true;
                return;
            }
        }
    }

    void TagInfo() {
        const auto head = r_.ReadBytes(std::min<std::size_t>(10, size_));
        std::string name(reinterpret_cast<const char*>(head->data()), head->size());
        name = name.substr(0, name.find('\0'));
        Field(name);
        for (int i = 0; i < 5; ++i) {
            const auto w = r_.ReadU16();
            if (!w) {
                cut_ = true;
                return;
            }
            AppendFormatList(line_, "%W", {*w});
        }
    }

    void DdePoke() {
        const auto seq = r_.ReadByte();
        if (!seq) {
            cut_ = true;
            return;
        }
        std::string item;
        if (*seq == 1) {
            const auto text = r_.ReadZText();
            if (!text) {
                AppendFormatList(line_, ",Block %w,Link %p", {*seq, r_.ReadZTextOrRest()});
                cut_ = true;
                return;
            }
            item = *text;
        }
        const auto more = r_.ReadByte();
        if (!more) {
            if (*seq == 1) AppendFormatList(line_, ",Block %w,Link %p", {*seq, item});
            else AppendFormatList(line_, ",Block %w", {*seq});
            cut_ = true;
            return;
        }
        const ByteSpan rest = r_.Rest().first(std::min<std::size_t>(80, r_.Remaining()));
        const auto zero = std::find(rest.begin(), rest.end(), std::uint8_t{0});
        const std::string value(reinterpret_cast<const char*>(rest.data()),
                                static_cast<std::size_t>(zero - rest.begin()));
        const char c = static_cast<char>(*more);
        if (*seq == 1) AppendFormatList(line_, ",Block %w,Link %p,%c,\"%p\"", {*seq, item, c, value});
        else AppendFormatList(line_, ",Block %w,%c,\"%p\"", {*seq, c, value});
    }

    void Rdi() {
        const bool odd = size_ % 2 == 1;
        if (odd) r_.Skip(1);
        const int count = (!odd && size_ > 12) || (odd && size_ > 13) ? 4 : 3;
        for (int i = 0; i < count; ++i) {
            const auto v = r_.ReadI32();
            if (!v) {
                cut_ = true;
                return;
            }
            AppendFormatList(line_, "%P", {std::to_string(*v)});
        }
    }

    std::string& line_;
    TRLPDataReader r_;
    std::size_t size_;
    bool cut_ = false;
};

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
    std::uint8_t code = body[position];
    const std::size_t length = body[position + 1] | (body[position + 2] << 8);
    const std::size_t start = position + 3;
    const std::size_t declaredEnd = start + length;
    const std::size_t end = std::min(declaredEnd, body.size());
    position = end;
    if (code > op::LastCode) code = op::Illegal;
    if (!SameText(status, "OK") && !SameText(status, "NO CTS")) return line;
    AppendFormatList(line, "%P", {OpcodeName(code)});
    TBlockText text(line, body.subspan(start, end - start));
    text.Run(code);
    if (text.CutShort() || declaredEnd > body.size()) AppendFormatList(line, "%P", {kCutShortText});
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
