#include "frontends/advise_drain.h"

#include <QMetaObject>

#include <thread>

namespace zk {

AdviseDrain::AdviseDrain(TDataBaseCatalogue& catalogue, QObject* parent) : QObject(parent), catalogue_(catalogue) {
    catalogue_.SetMainThread(std::this_thread::get_id());
    catalogue_.SetWaker(this);
}

AdviseDrain::~AdviseDrain() { catalogue_.SetWaker(nullptr); }

void AdviseDrain::PostAdviseDrain() {
    // Runs on a worker thread: only a queued call crosses to the main thread, no bus traffic.
    // The record is already queued; one pending drain takes it with all that follow. The
    // flag is cleared before draining, so a record queued during the drain posts anew.
    if (drainPosted_.exchange(true)) return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            drainPosted_.store(false);
            try {
                catalogue_.DrainAllAdvise();
            } catch (...) {
                // A failing advise link must not take the main thread down.
            }
        },
        Qt::QueuedConnection);
}

} // namespace zk
