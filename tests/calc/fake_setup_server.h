#pragma once
// A setup server that answers keyed texts from a map and counts record fetches; everything
// else fails as an unreachable server would.
#include "core/setup_server.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zk::test {

class FakeSetupServer : public TUnreachableSetupServer {
public:
    std::map<std::string, std::string> values;  // key -> answer; a missing key fails the call
    std::vector<std::string> requests;
    int stationFetches = 0;
    int sensorFetches = 0;

    std::optional<SetupArray> GetStation(const std::string&) override {
        ++stationFetches;
        return std::nullopt;
    }
    std::optional<SetupArray> GetSensor(const std::string&, const std::string&) override {
        ++sensorFetches;
        return std::nullopt;
    }
    std::optional<std::string> GetValue(const std::string& key) override {
        std::lock_guard lock(mutex_);
        requests.push_back(key);
        auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }

private:
    std::mutex mutex_;
};

} // namespace zk::test
