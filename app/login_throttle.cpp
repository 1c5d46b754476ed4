/*
 * Keeps separate failure records per user and per source. A login must wait out the longer of the
 * two backoffs.
 */
#include "app/login_throttle.h"

#include <algorithm>

namespace zk {

std::uint32_t LoginThrottle::WaitAfter(int failures, int free) {
    if (failures < free) return 0;
    // Capping the shift at 20 keeps it well inside 64 bits. For a user with 5 free failures, the
    // 5th failure waits 1000 ms and the 6th 2000 ms. The 14th would wait 512000 ms and is cut to
    // 300000.
    const int doublings = std::min(failures - free, 20);
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(kFirstWaitMs) << doublings, kLongestWaitMs);
}

std::uint32_t LoginThrottle::Remaining(const Record* r, int free, std::uint32_t now) {
    if (!r) return 0;
    const std::uint32_t wait = WaitAfter(r->failures, free);
    // Unsigned subtraction gives the right age even after the tick counter wraps.
    const std::uint32_t since = now - r->last;
    return since >= wait ? 0 : wait - since;
}

std::uint32_t LoginThrottle::WaitMs(const std::string& user, const std::string& source, std::uint32_t now) const {
    const auto u = users_.find(user);
    const auto s = sources_.find(source);
    return std::max(Remaining(u == users_.end() ? nullptr : &u->second, kFreeFailuresPerUser, now),
                    Remaining(s == sources_.end() ? nullptr : &s->second, kFreeFailuresPerSource, now));
}

std::uint32_t LoginThrottle::SourceWaitMs(const std::string& source, std::uint32_t now) const {
    const auto s = sources_.find(source);
    return Remaining(s == sources_.end() ? nullptr : &s->second, kFreeFailuresPerSource, now);
}

void LoginThrottle::Count(std::map<std::string, Record>& records, const std::string& key, std::uint32_t now) {
    if (!records.count(key) && records.size() >= kMaxRemembered) {
        // The comparator orders by greater age, so min_element finds the record idle longest.
        auto oldest = std::min_element(records.begin(), records.end(), [now](const auto& a, const auto& b) {
            return now - a.second.last > now - b.second.last;
        });
        records.erase(oldest);
    }
    Record& r = records[key];
    ++r.failures;
    r.last = now;
}

int LoginThrottle::Failed(const std::string& user, const std::string& source, std::uint32_t now) {
    Count(users_, user, now);
    Count(sources_, source, now);
    // Count has just ensured the user's record exists, so this reads it rather than creating one.
    return users_[user].failures;
}

void LoginThrottle::Succeeded(const std::string& user, const std::string& source) {
    users_.erase(user);
    sources_.erase(source);
}

} // namespace zk
