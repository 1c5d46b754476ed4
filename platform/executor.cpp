/*
 * Implements the cancellation protocol behind Timer, plus two executors. A TimerState is shared by
 * a Timer and its scheduled task: Fire marks the task as running under the mutex, and Cancel sets
 * cancelled_, waits for a run on another thread to end, then calls the hook once.
 * ScheduleRepeating builds a self-rearming chain on top of any executor. ManualExecutor keeps
 * entries in a vector and runs due ones on the caller's thread in (due, order) order.
 * ThreadExecutor backs Post and Schedule with an IoThread and asio steady_timers.
 */
#include "platform/executor.h"

#include <asio.hpp>

#include <algorithm>

#include "platform/io_thread.h"

namespace zk {

void TimerState::Fire(const Task& task) {
    {
        std::lock_guard lock(mutex_);
        // The check and running_ are set under one lock. A Cancel that takes the lock first stops
        // the run; one that comes later sees running_ and waits.
        if (cancelled_) return;
        running_ = true;
        runner_ = std::this_thread::get_id();
    }
    // The guard clears running_ and wakes waiters even when the task throws.
    struct Done {
        TimerState& s;
        ~Done() {
            {
                std::lock_guard lock(s.mutex_);
                s.running_ = false;
            }
            s.idle_.notify_all();
        }
    } done{*this};
    task();
}

void TimerState::Cancel() {
    std::function<void()> hook;
    {
        std::unique_lock lock(mutex_);
        // Only the first Cancel takes the hook; later calls find cancelled_ already true and leave
        // hook empty.
        if (!cancelled_) hook = std::move(onCancel_);
        cancelled_ = true;
        // A task cancelling its own timer must not wait for itself.
        if (running_ && runner_ != std::this_thread::get_id()) idle_.wait(lock, [&] { return !running_; });
    }
    // The hook runs outside the lock, so it can cancel other timers without holding this one's
    // mutex.
    if (hook) hook();
}

void TimerState::OnCancel(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    onCancel_ = std::move(hook);
}

bool TimerState::Cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

Timer IExecutor::ScheduleAtTick(std::uint32_t tick, Task task) {
    const std::uint32_t now = Clock().TickCount();
    const std::uint32_t ahead = TicksSince(now, tick);
    // More than half the tick range ahead means the tick lies in the past.
    const std::uint32_t delay = ahead > 0x7FFFFFFFu ? 0 : ahead;
    return Schedule(std::chrono::milliseconds(delay), std::move(task));
}

namespace {

// Keeps re-arming itself; the timer handed out cancels the chain through the shared state.
struct Repeater : std::enable_shared_from_this<Repeater> {
    IExecutor& executor;
    std::chrono::milliseconds period;
    Task task;
    std::shared_ptr<TimerState> outer = std::make_shared<TimerState>();
    Timer next;
    std::mutex mutex;

    Repeater(IExecutor& e, std::chrono::milliseconds p, Task t) : executor(e), period(p), task(std::move(t)) {}

    void Arm() {
        auto self = shared_from_this();
        // The next link is scheduled before taking the lock. Assigning to next cancels the link
        // that is running now; that link runs on this thread, so its Cancel does not wait.
        Timer t = executor.Schedule(period, [self] { self->Run(); });
        std::lock_guard lock(mutex);
        next = std::move(t);
    }
    void Run() {
        if (outer->Cancelled()) return;
        // outer->Fire lets a Cancel of the returned Timer wait for a run in progress, and skips
        // the task if the cancel came first.
        Arm();
        outer->Fire(task);
    }
};

} // namespace

Timer ScheduleRepeating(IExecutor& executor, std::chrono::milliseconds period, Task task) {
    auto r = std::make_shared<Repeater>(executor, period, std::move(task));
    std::weak_ptr<Repeater> weak = r;
    // The hook holds the Repeater weakly, because outer is owned by the Repeater and a strong
    // capture would form a cycle. It takes next out under the lock and cancels it outside.
    r->outer->OnCancel([weak] {
        if (auto self = weak.lock()) {
            Timer next;
            {
                std::lock_guard lock(self->mutex);
                next = std::move(self->next);
            }
            next.Cancel();
        }
    });
    r->Arm();
    // The chain holds itself through the scheduled task; cancelling `outer` makes the next
    // run return without re-arming, which frees it.
    return Timer(r->outer);
}

// ---------------------------------------------------------------------------------------

ManualExecutor::ManualExecutor(std::uint32_t startTicks) : clock_(startTicks) {}

void ManualExecutor::Post(Task task) {
    std::lock_guard lock(mutex_);
    entries_.push_back({now_, order_++, std::make_shared<TimerState>(), std::move(task)});
}

Timer ManualExecutor::Schedule(std::chrono::milliseconds delay, Task task) {
    auto state = std::make_shared<TimerState>();
    std::lock_guard lock(mutex_);
    // A negative delay counts as zero, so the task is due now.
    const std::uint64_t d = delay.count() > 0 ? static_cast<std::uint64_t>(delay.count()) : 0;
    entries_.push_back({now_ + d, order_++, state, std::move(task)});
    return Timer(state);
}


bool ManualExecutor::TakeDue(Entry& out) {
    std::lock_guard lock(mutex_);
    // Cancelled entries are dropped here, which frees their tasks on the next take.
    std::erase_if(entries_, [](const Entry& e) { return e.state->Cancelled(); });
    auto best = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->due > now_) continue;
        if (best == entries_.end() || it->due < best->due || (it->due == best->due && it->order < best->order))
            best = it;
    }
    if (best == entries_.end()) return false;
    // The entry leaves the list, and the lock is released, before Fire runs it, so the task may
    // post or schedule into this executor.
    out = std::move(*best);
    entries_.erase(best);
    return true;
}

