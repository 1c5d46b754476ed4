#include "tools/zkrlp/rlp_dump.h"

#include <cstdio>

#include "protocol/rlp_frame.h"

namespace zk::tools {
namespace {

std::string TimeText(std::int32_t t) {
    int y, mo, d, h, mi, s;
    DecodeProgramTime(t, y, mo, d, h, mi, s);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
    return buf;
}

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

std::string Code(std::uint8_t c) { return std::string(OpcodeName(c)) + " (" + std::to_string(c) + ")"; }

void Sections(std::vector<std::string>& out, ByteSpan data, bool one) {
    const auto s = ReadTagSections(data, 0, one);
    for (const auto& v : s.Values)
        out.push_back("    " + v.Tag + ":" + std::to_string(v.WireIndex + 1) + " " + ValueText(v.Value));
    if (!s.Complete) out.push_back("    (section cut short)");
}

void Detail(std::vector<std::string>& out, const TRLPBlock& b, const TDumpOptions& opt) {
    const ByteSpan d = b.Data;
    TRLPDataReader r(d);
    switch (b.Opcode) {
    case op::Ack:
    case op::Nak:
        if (const auto c = r.ReadByte()) out.push_back("    of " + Code(*c));
        return;
    case op::Curdata:
    case op::Alarm:
        Sections(out, d, false);
        return;
    case op::Value:
    case op::SelectControl:
        Sections(out, d, true);
        return;
    case op::ValueReq:
    case op::RDIReq: {
        while (!r.AtEnd()) {
            const auto name = r.ReadZText();
            const auto count = name ? r.ReadByte() : std::nullopt;
            if (!name || !count) {
                if (b.Opcode == op::ValueReq) out.push_back("    (request cut short)");
                return;
            }
            std::string line = "    " + *name + " indexes";
            for (int k = 0; k < *count; ++k) {
                const auto i = r.ReadByte();
                if (!i) {
                    out.push_back(line + " (cut short)");
                    return;
                }
                line += " " + std::to_string(*i + 1);
            }
            out.push_back(line);
        }
        return;
    }
    case op::TimeTagReq: {
        if (d.size() < 12) {
            out.push_back("    newest data");
            return;
        }
        const auto a = ReadStationTime(r, 0), e = ReadStationTime(r, 0);
        out.push_back("    start " + TimeText(*a) + ", stop " + TimeText(*e) + " (station clock)");
        if (const auto sel = r.ReadByte()) {
            if (*sel == 12) out.push_back("    match \"" + r.ReadZTextOrRest() + "\"");
            else if (*sel == 9 || *sel == 14) out.push_back("    match " + std::string(ValueTypeName(*sel)) + " \"" + r.ReadZTextOrRest() + "\"");
        }
        return;
    }
    case op::TimeTag: {
        const auto rec = ReadTimeTag(d, 0, opt.SiteType);
        if (!rec) {
            out.push_back("    (time cut short)");
            return;
        }
        out.push_back("    time " + TimeText(rec->Time) + " (station clock)" +
                      (rec->RecordId ? ", record \"" + *rec->RecordId + "\"" : std::string()));
        int m = 0;
        for (const auto& e : rec->Entries) {
            std::string line = "    " + std::to_string(++m) + ":";
            if (e.Id1) line += " [" + IdentifierText(*e.Id1) + (e.Id2 ? " " + IdentifierText(*e.Id2) : "") + "]";
            out.push_back(line + " " + ValueText(e.Value));
        }
        if (!rec->Complete) out.push_back("    (record cut short)");
        return;
    }
    case op::SystemStatus:
        if (const auto s = ReadSystemStatus(d)) out.push_back("    status " + std::to_string(*s));
        return;
    case op::SetClock: {
        if (const auto t = ReadSetClock(d, 0)) out.push_back("    time " + TimeText(*t) + " (station clock)");
        else out.push_back("    (not a 6- or 12-byte time)");
        return;
    }
    case op::TagInfo:
        if (const auto h = ReadSectionHeader(d)) {
            out.push_back("    section \"" + h->Name + "\", " + std::to_string(h->BytesFollowing) + " bytes follow");
        }
        return;
    case op::TagData:
        if (const auto c = r.ReadByte()) out.push_back("    chunk " + std::to_string(*c) + ", " + std::to_string(r.Remaining()) + " bytes");
        return;
    case op::StartTag:
    case op::EvalTag:
    case op::StopTag:
    case op::Login:
    case op::Mail:
    case op::AllValueReq:
    case op::AllValue:
    case op::DDERequest:
    case op::DDEExecute:
    case op::DDEInitiate:
    case op::DDETerminate:
    case op::DDEAdvise:
    case op::DDEUnAdvise:
        out.push_back("    \"" + ReadText(d) + "\"");
        return;
    case op::Alert:
        if (const auto a = ReadAlert(d)) out.push_back("    id " + std::to_string(a->Id) + ", value " + std::to_string(a->Value));
        return;
    case op::RDI:
        if (const auto p = ReadRDI(d))
            out.push_back("    base " + std::to_string(p->BaseTime) + ", interval " + std::to_string(p->Interval) +
                          ", dwell " + std::to_string(p->Dwell));
        return;
    case op::BertStatus: {
        const auto good = r.ReadI32(), bad = r.ReadI32();
        if (good && bad) out.push_back("    good " + std::to_string(*good) + ", bad " + std::to_string(*bad));
        return;
    }
    default:
        if (!d.empty()) out.push_back("    data " + rlp::ToHex(d));
        return;
    }
}

} // namespace

std::vector<std::string> DescribeBody(ByteSpan body, const TDumpOptions& opt) {
    std::vector<std::string> out;
    if (body.empty()) {
        out.push_back("  (empty body)");
        return out;
    }
    TRLPBlockReader reader(body);
    int n = 0;
    while (const auto b = reader.Next()) {
        std::string head = "  block " + std::to_string(++n) + ": " + Code(b->Opcode) + ", " + std::to_string(b->Data.size()) + " bytes";
        if (b->Truncated) head += " (declares " + std::to_string(b->DeclaredLength) + ", cut at the body end)";
        out.push_back(head);
        Detail(out, *b, opt);
    }
    if (reader.Position() < body.size())
        out.push_back("  trailing " + rlp::ToHex(body.subspan(reader.Position())));
    return out;
}

TStreamDump DescribeStream(ByteSpan bytes, const TDumpOptions& opt) {
    TStreamDump dump;
    auto line = [&](const std::string& s) { dump.Text += s + "\n"; };
    rlp::FrameReceiver rx;
    std::size_t i = 0;
    bool atReadStart = true; // the server looks for an ALERT report at the start of each read
    while (i < bytes.size()) {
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
        if (state == rlp::kRxOk) {
            for (const auto& l : DescribeBody(f.Body, opt)) line(l);
        } else {
            ++dump.BadFrames;
            if (!f.Body.empty()) line("  body " + rlp::ToHex(f.Body));
        }
        rx.Reset();
        atReadStart = true;
    }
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

std::optional<Bytes> HexOfLine(std::string_view line) {
    const auto bar = line.rfind('|');
    if (bar != std::string_view::npos) line = line.substr(bar + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    return rlp::ParseHex(line);
}

} // namespace zk::tools
