// The outage copy of a shared setup: a primary the test can take away (a real SQLite store
// behind a switch), the copy a real SQLite file, reconnects on the manual executor.
#include "tools/zksetup/fallback_setup_store.h"
#include "tools/zksetup/sqlite_setup_store.h"
#include "tests/setup/switched_setup_store.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace zk {
namespace {

using test::Blank;
using test::Station;
using test::Switch;
using test::SwitchedStore;

// SetUp seeds the shared database with station S1 marked "before", sensor S1/T1, value K and a
// user, and gives each test a fresh temporary directory holding both the database and the copy.
class FallbackStore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        database_ = std::make_unique<SqliteSetupStore>(dir_.filePath("shared.db").toStdString());
        database_->PutRecord(Station("S1", "before"));
        database_->PutRecord({SetupRecordKind::Sensor, "S1", "T1", Blank(SetupRecordKind::Sensor)});
        database_->PutValue("K", "before");
        database_->PutUser({"Before", "a1"});
    }

    // Every call builds a new fallback store over the same copy path, so a copy left by one Open
    // is seen by the next. The probe also counts Refusing as reachable, while open counts each
    // attempt and records its tick, then throws the unreachable error in either gone mode.
    std::unique_ptr<FallbackSetupStore> Open() {
        FallbackSetupStore::Hooks hooks;
        hooks.probe = [this] { return sw_.mode == Switch::Mode::Up || sw_.mode == Switch::Mode::Refusing; };
        hooks.state = [this](bool up, const std::string& text) { states_.emplace_back(up, text); };
        hooks.contentChanged = [this] { ++changed_; };
        hooks.report = [this](const std::string& line) { reports_.push_back(line); };
        auto open = [this]() -> std::unique_ptr<ISetupStore> {
            ++sw_.opens;
            sw_.openTicks.push_back(executor_.Clock().TickCount());
            if (sw_.mode == Switch::Mode::Gone || sw_.mode == Switch::Mode::GoneQuietly)
                throw SetupStoreUnreachable("could not connect to server: Connection refused");
            return std::make_unique<SwitchedStore>(*database_, sw_);
        };
        return std::make_unique<FallbackSetupStore>(open, CopyPath(), executor_, std::move(hooks));
    }
    std::string CopyPath() const { return dir_.filePath("copy.db").toStdString(); }
    // Reads what the copy file holds at this moment, through a store of its own rather than
    // through the fallback.
    SetupContent CopyNow() { return SqliteSetupStore(CopyPath(), SqliteSetupStore::Missing::Refuse).Snapshot(); }
    // Changes the shared database behind the fallback's back (another server's write).
    void ChangeElsewhere(const std::string& mark) {
        database_->PutRecord(Station("S1", mark));
        database_->PutValue("K", mark);
        database_->PutUser({mark, "a2"});
    }

    QTemporaryDir dir_;
    std::unique_ptr<SqliteSetupStore> database_;
    Switch sw_;
    ManualExecutor executor_;
    std::vector<std::pair<bool, std::string>> states_;
    std::vector<std::string> reports_;
    int changed_ = 0;
};

// Returns the first field of a record, or "none" when there is no record.
std::string Mark(const std::optional<SetupArray>& a) { return a ? std::get<std::string>((*a)[0]) : "none"; }

struct ReadCase {
    const char* name;
    std::function<std::string(ISetupStore&)> read;
};
// Each case reads the mark through a different method. The cases take element 0 of ListRecords,
// ListValues and the snapshot, so they rely on the database holding a single station and a single
// value, as the read test sets up.
const std::vector<ReadCase> kReads{
    {"GetRecord", [](ISetupStore& s) { return Mark(s.GetRecord(SetupRecordKind::Station, "S1")); }},
    {"ListRecords", [](ISetupStore& s) { return std::get<std::string>(s.ListRecords(SetupRecordKind::Station)[0].Data[0]); }},
    {"GetValue", [](ISetupStore& s) { return s.GetValue("K").value_or("none"); }},
    {"ListValues", [](ISetupStore& s) { return s.ListValues().at(0).second; }},
    {"GetUser", [](ISetupStore& s) { return s.GetUser().User; }},
    {"Snapshot", [](ISetupStore& s) { return std::get<std::string>(s.Snapshot().Records.at(0).Data[0]); }},
};

struct WriteCase {
    const char* name;
    std::function<void(ISetupStore&)> write;
};
// Each case changes the shared content in a different way; RenameSensor needs sensor S1/T1 to
// exist, which the write test seeds before each case.
const std::vector<WriteCase> kWrites{
    {"PutRecord", [](ISetupStore& s) { s.PutRecord(Station("S9", "new")); }},
    {"PutValue", [](ISetupStore& s) { s.PutValue("K9", "new"); }},
    {"PutUser", [](ISetupStore& s) { s.PutUser({"New", "a3"}); }},
    {"RenameSensor", [](ISetupStore& s) { EXPECT_TRUE(s.RenameSensor("S1", "T1", "T2")); }},
    {"ReplaceAll", [](ISetupStore& s) { s.ReplaceAll({{Station("S7", "new")}, {}, SetupUser{"New", "a3"}}); }},
};

