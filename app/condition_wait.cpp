#include "app/condition_wait.h"

#include <utility>

namespace zk {

void ConditionWait::Start(std::chrono::milliseconds period, int looks, std::function<bool()> met, Done done) {
    Cancel();
    const std::uint64_t wait = generation_;
    period_ = period;
    looksLeft_ = looks;
    met_ = std::move(met);
    done_ = std::move(done);
    const bool holds = Look();
    if (wait != generation_) return;
    if (holds) {
        Finish(true);
        return;
    }
    if (looksLeft_ <= 0) {
        Finish(false);
        return;
    }
    ScheduleLook();
}

void ConditionWait::Cancel() {
    ++generation_;
    look_.Cancel();
    met_ = nullptr;
    done_ = nullptr;
}

void ConditionWait::ScheduleLook() {
    look_ = executor_.Schedule(period_, [this] {
        --looksLeft_;
        const std::uint64_t wait = generation_;
        const bool holds = Look();
        if (wait != generation_) return;
        if (holds) {
            Finish(true);
        } else if (looksLeft_ <= 0) {
            Finish(false);
        } else {
            ScheduleLook();
        }
    });
}

bool ConditionWait::Look() {
    // The look may end this wait (a shutdown from inside it) and so drop met_: a copy runs.
    const std::function<bool()> met = met_;
    return met();
}

void ConditionWait::Finish(bool met) {
    ++generation_;
    // `done` may start the next wait on this object: it is taken out before it runs.
    Done done = std::move(done_);
    done_ = nullptr;
    met_ = nullptr;
    look_.Cancel();
    if (done) done(met);
}

} // namespace zk
