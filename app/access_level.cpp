#include "app/access_level.h"

namespace zk {

namespace {
constexpr std::uint16_t kKeyStart = 48217;
constexpr std::uint16_t kMul = 39251;
constexpr std::uint16_t kAdd = 20873;
} // namespace

std::string DecipherText(std::string_view text) {
    std::uint16_t key = kKeyStart;
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        out.push_back(static_cast<char>(c ^ static_cast<unsigned char>(key >> 8)));
        key = static_cast<std::uint16_t>((c + key) * kMul + kAdd);
    }
    return out;
}

std::string EncipherText(std::string_view text) {
    std::uint16_t key = kKeyStart;
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto p = static_cast<unsigned char>(ch);
        const auto c = static_cast<unsigned char>(p ^ static_cast<unsigned char>(key >> 8));
        out.push_back(static_cast<char>(c));
        key = static_cast<std::uint16_t>((c + key) * kMul + kAdd);
    }
    return out;
}

std::string DecipherStoredValue(std::string_view stored) {
    std::string plain = DecipherText(stored.substr(0, 30));
    const auto colon = plain.find(':');
    if (colon != std::string::npos) plain.resize(colon);
    return plain;
}

AccessFlags DecodeAccess(std::string_view text) {
    if (text.empty()) return kAccessNone;
    switch (text[0]) {
    case '1': return kAccessFull;
    case '2': return kAccessReadOnly;
    case '3': {
        AccessFlags flags = 0;
        for (std::size_t k = 1; k <= 10 && k < text.size(); ++k) {
            if (text[k] == '1') flags |= AccessFlags{1} << (2 * k + 1);
            else if (text[k] == '2') flags |= AccessFlags{1} << (2 * k + 2);
        }
        // Custom rights with none granted must not read as "not yet set", which would let
        // such a user close the server.
        return flags != 0 ? flags : kAccessNone;
    }
    default: return kAccessNone;
    }
}

std::string AccessLevelName(AccessFlags flags) {
    if (flags == kAccessNotSet || (flags & kAccessNone)) return "NONE";
    if (flags & kAccessFull) return "FULL";
    if (flags & kAccessReadOnly) return "READ-ONLY";
    return "CUSTOM";
}

bool MayShutDown(AccessFlags flags) { return flags == kAccessNotSet || (flags & kAccessFull) != 0; }

} // namespace zk