// When reachable, reads see a change made elsewhere after opening ("after"); while away they see
// the copy, which still holds "before".
TEST_F(FallbackStore, ReadsComeFromTheDatabaseWhileReachableAndFromTheCopyWhileAway) {
    for (const auto& c : kReads) {
        SCOPED_TRACE(c.name);
        sw_ = {};
        database_->ReplaceAll({{Station("S1", "before")}, {{"K", "before"}}, SetupUser{"before", "a1"}});
        auto store = Open();
        // A reconnect refreshes the copy, so at the end of each pass the database is set back to
        // "before", Refresh copies that into the copy, and then "after" is written again; the next
        // outage mode therefore starts from the same split between database and copy.
        ChangeElsewhere("after");
        EXPECT_EQ(c.read(*store), "after");
        for (auto mode : {Switch::Mode::Gone, Switch::Mode::GoneQuietly}) {
            sw_.mode = mode;
            EXPECT_EQ(c.read(*store), "before") << "answered from the copy";
            EXPECT_EQ(store->CurrentState(), FallbackSetupStore::State::Away);
            sw_.mode = Switch::Mode::Up;
            executor_.AdvanceTime(std::chrono::seconds(1));
            ASSERT_EQ(store->CurrentState(), FallbackSetupStore::State::Reachable);
            ChangeElsewhere("before");
            store->Refresh();
            ChangeElsewhere("after");
        }
    }
}

// The cases are run against a reachable store and against a store that has noticed an outage.
TEST_F(FallbackStore, WritesReachBothWhileReachableAndNeitherWhileAway) {
    for (const auto& c : kWrites) {
        for (bool away : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (away ? " away" : " reachable"));
            sw_ = {};
            database_->ReplaceAll(
                {{Station("S1", "before"), {SetupRecordKind::Sensor, "S1", "T1", Blank(SetupRecordKind::Sensor)}},
                 {{"K", "before"}},
                 SetupUser{"before", "a1"}});
            auto store = Open();
            if (away) {
                sw_.mode = Switch::Mode::Gone;
                // The read makes the store notice the outage before the write is tried.
                store->GetValue("K");
                ASSERT_EQ(store->CurrentState(), FallbackSetupStore::State::Away);
            }
            const SetupContent before = database_->Snapshot();
            if (away) {
                try {
                    c.write(*store);
                    ADD_FAILURE() << "stored while away";
                } catch (const SetupStoreError& e) {
                    // rfind with position 0 checks that the message starts with the unreachable
                    // prefix.
                    EXPECT_EQ(std::string(e.what()).rfind(kSetupUnreachablePrefix, 0), 0u) << e.what();
                }
                EXPECT_TRUE(SameSetupContent(database_->Snapshot(), before));
                EXPECT_TRUE(SameSetupContent(CopyNow(), before));
            } else {
                c.write(*store);
                EXPECT_FALSE(SameSetupContent(database_->Snapshot(), before));
                // After a write while reachable, the copy matches the database in full, not only
                // the changed field.
                EXPECT_TRUE(SameSetupContent(CopyNow(), database_->Snapshot())) << "the copy follows";
            }
        }
    }
}

// In Refusing mode the probe still succeeds, so a refused statement reaches the caller with the
// database's own message, with no state change, no report and an unchanged copy.
TEST_F(FallbackStore, ARefusedStatementIsTheCallersErrorNotAnOutage) {
    auto store = Open();
    sw_.mode = Switch::Mode::Refusing;
    EXPECT_THROW(store->GetValue("K"), SetupStoreError);
    try {
        store->PutValue("K", "x");
        ADD_FAILURE() << "stored";
    } catch (const SetupStoreError& e) {
        EXPECT_STREQ(e.what(), "permission denied for table setup_records");
    }
    EXPECT_EQ(store->CurrentState(), FallbackSetupStore::State::Reachable);
    EXPECT_TRUE(states_.empty());
    EXPECT_EQ(CopyNow().Values, (std::vector<std::pair<std::string, std::string>>{{"K", "before"}}));
}

