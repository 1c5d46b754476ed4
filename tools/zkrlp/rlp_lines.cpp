/*
 * Splits capture segments into received and sent streams, each with its own Direction, and passes
 * every byte through Feed. At the start of each read, Feed first holds bytes that could form a
 * four-byte ALERT report. If they do not form one, it replays them into the frame receiver. Each
 * finished frame or report goes through Emit, which counts it and appends the decoder lines.
 * DecodeSegments then flushes held bytes and times out half-read frames. When no form is given,
 * DecodeCapture decodes the text both as decimal and as hex.
 */
#include "tools/zkrlp/rlp_lines.h"

#include "protocol/rlp_decoder.h"
#include "protocol/rlp_frame.h"

namespace zk::tools {
namespace {

struct Direction {
    rlp::FrameReceiver Rx;
    bool AtReadStart = true;   // a read looks for an ALERT report first
    std::vector<std::uint8_t> Pending;   // a possible ALERT report split over segments
};

void Emit(TDecodedLines& out, const std::string& from, const std::string& to, std::uint8_t state,
          std::uint32_t msgNo, ByteSpan body) {
    ++out.Frames;
    if (state != rlp::kRxOk) ++out.BadFrames;
    for (auto& l : TDCDRLP::Lines(from, to, rlp::RxStateName(state), msgNo, body)) out.Lines.push_back(std::move(l));
}

void Feed(TDecodedLines& out, Direction& d, std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // This holds only between frames: once the receiver is inside a frame, bytes go straight
        // to it.
        if (d.AtReadStart && d.Rx.State() == rlp::kRxIdle) {
            d.Pending.push_back(bytes[i]);
            if (d.Pending.size() < 4 && rlp::AlertByteValid(static_cast<int>(d.Pending.size() - 1), bytes[i]))
                continue;
            if (d.Pending.size() == 4) {
                if (const auto a = rlp::DecodeAlert(d.Pending)) {
                    const auto body = rlp::AlertBody(*a);
                    Emit(out, std::to_string(a->Id), "*", rlp::kRxOk, 0, body);
                    d.Pending.clear();
                    continue;
                }
            }
            // Not a report: its bytes go to the frame reader.
            d.AtReadStart = false;
            std::vector<std::uint8_t> held;
            held.swap(d.Pending);
            // The recursive call sees AtReadStart false, so the held bytes reach the receiver
            // instead of going back into Pending.
            Feed(out, d, held);
            continue;
        }
        d.Rx.Feed(bytes[i]);
        if (!d.Rx.Finished()) continue;
        const auto& f = d.Rx.Frame();
        Emit(out, f.Src, f.Dest, d.Rx.State(), f.MsgNo, f.Body);
        d.Rx.Reset();
        // The next byte starts a new read, which may again be an ALERT report.
        d.AtReadStart = true;
    }
}

} // namespace

TDecodedLines DecodeSegments(const std::vector<rlp::CaptureSegment>& segments) {
    TDecodedLines out;
    Direction dirs[2];
    for (const auto& s : segments) Feed(out, dirs[s.Sent ? 1 : 0], s.Bytes);
    for (Direction& d : dirs) {
        if (!d.Pending.empty()) {
            d.AtReadStart = false;
            std::vector<std::uint8_t> held;
            held.swap(d.Pending);
            Feed(out, d, held);
        }
        if (d.Rx.State() != rlp::kRxIdle) {
            d.Rx.Timeout();
            const auto& f = d.Rx.Frame();
            Emit(out, f.Src, f.Dest, d.Rx.State(), f.MsgNo, {});
        }
    }
    if (out.Frames == 0) Emit(out, "", "", rlp::kRxTimeout, 0, {});
    return out;
}

TDecodedLines DecodeCapture(std::string_view text, const rlp::ByteForm* form) {
    if (form) return DecodeSegments(rlp::ParseCaptureText(text, *form));
    TDecodedLines dec = DecodeSegments(rlp::ParseCaptureText(text, rlp::ByteForm::Decimal));
    TDecodedLines hex = DecodeSegments(rlp::ParseCaptureText(text, rlp::ByteForm::Hex));
    return hex.Frames - hex.BadFrames > dec.Frames - dec.BadFrames ? hex : dec;
}

} // namespace zk::tools
