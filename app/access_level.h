#pragma once
// Access levels of the operator: the flags decoded from an access text, the level name shown
// in the status bar, and the cipher of the suite's stored user texts.
#include <cstdint>
#include <string>
#include <string_view>

namespace zk {

// The built-in account that needs no registry entry.
inline constexpr const char* kDefaultAccount = "TarnovaDefault";

// 0 means "not yet set": before any login is established every action is allowed.
using AccessFlags = std::uint32_t;
inline constexpr AccessFlags kAccessNotSet = 0;
inline constexpr AccessFlags kAccessNone = 1;
inline constexpr AccessFlags kAccessFull = 2;
inline constexpr AccessFlags kAccessReadOnly = 4;

// The suite's stream cipher for stored user texts (passwords of older entries, access texts).
std::string DecipherText(std::string_view text);
// Deciphers the first 30 characters and keeps the secret part before the first ':'.
std::string DecipherStoredValue(std::string_view stored);
// Enciphering counterpart, used by zkusers and tests.
std::string EncipherText(std::string_view text);

// "1..." full, "2..." read-only, "3..." custom rights, anything else none.
AccessFlags DecodeAccess(std::string_view accessText);
// "NONE", "FULL", "READ-ONLY" or "CUSTOM".
std::string AccessLevelName(AccessFlags flags);
// Closing the program: full access, or no level set yet.
bool MayShutDown(AccessFlags flags);

// The operator actions the access level gates, one per row of the rights table.
enum class OperatorAction {
    CloseProgram,           // FULL, or no level set yet
    EditSetupParameters,    // FULL, or custom position 6 "1" or "2"
    InteractivePolling,     // FULL, or custom position 6 "1" or "2"
    ControlPoll,            // RTU control window: poll, get status; any level but NONE
    ControlSetupFunctions,  // self test, set clock, mail, get/send/measure tag, get/send setup
    ControlRdiFunctions,    // get/send RDI, start, stop, reset
    SetupEditorOk,          // setup parameter editor: OK enabled
    SaveStationParameters,  // interactive polling window: saving station parameters
};

// Whether `flags` allow `action`.
bool HasRight(AccessFlags flags, OperatorAction action);

// The flag a custom access text sets with `digit` ('1' or '2') at `position` (1 to 10).
constexpr AccessFlags CustomRight(int position, char digit) {
    return AccessFlags{1} << (2 * position + (digit == '2' ? 2 : 1));
}

inline constexpr const char* kRightsRefused = "Error 1: User does not have correct priviledges to perform action.";
inline constexpr const char* kLoginRefused = "Error 2: Invalid user/password settings.";

// Compares without an early exit, so the time taken does not tell how much of a secret matched.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

} // namespace zk
