#pragma once
// TBoundedQueue: how a port's worker (and I/O thread) hands display items to a window
// without ever waiting for it. Push holds the lock for a constant-time append; the window
// takes everything at once by swapping the list out. When the window falls behind, the
// oldest items are dropped and counted, so the backlog never grows without limit and the
// window can show that something is missing.
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace zk {

template <class T>
class TBoundedQueue {
public:
    explicit TBoundedQueue(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}

    struct Taken {
        std::vector<T> Items;
        std::size_t Dropped = 0;   // items dropped since the last take, before Items
    };

    // True when the queue was empty: the reader has to be told (once per batch).
    bool Push(T item) {
        std::lock_guard lock(mutex_);
        const bool wasEmpty = items_.empty() && dropped_ == 0;
        items_.push_back(std::move(item));
        if (items_.size() > capacity_) {
            items_.pop_front();
            ++dropped_;
        }
        return wasEmpty;
    }

    // Changes the newest item in place (the caller merges into it); false when empty.
    template <class F>
    bool UpdateLast(F&& update) {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return false;
        return update(items_.back());
    }

    Taken TakeAll() {
        std::deque<T> items;
        Taken taken;
        {
            std::lock_guard lock(mutex_);
            items.swap(items_);
            taken.Dropped = std::exchange(dropped_, 0);
        }
        taken.Items.assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
        return taken;
    }

    void Clear() {
        std::lock_guard lock(mutex_);
        items_.clear();
        dropped_ = 0;
    }

    std::size_t Size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    std::size_t Capacity() const { return capacity_; }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<T> items_;
    std::size_t dropped_ = 0;
};

} // namespace zk
