#include "core/item_change_batch.h"

#include <utility>

namespace zk {

void TItemChangeBatch::Push(std::string_view topic, const TItemEvent& event) {
    std::string key;
    key.reserve(topic.size() + 1 + event.name.size());
    key.append(topic).append(1, '\n').append(event.name);
    std::lock_guard lock(mutex_);
    if (reload_) return;   // the taker reads everything anyway
    if (auto it = index_.find(key); it != index_.end()) {
        changes_[it->second].event = event;
        ++coalesced_;
        return;
    }
    if (changes_.size() >= limit_) {
        // The server thread is far behind: a full reread costs less than growing without bound.
        changes_.clear();
        index_.clear();
        reload_ = true;
        return;
    }
    index_.emplace(std::move(key), changes_.size());
    changes_.push_back({std::string(topic), event});
}

void TItemChangeBatch::MarkReplaced() {
    std::lock_guard lock(mutex_);
    changes_.clear();
    index_.clear();
    reload_ = true;
}

TItemChangeBatch::Taken TItemChangeBatch::Take() {
    Taken taken;
    std::unordered_map<std::string, std::size_t> index;
    {
        std::lock_guard lock(mutex_);
        taken.changes.swap(changes_);
        index.swap(index_);
        taken.reload = std::exchange(reload_, false);
    }
    return taken;   // the old index is freed outside the lock the writers wait on
}

std::size_t TItemChangeBatch::Coalesced() const {
    std::lock_guard lock(mutex_);
    return coalesced_;
}

TItemChangeFeed::TItemChangeFeed(TZKDataBase& database, TItemChangeBatch& batch)
    : database_(database), batch_(batch), topic_(database.Topic()) {
    database_.AddItemObserver(this);
}

TItemChangeFeed::~TItemChangeFeed() { database_.RemoveItemObserver(this); }

void TItemChangeFeed::ItemNotified(const TItemEvent& event) {
    // An older measurement that arrived late did not change the item: the node keeps the newest.
    if (event.history) return;
    batch_.Push(topic_, event);
}

void TItemChangeFeed::ItemsReplaced() { batch_.MarkReplaced(); }

} // namespace zk
