#pragma once
// A setup server in memory for tests: station, sensor and port records and named values
// ("ERROR" for a missing key); the general, server, data store and poll group records are
// "no value".
#include "core/setup_server.h"
#include "core/text_format.h"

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
        if (auto* st = LastPollOf(key)) return FormatList("%j", {st->LastPoll});
        auto it = values.find(key);
        return it == values.end() ? std::string("ERROR") : it->second;
    }
    bool PutValue(const std::string& key, const std::string& value) override {
        values[key] = value;
        // "Station:S,LastPoll" lands in the station's record, as the setup server keeps it.
        if (auto* st = LastPollOf(key)) {
            std::int32_t t = 0;
            int at = 1;
            if (ScanListAt(value, at, "%j", {&t})) st->LastPoll = t;
        }
        return true;
    }
    std::optional<bool> GetFlag(const std::string&) override { return false; }
    bool RenameSensor(const std::string&, const std::string&, const std::string&) override { return false; }
    bool SetupChanged(const std::string&) override { return true; }
    bool UserLogin(const std::string&, const std::string&, const std::string&) override { return true; }
    std::optional<SetupUser> GetUser() override { return std::nullopt; }

    // The station record a "Station:S,LastPoll" key names, if the setup holds it.
    TStationSetup* LastPollOf(const std::string& key) {
        const std::string head = "Station:", tail = ",LastPoll";
        if (key.size() <= head.size() + tail.size() || key.compare(0, head.size(), head) != 0 ||
            key.compare(key.size() - tail.size(), tail.size(), tail) != 0)
            return nullptr;
        auto it = stations.find(key.substr(head.size(), key.size() - head.size() - tail.size()));
        return it == stations.end() ? nullptr : &it->second;
    }

    bool storeStations = true;   // false: station records are read-only, as for a setup that refuses writes
    std::map<std::string, TStationSetup> stations;
    std::map<std::pair<std::string, std::string>, TSensorSetup> sensors;
    std::map<std::string, TComSetup> ports;
    std::map<std::string, std::string> values;
};

} // namespace zk::test
