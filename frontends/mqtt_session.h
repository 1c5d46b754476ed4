#pragma once
// The MQTT front end's connection to its broker, run on one executor (the main thread in
// the server): connecting, the back-off between attempts, publishing changes, the changes
// kept while the broker is away, and the command messages. The link's events come from its
// own I/O thread and are posted here; nothing else crosses threads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "frontends/mqtt_topics.h"
#include "platform/executor.h"
#include "platform/mosquitto_client.h"

namespace zk {

class IStatusSink;

enum class MqttState { Stopped, Connecting, Connected, WaitingToRetry };
const char* MqttStateName(MqttState state);

struct TMqttSessionOptions {
    std::string prefix = "zkrtu/ZKRtu";   // normalised (NormalizeTopicPrefix)
    std::string broker;                   // "host:port", for status lines
    int qos = 1;
    bool commandsAllowed = false;
    std::chrono::milliseconds retryFirst{1000};
    std::chrono::milliseconds retryMost{60000};
    std::size_t queueLimit = 10000;
    // While the link is up but will not take changes (a broker that hangs), the queue is
    // offered again this often.
    std::chrono::milliseconds flushRetry{1000};
};

class TMqttSession {
public:
    // Runs a command text with an action code the way a CONTROL poke does. Returns why it
    // did not run, or "" when it did.
    using CommandRunner = std::function<std::string(const std::string& command, const std::string& action)>;

    // `executor` and `status` must outlive the session; the link is given by Attach.
    TMqttSession(IExecutor& executor, IStatusSink& status, TMqttSessionOptions options, CommandRunner runner);
    ~TMqttSession();

    // The events a link must report to; they post to the executor and may be called from
    // any thread, also after the session is gone.
    MqttLinkEvents Events();
    // The link to use; must outlive the session's use of it (until Stop).
    void Attach(IMqttLink& link) { link_ = &link; }

    // The topic prefix, when it is known only after the session was made (before Start).
    void SetPrefix(std::string prefix) { options_.prefix = std::move(prefix); }
    // Begins connecting. Changes published before that are queued.
    void Start();
    // Says "offline", disconnects and stops retrying.
    void Stop();

    // A changed item of "DATA" or "CONTROL" (executor thread).
    void Publish(const std::string& topic, const std::string& item, const std::string& value, double timeStamp);
    void Publish(TMqttChange change);

    MqttState State() const { return state_; }
    std::size_t Queued() const { return queue_.Size(); }
    std::chrono::milliseconds NextRetryDelay() const { return retryDelay_; }
    const TMqttSessionOptions& Options() const { return options_; }

    std::string StatusTopic() const { return options_.prefix + "/status"; }
    std::string CommandTopic() const { return options_.prefix + "/command"; }
    std::string ItemTopic(const std::string& topic, const std::string& item) const;

private:
    void SetState(MqttState state);
    void OnConnected(bool accepted, const std::string& why);
    void OnLost(const std::string& why);
    void OnMessage(const std::string& topic, const std::string& payload);
    void OnOversized(const std::string& topic, std::size_t bytes);
    void ScheduleFlush();
    void TryConnect();
    void ScheduleRetry(const std::string& why);
    // False when the link would not take the message (it goes back to the queue).
    bool Send(const TMqttChange& change);
    void Flush();
    // The link has room again: what waits goes now rather than at the next retry.
    void OnRoom();

    IExecutor& executor_;
    IStatusSink& status_;
    TMqttSessionOptions options_;
    CommandRunner runner_;
    IMqttLink* link_ = nullptr;
    MqttState state_ = MqttState::Stopped;
    bool started_ = false;
    TMqttOfflineQueue queue_;
    std::chrono::milliseconds retryDelay_;
    Timer retry_;
    Timer flush_;                           // the next try while the link refuses changes
    bool flushScheduled_ = false;
    bool backlogged_ = false;               // the link refused; said once until it takes again
    std::shared_ptr<TMqttSession*> self_;   // posted events find the session through it
    std::string lastProblem_;               // a repeated failure is told once
};

} // namespace zk
