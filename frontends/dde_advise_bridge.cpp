/*
 * Forwards advise data from the tag databases to the service given by SetService; every call does
 * nothing while no service is set.
 */
#include "frontends/dde_advise_bridge.h"

#include "frontends/dde_service.h"

namespace zk {

TDdeAdviseBridge::TDdeAdviseBridge(std::string serviceName, QObject* parent)
    : QObject(parent), serviceName_(std::move(serviceName)) {}

void TDdeAdviseBridge::AdviseData(const std::string& service, const std::string& topic,
                                  const std::string& value, const std::string& item) {
    // The sink passes the value before the item, and the service takes the item first, so the two
    // change places here.
    if (service_) service_->UpdateServerItem(service, topic, item, value);
}

void TDdeAdviseBridge::AdviseDataAt(const std::string& service, const std::string& topic,
                                    const std::string& value, const std::string& item, double timeStamp) {
    if (service_) service_->UpdateServerItem(service, topic, item, value, timeStamp);
}

void TDdeAdviseBridge::AdviseEvent(const std::string& /*service*/, const std::string& topic, const TItemEvent& event) {
    // The service name is dropped; the event is addressed by topic alone.
    if (service_) service_->UpdateServerItem(topic, event);
}

} // namespace zk
