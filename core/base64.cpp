/*
 * Converts bytes to Base64 text and back. Encoding packs each three input bytes into a 24-bit
 * value and writes it as four 6-bit indices into the alphabet; a final one or two bytes are
 * zero-filled and the missing characters become '='. Decoding maps each character through a table
 * built at compile time, gathers four characters into 24 bits and emits up to three bytes,
 * accepting '=' only at the end.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

namespace zk {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet maps to -1, which is how the decoder rejects it.
constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kDecode = MakeDecodeTable();

} // namespace

std::string Base64Encode(std::string_view data) {
    std::string out;
    Base64Append(out, data);
    return out;
}

void Base64Append(std::string& out, std::string_view data) {
    // Four characters per started group of three bytes: 5 bytes reserve 8 characters.
    out.reserve(out.size() + (data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = static_cast<unsigned char>(data[i]) << 16 |
                                static_cast<unsigned char>(data[i + 1]) << 8 | static_cast<unsigned char>(data[i + 2]);
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(kAlphabet[v >> 6 & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    // 0, 1 or 2 bytes are left after the whole groups.
    const std::size_t rest = data.size() - i;
    if (rest > 0) {
        std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        // Two leftover bytes carry 16 bits and fill three characters plus one '='; one leftover
        // byte fills two characters plus "==".
        out.push_back(rest == 2 ? kAlphabet[v >> 6 & 63] : '=');
        out.push_back('=');
    }
}

std::optional<std::string> Base64Decode(std::string_view text) {
    // Any length that is not a multiple of 4 is refused; empty text decodes to an empty string.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // '=' is accepted only in the third or fourth place of the last group, and adds six
            // zero bits so the shifts stay aligned.
            if (c == '=' && last && j >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            const int d = kDecode[static_cast<unsigned char>(c)];
            // A real character after a '=' is refused, so "AB=C" fails.
            if (d < 0 || pad > 0) return std::nullopt;
            v = v << 6 | static_cast<std::uint32_t>(d);
        }
        out.push_back(static_cast<char>(v >> 16 & 0xFF));
        // Each '=' drops one output byte: "==" leaves one byte and "=" leaves two.
        if (pad < 2) out.push_back(static_cast<char>(v >> 8 & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
    }
    return out;
}

} // namespace zk
