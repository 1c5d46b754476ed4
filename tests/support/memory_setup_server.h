#pragma once
// A setup server in memory for tests: station, sensor and port records and named values
// ("ERROR" for a missing key); the general, server, data store and poll group records are
// "no value".
#include "core/setup_server.h"

#include <map>
#include <string>
#include <utility>

namespace zk::test {

class MemorySetupServer : public ISetupServer {
public:
    std::optional<SetupArray> GetGeneral() override { return std::nullopt; }
    std::optional<SetupArray> GetServer() override { return std::nullopt; }
    std::optional<SetupArray> GetDataServer() override { return std::nullopt; }
    std::optional<SetupArray> GetStation(const std::string& s) override {
        // As the setup server answers: an empty record for a station it does not hold.
        auto it = stations.find(s);
        return it == stations.end() ? SetupArray{} : ToArray(it->second);
    }
    std::optional<SetupArray> GetSensor(const std::string& st, const std::string& s) override {
        auto it = sensors.find({st, s});
        return it == sensors.end() ? std::nullopt : std::optional<SetupArray>(ToArray(it->second));
    }
    std::optional<SetupArray> GetCom(const std::string& p) override {
        auto it = ports.find(p);
        return it == ports.end() ? std::nullopt : std::optional<SetupArray>(ToArray(it->second));
    }
    std::optional<SetupArray> GetPollGroup(const std::string&) override { return std::nullopt; }
    bool PutGeneral(const SetupArray&) override { return false; }
    bool PutServer(const SetupArray&) override { return false; }
    bool PutStation(const std::string& s, const SetupArray& a) override {
        if (!storeStations) return false;
        TStationSetup st;
        if (!FromArray(a, st)) return false;
        stations[s] = st;
        return true;
    }
    bool PutSensor(const std::string&, const std::string&, const SetupArray&) override { return false; }
    std::optional<std::string> GetValue(const std::string& key) override {
        auto it = values.find(key);
        return it == values.end() ? std::string("ERROR") : it->second;
    }
    bool PutValue(const std::string& key, const std::string& value) override {
        values[key] = value;
        return true;
    }
    std::optional<bool> GetFlag(const std::string&) override { return false; }
    bool RenameSensor(const std::string&, const std::string&, const std::string&) override { return false; }
    bool SetupChanged(const std::string&) override { return true; }
    bool UserLogin(const std::string&, const std::string&, const std::string&) override { return true; }
    std::optional<SetupUser> GetUser() override { return std::nullopt; }

    bool storeStations = true;   // false: station records are read-only, as for a setup that refuses writes
    std::map<std::string, TStationSetup> stations;
    std::map<std::pair<std::string, std::string>, TSensorSetup> sensors;
    std::map<std::string, TComSetup> ports;
    std::map<std::string, std::string> values;
};

} // namespace zk::test
