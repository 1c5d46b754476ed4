#pragma once
// The passes of a port: one at a time, each under the processing lock. They run on the
// port's executor, posted there by its wake-ups (the one-second tick, the next deadline,
// Enqueue, the abort control, bytes arriving); the executor is the only thing that waits.
// The window takes the lock for the short changes it makes to the runtime.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace zk {

class IStatusSink;

// A recursive lock with an owner, a count and a fairness slot: a thread that found the lock
// taken registers as the next owner, so a busy worker cannot take it back over and over
// while the window waits for it.
class TSmartCriticalSection {
public:
    bool TryAcquire(std::uint32_t ms);
    // Keeps trying in slices of 100 ms; `between` runs after each failed slice (the window
    // handles its pending events there).
    void Acquire(const std::function<void()>& between = {});
    void Release();
    bool OwnedByCaller() const;
    // A thread is registered to take the lock next.
    bool HasNextOwner() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::optional<std::thread::id> owner_;
    std::optional<std::thread::id> next_;
    int count_ = 0;
};

class TSmartLock {
public:
    explicit TSmartLock(TSmartCriticalSection& s, const std::function<void()>& between = {}) : s_(s) {
        s_.Acquire(between);
    }
    ~TSmartLock() { s_.Release(); }
    TSmartLock(const TSmartLock&) = delete;
    TSmartLock& operator=(const TSmartLock&) = delete;

private:
    TSmartCriticalSection& s_;
};

class TPortPasses {
public:
    // `pass` runs under the processing lock; exceptions it lets out are swallowed.
    // `trace` (may be null) receives the "-->" lines while `tracing` says so.
    TPortPasses(std::function<void()> pass, IStatusSink* trace = nullptr, std::function<bool()> tracing = {});
    TPortPasses(const TPortPasses&) = delete;
    TPortPasses& operator=(const TPortPasses&) = delete;

    // One pass; false when a pass was already running ("Already True").
    bool CheckMessageandProcess();
    TSmartCriticalSection& ProcessingLock() { return lock_; }
    std::uint64_t Passes() const { return passes_.load(); }

private:
    void Debug(const char* text);

    std::function<void()> pass_;
    IStatusSink* trace_;
    std::function<bool()> tracing_;
    std::mutex runningMutex_;
    bool running_ = false;
    TSmartCriticalSection lock_;
    std::atomic<std::uint64_t> passes_{0};
};

} // namespace zk
