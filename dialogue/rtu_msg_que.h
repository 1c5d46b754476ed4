#pragma once
// A port's request queue: requests kept in priority order (then station, type, command),
// equal requests merged, per-priority counts, and a line-by-line mirror for the monitor's
// "Message Que" page. Several threads use it: the main thread adds commands and poll group
// requests, the port's worker takes them and adds re-routed ones.
#include "dialogue/rtu_msg.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zk {

// A recursive lock whose acquisition can wait a bounded time, so that a waiter can run its
// event pump between attempts. Built on a plain mutex and a condition variable.
class TSliceLock {
public:
    bool TryLockFor(std::chrono::milliseconds wait);
    void Unlock();

private:
    std::mutex mutex_;
    std::condition_variable released_;
    std::thread::id owner_;
    int depth_ = 0;
};

class IStatusSink;

// Receives the queue's display changes. Calls arrive under the queue lock on whichever
// thread changed the queue, so an implementation must only record or post them (the
// monitor window applies them on its own thread) and must not call back into the queue.
class IQueueDisplay {
public:
    virtual ~IQueueDisplay() = default;
    virtual void InsertLine(int index, const std::string& text) = 0;
    virtual void DeleteLine(int index) = 0;
    // Replaces every line (SetDisplay binds and refills).
    virtual void ResetLines(const std::vector<std::string>& lines) = 0;
};

using TRtuMsgCounters = std::array<std::uint16_t, kPriorityCount>;

// Comparison of an item with a key: priority; within one priority the station (letter case
// ignored) except that "Override" items never compare equal and so keep arrival order; then
// the type; then the command (letter case ignored).
int CompareRtuMsg(const TRtuMsg& item, const TRtuMsg& key);

// Add's answer when the queue holds as many requests as it may: the request stays with
// the caller. No real port has more than a few hundred waiting, so a full queue means a
// client is flooding it; without a bound each request would cost memory for ever and the
// per-priority counters would wrap.
inline constexpr int kQueueFull = -2;
inline constexpr int kDefaultMaxRequests = 10'000;
static_assert(kDefaultMaxRequests < 0xFFFF, "a per-priority counter must not wrap");

// The sorted collection itself; not thread-safe. TRtuMsgQue wraps it in the lock.
class TRtuMsgQueImpl {
public:
    TRtuMsgQueImpl();

    // Inserts or merges; returns the display index, or kQueueFull when a request that would
    // not merge finds the queue full (the request is then left with the caller).
    int Add(std::unique_ptr<TRtuMsg>&& request);
    // Requests the queue holds at most (at most kDefaultMaxRequests).
    void SetMaxRequests(int limit);
    int MaxRequests() const { return maxRequests_; }
    std::unique_ptr<TRtuMsg> Remove(int index);
    int Count() const { return static_cast<int>(items_.size()); }
    TRtuMsg* At(int index) const;
    bool Search(const TRtuMsg& key, int& index) const;
    const TRtuMsgCounters& Counters() const { return counters_; }
    // Changes so far (requests added, merged or removed): a reader that remembers it sees
    // whether the queue changed since it last looked, without walking it.
    std::uint64_t Changes() const { return changes_; }
    void SetDisplay(IQueueDisplay* display);

private:
    void Insert(int index, std::unique_ptr<TRtuMsg> request);
    // The index of a waiting request equal to `request` at any priority, or -1.
    int FindEqual(TRtuMsg& request) const;

    std::vector<std::unique_ptr<TRtuMsg>> items_;
    TRtuMsgCounters counters_{};
    std::uint64_t changes_ = 0;
    int maxRequests_ = kDefaultMaxRequests;
    IQueueDisplay* display_ = nullptr;
};

class TRtuMsgQue {
public:
    using Clock = std::chrono::steady_clock;

    // pumpBetweenSlices runs between lock attempts (the user interface thread passes its
    // event pump); status receives the line reported when the lock could not be had.
    explicit TRtuMsgQue(std::function<void()> pumpBetweenSlices = {}, IStatusSink* status = nullptr);
    ~TRtuMsgQue();

    TRtuMsgQue(const TRtuMsgQue&) = delete;
    TRtuMsgQue& operator=(const TRtuMsgQue&) = delete;

    // Inserts or merges; returns the display index. The request is moved from only when the
    // queue took it: on -1 (the lock was not available) or kQueueFull it stays with the caller.
    int Add(std::unique_ptr<TRtuMsg>&& request);
    void SetMaxRequests(int limit);
    // Takes the item out of the queue and hands it to the caller; null for a bad index.
    std::unique_ptr<TRtuMsg> Remove(int index);
    int Count();
    // The item (still owned by the queue). Only safe to keep while no other thread can
    // remove it; sequences that look and then take belong in Locked().
    TRtuMsg* At(int index);
    bool Search(const TRtuMsg& key, int& index);
    TRtuMsgCounters GetCounters();
    void ForEach(const std::function<void(TRtuMsg&)>& routine);
    void SetDisplay(IQueueDisplay* display);

    // Runs a sequence of operations on the collection under one hold of the lock, so that
    // an index found by one step is still valid for the next. False when the lock could
    // not be had.
    bool Locked(const std::function<void(TRtuMsgQueImpl&)>& work);

    // Removes and returns every request whose command equals the text (letter case ignored).
    std::vector<std::unique_ptr<TRtuMsg>> RemoveCommand(const std::string& command);
    // Removes and returns every request, in order.
    std::vector<std::unique_ptr<TRtuMsg>> TakeAll();

    // Slice and upper bound of a lock wait. The bound keeps a thread from hanging on a
    // queue whose holder never lets go; an operation that gives up reports it.
    static constexpr std::chrono::milliseconds kLockSlice{10};
    void SetLockLimit(std::chrono::milliseconds limit) { lockLimit_ = limit; }

private:
    class Hold;
    bool Acquire();

    TRtuMsgQueImpl impl_;
    TSliceLock lock_;
    std::function<void()> pump_;
    IStatusSink* status_;
    std::chrono::milliseconds lockLimit_{30000};
};

} // namespace zk
