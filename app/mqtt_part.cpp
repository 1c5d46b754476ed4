/*
 * Loads the MQTT settings from the INI and runs the MQTT front end as a server part that also sits
 * in the advise chain. Each change goes to the next sink first, and DATA or CONTROL changes are
 * then published through a session. Start creates the session and makes both databases advise
 * every item. Pulse opens the broker connection once a server name is known or after a wait.
 * Finish and the destructor release the client before the session.
 */
#include "app/mqtt_part.h"

#include <QSettings>

#include "app/dde_part.h"
#include "app/ini_settings.h"
#include "app/rtu_lifecycle.h"
#include "core/list_helpers.h"

namespace zk {

namespace {

// A server without an own name learns its name from the setup, which the lifecycle reads
// right after the parts start; without one after this many pulses (5 s) the part goes on.
constexpr int kPulsesForServerName = 25;

} // namespace

MqttSettings LoadMqttSettings(const QString& registryPath) {
    MqttSettings s;
    QSettings ini(registryPath, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("MQTT"));
    s.enabled = IniSwitch(ini, "Enabled");
    s.link.host = IniText(ini, "Host", "127.0.0.1");
    s.link.port = IniNumber(ini, "Port", 1883, 1, 65535, s.problem);
    s.link.clientId = IniText(ini, "ClientId");
    s.link.user = IniText(ini, "User");
    s.link.password = IniText(ini, "Password");
    s.link.caFile = IniText(ini, "CAFile");
    s.link.certFile = IniText(ini, "CertFile");
    s.link.keyFile = IniText(ini, "KeyFile");
    s.link.keepAliveSeconds = IniNumber(ini, "KeepAlive", 60, 5, 65535, s.problem);
    s.prefix = IniText(ini, "TopicPrefix");
    s.qos = IniNumber(ini, "QoS", 1, 0, 2, s.problem);
    s.allowCommands = IniSwitch(ini, "AllowCommands");
    s.queueLimit = static_cast<std::size_t>(IniNumber(ini, "QueueLimit", 10000, 1, 10'000'000, s.problem));
    s.retryFirstSeconds = IniNumber(ini, "RetryFirst", 1, 1, 3600, s.problem);
    s.retryMostSeconds = IniNumber(ini, "RetryMost", 60, 1, 86400, s.problem);
    // A ceiling below the first delay is raised, not reported: RetryFirst=30 with RetryMost=10
    // runs with 30 and 30.
    if (s.retryMostSeconds < s.retryFirstSeconds) s.retryMostSeconds = s.retryFirstSeconds;
    // These checks come after the numbers, so an earlier out-of-range number stays the reported
    // problem.
    if (!s.prefix.empty() && !NormalizeTopicPrefix(s.prefix) && s.problem.empty())
        s.problem = "TopicPrefix \"" + s.prefix + "\" is no topic (empty levels, '+', '#' or not UTF-8)";
    if (s.link.host.empty() && s.problem.empty()) s.problem = "Host is empty";
    return s;
}

MqttPart::MqttPart(IExecutor& executor, MqttSettings settings, IAdviseSink& next, DdeServicePart& dde)
    : executor_(executor), settings_(std::move(settings)), next_(next), dde_(dde) {}

MqttPart::~MqttPart() {
    // The databases may be gone by now: only the connection is ended here.
    if (session_) session_->Stop();
    client_.reset();
    session_.reset();
}

void MqttPart::AdviseData(const std::string& service, const std::string& topic, const std::string& value,
                          const std::string& item) {
    // A change without its own time goes on with a time stamp of 0.0.
    AdviseDataAt(service, topic, value, item, 0.0);
}

void MqttPart::AdviseDataAt(const std::string& service, const std::string& topic, const std::string& value,
                            const std::string& item, double timeStamp) {
    // The next sink hears every change even while no session exists, so the DDE-style service
    // works with MQTT off or stopped.
    next_.AdviseDataAt(service, topic, value, item, timeStamp);
    if (!session_) return;
    // The session is given the fixed topic name, not the caller's spelling. Any other topic is
    // only forwarded.
    if (SameText(topic, "DATA")) session_->Publish("DATA", item, value, timeStamp);
    else if (SameText(topic, "CONTROL")) session_->Publish("CONTROL", item, value, timeStamp);
}

void MqttPart::AdviseEvent(const std::string& service, const std::string& topic, const TItemEvent& event) {
    next_.AdviseEvent(service, topic, event);
    // The item topics are retained: they hold the current value. An older record that arrives
    // late is not published there, or it would stand in for the newer reading.
    if (!session_ || event.history) return;
    if (SameText(topic, "DATA") || SameText(topic, "CONTROL"))
        session_->Publish(TMqttChange{SameText(topic, "DATA") ? "DATA" : "CONTROL", event.name, event.value,
                                      event.MeasuredAt(), event.serverTime, event.quality});
}

void MqttPart::Start(RtuLifecycle& lifecycle) {
    lifecycle_ = &lifecycle;
    if (!settings_.enabled) return;
    // With a problem the session is never made, so Pulse never connects and the advise methods
    // only forward.
    if (!settings_.problem.empty()) {
        lifecycle.Status().PostStatus("MQTT: not started: " + settings_.problem);
        return;
    }
    TMqttSessionOptions options;
    options.prefix = settings_.prefix;   // set from the server name on connecting when empty
    options.broker = settings_.link.host + ":" + std::to_string(settings_.link.port);
    options.qos = settings_.qos;
    options.commandsAllowed = settings_.allowCommands;
    options.queueLimit = settings_.queueLimit;
    options.retryFirst = std::chrono::seconds(settings_.retryFirstSeconds);
    options.retryMost = std::chrono::seconds(settings_.retryMostSeconds);
    session_ = std::make_unique<TMqttSession>(
        executor_, lifecycle.Status(), std::move(options),
        [this](const std::string& command, const std::string& action) -> std::string {
            // An empty returned string means the command ran, and any text is the reason it did
            // not. This mirrors DdeServicePart::RunCommand, but pokes under the next sink's
            // service name.
            TDdeFrontEnd* frontEnd = dde_.FrontEnd();
            if (!frontEnd) return "the command service is not running";
            TDdeTopicHandlers& handlers = frontEnd->Handlers();
            if (!handlers.PokeReceived(next_.ServiceName(), "CONTROL", command, action)) {
                const std::string why = handlers.RefusalReason();
                return why.empty() ? std::string("refused") : why;
            }
            return handlers.PokeNotExecutedReason();
        });
    // Every change of these two is published, not only those a client asked for.
    lifecycle.Data().AdviseAllStart();
    lifecycle.Control().AdviseAllStart();
    // Records the advise-all subscription so Finish undoes it exactly once.
    linked_ = true;
}

void MqttPart::Pulse() {
    // An existing client means Connect already ran, so each session connects only once.
    if (!session_ || client_ || !lifecycle_) return;
    // Pulses are counted only while the name is empty. With no name the 25th pulse connects, and a
    // name that appears earlier connects at once.
    if (lifecycle_->ServerName().empty() && ++pulsesWaited_ < kPulsesForServerName) return;
    Connect();
}

void MqttPart::Connect() {
    const std::string name = lifecycle_->ServerName();
    const std::string serverName = name.empty() ? std::string("ZKRtu") : name;
    std::string prefix = settings_.prefix.empty() ? DefaultTopicPrefix(serverName) : settings_.prefix;
    // The prefix goes to the session before StatusTopic is read, so the will topic lies under the
    // chosen prefix.
    session_->SetPrefix(prefix);
    MqttLinkOptions link = settings_.link;
    if (link.clientId.empty()) link.clientId = "zkrtu-" + ItemTopicLevel(serverName);
    // The retained will makes the broker leave "offline" on the status topic if the link ends
    // without a clean close.
    link.willTopic = session_->StatusTopic();
    link.willPayload = "offline";
    link.willQos = settings_.qos;
    link.willRetain = true;
    // A longer command is refused by its length, before anything copies it.
    link.maxIncomingBytes = kMaxMqttCommandBytes;
    client_ = std::make_unique<MosquittoClient>(std::move(link), session_->Events());
    session_->Attach(*client_);
    session_->Start();
}

void MqttPart::ShutdownStarting(const std::string&) { Finish(); }

void MqttPart::Finish() {
    // After Finish session_ is null, so later changes are only forwarded and Pulse never
    // reconnects.
    if (session_) session_->Stop();
    client_.reset();
    if (linked_ && lifecycle_) {
        lifecycle_->Data().AdviseAllStop();
        lifecycle_->Control().AdviseAllStop();
        linked_ = false;
    }
    session_.reset();
}

} // namespace zk
