#pragma once
// The one owner of time. Everything that happens later — the port's one-second pass, a
// dialogue's time-out, a retry, a connection hold running out, the poll group schedule, the
// service pulses — is work scheduled on an IExecutor, and everything that reads time reads
// its clock. The server runs on real executors (an Asio thread, the Qt main loop); tests run
// on a ManualExecutor whose time moves only when the test says so, so an hour of schedules
// takes milliseconds and "nothing happened" is proved without waiting.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace zk {

using Task = std::function<void()>;

// What a scheduled task and its Timer share: whether it was cancelled and whether it runs.
class TimerState {
public:
    // Runs the task unless cancelled; a Cancel from another thread waits until it is done.
    void Fire(const Task& task);
    void Cancel();
    bool Cancelled() const;
    // Called once by the first Cancel, after the task is known not to run: lets a chain of
    // tasks (a repeating timer) drop the next link it already scheduled.
    void OnCancel(std::function<void()> hook);

private:
    std::function<void()> onCancel_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool cancelled_ = false;
    bool running_ = false;
    std::thread::id runner_;
};

// A scheduled task. Destroying (or reassigning) the handle cancels the task; once Cancel
// returns the task is not running and will not run, so an owner may cancel in its
// destructor and then free what the task uses. A task may cancel its own timer.
class Timer {
public:
    Timer() = default;
    explicit Timer(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}
    ~Timer() { Cancel(); }
    Timer(Timer&&) noexcept = default;
    Timer& operator=(Timer&& other) noexcept {
        if (this != &other) {
            Cancel();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void Cancel() {
        if (state_) state_->Cancel();
        state_.reset();
    }
    bool Pending() const { return state_ && !state_->Cancelled(); }

private:
    std::shared_ptr<TimerState> state_;
};

// Where work runs, and the system's one way to wait: nothing blocks its thread for time to
// pass. A step that must wait ends, and a task scheduled for the time it waits for (or posted
// by what it waits for) goes on with the work.
class IExecutor {
public:
    virtual ~IExecutor() = default;

    // The clock this executor's schedule runs on.
    virtual const IClock& Clock() const = 0;
    // Runs the task soon, on the executor's thread, after tasks posted before it.
    virtual void Post(Task task) = 0;
    // Runs the task once, `delay` from now on Clock().
    [[nodiscard]] virtual Timer Schedule(std::chrono::milliseconds delay, Task task) = 0;

    // Runs the task at the given tick count of Clock() (at once when that has passed).
    [[nodiscard]] Timer ScheduleAtTick(std::uint32_t tick, Task task);
};

// A task that runs every `period` until the returned timer is cancelled. The next run is
// scheduled before the task runs, so a slow task does not make the period drift.
[[nodiscard]] Timer ScheduleRepeating(IExecutor& executor, std::chrono::milliseconds period, Task task);

// A periodic task its owner switches on and off, as a window timer is: Start (re)starts
// the period from now, Stop cancels it. Bound to its executor before the first Start.
class PeriodicTimer {
public:
    PeriodicTimer(std::chrono::milliseconds interval, Task task) : interval_(interval), task_(std::move(task)) {}
    void Bind(IExecutor& executor) { executor_ = &executor; }
    void Start() { timer_ = ScheduleRepeating(*executor_, interval_, task_); }
    void Stop() { timer_.Cancel(); }
    bool IsActive() const { return timer_.Pending(); }
    std::chrono::milliseconds Interval() const { return interval_; }

private:
    IExecutor* executor_ = nullptr;
    std::chrono::milliseconds interval_;
    Task task_;
    Timer timer_;
};

// The executor of tests: a FakeClock and a list of due tasks. Nothing runs until the test
// calls RunPending or AdvanceTime; tasks run on the calling thread, due ones in time order
// (ties in the order they were scheduled). Thread-safe: other threads may post and schedule.
class ManualExecutor final : public IExecutor {
public:
    explicit ManualExecutor(std::uint32_t startTicks = 1000);

    const IClock& Clock() const override { return clock_; }
    FakeClock& Fake() { return clock_; }
    void Post(Task task) override;
    [[nodiscard]] Timer Schedule(std::chrono::milliseconds delay, Task task) override;

    // Runs every task that is due now, including ones those tasks post or schedule for now.
    // Returns how many ran.
    std::size_t RunPending();
    // Moves time forward in steps to each due task up to `ms` from now, running what is
    // due at each step; the clock ends exactly `ms` later.
    std::size_t AdvanceTime(std::chrono::milliseconds ms);
    // Tasks that are still to run (posted or scheduled, not cancelled).
    std::size_t PendingCount() const;
    // Milliseconds until the earliest scheduled task, if any.
    std::optional<std::uint32_t> NextDueIn() const;

private:
    struct Entry {
        std::uint64_t due;     // absolute ms on the executor's own 64-bit time line
        std::uint64_t order;
        std::shared_ptr<TimerState> state;
        Task task;
    };
    bool TakeDue(Entry& out);

    FakeClock clock_;
    mutable std::mutex mutex_;
    std::uint64_t now_ = 0;      // ms since construction
    std::uint64_t order_ = 0;
    std::vector<Entry> entries_;
};

// The real executor of port runtimes and other plain C++ parts: one thread running an Asio
// loop, timers on the steady clock. Tasks must be short; they run one at a time.
class ThreadExecutor final : public IExecutor {
public:
    explicit ThreadExecutor(std::function<void(const std::string&)> report = {});
    ~ThreadExecutor() override;   // stops the loop; pending tasks are dropped

    const IClock& Clock() const override { return SystemClock::Instance(); }
    void Post(Task task) override;
    [[nodiscard]] Timer Schedule(std::chrono::milliseconds delay, Task task) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace zk
