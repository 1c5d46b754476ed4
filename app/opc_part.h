#pragma once
// The OPC Data Access server as a part of the server: the shared OPC state, the D-Bus service
// started once the databases exist, the 200 ms pulse that runs every group's update cycle,
// and the end of every client's server objects when the shutdown begins. Group writes to
// CONTROL and COMMAND go through the DDE-style service's topic handling, so both front ends
// run commands the same way.
#include <QDBusConnection>

#include <memory>
#include <string>

#include "app/server_parts.h"
#include "frontends/opc_dbus.h"
#include "frontends/opc_environment.h"

namespace zk {

class DdeServicePart;
class IClock;

class OpcServerPart final : public IServerPart, private opc::IOpcTopicPoke {
public:
    // `dde` and `clock` must outlive the part.
    OpcServerPart(QDBusConnection bus, DdeServicePart& dde, const IClock& clock, std::string program = "ZKRtu");
    ~OpcServerPart() override;

    void Start(RtuLifecycle& lifecycle) override;
    void Pulse() override;
    void ShutdownStarting(const std::string& serverIdentity) override;

    opc::TOpcDbusService* Service() { return service_.get(); }

private:
    void PokeTopic(const std::string& topic, const std::string& item, const std::string& text) override;

    QDBusConnection bus_;
    DdeServicePart& dde_;
    const IClock& clock_;
    std::string program_;
    std::unique_ptr<opc::TOpcEnvironment> env_;
    std::unique_ptr<opc::TOpcDbusService> service_;
};

} // namespace zk
