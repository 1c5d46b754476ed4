#pragma once
// The protocol analyzer's text form of line bytes, and reading it back.
//
// The analyzer shows each block of bytes a port receives or sends; a change of direction
// starts a new line marked "RX: " or "TX: ". Printable bytes show as themselves, the others
// as a number in brackets: decimal ("[16][01]") or, with "Keep Hex Chars", two or more hex
// digits ("[10][01]"). A capture file holds that text byte for byte (bytes 160..255 as
// themselves, 8-bit), so zkrlp can cut it back into frames.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zk::rlp {

enum class ByteForm : std::uint8_t { Decimal, Hex };

// Appends the display form of one byte.
void AppendByteText(std::string& out, std::uint8_t byte, ByteForm form);
std::string BytesText(std::span<const std::uint8_t> bytes, ByteForm form);

inline constexpr std::string_view kRxMark = "RX: ";
inline constexpr std::string_view kTxMark = "TX: ";

// The line the analyzer shows where it dropped blocks it could not keep up with; a capture
// reader skips it.
std::string DroppedMark(std::size_t blocks);

// A run of bytes in one direction, in the order the capture shows it.
struct CaptureSegment {
    bool Sent = false;
    std::vector<std::uint8_t> Bytes;
};

// Reads analyzer text back into bytes. Lines that begin with a mark switch the direction;
// other lines continue the current one (received before any mark). A bracket that is not a
// display form of `form` is taken as the character "[" itself.
std::vector<CaptureSegment> ParseCaptureText(std::string_view text, ByteForm form);

} // namespace zk::rlp
