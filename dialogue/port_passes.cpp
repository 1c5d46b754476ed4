/*
 * Implements the fair recursive lock and the pass guard. A thread that finds the lock held
 * reserves the next turn, so an owner that releases cannot take the lock straight back.
 * CheckMessageandProcess turns a pass away while another runs, then runs the pass under that lock
 * and counts it.
 */
#include "dialogue/port_passes.h"

#include "core/status_sink.h"

#include <chrono>

namespace zk {

bool TSmartCriticalSection::TryAcquire(std::uint32_t ms) {
    const auto me = std::this_thread::get_id();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock lock(mutex_);
    for (;;) {
        if (owner_ == me) {
            ++count_;
            return true;
        }
        // A free lock goes only to the reserved thread, or to any thread when nobody has reserved
        // it.
        if (!owner_ && (!next_ || next_ == me)) {
            owner_ = me;
            next_.reset();
            count_ = 1;
            return true;
        }
        // Only the first waiter reserves the next turn; later ones wait without a reservation.
        if (owner_ && !next_) next_ = me;
        if (released_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // One last look: the release may have come with the time-out.
            if (!owner_ && (!next_ || next_ == me)) continue;
            // A waiter that timed out gives up its reservation and wakes the others; otherwise a
            // free lock would stay reserved for a thread that has left.
            if (next_ == me) next_.reset();
            released_.notify_all();
            return false;
        }
    }
}

void TSmartCriticalSection::Acquire(const std::function<void()>& between) {
    while (!TryAcquire(100))
        if (between) between();
}

void TSmartCriticalSection::Release() {
    std::lock_guard lock(mutex_);
    // A release by a thread that does not own the lock, or one more release than acquires, is
    // ignored.
    if (owner_ != std::this_thread::get_id() || count_ <= 0) return;
    if (--count_ == 0) {
        owner_.reset();
        released_.notify_all();
    }
}

bool TSmartCriticalSection::OwnedByCaller() const {
    std::lock_guard lock(mutex_);
    return owner_ == std::this_thread::get_id();
}

bool TSmartCriticalSection::HasNextOwner() const {
    std::lock_guard lock(mutex_);
    return next_.has_value();
}

// ---------------------------------------------------------------------------------------

TPortPasses::TPortPasses(std::function<void()> pass, IStatusSink* trace, std::function<bool()> tracing)
    : pass_(std::move(pass)), trace_(trace), tracing_(std::move(tracing)) {}

void TPortPasses::Debug(const char* text) {
    if (trace_ && tracing_ && tracing_()) trace_->PostStatus(text);
}

bool TPortPasses::CheckMessageandProcess() {
    {
        std::lock_guard lock(runningMutex_);
        // Checked under its own mutex, so a second caller returns at once instead of queueing on
        // the processing lock.
        if (running_) {
            Debug("--> Exiting CheckMessageandProcess - Already True");
            return false;
        }
        running_ = true;
    }
    Debug("--> In CheckMessageandProcess");
    {
        TSmartLock processing(lock_);
        try {
            if (pass_) pass_();
        } catch (...) {
            // A failing pass leaves nothing behind; the next one starts fresh.
        }
        // Counted even when the pass threw.
        ++passes_;
    }
    {
        std::lock_guard lock(runningMutex_);
        running_ = false;
    }
    Debug("--> Exiting CheckMessageandProcess");
    return true;
}

} // namespace zk
