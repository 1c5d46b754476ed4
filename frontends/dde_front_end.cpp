/*
 * Builds the D-Bus service from its parts. The dispatcher and topic handlers are constructed in
 * member order, then the service gets six topics and the text format and is handed to the advise
 * bridge.
 */
#include "frontends/dde_front_end.h"

namespace zk {

TDdeFrontEnd::TDdeFrontEnd(TParts parts, QDBusConnection bus, std::string serviceName)
    : bridge_(parts.bridge),
      dispatcher_(parts.databases.data, parts.databases.control, parts.ports, parts.host, parts.status),
      handlers_(serviceName, parts.databases, dispatcher_, parts.status, std::move(parts.clearTables),
                std::move(parts.bringStatusToFront)),
      service_(std::make_unique<TDdeService>(std::move(bus), handlers_, serviceName)) {
    for (const char* topic : {"SYSTEM", "DATA", "AUTO", "CONTROL", "COMMAND", "DATASERVE"})
        service_->AddTopic(topic);
    service_->AddFormat("TEXT");
    bridge_.SetService(service_.get());
}

TDdeFrontEnd::~TDdeFrontEnd() {
    // The bridge is given a null service before Stop, so it no longer points at the service while
    // that service is stopped and then destroyed.
    bridge_.SetService(nullptr);
    service_->Stop();
}

} // namespace zk
