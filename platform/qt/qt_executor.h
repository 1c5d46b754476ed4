#pragma once
// The executor of the server's main thread: tasks run in the Qt event loop of the thread
// that owns the executor, timers are precise single-shot QTimers. The lifecycle, the poll
// group schedule and the front ends' pulses run here, so they never race the D-Bus side.
#include <QObject>

#include "platform/executor.h"

namespace zk {

class QtExecutor final : public QObject, public IExecutor {
public:
    explicit QtExecutor(QObject* parent = nullptr) : QObject(parent) {}

    const IClock& Clock() const override { return SystemClock::Instance(); }
    // Safe from any thread.
    void Post(Task task) override;
    [[nodiscard]] Timer Schedule(std::chrono::milliseconds delay, Task task) override;
};

} // namespace zk
