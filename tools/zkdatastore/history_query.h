#pragma once
// A bounded read of the history of a few items for a client on the bus (the trend windows):
// the rows of each item between two times, in time order, or a refusal that says why. The
// read stops one row past the limit, so a careless range costs the writer no more than a
// full answer would, and the answer always fits a D-Bus message.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/zkdatastore/archive_store.h"

namespace zk {

struct HistoryRequest {
    std::vector<std::string> items;
    std::int64_t fromMs = 0;
    std::int64_t toMs = 0;  // inclusive
    std::uint32_t maxPoints = 0;
};

struct HistoryAnswer {
    enum class Outcome { Done, InvalidRequest, TooLarge };
    Outcome outcome = Outcome::Done;
    std::string error;              // for the operator, when not Done
    std::vector<ArchiveRow> rows;   // by item in the order asked, then time
};

// What one answer may hold, whatever the client asks for.
inline constexpr std::uint32_t kHistoryPointLimit = 200'000;
inline constexpr std::size_t kHistoryItemLimit = 32;

HistoryAnswer ReadHistory(IArchiveStore& store, const HistoryRequest& request);
const char* HistoryOutcomeName(HistoryAnswer::Outcome outcome);

} // namespace zk
