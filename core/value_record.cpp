/*
 * Looks up each Quality's level, machine name, human text and OPC DA word in one table, and reads
 * a value's text as a number. Every lookup goes through Info, a linear scan of nine rows.
 * QualityFromName is the reverse of QualityName, so names written to files or payloads read back
 * as the same Quality.
 */
#include "core/value_record.h"

#include <charconv>
#include <cmath>

namespace zk {

namespace {

struct QualityInfo {
    Quality quality;
    QualityLevel level;
    const char* name;
    const char* text;
    std::uint16_t opc;
};

// OPC DA: good 0xC0; uncertain 0x40 non-specific, 0x44 last usable, 0x54 engineering units
// exceeded; bad 0x04 configuration error, 0x08 not connected, 0x18 communication failure,
// 0x00 non-specific (no value yet: OPC UA's "waiting for initial data").
constexpr QualityInfo kQualities[] = {
    {Quality::NoValue, QualityLevel::Bad, "no_value", "No value", 0x00},
    {Quality::Good, QualityLevel::Good, "good", "Good", 0xC0},
    {Quality::UncertainLastUsable, QualityLevel::Uncertain, "uncertain_last_usable", "Uncertain (last usable value)", 0x44},
    {Quality::UncertainOutOfLimits, QualityLevel::Uncertain, "uncertain_out_of_limits", "Uncertain (out of limits)", 0x54},
    {Quality::UncertainMissingCode, QualityLevel::Uncertain, "uncertain_missing_code", "Uncertain (missing-value code)", 0x40},
    {Quality::UncertainManualWrite, QualityLevel::Uncertain, "uncertain_manual_write", "Uncertain (written by a client)", 0x40},
    {Quality::BadCommFailure, QualityLevel::Bad, "bad_comm_failure", "Bad (communication failure)", 0x18},
    {Quality::BadNotConnected, QualityLevel::Bad, "bad_not_connected", "Bad (not connected)", 0x08},
    {Quality::BadConfigError, QualityLevel::Bad, "bad_config_error", "Bad (configuration error)", 0x04},
};

// A Quality with no row falls back to the first row (no_value, Bad), so NoValue has to stay first.
const QualityInfo& Info(Quality quality) {
    for (const QualityInfo& info : kQualities)
        if (info.quality == quality) return info;
    return kQualities[0];
}

} // namespace

QualityLevel LevelOf(Quality quality) { return Info(quality).level; }
const char* QualityName(Quality quality) { return Info(quality).name; }
const char* QualityText(Quality quality) { return Info(quality).text; }
std::uint16_t OpcDaQuality(Quality quality) { return Info(quality).opc; }

// The match is exact and case-sensitive: "good" gives Good, but "Good" (the human text) gives
// none. Two rows share the OPC word 0x40, but their names differ, so every name reads back as its
// own Quality.
std::optional<Quality> QualityFromName(std::string_view name) {
    for (const QualityInfo& info : kQualities)
        if (name == info.name) return info.quality;
    return std::nullopt;
}

std::optional<double> NumericValue(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // Only one plus sign is taken off, because from_chars does not accept a leading '+' at all.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Blank text, or a lone "+", is not a number.
    if (text.empty()) return std::nullopt;
    double v = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be consumed: for "12 m" from_chars stops at the blank, so it gives none.
    // "1e999" fails with out of range, and "inf" or "nan" parse but are not finite, so both give
    // none.
    if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

} // namespace zk
