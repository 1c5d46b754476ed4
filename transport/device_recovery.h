#pragma once
// Getting a port's device back after it went away (an unplugged USB adapter, a pty whose
// other end closed). The port's runtime reports the loss; from then on tries to open the
// device again are due 1 s, 2 s, 4 s ... apart, at most 30 s, on the runtime's executor, so a
// server without an operator recovers on its own and a test moves through the back-off on a
// manual clock. The timer only marks a try as due and wakes the port: the try itself runs in
// the port's pass, where the handler is not in use.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "platform/executor.h"

namespace zk {

enum class DeviceState {
    Present,
    Gone,
};
const char* DeviceStateName(DeviceState state);

class TDeviceRecovery {
public:
    static constexpr std::chrono::milliseconds kFirstDelay{1000};
    static constexpr std::chrono::milliseconds kMaxDelay{30000};

    // `wake` runs on the executor when a try falls due.
    TDeviceRecovery(IExecutor& executor, std::function<void()> wake);
    TDeviceRecovery(const TDeviceRecovery&) = delete;
    TDeviceRecovery& operator=(const TDeviceRecovery&) = delete;

    // State, Lost, TakeDue, TryFailed and Back belong to the port's pass.
    DeviceState State() const { return state_; }
    // The first try is due kFirstDelay from now.
    void Lost();
    // True once for every try that has fallen due.
    bool TakeDue();
    // The next try waits twice as long as the last, at most kMaxDelay.
    void TryFailed();
    void Back();
    // The wait before the try that is scheduled now.
    std::chrono::milliseconds Delay() const { return delay_; }
    // No more tries (the port is closing). Any thread.
    void Stop();

private:
    void Schedule();

    IExecutor& executor_;
    std::function<void()> wake_;
    DeviceState state_ = DeviceState::Present;
    std::chrono::milliseconds delay_ = kFirstDelay;
    std::atomic<bool> due_{false};
    std::mutex timerMutex_;
    bool stopped_ = false;
    Timer timer_;
};

} // namespace zk
