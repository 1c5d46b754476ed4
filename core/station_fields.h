#pragma once
// The per-station DATA items the server's station health writes (S.$HEALTH, S.$LASTGOOD,
// S.$LASTFAILURE, S.$FAILREASON, S.$FAILURES, S.$NEXTPOLL), by name: for every reader that
// follows a station's health through its items (the Stations window, the web console).
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zk {

enum class StationField { Health, LastGood, LastFailure, FailReason, Failures, NextPoll };

// "NT1.$HEALTH" -> {"NT1", Health}; nothing for every other item (sensors, other '$' items).
std::optional<std::pair<std::string_view, StationField>> StationHealthItem(std::string_view name);
// The item of a station's field: "NT1" and Health -> "NT1.$HEALTH".
std::string StationHealthItemName(const std::string& station, StationField field);

} // namespace zk
