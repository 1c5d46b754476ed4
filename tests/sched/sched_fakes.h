/*
 * Test doubles that stand in for what the poll scheduler talks to, so a run can be checked without
 * ports, windows or a real server. FakeRunHost answers station lookups, command results and
 * running clients from fields the test fills. It records every lookup, command, status line, table
 * clear and front request, and queues requests in a RecordingPorts of COM1, COM2 and RADIO.
 * FakeScheduleView keeps only the latest texts it was told to show. PollGroupSetupServer returns
 * records from maps and optionals; UseDemoPollGroup fills it with one site, and TestClock lets
 * tests state times in program time.
 */
#pragma once
// Doubles for the scheduler's surroundings: a run host with a station table that records what
// it is asked, a schedule panel that keeps its texts, a setup server holding poll groups, and
// a fake clock set in program time.
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/poll_group.h"
#include "app/poll_scheduler.h"
#include "core/list_helpers.h"
#include "core/setup_server.h"
#include "core/tag_database.h"
#include "platform/clock.h"
#include "tests/frontends/frontends_fakes.h"

namespace zk::test {

// A fake clock read as program time. Advance moves ticks and wall clock together; SetTime
// moves only the wall clock, as an operator setting the clock would.
struct TestClock {
    FakeClock fake;
    ProgramTime Now() const { return SecondsNow(fake); }
    // The wall clock is shifted by the gap between the wanted and the current program time while
    // ticks stay put; going from 10:00:30 to 13:00:15 moves the wall by 10785 s.
    void SetTime(ProgramTime t) { fake.SetWall(fake.WallNow() + std::chrono::seconds(t - Now())); }
    void Advance(int seconds) { fake.Advance(std::chrono::seconds(seconds)); }
};

// The RTU name and address are the station's own name, and the ack delay and response timeout are
// set as the texts 2 and 10; pollType is narrowed to a byte, so callers keep it within 0..255.
inline TStationSetup Station(const std::string& name, const std::string& ports, int pollType) {
    TStationSetup s;
    s.Name = name;
    s.RtuName = name;
    s.Ports = ports;
    s.Addresses = name;
    s.AckDelays = "2";
    s.ResponseTimeouts = "10";
    s.PollType = static_cast<std::uint8_t>(pollType);
    return s;
}

class FakeRunHost final : public IPollRunHost {
public:
    FakeRunHost() : ports({"COM1", "COM2", "RADIO"}) {}

    // The lookup is recorded before the search, so failed lookups and the broadcast lookup of *
    // show up too; the key is upper-cased as in Add, so a name matches in any letter case.
    bool FindStation(const std::string& station, TStationSetup& out) override {
        lookups.push_back(station);
        auto it = stations.find(UpperCase(station));
        if (it == stations.end()) return false;
        out = it->second;
        return true;
    }
    // Only a port named MODBUS1, in any letter case, reports no RLP, and stations on it are
    // skipped by the runner.
    bool PortUsesRlp(const std::string& port) override { return !SameText(port, "MODBUS1"); }
    bool ExecuteCommand(const std::string& command, const std::string& value) override {
        commands.push_back(command + "=" + value);
        return commandResult;
    }
    // The program name is upper-cased before the lookup, so tests put upper-case names into
    // running.
    bool ClientRunning(const std::string& program) override { return running.count(UpperCase(program)) > 0; }
    void ClearRatingTables() override { ++tableClears; }
    IPortDirectory* Ports() override { return &ports; }
    void PostStatus(const std::string& text) override { lines.push_back(text); }
    void BringStatusToFront() override { ++fronts; }
    ISetupServer* SetupServer() override { return setup; }
    // The server name ZKRTU here is the same one GroupSetup writes into every group's Server.
    SetupDefaults Defaults() override { return SetupDefaults{"/tmp/", 0, "ZKRTU"}; }
    // Anything left on any port counts as pending, so $ISPOLLING only turns NO after the queues
    // are emptied.
    bool AnyRequestsQueued() override { return ports.Queued() > 0; }
    TZKDataBase* Data() override { return data; }

    // Stored under the upper-cased name, so adding the same name again replaces the earlier
    // station.
    void Add(const TStationSetup& s) { stations[UpperCase(s.Name)] = s; }
    // Every queued request of every port, in queueing order per port.
    std::vector<TRtuMsg*> Requests(const std::string& port = "COM1") {
        std::vector<TRtuMsg*> out;
        for (auto& r : ports.Monitor(port).requests) out.push_back(r.get());
        return out;
    }
    void ClearRequests() {
        // Only the queues are emptied, so Queued() restarts from zero; lookups, lines and commands
        // keep their records.
        for (auto& [name, m] : ports.monitors) m->requests.clear();
    }

