// What a poll asks of the setup server, counted on the way there: with the record cache
// (core/setup_cache.h) a poll asks nothing once its records are kept; a write of the station's
// LastPoll makes the next poll read that station's record afresh; a reload asks everything
// again.
#include "tests/runtime/port_station.h"

#include "core/setup_cache.h"
#include "dialogue/parser.h"

#include <gtest/gtest.h>

namespace zk::test {
namespace {

// Passes every call on and writes down which it was.
class CountingSetup final : public ISetupServer {
public:
    explicit CountingSetup(ISetupServer& server) : server_(server) {}
    std::optional<SetupArray> GetGeneral() override { return Count("GetGeneral", server_.GetGeneral()); }
    std::optional<SetupArray> GetServer() override { return Count("GetServer", server_.GetServer()); }
    std::optional<SetupArray> GetDataServer() override { return Count("GetDataServer", server_.GetDataServer()); }
    std::optional<SetupArray> GetStation(const std::string& s) override {
        return Count("GetStation " + s, server_.GetStation(s));
    }
    std::optional<SetupArray> GetSensor(const std::string& st, const std::string& s) override {
        return Count("GetSensor " + st + "." + s, server_.GetSensor(st, s));
    }
    std::optional<SetupArray> GetCom(const std::string& p) override { return Count("GetCom " + p, server_.GetCom(p)); }
    std::optional<SetupArray> GetPollGroup(const std::string& n) override {
        return Count("GetPollGroup " + n, server_.GetPollGroup(n));
    }
    bool PutGeneral(const SetupArray& a) override { return Count("PutGeneral", server_.PutGeneral(a)); }
    bool PutServer(const SetupArray& a) override { return Count("PutServer", server_.PutServer(a)); }
    bool PutStation(const std::string& s, const SetupArray& a) override {
        return Count("PutStation " + s, server_.PutStation(s, a));
    }
    bool PutSensor(const std::string& st, const std::string& s, const SetupArray& a) override {
        return Count("PutSensor " + st + "." + s, server_.PutSensor(st, s, a));
    }
    std::optional<std::string> GetValue(const std::string& k) override { return Count("GetValue " + k, server_.GetValue(k)); }
    bool PutValue(const std::string& k, const std::string& v) override { return Count("PutValue " + k, server_.PutValue(k, v)); }
    std::optional<bool> GetFlag(const std::string& k) override { return Count("GetFlag " + k, server_.GetFlag(k)); }
    bool RenameSensor(const std::string& s, const std::string& o, const std::string& n) override {
        return Count("RenameSensor", server_.RenameSensor(s, o, n));
    }
    bool SetupChanged(const std::string& i) override { return Count("SetupChanged", server_.SetupChanged(i)); }
    bool UserLogin(const std::string& i, const std::string& u, const std::string& a) override {
        return Count("UserLogin", server_.UserLogin(i, u, a));
    }
    std::optional<SetupUser> GetUser() override { return Count("GetUser", server_.GetUser()); }

    std::vector<std::string> calls;

private:
    template <class T>
    T Count(std::string call, T answer) {
        calls.push_back(std::move(call));
        return answer;
    }
    ISetupServer& server_;
};

std::string Joined(const std::vector<std::string>& calls) {
    std::string text;
    for (const std::string& c : calls) text += c + "; ";
    return text;
}

class SetupLookups : public ::testing::Test {
protected:
    // The calls one request makes, from queueing to its final status.
    std::vector<std::string> Calls(int type, const std::string& command) {
        const std::size_t before = counting->calls.size();
        port.Enqueue(type, "ST1", command);
        EXPECT_EQ(port.Run(command), "1") << command;
        return {counting->calls.begin() + static_cast<std::ptrdiff_t>(before), counting->calls.end()};
    }

