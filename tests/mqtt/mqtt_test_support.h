#pragma once
// What the MQTT tests and benchmark share: the advise side that hands every change of a
// database to the session, and a subscriber — a libmosquitto client on the test broker that
// keeps every message it receives, and waits (with a generous bound) for the ones a test
// expects.
#include "core/tag_database.h"
#include "frontends/mqtt_session.h"
#include "platform/mosquitto_client.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zk::test {

// The advise side the server part gives the databases: every DATA and CONTROL change goes
// to the session (none while `session` is unset).
class SessionSink final : public IAdviseSink {
public:
    TMqttSession* session = nullptr;
    std::string ServiceName() const override { return "ZKRtu"; }
    void AdviseData(const std::string& s, const std::string& t, const std::string& v, const std::string& i) override {
        AdviseDataAt(s, t, v, i, 0.0);
    }
    void AdviseDataAt(const std::string&, const std::string& topic, const std::string& value, const std::string& item,
                      double timeStamp) override {
        if (session) session->Publish(topic, item, value, timeStamp);
    }
};

class MqttSubscriber {
public:
    MqttSubscriber(int port, std::string pattern, std::string clientId = "zk-test-subscriber")
        : pattern_(std::move(pattern)) {
        MqttLinkOptions o;
        o.port = port;
        o.clientId = std::move(clientId);
        MqttLinkEvents e;
        e.connected = [this](bool accepted, const std::string&) {
            if (accepted) client_->Subscribe(pattern_, 1);   // libmosquitto allows it from here
            std::lock_guard lock(mutex_);
            connected_ = accepted;
            changed_.notify_all();
        };
        e.message = [this](const std::string& topic, const std::string& payload) {
            std::lock_guard lock(mutex_);
            messages_.push_back({topic, payload});
            last_[topic] = payload;
            changed_.notify_all();
        };
        client_ = std::make_unique<MosquittoClient>(o, e);
        client_->Connect();
    }

    // Waits until `done` holds over the messages so far; false after the bound.
    bool WaitUntil(const std::function<bool(const std::map<std::string, std::string>& last)>& done,
                   std::chrono::seconds bound = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return done(last_); });
    }
    bool WaitFor(const std::string& topic, const std::string& payload) {
        return WaitUntil([&](const auto& last) {
            auto i = last.find(topic);
            return i != last.end() && i->second == payload;
        });
    }
    bool WaitConnected() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return connected_; });
    }
    std::map<std::string, std::string> Last() {
        std::lock_guard lock(mutex_);
        return last_;
    }
    std::size_t Count() {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }
    std::vector<std::pair<std::string, std::string>> Messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    std::string pattern_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    std::vector<std::pair<std::string, std::string>> messages_;
    std::map<std::string, std::string> last_;
    std::unique_ptr<MosquittoClient> client_;   // last: its thread ends before the rest goes
};

} // namespace zk::test