std::size_t ManualExecutor::RunPending() {
    std::size_t ran = 0;
    Entry e;
    while (TakeDue(e)) {
        e.state->Fire(e.task);
        ++ran;
    }
    return ran;
}

std::size_t ManualExecutor::AdvanceTime(std::chrono::milliseconds ms) {
    std::size_t ran = RunPending();
    std::uint64_t end;
    {
        std::lock_guard lock(mutex_);
        end = now_ + static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms.count()));
    }
    for (;;) {
        std::uint64_t step;
        {
            std::lock_guard lock(mutex_);
            std::uint64_t next = end;
            for (const Entry& e : entries_)
                if (!e.state->Cancelled() && e.due > now_ && e.due < next) next = e.due;
            step = std::max(next, now_) - now_;
            now_ += step;
            clock_.Advance(std::chrono::milliseconds(step));
        }
        ran += RunPending();
        std::lock_guard lock(mutex_);
        // The loop ends only after a step has reached end, so tasks due exactly at end also run.
        if (now_ >= end) break;
    }
    return ran;
}

std::size_t ManualExecutor::PendingCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.state->Cancelled(); }));
}

std::optional<std::uint32_t> ManualExecutor::NextDueIn() const {
    std::lock_guard lock(mutex_);
    std::optional<std::uint64_t> best;
    for (const Entry& e : entries_)
        if (!e.state->Cancelled() && (!best || e.due < *best)) best = e.due;
    if (!best) return std::nullopt;
    // An overdue entry reports 0; the 64-bit distance is cut to 32 bits.
    return static_cast<std::uint32_t>(*best > now_ ? *best - now_ : 0);
}

// ---------------------------------------------------------------------------------------

struct ThreadExecutor::Impl {
    IoThread io;
    explicit Impl(std::function<void(const std::string&)> report) : io(std::move(report)) {}
};

ThreadExecutor::ThreadExecutor(std::function<void(const std::string&)> report)
    : impl_(std::make_unique<Impl>(std::move(report))) {}

ThreadExecutor::~ThreadExecutor() = default;

void ThreadExecutor::Post(Task task) { impl_->io.Post(std::move(task)); }

Timer ThreadExecutor::Schedule(std::chrono::milliseconds delay, Task task) {
    auto state = std::make_shared<TimerState>();
    auto timer = std::make_shared<asio::steady_timer>(impl_->io.Context(), delay);
    // A cancelled timer lets go of its task at once instead of when it would have been due:
    // ports reschedule their deadline after every pass.
    std::weak_ptr<asio::steady_timer> weak = timer;
    asio::io_context& io = impl_->io.Context();
    // The hook posts the cancel to the I/O thread, where the asio timer is used, and holds the
    // timer weakly so that one which already fired is not kept alive.
    state->OnCancel([weak, &io] {
        asio::post(io, [weak] {
            if (auto t = weak.lock()) t->cancel();
        });
    });
    timer->async_wait([timer, state, task = std::move(task)](const asio::error_code& ec) {
        // Only a normal expiry runs the task. A cancelled wait gets an error code, and the task is
        // freed with the handler.
        if (!ec) state->Fire(task);
    });
    return Timer(state);
}


} // namespace zk
