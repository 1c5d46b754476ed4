#pragma once
// What every OPC server object shares: the tag database catalogue, the clock, the handle and
// cancel ID counters, the list of live servers the 200 ms pulse walks, the write routine that
// routes written values into the tag databases and the command handling, and the limits that
// keep a hostile client from making the server hold unbounded data.
//
// One instance per running server (the OPC part owns it); tests make their own.
#include "frontends/opc_client_load.h"
#include "frontends/opc_types.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zk {

class IClock;
class TDataBaseCatalogue;

namespace opc {

class TDA3;

// The COMMAND and CONTROL topic poke handling: what a DDE poke on the topic does (runs the
// command or applies the setting, and keeps the written text as that handling decides).
class IOpcTopicPoke {
public:
    virtual ~IOpcTopicPoke() = default;
    virtual void PokeTopic(const std::string& topic, const std::string& item, const std::string& text) = 0;
};

// What one client may make the server keep. Past a limit a call answers E_OUTOFMEMORY (for
// the whole call, or for the items that did not fit) and nothing already held is lost.
struct TOpcLimits {
    std::size_t groupsPerServer = 1000;
    std::size_t itemsPerGroup = 100'000;
    // Array lengths of one call. A call is handled whole on the main thread, so this bounds
    // how long one call holds every other client (a 100,000-item AddItems took seconds while
    // twenty clients sent one each); a client adds a large list in several calls.
    std::size_t itemsPerCall = 10'000;
    std::size_t pendingPerGroup = 1000;     // asynchronous requests waiting for the next cycle
    std::size_t nameBytes = 256;            // group and client names
    // Totals over a client's server objects and groups, and over all clients together
    // (frontends/opc_client_load.h).
    std::size_t itemsPerClient = 100'000;
    std::size_t itemsInAll = 200'000;           // about 135 bytes each with their tags' handles, 27 MB
    std::size_t pendingItemsPerClient = 100'000;   // item entries of waiting asynchronous requests
    std::size_t pendingItemsInAll = 200'000;
    // Item entries of asynchronous requests one pulse completes, over all clients. What is
    // past it waits for the next pulse (still counted against its client), and the servers
    // take turns at going first: one pulse never builds callbacks for every waiting request
    // of every client at once, which held the main thread and the memory of all of them.
    std::size_t completionsPerPulse = 50'000;
};

class TOpcEnvironment {
public:
    // `poke` may be null: CONTROL and COMMAND writes then only store their text.
    TOpcEnvironment(TDataBaseCatalogue& catalogue, const IClock& clock, IOpcTopicPoke* poke = nullptr);
    TOpcEnvironment(const TOpcEnvironment&) = delete;
    TOpcEnvironment& operator=(const TOpcEnvironment&) = delete;

    TDataBaseCatalogue& Catalogue() const { return catalogue_; }
    const IClock& Clock() const { return clock_; }
    void SetPoke(IOpcTopicPoke* poke) { poke_ = poke; }
    TOpcLimits& Limits() { return limits_; }
    const TOpcLimits& Limits() const { return limits_; }
    // What all clients hold together.
    TOpcLoad& Load() { return load_; }

    // Counters of group server handles, item server handles and cancel IDs. Each is
    // incremented before use, and the first value issued is 2.
    std::uint32_t NextGroupHandle() { return ++groupHandles_; }
    // Item handles only ever rise, so a group's items, added in order, stay sorted by handle
    // and are found by a binary search. 0 once all 4,294,967,294 are used up: never again one
    // that a client may still hold.
    std::uint32_t NextItemHandle() {
        if (itemHandles_ == std::numeric_limits<std::uint32_t>::max()) return 0;
        return ++itemHandles_;
    }
    std::uint32_t NextCancelId() { return ++cancelIds_; }

    // The current local time as the host's floating date-time, and the time stamps clients see.
    double LocalNow() const;
    FileTime UtcNow() const;
    // The host's time zone bias in minutes (UTC minus local time).
    std::int32_t TimeZoneBias() const;

    // The live servers; a server enters on creation and leaves on destruction.
    void Enter(TDA3* server);
    void Leave(TDA3* server);
    std::size_t ServerCount() const;

    // The 200 ms pulse: every live server sets its last update time and runs the update
    // cycle of each of its groups, a different server first each time.
    void Pulse();
    // Whether an asynchronous request of `weight` item entries may complete in this pulse;
    // takes its share of the pulse's completions when it may. The first request of a pulse
    // always may, however large, so that none waits for ever.
    bool TakeCompletions(std::size_t weight);

    // The item handle table: the handle of an item ID (0 when it does not resolve) and the
    // ID as first written.
    std::int32_t Resolve(const std::string& itemId) const;
    std::string StoredId(std::int32_t tagHandle) const;
    // Reads a tag through its handle: false when nothing could be read.
    bool ReadTag(std::int32_t tagHandle, std::string& value, double& timeStamp) const;
    // The same with the value's OPC quality word; the time is when it was measured.
    bool ReadTag(std::int32_t tagHandle, std::string& value, double& timeStamp, std::uint16_t& quality) const;
    // Stores text into the tag and notifies its listeners; no command handling.
    bool StoreTag(std::int32_t tagHandle, const std::string& text) const;

    // The write routine of group writes: DATA and AUTO store the text; COMMAND and CONTROL
    // go through the topic poke handling; CONTROL item "EXECUTE" stores the text and hands an
    // "ITEM=VALUE" text on as a CONTROL poke of ITEM with VALUE. Other topics: nothing.
    void WriteItem(const std::string& itemId, std::int32_t tagHandle, const TOpcVariant& value);

private:
    TDataBaseCatalogue& catalogue_;
    const IClock& clock_;
    IOpcTopicPoke* poke_;
    TOpcLoad load_;
    TOpcLimits limits_;
    std::size_t completionsLeft_ = 0;   // of this pulse
    bool completionsTaken_ = false;     // something completed in this pulse already
    std::size_t firstServer_ = 0;       // the server that goes first in the next pulse
    std::uint32_t groupHandles_ = 1;
    std::uint32_t itemHandles_ = 1;
    std::uint32_t cancelIds_ = 1;
    mutable std::mutex serversMutex_;
    std::vector<TDA3*> servers_;
};

} // namespace opc
} // namespace zk
