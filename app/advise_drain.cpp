#include "app/advise_drain.h"

#include <QMetaObject>

#include <thread>

namespace zk {

AdviseDrain::AdviseDrain(TDataBaseCatalogue& catalogue, QObject* parent) : QObject(parent), catalogue_(catalogue) {
    catalogue_.SetMainThread(std::this_thread::get_id());
    catalogue_.SetWaker(this);
}

AdviseDrain::~AdviseDrain() { catalogue_.SetWaker(nullptr); }

void AdviseDrain::PostAdviseDrain() {
    QMetaObject::invokeMethod(
        this,
        [this] {
            try {
                catalogue_.DrainOneAdvise();
            } catch (...) {
                // A failing advise link must not take the main thread down.
            }
        },
        Qt::QueuedConnection);
}

} // namespace zk
