/*
 * Decides per station whether a value may go under a new item name, and turns refusals into at
 * most one notice line per period. MayCreate counts refusals in drops_ under the upper-cased
 * station name, and Notice reports and clears them; both hold mutex_, while the cap is atomic and
 * read without it.
 */
#include "dialogue/station_item_cap.h"

#include <utility>

#include "core/list_helpers.h"
#include "core/tag_database.h"

namespace zk {

bool TStationItemCap::MayCreate(const TZKDataBase& data, const std::string& station, const std::string& field) {
    // Empty station or field names are let through without counting.
    if (station.empty() || field.empty()) return true;
    if (data.ItemExists(station + "." + field)) return true;
    // Counting stops at the cap, so a refused name costs at most that many steps.
    const std::size_t most = maxItems_.load();
    if (data.CountItemsWithPrefix(station + ".", most) < most) return true;
    std::lock_guard lock(mutex_);
    // Keyed upper-cased, so "st1" and "ST1" add to one pending count.
    ++drops_[UpperCase(station)].pending;
    ++dropped_;
    return false;
}

std::optional<std::string> TStationItemCap::Notice(const std::string& station, std::uint32_t nowTicks) {
    std::lock_guard lock(mutex_);
    auto it = drops_.find(UpperCase(station));
    if (it == drops_.end() || it->second.pending == 0) return std::nullopt;
    Drops& d = it->second;
    // Unsigned subtraction survives tick wrap-around: last 0xFFFFFF00 and now 0x100 give 512 ms
    // elapsed, so the notice waits.
    if (d.lastNotice && nowTicks - *d.lastNotice < kNoticePeriodMs) return std::nullopt;
    const std::uint64_t count = std::exchange(d.pending, 0);
    d.lastNotice = nowTicks;
    return "Station " + station + " holds " + std::to_string(maxItems_.load()) +
           " items, the most one station may create from its messages: " + std::to_string(count) +
           (count == 1 ? " value" : " values") + " under new names dropped";
}

std::uint64_t TStationItemCap::Dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

} // namespace zk
