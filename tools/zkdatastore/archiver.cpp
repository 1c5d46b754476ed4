/*
 * Keeps a record of each item's newest stamp and value so that repeats are skipped, queues changes
 * in a deque capped at maxQueued, and writes them to the store in batches on Flush. Add and
 * CatchUp both funnel through Queue. LoadLatest runs before CatchUp so that values already
 * archived are not queued again.
 */
#include "tools/zkdatastore/archiver.h"

#include <algorithm>

namespace zk {

Archiver::Archiver(IArchiveStore& store, StatusFn status) : Archiver(store, std::move(status), Options{}) {}

Archiver::Archiver(IArchiveStore& store, StatusFn status, Options options)
    : store_(store), status_(std::move(status)), options_(options) {}

void Archiver::LoadLatest() {
    for (ArchiveRow& r : store_.Latest()) last_[r.item] = Last{r.stampMs, std::move(r.value)};
}

// Looks in the queue first, then asks the store for the item's rows at exactly this stamp; a row
// with the same value counts, and the query stops at that match.
bool Archiver::Archived(const ArchiveRow& row) const {
    for (const ArchiveRow& q : queue_)
        if (q.stampMs == row.stampMs && q.item == row.item && q.value == row.value) return true;
    bool found = false;
    try {
        ArchiveQuery query;
        query.item = row.item;
        query.fromMs = query.toMs = row.stampMs;
        store_.Query(query, [&](const ArchiveRow& r) {
            found = r.value == row.value;
            return !found;
        });
    } catch (const std::exception&) {
        // Unreadable now: storing it twice is better than losing it.
    }
    return found;
}

void Archiver::Queue(ArchiveRow row) {
    Last& last = last_[row.item];
    if (last.stampMs == row.stampMs && last.value == row.value) return;
    // A record older than the item's newest row is history a station was polled for again
    // (or late): it is archived at its own time, once.
    if (row.stampMs < last.stampMs && Archived(row)) return;
    last.stampMs = std::max(last.stampMs, row.stampMs);
    last.value = row.value;
    // When full, the oldest queued change is discarded; the status message fires only on the first
    // drop in the Archiver's life, since dropped_ is never reset.
    if (queue_.size() >= options_.maxQueued) {
        queue_.pop_front();
        if (dropped_++ == 0 && status_)
            status_("the archive has refused writes for so long that changes are being dropped; " + lastError_);
    }
    row.server = options_.server;
    queue_.push_back(std::move(row));
}

void Archiver::Add(ArchiveRow row) {
    if (paused_) {
        ++ignored_;
        return;
    }
    row.item = ArchiveItemName(row.item);
    Queue(std::move(row));
}

void Archiver::CatchUp(std::vector<ArchiveRow> current) {
    if (paused_) return;
    for (ArchiveRow& row : current) {
        if (row.value.empty()) continue;
        row.item = ArchiveItemName(row.item);
        auto last = last_.find(row.item);
        // Only values strictly newer than the item's last known stamp are queued; an item with no
        // entry yet is always queued.
        if (last != last_.end() && last->second.stampMs >= row.stampMs) continue;
        Queue(std::move(row));
    }
}

bool Archiver::Flush() {
    while (!queue_.empty()) {
        // Example: 45000 queued with batchRows 20000 flushes as 20000, 20000 and 5000, one Append
        // each.
        const std::size_t n = std::min(queue_.size(), options_.batchRows);
        std::vector<ArchiveRow> batch(std::make_move_iterator(queue_.begin()),
                                      std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
        try {
            store_.Append(batch);
        } catch (const std::exception& e) {
            // Put back what was moved out: the rows are still to be written.
            std::move(batch.begin(), batch.end(), queue_.begin());
            // Repeats of the same error stay quiet; a new error text is reported again.
            if (!failing_ || lastError_ != e.what()) {
                lastError_ = e.what();
                if (status_) status_("cannot write to the archive (" + std::to_string(queue_.size()) +
                                     " changes wait): " + lastError_);
            }
            failing_ = true;
            return false;
        }
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
        stored_ += static_cast<std::int64_t>(n);
        if (failing_) {
            failing_ = false;
            if (status_) status_("the archive takes writes again");
        }
    }
    return true;
}

void Archiver::SetPaused(bool paused) {
    if (paused == paused_) return;
    paused_ = paused;
    if (status_)
        status_(paused ? "storing paused: no value is stored until storing is resumed"
                       : "storing resumed");
}

} // namespace zk
