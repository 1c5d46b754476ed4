// Item observers of a tag database (the operator's tag view): what they are told, on which
// occasions, and that removing one waits for a call still running on a writer's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/tag_database.h"
#include "tests/support/data_database.h"

using namespace zk;

namespace {

class Recorder : public IItemObserver {
public:
    void ItemNotified(const TItemEvent& e) override {
        std::lock_guard lock(mutex);
        seen.push_back(e.name + "=" + e.value + (e.changed ? "" : " (unchanged)") + (e.history ? " (history)" : ""));
    }
    void ItemsReplaced() override {
        std::lock_guard lock(mutex);
        seen.push_back("replaced");
    }
    std::mutex mutex;
    std::vector<std::string> seen;
};

using Db = test::DataDatabase;

} // namespace

TEST(TagDatabaseObserver, SeesNotifiedAddedAndReplacedItemsWhileSubscribed) {
    Db db;
    db.Write("ST1.A", "before");  // not yet subscribed
    Recorder recorder;
    db.data.AddItemObserver(&recorder);
    db.data.AddItemObserver(&recorder);  // once only
    std::thread worker([&] { db.Write("ST1.A", "1"); });
    worker.join();
    db.data.AddItem("ST1.$STATUS");
    db.data.AddItem("st1.a");            // exists: nothing new
    db.data.WriteValue("ST1.B", "2");    // written, not notified: nothing yet
    EXPECT_FALSE(db.data.Notify("ST9.MISSING"));
    db.data.Clear();
    db.data.RemoveItemObserver(&recorder);
    db.Write("ST1.A", "after");
    EXPECT_EQ(recorder.seen, (std::vector<std::string>{"ST1.A=1", "ST1.$STATUS= (unchanged)", "replaced"}));
}

TEST(TagDatabaseObserver, ThePurgeTellsObserversToReadAgain) {
    Db db;
    db.data.SetMaxItems(200);
    for (int i = 0; i < 200; ++i) db.data.AddItem("ST1.I" + std::to_string(i));  // unchanged: purgeable
    Recorder recorder;
    db.data.AddItemObserver(&recorder);
    db.Write("ST1.NEW", "1");  // the creating lookup purges first
    db.data.RemoveItemObserver(&recorder);
    ASSERT_EQ(recorder.seen.size(), 2u);
    EXPECT_EQ(recorder.seen[0], "replaced");
    EXPECT_EQ(recorder.seen[1], "ST1.NEW=1");
}

// The call running on the writer's thread has ended by the time RemoveItemObserver returns.
TEST(TagDatabaseObserver, RemovingWaitsForACallInProgress) {
    struct Slow : IItemObserver {
        void ItemNotified(const TItemEvent&) override {
            inside = true;
            while (!go.load()) std::this_thread::yield();
            left = true;
        }
        void ItemsReplaced() override {}
        std::atomic<bool> inside{false}, go{false}, left{false};
    } slow;
    Db db;
    db.data.AddItemObserver(&slow);
    std::thread writer([&] { db.Write("ST1.A", "1"); });
    while (!slow.inside.load()) std::this_thread::yield();
    bool leftWhenRemoved = false;
    std::thread remover([&] {
        db.data.RemoveItemObserver(&slow);
        leftWhenRemoved = slow.left.load();
    });
    slow.go = true;
    remover.join();
    writer.join();
    EXPECT_TRUE(leftWhenRemoved);
}
