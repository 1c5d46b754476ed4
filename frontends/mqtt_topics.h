#pragma once
// What the MQTT front end sends and accepts, without any I/O: topic names made from item
// names, the JSON payload of a change, the check of a command message, and the queue that
// keeps changes while the broker is away.
//
// Topics, under a prefix such as "zkrtu/ZKRTU":
//   <prefix>/DATA/<item>          {"value":"12.5","time":"2026-12-13T05:01:02.345+01:00","quality":"good",
//                                  "reason":"good","number":12.5,"serverTime":"2026-12-13T05:01:03.012+01:00"}
//                                 ("time": when it was measured; "quality": good, uncertain or bad;
//                                  "reason": the quality's name; "number" only for numeric texts)
//   <prefix>/DATA/<item>/value    12.5
//   <prefix>/CONTROL/<item>       the same JSON, for command status items
//   <prefix>/CONTROL/<item>/value
//   <prefix>/status               online | offline
//   <prefix>/command              a command text, run with action code 10
//   <prefix>/command/<code>       a command text with action code 10, 11 or 12
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/value_record.h"

namespace zk {

// One item name as one topic level. Bytes MQTT forbids in a level or reads as wildcards —
// '+', '#', '/', NUL and other control characters — and '%' itself, and every byte from
// 0x80 up (so that the topic is always valid UTF-8), are written as '%' and two upper-case
// hex digits. The empty name, which would make an empty level, is written as "%" alone.
// Everything else, dots and spaces included, stays as it is.
std::string ItemTopicLevel(std::string_view item);
// The reverse; false for a level that no item name gives.
bool ItemFromTopicLevel(std::string_view level, std::string& item);

// A topic prefix as configured: trailing '/' dropped; empty, or holding '+', '#' or NUL, or
// an empty level, is refused (false).
bool NormalizeTopicPrefix(std::string& prefix);
// "zkrtu/<server name>", the server name made safe as an item name is.
std::string DefaultTopicPrefix(std::string_view serverName);

// A host floating date-time (local) as ISO 8601 with milliseconds and the local offset:
// "2026-12-13T06:01:02.345+01:00". Empty for a time stamp that is no date.
std::string IsoTimeStamp(double hostDateTime);

// "good", "uncertain" or "bad".
std::string_view ValueQuality(Quality quality);

// The JSON payload of a change. The value travels as a JSON string (the databases hold
// texts); bytes that are not valid UTF-8 become U+FFFD so the payload stays valid JSON.
// `sourceTime`: when it was measured; `serverTime`: when the server stored it (0: left out).
std::string ChangePayload(std::string_view value, double sourceTime, double serverTime, Quality quality);

// A message that arrived on the command topics, checked before anything runs.
struct TMqttCommand {
    bool ok = false;
    std::string command;   // the command text as written
    std::string action;    // "10", "11" or "12"
    std::string refusal;   // why it is not run (ok false)
};
inline constexpr std::size_t kMaxMqttCommandBytes = 1024;
// `suffix`: what follows "<prefix>/command" in the topic ("" or "/<code>").
TMqttCommand CheckCommandMessage(std::string_view suffix, std::string_view payload);

// One change to publish: the topic database ("DATA", "CONTROL"), the item and its value.
struct TMqttChange {
    std::string topic;
    std::string item;
    std::string value;
    double timeStamp = 0.0;   // when it was measured
    double serverTime = 0.0;
    Quality quality = Quality::Good;
};

// The changes made while the broker is away, oldest first. Up to `limit` changes are kept
// as they came; when one more arrives, only the newest change of each item is kept from
// then on (an item's older values give way), and when there are more items with changes
// than the limit, the oldest item's change is lost (counted).
class TMqttOfflineQueue {
public:
    explicit TMqttOfflineQueue(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}

    void Push(TMqttChange change);
    // Everything queued, oldest first; the queue is empty and keeps every change again.
    std::vector<TMqttChange> TakeAll();
    std::size_t Size() const { return entries_.size(); }
    std::size_t Limit() const { return limit_; }
    // Changes lost because more items changed than the queue holds; reset by TakeLost.
    std::size_t Lost() const { return lost_; }
    std::size_t TakeLost();

private:
    using Entries = std::list<TMqttChange>;
    static std::string Key(const TMqttChange& c) { return c.topic + '\n' + c.item; }
    void KeepNewestOnly();

    std::size_t limit_;
    Entries entries_;
    std::unordered_map<std::string, Entries::iterator> newest_;   // per item
    bool newestOnly_ = false;
    std::size_t lost_ = 0;
};

} // namespace zk
