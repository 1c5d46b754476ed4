#pragma once
// Remembers that the setup server stopped answering, so that a hung zksetup that still owns
// its bus name costs one call's time-out, not one per call: every record fetch of a
// reinitialization, every station lookup of every port worker would otherwise wait the full
// time-out in turn. After a call went unanswered, calls fail at once; one trial call with a
// short time-out goes through every `RetryMs`, and the first answer opens the gate again.
// Shared by the main thread and the port workers, hence the lock.
#include "platform/clock.h"

#include <cstdint>
#include <mutex>

namespace zk {

class SetupAnswerWatch {
public:
    enum class Gate { Call, Trial, Refuse };

    static constexpr std::uint32_t kDefaultRetryMs = 30000;

    explicit SetupAnswerWatch(const IClock& clock, std::uint32_t retryMs = kDefaultRetryMs)
        : clock_(clock), retryMs_(retryMs) {}

    // What the next call may do; a Trial is handed to one caller per retry period.
    Gate Before() {
        std::lock_guard lock(mutex_);
        if (!silent_) return Gate::Call;
        const std::uint32_t now = clock_.TickCount();
        if (TicksSince(lastTrial_, now) < retryMs_) return Gate::Refuse;
        lastTrial_ = now;
        return Gate::Trial;
    }
    void Answered() {
        std::lock_guard lock(mutex_);
        silent_ = false;
    }
    void NoAnswer() {
        std::lock_guard lock(mutex_);
        if (!silent_) lastTrial_ = clock_.TickCount();
        silent_ = true;
    }
    bool NotAnswering() const {
        std::lock_guard lock(mutex_);
        return silent_;
    }

private:
    const IClock& clock_;
    const std::uint32_t retryMs_;
    mutable std::mutex mutex_;
    bool silent_ = false;
    std::uint32_t lastTrial_ = 0;
};

} // namespace zk
