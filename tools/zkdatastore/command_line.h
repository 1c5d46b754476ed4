#pragma once
// zkdatastore's command line.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/qt/bus_choice.h"

namespace zk {

struct DataStoreOptions {
    enum class Command { Serve, Query, Export, Help };
    Command action = Command::Serve;
    std::string db;            // empty: datastore.db in the home folder
    std::string address;       // bus address; empty: the session bus
    std::optional<BusKind> bus;  // --system / --session; unset: ZKRTU_BUS decides
    std::string service = "ZKRtu";
    std::string server;        // --server NAME; empty: the registry's Settings/ServerName
    std::string item;          // query
    std::string file = "-";    // export
    std::optional<std::int64_t> fromMs, toMs;
    bool csv = false;
    int flushMs = 200;
};

struct DataStoreCommandLine {
    std::optional<DataStoreOptions> options;
    std::string error;
};

DataStoreCommandLine ParseDataStoreCommandLine(const std::vector<std::string>& args);
std::string DataStoreUsage();

// A local time as the user writes it ("2026-12-13", "2026-12-13 14:00", "2026-12-13T14:00:05",
// with ".123" milliseconds, or "now"): milliseconds since 1970-01-01 UTC; nothing when the
// text is no such time.
std::optional<std::int64_t> ParseUserTime(const std::string& text);
// Milliseconds since 1970 as local "yyyy-MM-dd HH:mm:ss.zzz".
std::string FormatUserTime(std::int64_t ms);

} // namespace zk
