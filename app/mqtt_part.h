#pragma once
// The MQTT front end as a part of the server: off unless the registry's [MQTT] section
// switches it on. It sits in front of the DDE-style service's advise sink, passing every
// change on and publishing those of DATA and CONTROL to the broker; command messages run as
// CONTROL pokes of the DDE-style service, so they behave exactly like a client's poke.
//
//   [MQTT]
//   Enabled=1              ; off when absent
//   Host=127.0.0.1
//   Port=1883
//   ClientId=              ; default "zkrtu-<server name>"
//   TopicPrefix=           ; default "zkrtu/<server name>"
//   User= / Password=
//   CAFile= / CertFile= / KeyFile=   ; TLS when CAFile is set
//   QoS=1
//   KeepAlive=60           ; seconds
//   AllowCommands=0        ; commands on <prefix>/command are refused unless 1
//   QueueLimit=10000       ; changes kept while the broker is away
//   RetryFirst=1 / RetryMost=60      ; seconds between connection attempts, doubling
#include <QString>

#include <memory>
#include <string>

#include "app/server_parts.h"
#include "core/tag_database.h"
#include "frontends/mqtt_session.h"
#include "platform/mosquitto_client.h"

namespace zk {

class DdeServicePart;
class IExecutor;

struct MqttSettings {
    bool enabled = false;
    MqttLinkOptions link;
    std::string prefix;          // empty: from the server name
    int qos = 1;
    bool allowCommands = false;
    std::size_t queueLimit = 10000;
    int retryFirstSeconds = 1;
    int retryMostSeconds = 60;
    std::string problem;         // a setting that could not be used (the part stays off)
};
MqttSettings LoadMqttSettings(const QString& registryPath);

class MqttPart final : public IServerPart, public IAdviseSink {
public:
    // `next` receives every change first (the DDE-style service's sink); `dde` runs the
    // commands. All must outlive the part.
    MqttPart(IExecutor& executor, MqttSettings settings, IAdviseSink& next, DdeServicePart& dde);
    ~MqttPart() override;

    // IAdviseSink
    std::string ServiceName() const override { return next_.ServiceName(); }
    void AdviseData(const std::string& service, const std::string& topic, const std::string& value,
                    const std::string& item) override;
    void AdviseDataAt(const std::string& service, const std::string& topic, const std::string& value,
                      const std::string& item, double timeStamp) override;
    void AdviseEvent(const std::string& service, const std::string& topic, const TItemEvent& event) override;

    // IServerPart
    void Start(RtuLifecycle& lifecycle) override;
    void Pulse() override;
    void ShutdownStarting(const std::string& serverIdentity) override;

    TMqttSession* Session() { return session_.get(); }

private:
    void Connect();
    void Finish();

    IExecutor& executor_;
    MqttSettings settings_;
    IAdviseSink& next_;
    DdeServicePart& dde_;
    RtuLifecycle* lifecycle_ = nullptr;
    int pulsesWaited_ = 0;
    bool linked_ = false;     // the DATA and CONTROL databases advise every item to us
    std::unique_ptr<TMqttSession> session_;
    std::unique_ptr<MosquittoClient> client_;   // ends before the session it reports to
};

} // namespace zk