    RecordingPorts ports;
    std::map<std::string, TStationSetup> stations;
    std::vector<std::string> lookups;
    std::vector<std::string> commands;
    // Returned by ExecuteCommand for every command; set it to false to make each control command
    // fail.
    bool commandResult = true;
    std::set<std::string> running;
    int tableClears = 0;
    std::vector<std::string> lines;
    int fronts = 0;
    // Both pointers start out null, and SetupServer and Data hand them out unchanged.
    ISetupServer* setup = nullptr;
    TZKDataBase* data = nullptr;
};

// Each Show call overwrites the previous text, so a test sees what the last refresh wrote;
// warnings pile up, and the last Ignore callback is kept so the test can act as the operator.
class FakeScheduleView final : public IScheduleView {
public:
    bool StatusWindowOpen() const override { return open; }
    void ShowNextGroup(const std::string& g, const std::string& t) override {
        group = g;
        time = t;
    }
    void ShowNextStations(const std::vector<std::string>& s) override { stations = s; }
    void ShowNextPollPanel(const std::string& text) override { panel = text; }
    void WarnStatusClosed(const std::string& text, std::function<void()> ignoreIt) override {
        warnings.push_back(text);
        ignore = std::move(ignoreIt);
    }
    // Fixed lines, newest first, which PollInfo("STATUS") joins with CRLF after each line.
    std::vector<std::string> StatusLines() const override { return {"newest", "oldest"}; }

    // A test clears this to stand for a closed status window; the next tick then warns and stops
    // scheduling.
    bool open = true;
    std::string group, time, panel;
    std::vector<std::string> stations;
    std::vector<std::string> warnings;
    std::function<void()> ignore;
};

// Poll group records by number, and when set the general and server records and stations;
// every other record is absent.
class PollGroupSetupServer final : public ISetupServer {
public:
    // Keyed by the group number as text, exactly as it is written in the server's PollGroups list.
    std::map<std::string, TPollGroupSetup> groups;
    std::optional<TGeneralSetup> general;
    std::optional<TVUVAzevarSetup> server;
    std::map<std::string, TStationSetup> stations;
    // An unset record comes back as an empty array rather than as no value at all.
    std::optional<SetupArray> GetGeneral() override { return general ? ToArray(*general) : SetupArray{}; }
    std::optional<SetupArray> GetServer() override { return server ? ToArray(*server) : SetupArray{}; }
    std::optional<SetupArray> GetDataServer() override { return SetupArray{}; }
    std::optional<SetupArray> GetStation(const std::string& name) override {
        // The station key must match exactly here, unlike FakeRunHost's upper-cased table.
        auto it = stations.find(name);
        return it == stations.end() ? SetupArray{} : ToArray(it->second);
    }
    std::optional<SetupArray> GetSensor(const std::string&, const std::string&) override { return SetupArray{}; }
    std::optional<SetupArray> GetCom(const std::string&) override { return SetupArray{}; }
    std::optional<SetupArray> GetPollGroup(const std::string& number) override {
        auto it = groups.find(number);
        return it == groups.end() ? SetupArray{} : ToArray(it->second);
    }
    bool PutGeneral(const SetupArray&) override { return true; }
    bool PutServer(const SetupArray&) override { return true; }
    bool PutStation(const std::string&, const SetupArray&) override { return true; }
    bool PutSensor(const std::string&, const std::string&, const SetupArray&) override { return true; }
    // Only SetupLoad reads OK; every other key reads ERROR.
    std::optional<std::string> GetValue(const std::string& key) override {
        return key == "SetupLoad" ? std::string("OK") : std::string("ERROR");
    }
    bool PutValue(const std::string&, const std::string&) override { return true; }
    std::optional<bool> GetFlag(const std::string&) override { return false; }
    bool RenameSensor(const std::string&, const std::string&, const std::string&) override { return true; }
    bool SetupChanged(const std::string&) override { return true; }
    bool UserLogin(const std::string&, const std::string&, const std::string&) override { return true; }
    std::optional<SetupUser> GetUser() override { return SetupUser{"NONE", ""}; }
};

// Interval and offset are in seconds (60 is every minute, 600 is ten past). Every group starts out
// owned by ZKRTU, so a test changes Server to hand a group to another server.
inline TPollGroupSetup GroupSetup(const std::string& name, const std::string& stations, int interval, int offset) {
    TPollGroupSetup g;
    g.Name = name;
    g.Stations = stations;
    g.Interval = interval;
    g.Offset = offset;
    g.Server = "ZKRTU";
    return g;
}

// The demo's site: ST1 and ST2 on COM1, poll group 1 "DEMO" polling both every minute.
inline void UseDemoPollGroup(PollGroupSetupServer& setup) {
    setup.general = TGeneralSetup{};
    setup.general->ServerName = "ZKRTU";
    setup.general->Stations = "ST1,ST2";
    setup.server = TVUVAzevarSetup{};
    setup.server->PollGroups = "1";
    setup.server->Ports = "COM1";
    // Poll type 3 gives a CURRENT poll, so each demo run queues POLL,ST1,CURRENT and
    // POLL,ST2,CURRENT.
    setup.stations["ST1"] = Station("ST1", "COM1", 3);
    setup.stations["ST2"] = Station("ST2", "COM1", 3);
    setup.groups["1"] = GroupSetup("DEMO", "ST1,ST2", 60, 0);
}

} // namespace zk::test
