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

// The suite's stream cipher for stored user texts (it is its own inverse only in the sense
// that enciphering is done by the suite's tools; the server only deciphers).
std::string DecipherText(std::string_view text);
// Deciphers the first 30 characters and keeps the secret part before the first ':'.
std::string DecipherStoredValue(std::string_view stored);
// Enciphering counterpart, used by tests and by the announcement of a login.
std::string EncipherText(std::string_view text);

// "1..." full, "2..." read-only, "3..." custom rights, anything else none.
AccessFlags DecodeAccess(std::string_view accessText);
// "NONE", "FULL", "READ-ONLY" or "CUSTOM".
std::string AccessLevelName(AccessFlags flags);
// Closing the program: full access, or no level set yet.
bool MayShutDown(AccessFlags flags);

} // namespace zk
