/*
 * Converts between raw line bytes and the analyzer's bracketed text, and cuts capture text back
 * into runs of bytes tagged with their direction. AppendByteText and BytesText render bytes.
 * ParseCaptureText walks the text line by line, lets RX/TX marks switch the direction, and uses
 * Bracket to turn a bracket back into a byte only when it is the exact rendering of that byte, so
 * rendered text reads back to the same bytes.
 */
#include "protocol/rlp_capture.h"

#include <cstdio>
#include <string>

namespace zk::rlp {
namespace {

// Bytes that show as themselves in the given form.
bool ShownAsCharacter(std::uint8_t b, ByteForm form) {
    if (b >= 32 && b <= 126) return true;
    if (b >= 160) return true;
    // Bytes 145 and 146 show as themselves only in decimal form; in hex form they are bracketed
    // like the other non-printable bytes.
    return (b == 145 || b == 146) && form == ByteForm::Decimal;
}

int HexDigit(char c) {
    // Only upper-case digits count, matching the %02X rendering, so "[0a]" is not read as a byte.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte that "[...]" at text[i] stands for, and its length; nothing when it is not the
// exact display form of a byte in this form.
std::optional<std::pair<std::uint8_t, std::size_t>> Bracket(std::string_view text, std::size_t i, ByteForm form) {
    const std::size_t close = text.find(']', i + 1);
    // Two or three characters must sit between the brackets: a rendering always has at least two
    // digits, so text like "[5]" is never one.
    if (close == std::string_view::npos || close - i - 1 < 2 || close - i - 1 > 3) return std::nullopt;
    const std::string_view digits = text.substr(i + 1, close - i - 1);
    int value = 0;
    for (char c : digits) {
        const int d = form == ByteForm::Hex ? HexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0) return std::nullopt;
        value = value * (form == ByteForm::Hex ? 16 : 10) + d;
    }
    if (value > 255) return std::nullopt;
    const auto b = static_cast<std::uint8_t>(value);
    if (ShownAsCharacter(b, form)) return std::nullopt;
    std::string expected;
    AppendByteText(expected, b, form);
    // Re-rendering rejects any text that is not the canonical form: decimal "[005]" parses to 5,
    // but 5 renders as "[05]", so the "[" stays a literal character.
    if (expected != text.substr(i, close - i + 1)) return std::nullopt;
    return std::make_pair(b, close - i + 1);
}

} // namespace

std::string DroppedMark(std::size_t blocks) { return "--- " + std::to_string(blocks) + " blocks dropped ---"; }

void AppendByteText(std::string& out, std::uint8_t b, ByteForm form) {
    if (ShownAsCharacter(b, form)) {
        out.push_back(static_cast<char>(b));
        return;
    }
    char buf[8];
    if (form == ByteForm::Hex) std::snprintf(buf, sizeof buf, "[%02X]", b);
    else std::snprintf(buf, sizeof buf, "[%02u]", b);
    out += buf;
}

std::string BytesText(std::span<const std::uint8_t> bytes, ByteForm form) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) AppendByteText(out, b, form);
    return out;
}

std::vector<CaptureSegment> ParseCaptureText(std::string_view text, ByteForm form) {
    std::vector<CaptureSegment> out;
    bool sent = false;
    auto segment = [&](bool dir) -> CaptureSegment& {
        // Consecutive bytes in one direction share one segment; a mark line with nothing after it
        // adds no segment.
        if (out.empty() || out.back().Sent != dir) out.push_back({dir, {}});
        return out.back();
    };
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // Line breaks belong to the text layout and not to the data, so neither the '\n' nor a
        // trailing '\r' becomes a byte.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("--- ") && line.ends_with(" blocks dropped ---")) {
            start = end + 1;
            continue;
        }
        if (line.starts_with(kRxMark)) {
            sent = false;
            line.remove_prefix(kRxMark.size());
        } else if (line.starts_with(kTxMark)) {
            sent = true;
            line.remove_prefix(kTxMark.size());
        }
        for (std::size_t i = 0; i < line.size();) {
            if (line[i] == '[') {
                if (const auto b = Bracket(line, i, form)) {
                    segment(sent).Bytes.push_back(b->first);
                    i += b->second;
                    continue;
                }
            }
            segment(sent).Bytes.push_back(static_cast<std::uint8_t>(line[i]));
            ++i;
        }
        start = end + 1;
    }
    return out;
}

} // namespace zk::rlp
