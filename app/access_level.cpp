/*
 * Decodes an operator's access text into bit flags, answers which actions those flags allow, and
 * holds the suite's byte-wise stream cipher for stored user texts. DecodeAccess yields the flags,
 * and AccessLevelName, MayShutDown and HasRight read them. MayShutDown lets the not-set value 0
 * through, while AccessLevelName names it NONE. The cipher's 16-bit key starts at kKeyStart and is
 * advanced by every ciphertext byte, which keeps the two directions in step. ConstantTimeEquals
 * compares over the longer length without stopping at the first difference.
 */
#include "app/access_level.h"

#include <initializer_list>

namespace zk {

namespace {
constexpr std::uint16_t kKeyStart = 48217;
constexpr std::uint16_t kMul = 39251;
constexpr std::uint16_t kAdd = 20873;
} // namespace

// Each output byte is the input XORed with the key's high byte. The key then advances from the
// input byte, which here is the ciphertext, so the key sequence is the same as in EncipherText and
// the two functions undo each other. The key arithmetic wraps modulo 65536.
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
        // The key advances from the ciphertext byte c, not from the plain byte p, to match
        // DecipherText.
        key = static_cast<std::uint16_t>((c + key) * kMul + kAdd);
    }
    return out;
}

std::string DecipherStoredValue(std::string_view stored) {
    // substr takes fewer than 30 characters when the stored text is shorter. A text without ':' is
    // returned whole.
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
        // Positions run from 1 to 10. Characters past the tenth are ignored, and so are digits
        // other than '1' or '2'. Example: "31" gives k=1 and digit '1', so bit 2*1+1=3 and flags
        // 8, which equals CustomRight(1, '1'). Custom bits start at bit 3, clear of the None, Full
        // and ReadOnly bits 0 to 2, and reach at most bit 22.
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
    // The None bit is tested before Full and ReadOnly. Any other non-zero flags count as custom.
    if (flags == kAccessNotSet || (flags & kAccessNone)) return "NONE";
    if (flags & kAccessFull) return "FULL";
    if (flags & kAccessReadOnly) return "READ-ONLY";
    return "CUSTOM";
}

bool MayShutDown(AccessFlags flags) { return flags == kAccessNotSet || (flags & kAccessFull) != 0; }

bool HasRight(AccessFlags flags, OperatorAction action) {
    const bool full = (flags & kAccessFull) != 0;
    // This covers both 0 and the None bit. ControlPoll is the only action that uses it, so
    // read-only and custom levels may poll.
    const bool none = flags == kAccessNotSet || (flags & kAccessNone) != 0;
    auto any = [flags](std::initializer_list<AccessFlags> rights) {
        for (AccessFlags r : rights)
            if (flags & r) return true;
        return false;
    };
    switch (action) {
    case OperatorAction::CloseProgram: return MayShutDown(flags);
    case OperatorAction::EditSetupParameters:
    // Position 6 with either digit grants these two actions. ControlSetupFunctions and
    // SetupEditorOk need the digit '1' there.
    case OperatorAction::InteractivePolling: return full || any({CustomRight(6, '1'), CustomRight(6, '2')});
    case OperatorAction::ControlPoll: return !none;
    case OperatorAction::ControlSetupFunctions:
    case OperatorAction::SetupEditorOk: return full || any({CustomRight(6, '1')});
    // Either position 1 or position 6 with the digit '1' is enough.
    case OperatorAction::ControlRdiFunctions: return full || any({CustomRight(1, '1'), CustomRight(6, '1')});
    case OperatorAction::SaveStationParameters: return full || any({CustomRight(2, '1')});
    }
    // Reached only for an action value outside the enumerators.
    return false;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
    // The length is not secret enough to hide (a hash has a fixed one); the content is.
    const std::size_t n = a.size() > b.size() ? a.size() : b.size();
    // A length difference alone already makes the result unequal. The shorter text is padded with
    // zeros, so the loop always covers the longer length.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff = static_cast<unsigned char>(diff | (x ^ y));
    }
    // volatile keeps the compiler from turning the loop into an early-exit compare.
    volatile unsigned char result = diff;
    return result == 0;
}

} // namespace zk
