// The hand-over of the Tag View and the Stations window between threads, under ThreadSanitizer
// as well: port workers write and notify while the window's side takes what waits, and nothing
// is lost or torn.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "app/station_health.h"
#include "core/status_sink.h"
#include "tests/support/data_database.h"
#include "ui/stations_model.h"
#include "ui/tag_view_model.h"

namespace zk {
namespace {

TEST(TagViewFeed, WritersAndTheTakerRunAtOnceAndTheNewestValueWins) {
    test::DataDatabase db;
    TTagChangeBatch batch;
    TTagViewFeed feed(db.data, batch);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < 2000; ++i) db.Write("ST1.FLOW", std::to_string(i));
        db.Write("ST2.LEVEL", "7");
        done = true;
    });
    std::string flow, level;
    // The window's side takes while the worker writes; each take is a consistent snapshot.
    while (!done || !batch.Empty()) {
        for (const auto& change : batch.Take().changes) {
            if (change.name == "ST1.FLOW") flow = change.value;
            if (change.name == "ST2.LEVEL") level = change.value;
        }
        std::this_thread::yield();
    }
    worker.join();
    for (const auto& change : batch.Take().changes)
        if (change.name == "ST1.FLOW") flow = change.value;
    EXPECT_EQ(flow, "1999");
    EXPECT_EQ(level, "7");
}

struct NoStatus final : IStatusSink {
    void PostStatus(const std::string&) override {}
};

// The station health written by two port workers (polls of NT1 failing and answering, values
// of ST1 arriving) while the window's side takes and applies: only health items cross, and
// the rows end as the health ends.
TEST(StationsFeed, HealthFromWorkersReachesTheRowsAndNothingElseCrosses) {
    test::DataDatabase db;
    NoStatus status;
    TStationHealth health(db.data, status);
    health.SetStations({"NT1", "ST1"}, 1000);
    TTagChangeBatch batch;
    TTagViewFeed feed(db.data, batch, [](std::string_view name) { return StationHealthItem(name).has_value(); });
    TStationsModel model;
    model.Load({"NT1", "ST1"}, db.data);
    std::atomic<int> running{2};
    std::thread polls([&] {
        for (int i = 0; i < 500; ++i) health.PollEnded("NT1", i % 2 == 1, 1000 + i);
        --running;
    });
    std::thread values([&] {
        for (int i = 0; i < 2000; ++i) db.Write("ST1.FLOW", std::to_string(i));
        --running;
    });
    bool others = false;
    auto apply = [&] {
        const TTagChangeBatch::Taken taken = batch.Take();
        for (const auto& change : taken.changes) others = others || !StationHealthItem(change.name);
        model.Apply(taken.changes);
    };
    while (running > 0) {
        apply();
        std::this_thread::yield();
    }
    polls.join();
    values.join();
    apply();
    EXPECT_FALSE(others);
    const int nt1 = model.RowOf("NT1");
    ASSERT_GE(nt1, 0);
    EXPECT_EQ(model.RowAt(nt1).health, "OK");
    EXPECT_EQ(model.RowAt(nt1).failures, 0);
    EXPECT_EQ(model.RowAt(model.RowOf("ST1")).health, "NEVER POLLED");
}

} // namespace
} // namespace zk
