#pragma once
// The worker of a port: sleeps on an auto-reset event and runs one processing pass per
// wake-up. Wake-ups come from the monitor's one-second timer, from Enqueue, from the abort
// control and from the handler when bytes arrive. The processing lock is held for a whole
// pass; the window takes it for the short changes it makes to the runtime.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace zk {

class IStatusSink;

// Set wakes one waiter (or the next one); several sets before a wait count once.
class TAutoResetEvent {
public:
    void Set();
    void Wait();
    // False when the time ran out.
    bool WaitFor(std::uint32_t ms);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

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

class TMonitorWorkThread {
public:
    // `pass` runs under the processing lock; exceptions it lets out are swallowed.
    // `trace` (may be null) receives the "-->" lines while `tracing` says so.
    TMonitorWorkThread(std::function<void()> pass, IStatusSink* trace = nullptr,
                       std::function<bool()> tracing = {});
    ~TMonitorWorkThread();
    TMonitorWorkThread(const TMonitorWorkThread&) = delete;
    TMonitorWorkThread& operator=(const TMonitorWorkThread&) = delete;

    // The thread is created suspended; Resume starts it (once).
    void Resume();
    void Wake() { event_.Set(); }
    // Sets terminated, wakes the thread and waits until it has ended.
    void Terminate();
    bool Running() const { return thread_.joinable(); }

    // One pass; false when a pass was already running ("Already True").
    bool CheckMessageandProcess();
    TSmartCriticalSection& ProcessingLock() { return lock_; }
    std::uint64_t Passes() const { return passes_.load(); }

private:
    void Execute();
    void Debug(const char* text);

    std::function<void()> pass_;
    IStatusSink* trace_;
    std::function<bool()> tracing_;
    TAutoResetEvent event_;
    std::mutex runningMutex_;
    bool running_ = false;
    TSmartCriticalSection lock_;
    std::atomic<bool> terminated_{false};
    std::atomic<std::uint64_t> passes_{0};
    std::thread thread_;
};

} // namespace zk
