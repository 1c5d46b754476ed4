#pragma once
// The hand-over between the threads that change items (port workers, the main thread) and the
// OPC UA server's own thread. The databases tell their observers of every change on the
// writing thread; the feed keeps the newest change of each item in a short-locked batch, and
// the server thread takes the whole batch once per turn of its loop. Nothing here waits for
// the server thread, and nothing polls the databases.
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

struct TOpcUaChange {
    std::string topic;   // "DATA", "CONTROL", "COMMAND" or "AUTO"
    TItemEvent event;
};

class TOpcUaChangeBatch {
public:
    static constexpr std::size_t kDefaultLimit = 100'000;
    explicit TOpcUaChangeBatch(std::size_t limit = kDefaultLimit) : limit_(limit) {}

    // Any thread.
    void Push(std::string_view topic, const TItemEvent& event);
    void MarkReplaced();

    struct Taken {
        std::vector<TOpcUaChange> changes;   // in the order each item first changed
        bool reload = false;                 // read the databases whole
    };
    // The server thread: everything waiting, leaving the batch empty.
    Taken Take();
    std::size_t Coalesced() const;

private:
    mutable std::mutex mutex_;
    std::vector<TOpcUaChange> changes_;
    std::unordered_map<std::string, std::size_t> index_;   // "TOPIC\nITEM" -> place in changes_
    bool reload_ = false;
    std::size_t coalesced_ = 0;
    std::size_t limit_;
};

// Subscribes a batch to one database for its own lifetime; the destructor returns only once
// no writing thread is inside Push any more.
class TOpcUaFeed final : public IItemObserver {
public:
    TOpcUaFeed(TZKDataBase& database, TOpcUaChangeBatch& batch);
    ~TOpcUaFeed() override;
    TOpcUaFeed(const TOpcUaFeed&) = delete;
    TOpcUaFeed& operator=(const TOpcUaFeed&) = delete;

    void ItemNotified(const TItemEvent& event) override;
    void ItemsReplaced() override;

private:
    TZKDataBase& database_;
    TOpcUaChangeBatch& batch_;
    std::string topic_;
};

} // namespace zk
