#pragma once
// What one WebSocket client of the web console follows, and what waits to be sent to it.
// Changes are offered as they come out of the databases' coalescing batch; the client keeps
// only those it follows, and of each item only the newest (a map, not a queue), so a client
// that reads slowly holds at most one value per item it follows. Past the limit it keeps
// nothing and is told to read everything again. Plain logic; the server sends what Take gives.
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/item_change_batch.h"

namespace zk {

struct TWebStatusLine {
    std::chrono::system_clock::time_point time;
    std::string text;
};

struct TWebSubscriptions {
    bool stations = false;
    std::string station;        // upper case; empty: none
    bool items = false;
    std::string itemsTopic;     // "DATA", "CONTROL", "COMMAND", "AUTO" or "ALL"
    std::string itemsFilter;    // wildcards
    bool status = false;
    std::string follow;         // a command whose status item is followed (upper case)
};

class TWebClientFeed {
public:
    static constexpr std::size_t kDefaultMaxValues = 100'000;
    static constexpr std::size_t kMaxLines = 200;

    explicit TWebClientFeed(std::size_t maxValues = kDefaultMaxValues) : maxValues_(maxValues) {}

    TWebSubscriptions& Subscriptions() { return subs_; }
    const TWebSubscriptions& Subscriptions() const { return subs_; }

    void Offer(const TItemChange& change);
    void OfferLine(const TWebStatusLine& line);
    void OfferPortsChanged() { portsChanged_ = subs_.status; }
    // The databases replaced their items (or this client fell too far behind).
    void MarkReload();

    struct Taken {
        std::vector<TItemChange> values;    // in the order each item first changed
        std::vector<std::string> stations;   // whose health changed
        std::vector<TWebStatusLine> lines;
        bool ports = false;
        std::optional<TItemEvent> command;
        bool reload = false;
    };
    bool HasPending() const;
    Taken Take();
    std::size_t PendingValues() const { return values_.size(); }

    // Whether a value change is one this client follows.
    bool FollowsValue(std::string_view topic, const TItemEvent& event) const;

private:
    TWebSubscriptions subs_;
    std::size_t maxValues_;
    std::vector<TItemChange> values_;
    std::unordered_map<std::string, std::size_t> index_;   // "TOPIC\nITEM" upper case -> place
    std::set<std::string> stations_;
    std::deque<TWebStatusLine> lines_;
    bool portsChanged_ = false;
    std::optional<TItemEvent> command_;
    bool reload_ = false;
};

} // namespace zk
