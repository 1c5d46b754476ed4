#pragma once
// The hand-over between the threads that change items (port workers, the main thread) and a
// front end that serves them on its own turn: the OPC UA server's thread, the web console's
// pushes on the main loop. The databases tell their observers of every change on the writing
// thread; the feed keeps the newest change of each item in a short-locked batch, and the taker
// takes the whole batch once per turn. Nothing here waits for the taker, and nothing polls the
// databases.
//
// Bounded: once more distinct items wait than the limit, the waiting changes are dropped and
// the taker reads the databases whole instead (one snapshot, nothing lost); a database that
// replaced its items (a value file load, the purge, a reinitialization) asks for the same.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/tag_database.h"

namespace zk {

struct TItemChange {
    std::string topic;   // "DATA", "CONTROL", "COMMAND" or "AUTO"
    TItemEvent event;
};

class TItemChangeBatch {
public:
    static constexpr std::size_t kDefaultLimit = 100'000;
    explicit TItemChangeBatch(std::size_t limit = kDefaultLimit) : limit_(limit) {}

    // Any thread.
    void Push(std::string_view topic, const TItemEvent& event);
    void MarkReplaced();

    struct Taken {
        std::vector<TItemChange> changes;   // in the order each item first changed
        bool reload = false;                 // read the databases whole
    };
    // The server thread: everything waiting, leaving the batch empty.
    Taken Take();
    std::size_t Coalesced() const;

private:
    mutable std::mutex mutex_;
    std::vector<TItemChange> changes_;
    std::unordered_map<std::string, std::size_t> index_;   // "TOPIC\nITEM" -> place in changes_
    bool reload_ = false;
    std::size_t coalesced_ = 0;
    std::size_t limit_;
};

// Subscribes a batch to one database for its own lifetime; the destructor returns only once
// no writing thread is inside Push any more.
class TItemChangeFeed final : public IItemObserver {
public:
    TItemChangeFeed(TZKDataBase& database, TItemChangeBatch& batch);
    ~TItemChangeFeed() override;
    TItemChangeFeed(const TItemChangeFeed&) = delete;
    TItemChangeFeed& operator=(const TItemChangeFeed&) = delete;

    void ItemNotified(const TItemEvent& event) override;
    void ItemsReplaced() override;

private:
    TZKDataBase& database_;
    TItemChangeBatch& batch_;
    std::string topic_;
};

} // namespace zk
