#pragma once
// How many DATA items one station may create from what it sends. Names of values come from
// the line (a tag the setup does not know is stored under its own name), so a station, or
// anyone sending in its name, could otherwise fill the database and the value file with
// invented names that every restart reloads. Items that exist stay writable at any count;
// only new names past the cap are dropped, and the port says so once per period per station.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zk {

class TZKDataBase;

class TStationItemCap {
public:
    static constexpr std::size_t kDefaultMaxItems = 2'000;
    static constexpr std::uint32_t kNoticePeriodMs = 60'000;

    explicit TStationItemCap(std::size_t maxItems = kDefaultMaxItems) : maxItems_(maxItems) {}

    // Whether `station`.`field` may be written: it exists, or the station holds fewer than
    // the cap. A refusal is counted for the station's next notice.
    bool MayCreate(const TZKDataBase& data, const std::string& station, const std::string& field);
    // The line that says what was dropped, once per period per station; nothing otherwise.
    std::optional<std::string> Notice(const std::string& station, std::uint32_t nowTicks);

    std::size_t MaxItems() const { return maxItems_.load(); }
    void SetMaxItems(std::size_t maxItems) { maxItems_ = maxItems; }
    std::uint64_t Dropped() const;

private:
    struct Drops {
        std::uint64_t pending = 0;       // not yet reported
        std::optional<std::uint32_t> lastNotice;
    };
    std::atomic<std::size_t> maxItems_;
    mutable std::mutex mutex_;
    std::map<std::string, Drops> drops_;  // only stations that hit the cap
    std::uint64_t dropped_ = 0;
};

} // namespace zk
