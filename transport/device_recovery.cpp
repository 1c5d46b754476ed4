/*
 * Runs the back-off of a lost device's reopen tries. Lost starts the waits at kFirstDelay, each
 * TryFailed doubles the wait and schedules again, and Back ends the tries. The executor's timer
 * only sets due_ and wakes the port; the port's pass takes each due try with TakeDue.
 */
#include "transport/device_recovery.h"

#include <algorithm>

namespace zk {

const char* DeviceStateName(DeviceState state) {
    switch (state) {
    case DeviceState::Present: return "Present";
    case DeviceState::Gone: return "Gone";
    }
    return "?";
}

TDeviceRecovery::TDeviceRecovery(IExecutor& executor, std::function<void()> wake)
    : executor_(executor), wake_(std::move(wake)) {}

void TDeviceRecovery::Lost() {
    state_ = DeviceState::Gone;
    delay_ = kFirstDelay;
    due_ = false;
    Schedule();
}

bool TDeviceRecovery::TakeDue() { return state_ == DeviceState::Gone && due_.exchange(false); }

void TDeviceRecovery::TryFailed() {
    // Doubling is capped at kMaxDelay: a wait of 16000 ms doubles to 32000, so 30000 ms is used
    // from then on.
    delay_ = std::min(delay_ * 2, kMaxDelay);
    Schedule();
}

void TDeviceRecovery::Back() {
    state_ = DeviceState::Present;
    delay_ = kFirstDelay;
    due_ = false;
    std::lock_guard lock(timerMutex_);
    timer_.Cancel();
}

void TDeviceRecovery::Stop() {
    std::lock_guard lock(timerMutex_);
    stopped_ = true;
    timer_.Cancel();
}

void TDeviceRecovery::Schedule() {
    std::lock_guard lock(timerMutex_);
    if (stopped_) return;
    timer_ = executor_.Schedule(delay_, [this] {
        due_ = true;
        wake_();
    });
}

} // namespace zk
