#pragma once
// Waiting for something another party finishes (a window that closes, the setup server's
// load) without holding the thread: a look at once, then one look every period on the
// executor, until the condition holds or the looks run out. Between looks the executor runs
// everything else: clients, windows, a shutdown.
#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/executor.h"

namespace zk {

class ConditionWait {
public:
    using Done = std::function<void(bool met)>;

    explicit ConditionWait(IExecutor& executor) : executor_(executor) {}
    ConditionWait(const ConditionWait&) = delete;
    ConditionWait& operator=(const ConditionWait&) = delete;

    // Looks at `met` now and then up to `looks` more times, `period` apart; `done` learns
    // whether it held. When it holds at once, `done` runs before Start returns. A wait under
    // way is replaced, and its `done` never runs.
    void Start(std::chrono::milliseconds period, int looks, std::function<bool()> met, Done done);
    // The wait ends; its `done` never runs.
    void Cancel();
    bool Waiting() const { return look_.Pending(); }
    IExecutor& Executor() const { return executor_; }

private:
    void ScheduleLook();
    bool Look();
    void Finish(bool met);

    IExecutor& executor_;
    std::chrono::milliseconds period_{0};
    int looksLeft_ = 0;
    std::function<bool()> met_;
    Done done_;
    Timer look_;
    // Tells a look whether the wait it belongs to was ended or replaced while it ran.
    std::uint64_t generation_ = 0;
};

} // namespace zk
