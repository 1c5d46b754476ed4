/*
 * Joins the OPC server to the server's parts. Start builds the environment over the catalogue and
 * the D-Bus service on top of it, and Pulse drives the environment. Group writes return through
 * PokeTopic into the DDE-style handlers.
 */
#include "app/opc_part.h"

#include "app/dde_part.h"
#include "app/rtu_lifecycle.h"
#include "core/tag_database.h"

namespace zk {

OpcServerPart::OpcServerPart(QDBusConnection bus, DdeServicePart& dde, const IClock& clock, std::string program)
    : bus_(std::move(bus)), dde_(dde), clock_(clock), program_(std::move(program)) {}

OpcServerPart::~OpcServerPart() {
    // The servers' groups point into the environment: the service and its servers go first.
    service_.reset();
    env_.reset();
}

void OpcServerPart::Start(RtuLifecycle& lifecycle) {
    env_ = std::make_unique<opc::TOpcEnvironment>(lifecycle.Catalogue(), clock_,
                                                  static_cast<opc::IOpcTopicPoke*>(this));
    service_ = std::make_unique<opc::TOpcDbusService>(
        bus_, *env_, program_, [&lifecycle](const std::string& why) { lifecycle.Status().PostStatus(why); });
    service_->Start();
}

void OpcServerPart::Pulse() {
    if (env_) env_->Pulse();
}

void OpcServerPart::ShutdownStarting(const std::string&) {
    if (service_) service_->Stop();
}

void OpcServerPart::PokeTopic(const std::string& topic, const std::string& item, const std::string& text) {
    // Until the DDE-style front end starts, the write is dropped. The handlers' accept-or-refuse
    // result is not reported back.
    if (TDdeFrontEnd* frontEnd = dde_.FrontEnd()) frontEnd->Handlers().PokeReceived(program_, topic, item, text);
}

} // namespace zk
