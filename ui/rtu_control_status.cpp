/*
 * Turns a station's status word into the texts the RTU control window lists, and a command status
 * value into the suffix its log lines carry; both functions are pure lookups with no state.
 */
#include "ui/rtu_control_status.h"

#include <QString>

#include <array>
#include <cstdint>

namespace zk {

namespace {

// Names for bits 16 to 30 of an M500 word in bit order; bits 1 to 15 and bit 31 are never listed.
constexpr std::array<const char*, 15> kM500High = {"System Error", "ROM Checksum", "RAM R/W",     "EEROM R/W",
                                                   "RAM Checksum", "EEROM Checksum", "Analog",    "Digital",
                                                   "Term Uart",    "Radio Uart",     "KPL",       "Tag Missing",
                                                   "Board Missing", "GPIO",          "GOES"};
// Names for bits 16 to 23 of any other site type; bits 1 to 15 and 24 to 31 are never listed.
constexpr std::array<const char*, 8> kOtherHigh = {"ROM Checksum", "RAM R/W", "EEROM R/W",          "EEROM Checksum",
                                                   "Analog",       "Digital", "GOES Timer Stopped", "GOES Timer Error"};

} // namespace

std::vector<std::string> DecodeStationStatus(const std::string& statusText, const std::string& siteType) {
    bool ok = false;
    // The word is 32 bits wide; a station reporting it signed (bit 31 set) is read the same.
    const qlonglong wide = QString::fromStdString(statusText).trimmed().toLongLong(&ok);
    // Empty or non-numeric text fails the parse. "-1" passes and becomes 0xFFFFFFFF, so every
    // named bit is listed.
    if (!ok || wide < INT32_MIN || wide > UINT32_MAX) return {"(none)"};
    const auto word = static_cast<std::uint32_t>(wide);
    const bool m500 = QString::fromStdString(siteType).trimmed().compare(QLatin1String("M500"), Qt::CaseInsensitive) == 0;
    std::vector<std::string> texts;
    if (m500) {
        // Example: "65537" sets bits 0 and 16, giving "KPL Running", "System Error" for an M500
        // and "Recording ON", "ROM Checksum" otherwise.
        texts.emplace_back((word & 1u) ? "KPL Running" : "KPL Stopped");
        for (std::size_t i = 0; i < kM500High.size(); ++i)
            if (word & (1u << (16 + i))) texts.emplace_back(kM500High[i]);
    } else {
        texts.emplace_back((word & 1u) ? "Recording ON" : "Recording OFF");
        for (std::size_t i = 0; i < kOtherHigh.size(); ++i)
            if (word & (1u << (16 + i))) texts.emplace_back(kOtherHigh[i]);
    }
    return texts;
}

// Any value not listed, such as 0 or 10, gives an empty text.
std::string CommandStatusSuffix(int status) {
    switch (status) {
    case 1: return " - OK";
    case 2: return " - FAILED";
    case 3: return " - Disconnecting from RTU";
    case 8: return " - In Progress";
    case 9: return " - Connecting to RTU";
    case 11: return " - Disconnected from RTU";
    case 12: return " - Operation cancelled";
    default: return {};
    }
}

} // namespace zk
