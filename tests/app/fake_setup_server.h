/*
 * An in-memory ISetupServer whose answers come from public fields a test sets directly, paired
 * with an ISetupConnection that hands that server (or null) to the connect callback. The record
 * getters answer nullopt once the matching optional field is reset. Station lookups count every
 * call and can act as if the call went unanswered. The "SetupLoad" value answers "LOADING" a
 * chosen number of times before "OK" and runs a hook on each query. Every Put call returns true,
 * and PutValue writes into the same map that GetValue reads.
 */
#pragma once
// An in-memory setup server for lifecycle tests that need to steer answers the real one
// would not give (a setup that never finishes loading, missing records).
#include <map>
#include <optional>
#include <string>

#include "app/rtu_lifecycle.h"
#include "core/setup_server.h"

namespace zk::test {

class FakeSetupServer final : public ISetupServer {
public:
    std::optional<TGeneralSetup> general = TGeneralSetup{};
    std::optional<TVUVAzevarSetup> server = TVUVAzevarSetup{};
    std::optional<TDataServerSetup> dataServer = TDataServerSetup{};
    std::map<std::string, std::string> values;  // key -> answer; absent keys answer "ERROR"
    // Each "SetupLoad" query decrements this while it is positive: 3 gives "LOADING" three times,
    // then "OK" on the fourth query.
    int notLoadedAnswers = 0;                   // "SetupLoad" answers before "OK"
    int setupLoadQueries = 0;
    // An empty function is skipped; otherwise it runs on every "SetupLoad" query before the answer
    // is chosen, so a test can act while the caller still waits.
    std::function<void()> onSetupLoadQuery;

    std::optional<SetupArray> GetGeneral() override { return general ? std::optional(ToArray(*general)) : std::nullopt; }
    std::optional<SetupArray> GetServer() override { return server ? std::optional(ToArray(*server)) : std::nullopt; }
    std::optional<SetupArray> GetDataServer() override {
        return dataServer ? std::optional(ToArray(*dataServer)) : std::nullopt;
    }
    std::map<std::string, TStationSetup> stations;
    int stationQueries = 0;
    bool unreachable = false;
    std::optional<SetupArray> GetStation(const std::string& name) override {
        ++stationQueries;
        if (unreachable) return std::nullopt;  // the call went unanswered
        auto it = stations.find(name);
        // An unknown name gives an empty record rather than nullopt, which keeps "not found" apart
        // from an unanswered call.
        return it == stations.end() ? SetupArray{} : ToArray(it->second);
    }
    std::optional<SetupArray> GetSensor(const std::string&, const std::string&) override { return SetupArray{}; }
    std::optional<SetupArray> GetCom(const std::string&) override { return SetupArray{}; }
    std::optional<SetupArray> GetPollGroup(const std::string&) override { return SetupArray{}; }
    bool PutGeneral(const SetupArray&) override { return true; }
    bool PutServer(const SetupArray&) override { return true; }
    bool PutStation(const std::string&, const SetupArray&) override { return true; }
    bool PutSensor(const std::string&, const std::string&, const SetupArray&) override { return true; }
    std::optional<std::string> GetValue(const std::string& key) override {
        if (key == "SetupLoad") {
            ++setupLoadQueries;
            // setupLoadQueries already counts this query when the hook runs, so a hook checking
            // for 3 fires on the third query.
            if (onSetupLoadQuery) onSetupLoadQuery();
            if (notLoadedAnswers > 0) {
                --notLoadedAnswers;
                return std::string("LOADING");
            }
            return std::string("OK");
        }
        auto it = values.find(key);
        return it == values.end() ? std::string("ERROR") : it->second;
    }
    bool PutValue(const std::string& key, const std::string& value) override {
        values[key] = value;
        return true;
    }
    std::optional<bool> GetFlag(const std::string&) override { return false; }
    bool RenameSensor(const std::string&, const std::string&, const std::string&) override { return true; }
    bool SetupChanged(const std::string&) override { return true; }
    bool UserLogin(const std::string&, const std::string&, const std::string&) override { return true; }
    std::optional<SetupUser> user = SetupUser{"NONE", ""};
    std::optional<SetupUser> GetUser() override { return user; }
};

// Hands out the fake (or nothing, for a setup server that is not there).
class FakeSetupConnection final : public ISetupConnection {
public:
    explicit FakeSetupConnection(ISetupServer* server) : server_(server) {}
    // The callback runs synchronously inside Connect, and it receives nullptr when the connection
    // was built with a null server.
    void Connect(IExecutor&, std::function<void(ISetupServer*)> connected) override { connected(server_); }
    void Release() override { ++releases; }
    void Restart(IExecutor&, std::function<void(bool)> done) override {
        ++restarts;
        // The result is reported synchronously, before Restart returns.
        done(restartWorks);
    }
    int releases = 0;
    int restarts = 0;
    bool restartWorks = true;

private:
    ISetupServer* server_;
};

} // namespace zk::test
