#include "platform/qt/qt_executor.h"

#include <QThread>
#include <QTimer>

namespace zk {

void QtExecutor::Post(Task task) {
    QMetaObject::invokeMethod(this, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

Timer QtExecutor::Schedule(std::chrono::milliseconds delay, Task task) {
    auto state = std::make_shared<TimerState>();
    // The QTimer must be made on this object's thread; a caller on another thread gets it
    // made there.
    auto arm = [this, state, delay, task = std::move(task)]() mutable {
        if (state->Cancelled()) return;
        QTimer::singleShot(delay, Qt::PreciseTimer, this, [state, task = std::move(task)] { state->Fire(task); });
    };
    if (thread() == QThread::currentThread()) arm();
    else QMetaObject::invokeMethod(this, std::move(arm), Qt::QueuedConnection);
    return Timer(state);
}

} // namespace zk
