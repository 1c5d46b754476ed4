#pragma once
// The OPC UA front end as a part of the server: off unless the registry's [OPCUA] section
// switches it on. It serves the tag databases through frontends/opcua_server (its own
// thread), runs clients' commands as CONTROL pokes of the DDE-style service, and checks user
// names and passwords against the users store of the desktop login.
//
//   [OPCUA]
//   Enabled=1                     ; off when absent
//   Port=4840
//   EndpointHost=127.0.0.1        ; the host in the endpoint URL; the server listens there only
//   AllowAnonymous=1              ; anonymous sessions (read only); 0: user names only
//   Policies=Basic256Sha256,Aes128_Sha256_RsaOaep,None
//                                 ; the security policies offered; by default the secure ones
//                                 ; and None on loopback only (secure ones: Sign and SignAndEncrypt)
//   NoneOutsideLoopback=0         ; 1: allow None on an EndpointHost that is not loopback
//                                 ;    (passwords then cross the network in clear)
//   MaxSessions=50
//   MaxSubscriptionsPerSession=20
//   MaxMonitoredItemsPerSession=10000
//   MinInterval=100               ; ms, the least sampling and publishing interval
#include <QString>

#include <memory>
#include <string>

#include "app/listen_retry.h"
#include "app/server_parts.h"
#include "frontends/opcua_server.h"

namespace zk {

class DdeServicePart;
class IExecutor;

struct OpcUaSettings {
    bool enabled = false;
    TOpcUaOptions server;
    bool noneOutsideLoopback = false;
    std::string problem;   // a setting that could not be used (the part stays off)
};
OpcUaSettings LoadOpcUaSettings(const QString& registryPath);
// "Basic256Sha256,None" and the like; unknown names go to `problem`.
std::vector<OpcUaPolicy> ParseOpcUaPolicies(const std::string& text, std::string& problem);
// 127.x.x.x, ::1 and "localhost".
bool IsLoopbackHost(const std::string& host);

class OpcUaPart final : public IServerPart, public IOpcUaHost {
public:
    static constexpr int kPulsesBetweenTries = ListenRetry::kPulsesBetweenTries;

    // `dde` runs the commands; both must outlive the part.
    OpcUaPart(IExecutor& executor, OpcUaSettings settings, DdeServicePart& dde);
    ~OpcUaPart() override;

    // IServerPart
    void Start(RtuLifecycle& lifecycle) override;
    void Pulse() override;
    void ShutdownStarting(const std::string& serverIdentity) override;

    // IOpcUaHost (main thread)
    TOpcUaLogin Login(const std::string& user, const std::string& password) override;
    TOpcUaCommandResult RunCommand(const std::string& command, const std::string& action) override;

    TOpcUaServer* Server() { return server_.get(); }

private:
    void TryListen();

    IExecutor& executor_;
    OpcUaSettings settings_;
    DdeServicePart& dde_;
    RtuLifecycle* lifecycle_ = nullptr;
    std::unique_ptr<TOpcUaServer> server_;
    bool listening_ = false;
    ListenRetry retry_;
};

} // namespace zk
