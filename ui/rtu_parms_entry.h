#pragma once
// The entry rules of the setup parameter editor, apart from the widgets so that each rule
// can be checked on its own: whole-text integers, folder texts, the re-poll limit as
// hours:minutes:seconds and the run list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zk {

// A whole text as a 32-bit integer: optional leading blanks, an optional sign, then decimal
// digits and nothing else. Empty text, any other character or a value outside 32 bits: none.
std::optional<std::int32_t> ConvertEntryInteger(std::string_view text);

// Packet sizes travel in 16 bits; a size outside this range would be stored cut down to its
// low 16 bits (70000 becomes 4464) or make packets too small to carry a block, so the editor
// refuses it when typed.
inline constexpr std::int32_t kMinPacketSize = 256;
inline constexpr std::int32_t kMaxPacketSize = 20000;
bool PacketSizeAllowed(std::int32_t size);

// A folder as stored: a text that is not empty ends with '/'.
std::string CompleteFolder(std::string text);

// The re-poll limit as the mask edit shows it ("01:00:00" for 3600) and back. The mask holds
// at most 99 hours; ScanRePollLimit gives nothing for a text that does not scan.
std::string FormatRePollLimit(std::int32_t seconds);
std::optional<std::int32_t> ScanRePollLimit(std::string_view text);
// The input mask of the re-poll limit edit: one or two hour digits, two each for minutes and
// seconds, with the host's time separator.
std::string RePollLimitMask();
// Whether FormatRePollLimit(seconds) fits the mask, i.e. the edit can show the value whole.
bool RePollLimitFitsMask(std::int32_t seconds);

// The run list after the program browser picked `program`: appended with a comma when the
// list is not empty. A name with blanks is put in double quotes, so that the start of the
// program reads it as one name. Nothing when the name holds a comma or a double quote: the
// run list could not keep it apart from the next program.
std::optional<std::string> AppendRunProgram(const std::string& runList, const std::string& program);

} // namespace zk
