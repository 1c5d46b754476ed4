// The Tag View's hand-over between threads, under ThreadSanitizer as well: port workers write
// and notify while the window's side takes what waits, and nothing is lost or torn.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/data_database.h"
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

} // namespace
} // namespace zk
