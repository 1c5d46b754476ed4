/*
 * Keeps a session with an MQTT broker: Start connects, failures retry with a doubling delay, and a
 * connection publishes a retained "online" status, subscribes to the command topics when commands
 * are allowed and flushes what waited. Item changes go out at once when connected, nothing waits
 * and the link has room; otherwise they join a bounded queue that Flush empties in order, re-armed
 * by a timer or by OnRoom. Link events reach the session only as tasks posted to the executor,
 * through a weak pointer that dies with the session. Checked command messages go to the runner,
 * and every problem is told through the status sink.
 */
#include "frontends/mqtt_session.h"

#include "core/status_sink.h"

#include <algorithm>
#include <cstdio>

namespace zk {

namespace {

// Milliseconds as seconds with one decimal: 2500 ms gives "2.5".
std::string Seconds(std::chrono::milliseconds ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(ms.count()) / 1000.0);
    return buf;
}

} // namespace

const char* MqttStateName(MqttState state) {
    switch (state) {
    case MqttState::Stopped: return "Stopped";
    case MqttState::Connecting: return "Connecting";
    case MqttState::Connected: return "Connected";
    case MqttState::WaitingToRetry: return "WaitingToRetry";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

// self_ is the shared pointer the event callbacks watch weakly; the queue is bounded by queueLimit
// and the backoff starts at retryFirst.
TMqttSession::TMqttSession(IExecutor& executor, IStatusSink& status, TMqttSessionOptions options,
                           CommandRunner runner)
    : executor_(executor), status_(status), options_(std::move(options)), runner_(std::move(runner)),
      queue_(options_.queueLimit), retryDelay_(options_.retryFirst),
      self_(std::make_shared<TMqttSession*>(this)) {}

TMqttSession::~TMqttSession() {
    retry_.Cancel();
    // Once self_ is reset, link events still posted find the weak pointer expired and do nothing.
    self_.reset();
}

// A callback may run on any thread; it only copies its arguments into a task for the executor, and
// the task calls the handler only while the session exists.
MqttLinkEvents TMqttSession::Events() {
    std::weak_ptr<TMqttSession*> weak = self_;
    IExecutor* executor = &executor_;
    MqttLinkEvents events;
    events.connected = [weak, executor](bool accepted, const std::string& why) {
        executor->Post([weak, accepted, why] {
            if (auto self = weak.lock()) (*self)->OnConnected(accepted, why);
        });
    };
    events.lost = [weak, executor](const std::string& why) {
        executor->Post([weak, why] {
            if (auto self = weak.lock()) (*self)->OnLost(why);
        });
    };
    events.message = [weak, executor](const std::string& topic, const std::string& payload) {
        executor->Post([weak, topic, payload] {
            if (auto self = weak.lock()) (*self)->OnMessage(topic, payload);
        });
    };
    events.oversized = [weak, executor](const std::string& topic, std::size_t bytes) {
        executor->Post([weak, topic, bytes] {
            if (auto self = weak.lock()) (*self)->OnOversized(topic, bytes);
        });
    };
    events.room = [weak, executor] {
        executor->Post([weak] {
            if (auto self = weak.lock()) (*self)->OnRoom();
        });
    };
    return events;
}

std::string TMqttSession::ItemTopic(const std::string& topic, const std::string& item) const {
    return options_.prefix + '/' + topic + '/' + ItemTopicLevel(item);
}

void TMqttSession::SetState(MqttState state) { state_ = state; }

void TMqttSession::Start() {
    // Needs a link; a second Start while started does nothing.
    if (started_ || !link_) return;
    started_ = true;
    TryConnect();
}

void TMqttSession::Stop() {
    if (!started_) return;
    started_ = false;
    retry_.Cancel();
    // The retained "offline" goes out only while connected, since it cannot be published
    // otherwise.
    if (state_ == MqttState::Connected && link_) link_->Publish(StatusTopic(), "offline", options_.qos, true);
    if (link_) link_->Disconnect();
    SetState(MqttState::Stopped);
}

void TMqttSession::TryConnect() {
    if (!started_) return;
    SetState(MqttState::Connecting);
    // A non-empty text means the attempt failed at once; a started attempt answers later through
    // OnConnected or OnLost.
    const std::string why = link_->Connect();
    if (!why.empty()) ScheduleRetry(why);
}

void TMqttSession::ScheduleRetry(const std::string& why) {
    if (!started_) return;
    SetState(MqttState::WaitingToRetry);
    // The current delay is used and the next one doubles up to retryMost: with retryFirst 1 s and
    // retryMost 8 s the waits are 1, 2, 4, 8, 8 s.
    const auto delay = retryDelay_;
    // Telling only a new reason keeps repeated failures from flooding the status.
    if (why != lastProblem_) {
        status_.PostStatus("MQTT: broker " + options_.broker + " not reachable (" + why + "); trying again in " +
                           Seconds(delay) + " s, changes are kept meanwhile");
        lastProblem_ = why;
    }
    retryDelay_ = std::min(options_.retryMost, retryDelay_ * 2);
    retry_ = executor_.Schedule(delay, [this] { TryConnect(); });
}

void TMqttSession::OnConnected(bool accepted, const std::string& why) {
    // Ignores an answer after Stop or one that arrives outside a connect attempt.
    if (!started_ || state_ != MqttState::Connecting) return;
    if (!accepted) {
        // The broker closes the connection after refusing it; the loss schedules the retry.
        if (why != lastProblem_) status_.PostStatus("MQTT: broker " + options_.broker + " refused the connection: " + why);
        lastProblem_ = why;
        return;
    }
    SetState(MqttState::Connected);
    // A connection resets the backoff and forgets the last problem, so the next failure is told
    // again.
    retryDelay_ = options_.retryFirst;
    lastProblem_.clear();
    status_.PostStatus("MQTT: connected to " + options_.broker + ", publishing under " + options_.prefix);
    // Retained, so subscribers that join later see the current status.
    link_->Publish(StatusTopic(), "online", options_.qos, true);
    if (options_.commandsAllowed) {
        // The plain topic and one level below it for the action code.
        link_->Subscribe(CommandTopic(), options_.qos);
        link_->Subscribe(CommandTopic() + "/+", options_.qos);
    }
    Flush();
}

void TMqttSession::OnLost(const std::string& why) {
    if (!started_) return;
    // A loss is told only when a connection had been up; a failed attempt is told by ScheduleRetry
    // if its reason is new.
    if (state_ == MqttState::Connected) status_.PostStatus("MQTT: connection to " + options_.broker + " lost: " + why);
    ScheduleRetry(why);
}

void TMqttSession::OnMessage(const std::string& topic, const std::string& payload) {
    const std::string base = CommandTopic();
    // Other topics are ignored; the suffix is empty for the plain command topic or one level such
    // as "/<action>".
    if (topic.compare(0, base.size(), base) != 0) return;
    const std::string suffix = topic.substr(base.size());
    if (!options_.commandsAllowed) {
        status_.PostStatus("MQTT: command refused: commands over MQTT are switched off");
        return;
    }
    const TMqttCommand command = CheckCommandMessage(suffix, payload);
    if (!command.ok) {
        status_.PostStatus("MQTT: command refused on " + topic + ": " + command.refusal);
        return;
    }
    // The runner answers an empty text when the command ran, otherwise why it did not.
    const std::string notRun = runner_ ? runner_(command.command, command.action) : std::string("no command handler");
    if (!notRun.empty()) status_.PostStatus("MQTT: command " + command.command + " not run: " + notRun);
}

void TMqttSession::OnOversized(const std::string& topic, std::size_t bytes) {
    const std::string base = CommandTopic();
    if (topic.compare(0, base.size(), base) != 0) return;
    // The topic is cut to 256 characters so a long one cannot swell the status line.
    status_.PostStatus("MQTT: command refused on " + topic.substr(0, 256) + ": the command is longer than " +
                       std::to_string(kMaxMqttCommandBytes) + " bytes (" + std::to_string(bytes) + ")");
}

bool TMqttSession::Send(const TMqttChange& change) {
    const std::string topic = ItemTopic(change.topic, change.item);
    // Only this thread publishes and the library only ever frees room, so two that fit now
    // both go.
    if (!link_->HasRoomFor(2)) return false;
    // The full payload goes first; if it fails the change counts as unsent, while the bare
    // "/value" copy is sent without checking.
    if (!link_->Publish(topic, ChangePayload(change.value, change.timeStamp, change.serverTime, change.quality), options_.qos, true).empty()) return false;
    link_->Publish(topic + "/value", change.value, options_.qos, true);
    return true;
}

void TMqttSession::Publish(const std::string& topic, const std::string& item, const std::string& value,
                           double timeStamp) {
    Publish(TMqttChange{topic, item, value, timeStamp});
}

void TMqttSession::Publish(TMqttChange change) {
    // Behind what waits already, so every item's changes stay in order.
    if (state_ == MqttState::Connected && queue_.Size() == 0 && Send(change)) return;
    queue_.Push(std::move(change));
    // While not connected the queue simply waits; OnConnected flushes it.
    if (state_ == MqttState::Connected) ScheduleFlush();
}

void TMqttSession::ScheduleFlush() {
    // The backlog message appears once per backlog; Flush clears the flag when the queue empties.
    if (!backlogged_) {
        backlogged_ = true;
        status_.PostStatus("MQTT: broker " + options_.broker +
                           " is not taking changes; they wait in the queue (QueueLimit " +
                           std::to_string(queue_.Limit()) + ", the newest value of each item is kept)");
    }
    // At most one flush timer is pending; it re-arms itself while changes remain.
    if (flushScheduled_) return;
    flushScheduled_ = true;
    flush_ = executor_.Schedule(options_.flushRetry, [this] {
        flushScheduled_ = false;
        if (state_ != MqttState::Connected) return;
        Flush();
        if (queue_.Size() > 0) ScheduleFlush();
    });
}

void TMqttSession::OnRoom() {
    if (state_ == MqttState::Connected && queue_.Size() > 0) Flush();
}

void TMqttSession::Flush() {
    // Reports the changes the bounded queue dropped since the last flush.
    if (const std::size_t lost = queue_.TakeLost(); lost > 0) {
        status_.PostStatus("MQTT: " + std::to_string(lost) +
                           " changes were lost while the broker was away: more items changed than the queue holds (QueueLimit " +
                           std::to_string(queue_.Limit()) + ")");
    }
    std::vector<TMqttChange> pending = queue_.TakeAll();
    for (std::size_t i = 0; i < pending.size(); ++i) {
        if (!Send(pending[i])) {
            // The unsent change and all after it go back in their order, so each item's changes
            // stay ordered.
            for (std::size_t k = i; k < pending.size(); ++k) queue_.Push(std::move(pending[k]));
            if (state_ == MqttState::Connected) ScheduleFlush();
            return;
        }
    }
    // Reached only when every waiting change was sent.
    if (backlogged_) status_.PostStatus("MQTT: broker " + options_.broker + " takes changes again");
    backlogged_ = false;
}

} // namespace zk
