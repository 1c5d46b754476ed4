#include "frontends/dde_advise_bridge.h"

#include "frontends/dde_service.h"

#include <QMetaObject>

namespace zk {

TDdeAdviseBridge::TDdeAdviseBridge(TDataBaseCatalogue& catalogue, std::string serviceName, bool installWaker,
                                   QObject* parent)
    : QObject(parent), catalogue_(catalogue), serviceName_(std::move(serviceName)), waker_(installWaker) {
    if (waker_) catalogue_.SetWaker(this);
}

TDdeAdviseBridge::~TDdeAdviseBridge() {
    if (waker_) catalogue_.SetWaker(nullptr);
}

void TDdeAdviseBridge::AdviseData(const std::string& service, const std::string& topic,
                                  const std::string& value, const std::string& item) {
    if (service_) service_->UpdateServerItem(service, topic, item, value);
}

void TDdeAdviseBridge::PostAdviseDrain() {
    // Runs on a worker thread: only a queued call crosses to the main thread, no bus traffic.
    // The record is already queued; one pending drain takes it with all that follow. The
    // flag is cleared before draining, so a record queued during the drain posts anew.
    if (drainPosted_.exchange(true)) return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            drainPosted_.store(false);
            catalogue_.DrainAllAdvise();
        },
        Qt::QueuedConnection);
}

} // namespace zk