// Tick counts are in milliseconds (one second gives a gap of 1000). The first gap is measured from
// the moment of the loss and openTicks[0] is the first open, so only retries are counted. Doubling
// from 1 s gives attempts at 1, 3, 7, 15, 31 and 63 s; from there the gap is capped at 60 s,
// giving 123, 183 and 243 s, and the next attempt, at 303 s, falls outside five minutes.
TEST_F(FallbackStore, ReconnectsWithBackOffFromOneSecondDoublingToSixty) {
    auto store = Open();
    sw_.mode = Switch::Mode::Gone;
    store->GetValue("K");
    const std::uint32_t lost = executor_.Clock().TickCount();
    executor_.AdvanceTime(std::chrono::minutes(5));
    std::vector<std::uint32_t> gaps;
    std::uint32_t last = lost;
    for (std::size_t i = 1; i < sw_.openTicks.size(); ++i) {
        gaps.push_back(TicksSince(last, sw_.openTicks[i]));
        last = sw_.openTicks[i];
    }
    // Attempts at 1, 3, 7, 15, 31, 63, 123, 183, 243 s: nine in five minutes.
    EXPECT_EQ(gaps, (std::vector<std::uint32_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
    // Nine failed attempts still produce only the single state for the loss.
    ASSERT_EQ(states_.size(), 1u);
    EXPECT_EQ(reports_.size(), 1u) << "one line per change of reachability, not per attempt";

    sw_.mode = Switch::Mode::Up;
    executor_.AdvanceTime(std::chrono::seconds(60));
    ASSERT_EQ(store->CurrentState(), FallbackSetupStore::State::Reachable);
    // A new outage starts the schedule from one second again.
    sw_.mode = Switch::Mode::Gone;
    store->GetValue("K");
    // After a recovery the back-off starts over: no attempt at 999 ms, exactly one at 1000 ms.
    const int opens = sw_.opens;
    executor_.AdvanceTime(std::chrono::milliseconds(999));
    EXPECT_EQ(sw_.opens, opens);
    executor_.AdvanceTime(std::chrono::milliseconds(1));
    EXPECT_EQ(sw_.opens, opens + 1);
}

// Each pass resets the counters and the switch, so the two passes are checked independently.
TEST_F(FallbackStore, ReconnectRefreshesTheCopyAndSignalsAChangeOnlyWhenItDiffers) {
    for (bool changedWhileAway : {false, true}) {
        SCOPED_TRACE(changedWhileAway ? "changed while away" : "unchanged");
        states_.clear();
        reports_.clear();
        changed_ = 0;
        sw_ = {};
        auto store = Open();
        sw_.mode = Switch::Mode::Gone;
        store->ListValues();
        if (changedWhileAway) ChangeElsewhere("while away");
        sw_.mode = Switch::Mode::Up;
        executor_.AdvanceTime(std::chrono::seconds(1));
        // The content-change hook fires only when the content fetched on reconnect differs from
        // the copy, but the copy matches the database in both cases.
        EXPECT_EQ(changed_, changedWhileAway ? 1 : 0);
        EXPECT_TRUE(SameSetupContent(CopyNow(), database_->Snapshot()));
        ASSERT_EQ(states_.size(), 2u);
        EXPECT_FALSE(states_[0].first);
        EXPECT_EQ(states_[0].second.rfind("Setup database unreachable (could not connect to server: No such file", 0), 0u)
            << states_[0].second;
        EXPECT_NE(states_[0].second.find("): answering from the local copy of "), std::string::npos);
        EXPECT_NE(states_[0].second.find("; changes are refused until it is back"), std::string::npos);
        EXPECT_EQ(states_[1], (std::pair<bool, std::string>{true, "Setup database reachable again"}));
        EXPECT_EQ(reports_, (std::vector<std::string>{states_[0].second, states_[1].second}));
        // After a successful reconnect no further retry may remain queued on the executor.
        EXPECT_EQ(executor_.PendingCount(), 0u) << "no retry left behind";
        ChangeElsewhere("before");
    }
}

// With no copy on disk, an outage at start-up is fatal and the message names the copy path. After
// that, one reachable Open leaves a copy behind, and a later start during an outage answers reads
// from it and refuses writes.
TEST_F(FallbackStore, StartsFromTheCopyWhenTheDatabaseIsAwayAndFailsWithoutOne) {
    sw_.mode = Switch::Mode::Gone;
    try {
        Open();
        ADD_FAILURE() << "started without database or copy";
    } catch (const SetupStoreError& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string(kSetupUnreachablePrefix) + "could not connect to server: Connection refused; and there is " +
                      "no local copy at " + CopyPath() + " to answer from, so zksetup cannot start");
    }
    sw_.mode = Switch::Mode::Up;
    Open().reset();  // leaves the copy
    ChangeElsewhere("after");
    sw_.mode = Switch::Mode::Gone;
    auto store = Open();
    EXPECT_EQ(store->CurrentState(), FallbackSetupStore::State::Away);
    EXPECT_EQ(store->GetValue("K"), "before");
    EXPECT_THROW(store->PutValue("K", "x"), SetupStoreError);
    ASSERT_EQ(states_.size(), 1u);
    // The status text of a store that started away equals the single state it reported.
    EXPECT_EQ(store->StatusText(), states_[0].second);
    EXPECT_EQ(reports_.size(), 1u);
    sw_.mode = Switch::Mode::Up;
    executor_.AdvanceTime(std::chrono::seconds(1));
    EXPECT_EQ(store->GetValue("K"), "after");
    // The copy held "before" and the database "after", so the reconnect counts as a change.
    EXPECT_EQ(changed_, 1);
}

// Refresh brings the whole shared content into the copy; RefreshUser alone is enough to carry a
// changed user into it.
TEST_F(FallbackStore, RefreshFollowsAnotherServersChange) {
    auto store = Open();
    ChangeElsewhere("elsewhere");
    store->Refresh();
    EXPECT_TRUE(SameSetupContent(CopyNow(), database_->Snapshot()));
    database_->PutUser({"Other", "a9"});
    store->RefreshUser();
    EXPECT_EQ(CopyNow().User->User, "Other");
}

} // namespace
} // namespace zk
