#pragma once
// What an item's value carries beside its text: the number the text reads as, when the time
// it was measured (source time) and when the server stored it (server time), and how far a
// client may trust it (quality, with the reason in the OPC vocabulary).
//
// Times are host date-times (local, days since 1899-12-30, as the rest of the databases).
// A source time of 0 means "not known" (a value kept over a restart by a file that did not
// record it); clients then show the server time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zk {

enum class Quality : std::uint8_t {
    NoValue,               // registered, never written
    Good,
    UncertainLastUsable,   // the station is late, or the value is from before a restart
    UncertainOutOfLimits,  // the value lies outside the sensor's limits
    UncertainMissingCode,  // the station sent the missing-value code
    UncertainManualWrite,  // a client wrote it
    BadCommFailure,        // the station's polls fail
    BadNotConnected,       // the station's port is not open
    BadConfigError,        // the station or sensor setup is wrong
};

enum class QualityLevel : std::uint8_t { Good, Uncertain, Bad };

QualityLevel LevelOf(Quality quality);
// The machine name: "good", "uncertain_last_usable", "bad_comm_failure", "no_value", ...
// (MQTT payloads, the archive, the value file).
const char* QualityName(Quality quality);
std::optional<Quality> QualityFromName(std::string_view name);
// For people: "Good", "Uncertain (last usable value)", "Bad (communication failure)", ...
const char* QualityText(Quality quality);
// The OPC DA quality word (quality and sub-status bits, limit bits 0).
std::uint16_t OpcDaQuality(Quality quality);

// The text as a number when the whole of it is one (surrounding blanks allowed, no locale,
// finite only): "2.40" is 2.4, "12 m", "" and "N/A" are none.
std::optional<double> NumericValue(std::string_view text);

// What a writer knows about a value beyond its text. The defaults are those of a writer that
// knows nothing more: measured when written, good.
struct TValueStamp {
    double sourceTime = 0.0;   // 0: the time of the write
    Quality quality = Quality::Good;
};

// One item's value as clients see it, and one change as it is handed on.
struct TItemEvent {
    std::string name;
    std::string value;
    double sourceTime = 0.0;   // 0: not known
    double serverTime = 0.0;
    Quality quality = Quality::NoValue;
    bool changed = false;      // the item ever got a value that differed from its first
    // An older measurement that arrived after a newer one: it is passed on with its own time
    // for archives and subscribers, but the item keeps the newer value.
    bool history = false;

    std::optional<double> Number() const { return NumericValue(value); }
    // The source time, or the server time where the source time is not known.
    double MeasuredAt() const { return sourceTime > 0.0 ? sourceTime : serverTime; }
};

} // namespace zk
