#pragma once
// Slows down guessing of passwords. After a few failed logins in a row for one user, or from
// one source (the desktop dialog, an address of the web console or of an OPC UA client), the next
// try is not even checked until a wait has passed, doubling with every further failure up to
// a ceiling. A success clears the count of that user and that source. Logins through the
// desktop, and the ones to come, all ask the same throttle.
#include <cstdint>
#include <map>
#include <string>

namespace zk {

class LoginThrottle {
public:
    static constexpr int kFreeFailuresPerUser = 5;
    static constexpr int kFreeFailuresPerSource = 10;
    static constexpr std::uint32_t kFirstWaitMs = 1'000;
    static constexpr std::uint32_t kLongestWaitMs = 300'000;
    // Users and sources remembered; past it the oldest failure is forgotten first, so a
    // flood of invented names costs bounded memory (and still waits per source).
    static constexpr std::size_t kMaxRemembered = 4096;

    // How long before `user` from `source` may try again; 0: now.
    std::uint32_t WaitMs(const std::string& user, const std::string& source, std::uint32_t nowTicks) const;
    // How long before any login from `source` is checked again; 0: now.
    std::uint32_t SourceWaitMs(const std::string& source, std::uint32_t nowTicks) const;
    // Counts a failure; returns the failures in a row of the user.
    int Failed(const std::string& user, const std::string& source, std::uint32_t nowTicks);
    void Succeeded(const std::string& user, const std::string& source);

private:
    struct Record {
        int failures = 0;
        std::uint32_t last = 0;
    };
    static std::uint32_t WaitAfter(int failures, int free);
    static std::uint32_t Remaining(const Record* r, int free, std::uint32_t now);
    void Count(std::map<std::string, Record>& records, const std::string& key, std::uint32_t now);

    std::map<std::string, Record> users_;
    std::map<std::string, Record> sources_;
};

} // namespace zk
