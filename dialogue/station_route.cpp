#include "dialogue/station_route.h"

#include "core/setup_records.h"
#include "core/setup_server.h"
#include "dialogue/dialogue_runtime.h"
#include "dialogue/route_list.h"

#include <algorithm>

namespace zk {

std::optional<TStationRoute> FindStationRoute(IPortDirectory& ports, const TStationSetup& station) {
    TStationRoute r;
    r.StationName = station.RtuName;
    r.PortList = station.Ports;
    r.AddressList = station.Addresses;
    r.AckDelayList = station.AckDelays;
    r.ResponseTimeoutList = station.ResponseTimeouts;
    r.ConnectList = station.ConnectStrings;
    while (!r.PortList.empty()) {
        if (IRequestPort* m = ports.FindMonitor(route_list::FirstField(r.PortList))) {
            r.Monitor = m;
            return r;
        }
        route_list::PopField(r.PortList);
        route_list::PopField(r.AddressList);
        route_list::PopField(r.AckDelayList);
        route_list::PopField(r.ResponseTimeoutList);
        route_list::PopQuotedField(r.ConnectList);
    }
    return std::nullopt;
}

std::unique_ptr<TRtuMsg> MakeRequest(const TStationRoute& route, int msgType, int priority,
                                     const std::string& station, const std::string& command,
                                     const std::string& data) {
    return std::make_unique<TRtuMsg>(msgType, priority, station, command, data, route.StationName,
                                     route.PortList, route.AddressList, route.AckDelayList,
                                     route.ResponseTimeoutList, route.ConnectList);
}

bool Requeue(IPortDirectory& ports, std::unique_ptr<TRtuMsg>&& request) {
    if (!request) return false;
    IRequestPort* m = ports.FindMonitor(request->Port);
    return m != nullptr && m->Enqueue(std::move(request));
}

} // namespace zk

namespace zk {

bool IRequestPort::AdoptDialogue(std::unique_ptr<TParser>&&) { return false; }

} // namespace zk

namespace zk {

TKnownSenders::TKnownSenders(const TDialogueServices& services, const IClock& clock)
    : services_(services), clock_(clock) {}

bool TKnownSenders::NameLike(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength) return false;
    for (const unsigned char c : name)
        if (c <= 0x20 || c >= 0x7F || c == ',') return false;
    return true;
}

std::optional<std::optional<std::string>> TKnownSenders::Remembered(const std::string& key) {
    const auto it = answers_.find(key);
    if (it == answers_.end()) return std::nullopt;
    return it->second;
}

void TKnownSenders::Remember(const std::string& key, std::optional<std::string> station) {
    if (!station) {
        // Unknown names are what a noisy line brings in numbers; the oldest make room.
        if (unknownOrder_.size() >= kMaxRemembered / 2) {
            answers_.erase(unknownOrder_.front());
            unknownOrder_.pop_front();
        }
        unknownOrder_.push_back(key);
    }
    // A known answer is a unit the setup maps to one of its stations: as many as the setup
    // has, however many names a line brings.
    answers_[key] = std::move(station);
}

bool TKnownSenders::MayAsk() {
    const std::uint32_t now = clock_.TickCount();
    if (!budgetStarted_ || TicksSince(budgetStart_, now) >= 1000) {
        budgetStarted_ = true;
        budgetStart_ = now;
        budgetUsed_ = 0;
    }
    if (budgetUsed_ >= kLookupsPerSecond) return false;
    ++budgetUsed_;
    return true;
}

const std::string* TKnownSenders::ListedStation(const std::string& name) {
    if (services_.General.Stations != listedFrom_) {
        listedFrom_ = services_.General.Stations;
        listed_.clear();
        for (std::string& s : SplitSetupList(listedFrom_)) {
            std::string key = route_list::UpperCase(s);
            listed_.try_emplace(std::move(key), std::move(s));
        }
    }
    const auto it = listed_.find(route_list::UpperCase(name));
    return it == listed_.end() ? nullptr : &it->second;
}

