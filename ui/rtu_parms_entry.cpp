/*
 * Holds the text and number rules of the setup parameter editor as plain functions over strings
 * and integers, with no widgets and no state.
 */
#include "ui/rtu_parms_entry.h"

#include <limits>

#include "core/text_format.h"

namespace zk {

std::optional<std::int32_t> ConvertEntryInteger(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // A sign with no digits after it, such as "-", gives nothing, as does text made only of
    // blanks.
    if (i == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // The bound is one above the 32-bit maximum so that "-2147483648" still parses;
        // "2147483648" gets through here and is refused after the sign is applied.
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

bool PacketSizeAllowed(std::int32_t size) { return size >= kMinPacketSize && size <= kMaxPacketSize; }

std::string CompleteFolder(std::string text) {
    // Example: "D:/logs" becomes "D:/logs/"; empty text stays empty.
    if (!text.empty() && text.back() != '/') text.push_back('/');
    return text;
}

std::string FormatRePollLimit(std::int32_t seconds) { return FormatList("%t", {seconds}); }

std::optional<std::int32_t> ScanRePollLimit(std::string_view text) {
    std::int32_t seconds = 0;
    if (!ScanList(text, "%t", {&seconds})) return std::nullopt;
    return seconds;
}

std::string RePollLimitMask() {
    const char sep = HostDateTimeSeparators().time;
    // In a Qt input mask 9 allows an optional digit and 0 requires one; ";_" shows unfilled places
    // as underscores.
    return std::string("90") + sep + "00" + sep + "00;_";
}

// 359999 seconds is 99:59:59, the largest value that fits.
bool RePollLimitFitsMask(std::int32_t seconds) { return seconds >= 0 && seconds < 100 * 3600; }

std::optional<std::string> AppendRunProgram(const std::string& runList, const std::string& program) {
    if (program.empty() || program.find_first_of(",\"") != std::string::npos) return std::nullopt;
    // Example: "my prog.exe" is appended as "\"my prog.exe\""; a tab also causes quoting.
    std::string entry = program.find_first_of(" \t") == std::string::npos ? program : '"' + program + '"';
    std::string list = runList;
    AppendFormatList(list, "%P", {entry});
    return list;
}

} // namespace zk
