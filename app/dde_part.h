#pragma once
// The DDE-style D-Bus service as a part of the server: the command dispatcher, the topic
// handlers and the service, started once the databases exist and stopped when the shutdown
// begins. The advise bridge is created with the part, before the databases, because the
// databases take it as their advise sink.
#include <QDBusConnection>

#include <memory>
#include <optional>
#include <string>

#include "app/rtu_command_host.h"
#include "app/server_parts.h"
#include "frontends/dde_advise_bridge.h"
#include "frontends/dde_front_end.h"
#include "frontends/port_router.h"

namespace zk {

// Port answers while no communication monitor exists: no port serves anything.
class NoPortRouter final : public IPortRouter {
public:
    IRequestPort* FindMonitor(const std::string&) override { return nullptr; }
    bool Cancel(const std::string&, const std::string&) override { return true; }
    std::optional<bool> GetSwitch(const std::string&, TPortSwitch) override { return std::nullopt; }
    void SetSwitch(const std::string&, TPortSwitch, bool) override {}
    std::string GetPortInfo(const std::string&, const std::string&) override { return {}; }
    void ResetStatistics(const std::string&) override {}
};

class DdeServicePart final : public IServerPart {
public:
    // `ports` must outlive the part. The bridge does not install itself as the catalogue's
    // waker: the lifecycle's advise drain does that job.
    DdeServicePart(QDBusConnection bus, IPortRouter& ports, std::string serviceName = "ZKRtu");
    ~DdeServicePart() override;

    IAdviseSink& AdviseSink() { return bridge_; }
    TDdeFrontEnd* FrontEnd() { return frontEnd_.get(); }

    // A network client's CONTROL command, run exactly as the service's poke: the same checks,
    // the same status item and lines. Accepted or not, with the words the client is told.
    struct CommandResult {
        bool accepted = false;
        std::string text;
    };
    CommandResult RunCommand(RtuLifecycle* lifecycle, const std::string& command, const std::string& action = {});

    void Start(RtuLifecycle& lifecycle) override;
    void ShutdownStarting(const std::string& serverIdentity) override;
    // Tracing on: the service writes its debug log to the home folder's RtuDDEMNGR.LOG.
    void TracingChanged(bool on, const std::string& homeFolder) override;

private:
    QDBusConnection bus_;
    IPortRouter& ports_;
    std::string serviceName_;
    TDdeAdviseBridge bridge_;
    std::unique_ptr<RtuCommandHost> host_;
    std::unique_ptr<TDdeFrontEnd> frontEnd_;
};

} // namespace zk
