#pragma once
// Drives one link task of a handler to its end on the test's thread, the way the port's
// passes would but without a port around it: each time the task waits, the test is asked to
// let that much of the handler's time go by, and the task goes on once it is due. A test
// moves its FakeClock there, and may let its simulated station answer meanwhile; a test on
// real sockets waits a moment for the I/O thread.
#include "platform/clock.h"
#include "platform/executor.h"
#include "transport/com_hlr.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace zk::test {

// Lets `ms` of the handler's time go by. A wait that bytes may end sooner is asked in steps
// of at most kInputLookMs, so bytes that a station sends meanwhile end it.
using PassTime = std::function<void(std::uint32_t ms)>;
inline constexpr std::uint32_t kInputLookMs = 10;

template <class T>
T RunToEnd(TComHlr& hlr, TLinkTask<T> task, const PassTime& passTime) {
    task.Start();
    while (!task.Done()) {
        while (hlr.Suspended() && !hlr.Due()) {
            const TLinkWait wait = hlr.Waiting();
            std::uint32_t ms = kInputLookMs;
            if (wait.Until) {
                const std::uint32_t left = TicksSince(hlr.Now(), *wait.Until);
                ms = left >= 0x80000000u ? 0 : left;
            }
            if (wait.ForInput || !wait.Until) ms = std::clamp<std::uint32_t>(ms, 1, kInputLookMs);
            passTime(ms);
        }
        hlr.Resume();
    }
    return task.Result();
}

// A FakeClock's time, moved by each wait.
inline PassTime OnClock(FakeClock& clock) {
    return [&clock](std::uint32_t ms) { clock.Advance(std::chrono::milliseconds(ms)); };
}

// A manual executor's time: each wait runs what falls due meanwhile.
inline PassTime OnExecutor(ManualExecutor& executor) {
    return [&executor](std::uint32_t ms) { executor.AdvanceTime(std::chrono::milliseconds(ms)); };
}

// Bytes arriving, as the port's passes hear of them (the handler's monitor): a wait on real
// time ends when they come rather than looking again every millisecond.
class ArrivalSignal final : public IPortMonitor {
public:
    void DataArrived() override {
        {
            std::lock_guard lock(mutex_);
            ++arrivals_;
        }
        arrived_.notify_all();
    }
    void DeviceLost() override { DataArrived(); }
    // Up to `ms` of real time, or until bytes arrive (or have arrived since the last wait).
    void WaitUpTo(std::uint32_t ms) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return arrivals_ != seen_; });
        seen_ = arrivals_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::uint64_t arrivals_ = 0;
    std::uint64_t seen_ = 0;
};

inline PassTime OnRealTime(ArrivalSignal& signal) {
    return [&signal](std::uint32_t ms) { signal.WaitUpTo(ms); };
}

// Real time, for a handler on the system clock and real sockets: a wait looks again after a
// millisecond at most, so the I/O thread's bytes end it as soon as they are there.
inline PassTime OnRealTime() {
    return [](std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint32_t>(ms, 1))); };
}

} // namespace zk::test