    FakeClock clock;
    std::unique_ptr<CountingSetup> counting;
    std::unique_ptr<TSetupCache> cache;
    PortWithStations port{clock, "COM7", 7, DemoStations(), {}, [this](ISetupServer& setup) -> ISetupServer* {
                              counting = std::make_unique<CountingSetup>(setup);
                              cache = std::make_unique<TSetupCache>(*counting);
                              return cache.get();
                          }};
};

TEST_F(SetupLookups, APollAsksOnlyForWhatIsNotKept) {
    for (const char* name : {"STAGE", "RAIN", "BATT"}) {
        TSensorSetup sensor;
        sensor.Station = "ST1";
        sensor.Name = name;
        sensor.Equation = "X*0.01";
        port.setup.sensors[{"ST1", name}] = sensor;
    }
    // The first poll fetches the station, its reported sensors and the keyed values they
    // need: what every poll asked before the records were kept.
    const std::vector<std::string> first = Calls(mtPollCurrent, "POLL,ST1,CURRENT");
    EXPECT_GE(first.size(), 4u) << Joined(first);
    EXPECT_NE(std::find(first.begin(), first.end(), "GetStation ST1"), first.end()) << Joined(first);
    EXPECT_NE(std::find(first.begin(), first.end(), "GetSensor ST1.STAGE"), first.end()) << Joined(first);
    // The next polls ask nothing.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Joined(Calls(mtPollCurrent, "POLL,ST1,CURRENT")), "");
    EXPECT_NE(port.Data("ST1.STAGE"), "<none>");

    // A date poll moves LastPoll: it writes it, and the poll after it reads the station's
    // record again (and only that), so it asks from the new LastPoll.
    port.setup.stations["ST1"].LastPoll = SecondsNow(clock) - 3600;
    cache->Forget();
    Calls(mtPollCurrent, "POLL,ST1,CURRENT");
    const std::vector<std::string> date = Calls(mtPollDate, "POLL,ST1,DATE");
    EXPECT_EQ(std::count(date.begin(), date.end(), "PutValue Station:ST1,LastPoll"),
              std::count_if(date.begin(), date.end(), [](const std::string& c) { return c.rfind("Put", 0) == 0; }));
    EXPECT_GE(date.size(), 1u) << Joined(date);
    const ProgramTime moved = port.setup.stations["ST1"].LastPoll;
    EXPECT_GT(moved, SecondsNow(clock) - 3600);
    EXPECT_EQ(Joined(Calls(mtPollCurrent, "POLL,ST1,CURRENT")), "GetStation ST1; ");

    // A reload of the setup asks for everything again.
    cache->Forget();
    EXPECT_EQ(Calls(mtPollCurrent, "POLL,ST1,CURRENT").size(), first.size());
}

// The cache answers exactly what the setup server answered: packed records come back whole,
// a key is kept per spelling, and writes drop what they may change.
TEST(SetupCache, AnswersWhatTheServerAnsweredAndDropsWhatAWriteChanges) {
    MemorySetupServer memory;
    TStationSetup st = StationOn("ST1", "COM1");
    st.IpAddress = "10.0.0.1";
    st.LastPoll = -5;
    memory.stations["ST1"] = st;
    TSensorSetup sensor;
    sensor.Station = "ST1";
    sensor.Name = "STAGE";
    sensor.Equation = "X*0.01";
    sensor.HighLimit = 2.5f;
    memory.sensors[{"ST1", "STAGE"}] = sensor;
    memory.values["UNITS,A1"] = "ST1";
    CountingSetup counting(memory);
    TSetupCache cache(counting);

    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(cache.GetStation("ST1"), memory.GetStation("ST1"));
        EXPECT_EQ(cache.GetSensor("ST1", "STAGE"), memory.GetSensor("ST1", "STAGE"));
        EXPECT_EQ(cache.GetStation("NOSUCH"), SetupArray{});  // "no such record" is an answer too
        EXPECT_EQ(cache.GetValue("UNITS,A1"), "ST1");
        EXPECT_EQ(cache.GetValue("UNITS,NONE"), "ERROR");
        EXPECT_EQ(cache.GetCom("COM9"), std::nullopt);  // a failed call is never kept
    }
    EXPECT_EQ(counting.calls.size(), 7u) << Joined(counting.calls);
    EXPECT_EQ(cache.GetValue("units,a1"), memory.GetValue("units,a1"));  // another spelling is asked for itself
    EXPECT_EQ(counting.calls.back(), "GetValue units,a1");

    // A field written by key drops its record and every spelling of the key.
    counting.calls.clear();
    ASSERT_TRUE(cache.PutValue("Station:ST1,LastPoll", FormatList("%j", {ProgramTime{1000}})));
    EXPECT_EQ(std::get<std::int32_t>((*cache.GetStation("ST1"))[SetupFieldIndex(SetupRecordKind::Station, "LastPoll")]),
              1000);
    cache.GetSensor("ST1", "STAGE");
    cache.PutValue("UNITS,A1", "ST2");
    EXPECT_EQ(cache.GetValue("UNITS,A1"), "ST2");
    EXPECT_EQ(cache.GetValue("Units,A1"), memory.GetValue("Units,A1"));
    EXPECT_EQ(Joined(counting.calls), "PutValue Station:ST1,LastPoll; GetStation ST1; PutValue UNITS,A1; "
                                      "GetValue UNITS,A1; GetValue Units,A1; ");
    EXPECT_EQ(cache.GetValue("SetupLoad"), "ERROR");
    EXPECT_EQ(cache.GetValue("SetupLoad"), "ERROR");
    EXPECT_EQ(counting.calls.size(), 7u);  // "SetupLoad" is always asked
}

} // namespace
} // namespace zk::test
