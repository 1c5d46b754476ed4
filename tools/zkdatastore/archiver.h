#pragma once
// Collects the changes zkdatastore receives and writes them to the archive in batches, one
// transaction each. Paused, it keeps nothing. A batch the archive refuses stays queued and
// is tried again at the next flush, so a locked or full disk costs time, not values.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/zkdatastore/archive_store.h"

namespace zk {

class Archiver {
public:
    struct Options {
        std::size_t batchRows = 20000;        // a flush at most this many rows per transaction
        std::size_t maxQueued = 2'000'000;    // past this, the oldest queued changes are dropped (and counted)
        std::string server;                   // the server column of every row archived
    };
    using StatusFn = std::function<void(const std::string&)>;

    Archiver(IArchiveStore& store, StatusFn status);
    Archiver(IArchiveStore& store, StatusFn status, Options options);

    // Remembers the newest archived row of every item, so that catching up stores nothing twice.
    void LoadLatest();

    // A change from ZKRtu's feed. Ignored while paused, and when it repeats the item's last
    // row exactly (the same value at the same time, as a catch-up and the feed may both bring).
    void Add(ArchiveRow row);
    // The current values read after a (re)start: a value newer than the item's last row is
    // archived; items never written (empty) are not.
    void CatchUp(std::vector<ArchiveRow> current);

    // Writes what is queued, in transactions of batchRows. False when the archive refused
    // (the rows stay queued and the status line says why).
    bool Flush();
    bool ShouldFlush() const { return queue_.size() >= options_.batchRows; }

    void SetPaused(bool paused);
    bool Paused() const { return paused_; }

    std::int64_t Stored() const { return stored_; }
    std::int64_t Ignored() const { return ignored_; }
    std::int64_t Dropped() const { return dropped_; }
    std::size_t Queued() const { return queue_.size(); }
    const std::string& LastError() const { return lastError_; }

private:
    struct Last {
        std::int64_t stampMs = 0;
        std::string value;
    };
    void Queue(ArchiveRow row);
    bool Archived(const ArchiveRow& row) const;

    IArchiveStore& store_;
    StatusFn status_;
    Options options_;
    std::deque<ArchiveRow> queue_;
    std::unordered_map<std::string, Last> last_;
    bool paused_ = false;
    bool failing_ = false;
    std::string lastError_;
    std::int64_t stored_ = 0;
    std::int64_t ignored_ = 0;   // arrived while paused
    std::int64_t dropped_ = 0;   // lost to the queue limit while the archive refused
};

} // namespace zk