std::optional<bool> TKnownSenders::StationInSetup(const std::string& station) {
    if (ListedStation(station)) return true;
    if (!services_.Setup) return std::nullopt;
    const auto record = services_.Setup->GetStation(station);
    if (!record) return std::nullopt; // the server did not answer: ask again next time
    TStationSetup parsed;
    return !record->empty() && FromArray(*record, parsed);
}

std::optional<std::string> TKnownSenders::StationOf(const std::string& unit) {
    if (!NameLike(unit)) return std::nullopt;
    const std::string key = route_list::UpperCase(unit);
    std::lock_guard lock(mutex_);
    for (auto it = expected_.rbegin(); it != expected_.rend(); ++it)
        if (it->first == key) return it->second;
    if (auto known = Remembered(key)) return *known;
    if (!MayAsk()) {
        // Out of calls for this second: a unit named like a station of the general setup's
        // list is taken as that station rather than dropped, as its "UNITS" value would
        // almost always say; it is looked up properly once calls are free again.
        if (const std::string* listed = ListedStation(unit)) return *listed;
        return std::nullopt;
    }
    const std::string station = GetUnits(services_.Setup, unit);
    if (!NameLike(station)) {
        Remember(key, std::nullopt);
        return std::nullopt;
    }
    const std::optional<bool> inSetup = StationInSetup(station);
    if (!inSetup) return std::nullopt;
    std::optional<std::string> answer;
    if (*inSetup) answer = station;
    Remember(key, answer);
    return answer;
}

void TKnownSenders::Expect(const std::string& unit, const std::string& station) {
    if (!NameLike(unit) || station.empty()) return;
    const std::string key = route_list::UpperCase(unit);
    std::lock_guard lock(mutex_);
    for (auto it = expected_.begin(); it != expected_.end(); ++it)
        if (it->first == key) {
            expected_.erase(it);
            break;
        }
    if (expected_.size() >= kMaxExpected) expected_.pop_front();
    expected_.emplace_back(key, station);
}

bool TKnownSenders::AlertPlaced(std::uint16_t id) {
    // ALERT ids share the memory with unit names under a key no unit name can have.
    const std::string key = "ALERT " + std::to_string(id);
    std::lock_guard lock(mutex_);
    if (auto known = Remembered(key)) return known->has_value();
    if (!MayAsk()) return false;
    // An id the setup does not map is stored under its default name "ALERT.id": a report
    // from a station nobody has set up yet is still data. Ids are 13 bits, so noise that
    // looks like reports can leave a bounded number of items at most.
    const auto names = SplitSetupList(GetAlertIdText(services_.Setup, id));
    const bool placed = std::any_of(names.begin(), names.end(), [](const std::string& n) { return !n.empty(); });
    Remember(key, placed ? std::optional<std::string>(key) : std::nullopt);
    return placed;
}

std::optional<std::string> TKnownSenders::DropNotice(const std::string& sender) {
    const std::uint32_t now = clock_.TickCount();
    std::lock_guard lock(mutex_);
    if (!periodStarted_ || TicksSince(periodStart_, now) >= kDropNoticePeriodMs) {
        periodStarted_ = true;
        periodStart_ = now;
        named_.clear();
        summed_ = false;
    }
    const std::string name = NameLike(sender) ? route_list::UpperCase(sender) : std::string("(unreadable name)");
    if (named_.count(name)) return std::nullopt;
    if (named_.size() >= kMaxNamedDrops) {
        if (summed_) return std::nullopt;
        summed_ = true;
        return "Messages from more senders that are not stations of this setup are dropped; not listed again for 10 "
               "minutes";
    }
    named_.insert(name);
    return "Messages from " + name + " are dropped: not a station of this setup (said again in 10 minutes)";
}

} // namespace zk
