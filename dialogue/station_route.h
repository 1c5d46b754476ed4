#pragma once
// How producers reach a station: the open port monitors by port name, the first route of a
// station whose port has a monitor, and re-queueing a request on the port of its route.
#include "dialogue/rtu_msg.h"

#include <memory>
#include <optional>
#include <string>

namespace zk {

struct TStationSetup;
class TParser;

// A port's monitor as request producers see it.
class IRequestPort {
public:
    virtual ~IRequestPort() = default;
    // Adds the request to the port's queue and wakes the port's worker. The request is moved
    // from only on success.
    virtual bool Enqueue(std::unique_ptr<TRtuMsg>&& request) = 0;
    // Takes a dialogue that moves here (a relayed message) into the port's collection at
    // its worker's next pass; moved from only on success.
    virtual bool AdoptDialogue(std::unique_ptr<TParser>&& dialogue);
};

// The open monitors of the process (the main window implements it).
class IPortDirectory {
public:
    virtual ~IPortDirectory() = default;
    // The monitor serving the port (letter case ignored), or null.
    virtual IRequestPort* FindMonitor(const std::string& port) = 0;
};

// A station's routes from its first port that has a monitor on.
struct TStationRoute {
    IRequestPort* Monitor = nullptr;
    std::string StationName; // the station's RTU name
    std::string PortList;
    std::string AddressList;
    std::string AckDelayList;
    std::string ResponseTimeoutList;
    std::string ConnectList;
};

// Skips leading routes whose port has no monitor; nothing when no route is left.
std::optional<TStationRoute> FindStationRoute(IPortDirectory& ports, const TStationSetup& station);

// Builds a request for a station over the given routes (Created is now).
std::unique_ptr<TRtuMsg> MakeRequest(const TStationRoute& route, int msgType, int priority,
                                     const std::string& station, const std::string& command,
                                     const std::string& data = {});

// Hands the request to the monitor of its current Port. On false (no monitor, or it would
// not take it) the request stays with the caller, who drops it.
bool Requeue(IPortDirectory& ports, std::unique_ptr<TRtuMsg>&& request);

} // namespace zk

#include "core/setup_records.h"
#include "platform/clock.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace zk {

struct TDialogueServices;

// Which senders on a line are stations of this setup. A frame names its sender by unit; the
// unit's "UNITS" value is the station, and only a station the setup holds (in the general
// setup's station list, or with a station record) gets items, counters, acknowledgements and
// a connection. Anything else a line carries (a neighbour's network, a garbled or forged
// name) is counted on the port only and its values are dropped.
//
// Answers are remembered for the runtime's lifetime, which is one setup generation (a new
// setup makes new runtimes), so a line-fed counter costs no setup server call per frame.
// Known answers are as many as the setup has units; unknown names, which a line can invent
// without end, are remembered up to kMaxRemembered / 2. The calls a stream of ever new names
// can cause are bounded too: beyond kLookupsPerSecond new names a second, a name counts as
// unknown without asking, unless the general setup's station list holds it. That list is
// looked up through an index made once per list, not read through at each frame: a site
// of 10,000 stations would pay the list's length for every frame.
class TKnownSenders {
public:
    static constexpr std::size_t kMaxRemembered = 1024;
    static constexpr int kLookupsPerSecond = 20;
    static constexpr std::size_t kMaxNameLength = 64;
    // A sender says once per period that its messages are dropped; at most kMaxNamedDrops
    // senders are named per period, the rest are summed up in one line.
    static constexpr std::uint32_t kDropNoticePeriodMs = 10 * 60 * 1000;
    static constexpr std::size_t kMaxNamedDrops = 32;

    // The services are read at each lookup, so a runtime may fill them after construction.
    TKnownSenders(const TDialogueServices& services, const IClock& clock);

    // The station of the setup a unit name stands for, or nothing.
    std::optional<std::string> StationOf(const std::string& unit);
    // The port is about to send to `station` at `unit`: its answers come from that unit,
    // and they are known without asking the setup server. A flood of invented names that
    // has used up this second's lookups must not make the port drop the answer it waits for.
    void Expect(const std::string& unit, const std::string& station);
    // Whether the ALERT reports of this id are stored: under the names of its "ALERTID"
    // mapping, or under the default "ALERT.id".
    bool AlertPlaced(std::uint16_t id);
    // The line that says a message of `sender` was dropped, or nothing when that was said
    // already in this period.
    std::optional<std::string> DropNotice(const std::string& sender);

    // A name that could be a station's at all: printable, no list separator, name-sized.
    static bool NameLike(const std::string& name);

private:
    std::optional<std::optional<std::string>> Remembered(const std::string& key);
    void Remember(const std::string& key, std::optional<std::string> station);
    bool MayAsk();
    // Nothing when the setup server could not tell.
    std::optional<bool> StationInSetup(const std::string& station);
    // The general setup's station list's spelling of `name` (letter case ignored), or null.
    const std::string* ListedStation(const std::string& name);

    const TDialogueServices& services_;
    const IClock& clock_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::optional<std::string>> answers_;
    std::deque<std::string> unknownOrder_;   // unknown names, oldest first, evicted first
    std::deque<std::pair<std::string, std::string>> expected_;  // unit key, station; newest last
    static constexpr std::size_t kMaxExpected = 16;
    std::uint32_t budgetStart_ = 0;
    int budgetUsed_ = 0;
    bool budgetStarted_ = false;
    std::uint32_t periodStart_ = 0;
    bool periodStarted_ = false;
    std::set<std::string> named_;
    bool summed_ = false;
    std::string listedFrom_;  // the station list the index was made from
    std::unordered_map<std::string, std::string> listed_;  // upper-cased name -> as listed
};

} // namespace zk
