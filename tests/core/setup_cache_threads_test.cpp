// The setup cache with port workers reading side by side while this server writes a station's
// last poll and the setup is reloaded and read again in pages: every answer is one the setup server gave, and once the
// writes are over the cache never keeps a record older than the last write.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/program_time.h"
#include "core/setup_cache.h"
#include "core/setup_records.h"
#include "core/text_format.h"
#include "tests/support/memory_setup_server.h"

namespace zk {
namespace {

// The setup server answers one call at a time, as the bus connection does.
class OneCallAtATime final : public ISetupServer {
    template <typename F>
    auto Locked(F&& f) {
        std::lock_guard lock(mutex_);
        return f();
    }
    ISetupServer& server_;
    std::mutex mutex_;

public:
    explicit OneCallAtATime(ISetupServer& server) : server_(server) {}
    std::optional<SetupArray> GetGeneral() override { return Locked([&] { return server_.GetGeneral(); }); }
    std::optional<SetupArray> GetServer() override { return Locked([&] { return server_.GetServer(); }); }
    std::optional<SetupArray> GetDataServer() override { return Locked([&] { return server_.GetDataServer(); }); }
    std::optional<SetupArray> GetStation(const std::string& s) override { return Locked([&] { return server_.GetStation(s); }); }
    std::optional<SetupArray> GetSensor(const std::string& st, const std::string& s) override {
        return Locked([&] { return server_.GetSensor(st, s); });
    }
    std::optional<SetupArray> GetCom(const std::string& p) override { return Locked([&] { return server_.GetCom(p); }); }
    std::optional<SetupArray> GetPollGroup(const std::string& n) override { return Locked([&] { return server_.GetPollGroup(n); }); }
    bool PutGeneral(const SetupArray& a) override { return Locked([&] { return server_.PutGeneral(a); }); }
    bool PutServer(const SetupArray& a) override { return Locked([&] { return server_.PutServer(a); }); }
    bool PutStation(const std::string& s, const SetupArray& a) override { return Locked([&] { return server_.PutStation(s, a); }); }
    bool PutSensor(const std::string& st, const std::string& s, const SetupArray& a) override {
        return Locked([&] { return server_.PutSensor(st, s, a); });
    }
    std::optional<std::string> GetValue(const std::string& k) override { return Locked([&] { return server_.GetValue(k); }); }
    bool PutValue(const std::string& k, const std::string& v) override { return Locked([&] { return server_.PutValue(k, v); }); }
    std::optional<bool> GetFlag(const std::string& k) override { return Locked([&] { return server_.GetFlag(k); }); }
    bool RenameSensor(const std::string& s, const std::string& o, const std::string& n) override {
        return Locked([&] { return server_.RenameSensor(s, o, n); });
    }
    bool SetupChanged(const std::string& i) override { return Locked([&] { return server_.SetupChanged(i); }); }
    bool UserLogin(const std::string& i, const std::string& u, const std::string& a) override {
        return Locked([&] { return server_.UserLogin(i, u, a); });
    }
    std::optional<SetupUser> GetUser() override { return Locked([&] { return server_.GetUser(); }); }
    // A listing of the one station in a page of its own.
    std::optional<std::vector<SetupRecordEntry>> ListRecords(SetupRecordKind kind, const std::string& after,
                                                             const std::string&) override {
        return Locked([&] {
            std::vector<SetupRecordEntry> page;
            if (kind == SetupRecordKind::Station && after.empty()) page.push_back({"ST1", "", *server_.GetStation("ST1")});
            return page;
        });
    }
};

std::int32_t LastPollOf(const std::optional<SetupArray>& record) {
    return std::get<std::int32_t>((*record)[SetupFieldIndex(SetupRecordKind::Station, "LastPoll")]);
}

TEST(SetupCacheThreads, ReadersWritersAndReloadsNeverLeaveAStaleRecord) {
    test::MemorySetupServer memory;
    TStationSetup st;
    st.Name = st.RtuName = st.Addresses = "ST1";
    st.Ports = "COM1";
    memory.stations["ST1"] = st;
    memory.values["UNITS,A1"] = "ST1";
    OneCallAtATime server(memory);
    TSetupCache cache(server);

    constexpr std::int32_t kWrites = 300;
    std::atomic<bool> writing{true};
    std::atomic<int> wrongAnswers{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            std::int32_t seen = 0;
            while (writing) {
                const auto record = cache.GetStation("ST1");
                // Last polls only move forward; a reader never sees one go back.
                const std::int32_t lastPoll = LastPollOf(record);
                if (lastPoll < seen) ++wrongAnswers;
                seen = lastPoll;
                if (cache.GetValue("UNITS,A1") != "ST1") ++wrongAnswers;
            }
        });
    }
    std::thread writer([&] {
        for (std::int32_t t = 1; t <= kWrites; ++t) {
            cache.PutValue("Station:ST1,LastPoll", FormatList("%j", {ProgramTime{t}}));
            if (t % 50 == 0) cache.Forget();   // a setup reload
            if (t % 20 == 0) cache.Preload();  // the records read again in pages after a load
        }
        writing = false;
    });
    writer.join();
    for (auto& reader : readers) reader.join();

    EXPECT_EQ(wrongAnswers.load(), 0);
    EXPECT_EQ(LastPollOf(cache.GetStation("ST1")), kWrites) << "the cache kept a record from before the last write";
    cache.WaitPreloaded();
    EXPECT_EQ(LastPollOf(cache.GetStation("ST1")), kWrites) << "a preload kept a record from before the last write";
}

} // namespace
} // namespace zk
