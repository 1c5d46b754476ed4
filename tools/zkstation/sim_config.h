#pragma once
// The simulator's INI file: which stations to play, their sensors and value generators,
// schedules of unsolicited traffic, and fault injection.
//
//   [simulator]            master = ZKRTU   (destination of unsolicited messages)
//   [station ST1]          address, site_type, time_offset, log_interval, history_days, ...
//   [sensor ST1.STAGE]     generator = sine, mean = 2.4, amplitude = 0.3, period = 43200
//   [faults]               drop_every, corrupt_crc_every, delay_ms, nak, silent, stop_after
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/zkstation/value_generator.h"

namespace zk::sim {

// Switches that make a station misbehave on purpose. All off by default.
struct TFaultSettings {
    int DropEvery = 0;       // ignore every Nth frame addressed to a station
    int CorruptCrcEvery = 0; // spoil the CRC of every Nth frame sent
    int DelayMs = 0;         // answer this much later
    bool Nak = false;        // answer every request with a Nak of its code
    bool Silent = false;     // answer nothing, not even the wake-up DC1
    int StopAfter = 0;       // go silent after answering this many frames (0: never)
};

struct TSensorConfig {
    std::string Name;
    std::string Type = "real"; // real, cardinal, integer, long, boolean
    std::shared_ptr<const IValueGenerator> Generator;
};

struct TStationConfig {
    std::string Name;
    std::string Address;
    int SiteType = 3;            // 1-based code, M520 unless told
    double TimeOffsetHours = 0;  // station clock minus server local time
    int LogInterval = 900;       // seconds between history records
    int HistoryDays = 7;
    int MaxRecords = 500;        // most records one time-tag poll returns
    std::int32_t StatusWord = 1; // "Recording ON"
    int AlarmInterval = 0;       // seconds; 0 never
    int AlertInterval = 0;
    std::uint16_t AlertId = 0;
    std::string AlertSensor;
    int MailInterval = 0;
    std::string MailText = "Hello from the station";
    std::string SetupFile;       // image served for Get Setup; downloads are kept in memory
    std::string SetupSaveFile;   // where a downloaded image is written (optional)
    int PacketSize = 1024;
    bool AckPolls = false;       // send an Ack of the poll before the data
    std::vector<TSensorConfig> Sensors;
};

struct TSimConfig {
    std::string Master = "ZKRTU";
    int AckTimeoutMs = 3000;
    int Retries = 2;
    TFaultSettings Faults;
    std::vector<TStationConfig> Stations;
};

// A frame address: not empty, no "/" and no DLE.
bool ValidStationAddress(const std::string& address);

// Nothing on error, with a message naming the line.
std::optional<TSimConfig> ParseConfig(const std::string& text, std::string& error);
std::optional<TSimConfig> LoadConfig(const std::string& path, std::string& error);

} // namespace zk::sim
