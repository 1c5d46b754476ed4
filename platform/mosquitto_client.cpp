#include "platform/mosquitto_client.h"

#include <fcntl.h>
#include <mosquitto.h>

#include <cerrno>
#include <cstring>

namespace zk {

namespace {

// The library's set-up is process-wide; instances count themselves so that the last one
// cleans up. Guarded by its own lock because clients may live on several threads.
std::mutex& LibraryMutex() {
    static std::mutex m;
    return m;
}
int& LibraryUsers() {
    static int users = 0;
    return users;
}

// How long a disconnect may take to flush what is queued before the thread gives up: the
// network loop is run in slices of this many milliseconds, at most this many times.
constexpr int kLoopSliceMs = 100;
constexpr int kFlushSlices = 30;

} // namespace

MosquittoLibrary::MosquittoLibrary() {
    std::lock_guard lock(LibraryMutex());
    if (LibraryUsers()++ == 0) mosquitto_lib_init();
}

MosquittoLibrary::~MosquittoLibrary() {
    std::lock_guard lock(LibraryMutex());
    if (--LibraryUsers() == 0) mosquitto_lib_cleanup();
}

std::string MosquittoErrorText(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

void MosquittoClient::HandleDeleter::operator()(mosquitto* m) const { mosquitto_destroy(m); }

MosquittoClient::MosquittoClient(MqttLinkOptions options, MqttLinkEvents events)
    : options_(std::move(options)), events_(std::move(events)) {
    handle_.reset(mosquitto_new(options_.clientId.empty() ? nullptr : options_.clientId.c_str(), true, this));
    if (!handle_) return;
    // The network loop runs on our own thread, not libmosquitto's: tell it to lock.
    mosquitto_threaded_set(handle_.get(), true);
    // A change goes out as two small messages back to back, and at QoS 0 nothing answers
    // the first: with Nagle's algorithm the second would wait for the broker's delayed ACK
    // (up to 40 ms on Linux). Values are small and wanted at once.
    mosquitto_int_option(handle_.get(), MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(handle_.get(), &MosquittoClient::OnConnect);
    mosquitto_message_callback_set(handle_.get(), &MosquittoClient::OnMessage);
    mosquitto_publish_callback_set(handle_.get(), &MosquittoClient::OnPublish);
}

MosquittoClient::~MosquittoClient() { Disconnect(); }

std::string MosquittoClient::Configure() {
    mosquitto* h = handle_.get();
    int rc = MOSQ_ERR_SUCCESS;
    if (!options_.user.empty()) {
        rc = mosquitto_username_pw_set(h, options_.user.c_str(),
                                       options_.password.empty() ? nullptr : options_.password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) return "user name: " + MosquittoErrorText(rc);
    }
    if (!options_.caFile.empty()) {
        if (options_.certFile.empty() != options_.keyFile.empty())
            return "TLS: the client certificate and its key go together";
        rc = mosquitto_tls_set(h, options_.caFile.c_str(), nullptr,
                               options_.certFile.empty() ? nullptr : options_.certFile.c_str(),
                               options_.keyFile.empty() ? nullptr : options_.keyFile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) return "TLS: " + MosquittoErrorText(rc);
    }
    if (!options_.willTopic.empty()) {
        rc = mosquitto_will_set(h, options_.willTopic.c_str(), static_cast<int>(options_.willPayload.size()),
                                options_.willPayload.data(), options_.willQos, options_.willRetain);
        if (rc != MOSQ_ERR_SUCCESS) return "last will: " + MosquittoErrorText(rc);
    }
    mosquitto_max_inflight_messages_set(h, static_cast<unsigned>(options_.maxInflight < 0 ? 0 : options_.maxInflight));
    return {};
}

std::string MosquittoClient::Connect() {
    if (!handle_) return "the MQTT client could not be created";
    std::lock_guard lock(threadMutex_);
    // A previous attempt's thread has reported its end; collect it.
    EndThread();
    if (std::string why = Configure(); !why.empty()) return why;
    stopping_ = false;
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::exception& e) {
        return std::string("no thread for the MQTT connection: ") + e.what();
    }
    return {};
}

void MosquittoClient::Disconnect() {
    std::lock_guard lock(threadMutex_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    mosquitto_disconnect(handle_.get());
    EndThread();
}

void MosquittoClient::EndThread() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    thread_.join();
}

void MosquittoClient::Run() {
    mosquitto* h = handle_.get();
    accepted_ = false;
    // Resolving the name may take a while: that is why it happens here. The TCP connect
    // itself completes in the loop, so a stop need not wait for a host that never answers.
    int rc = mosquitto_connect_async(h, options_.host.c_str(), options_.port, options_.keepAliveSeconds);
    // libmosquitto opens its socket without close-on-exec.
    if (const int fd = mosquitto_socket(h); fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (rc != MOSQ_ERR_SUCCESS) {
        if (!stopping_ && events_.lost) events_.lost(MosquittoErrorText(rc));
        return;
    }
    int flushSlices = 0;
    while (true) {
        rc = mosquitto_loop(h, kLoopSliceMs, 1);
        if (rc != MOSQ_ERR_SUCCESS) break;
        // Asked to stop: a connection the broker accepted goes on until the disconnect has
        // gone out, within bounds; one still being made is simply dropped.
        if (stopping_ && (!accepted_ || ++flushSlices > kFlushSlices)) break;
    }
    if (!stopping_ && events_.lost) {
        events_.lost(rc == MOSQ_ERR_CONN_LOST ? std::string("the connection was lost") : MosquittoErrorText(rc));
    }
    // A connection ended by the broker or the network leaves the socket open on our side.
    if (!stopping_) mosquitto_disconnect(h);
}

void MosquittoClient::OnConnect(mosquitto*, void* self, int rc) {
    auto* client = static_cast<MosquittoClient*>(self);
    client->accepted_ = rc == 0;
    // A new connection starts a new count: what the library still held from the old one
    // is sent again or dropped by it, and either way no longer waits on a hung broker.
    if (rc == 0) client->waiting_ = 0;
    if (!client->events_.connected) return;
    client->events_.connected(rc == 0, rc == 0 ? std::string() : std::string(mosquitto_connack_string(rc)));
}

void MosquittoClient::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* client = static_cast<MosquittoClient*>(self);
    if (!message || !message->topic) return;
    const std::size_t most = client->options_.maxIncomingBytes;
    if (most > 0 && message->payloadlen > 0 && static_cast<std::size_t>(message->payloadlen) > most) {
        if (client->events_.oversized) client->events_.oversized(message->topic, static_cast<std::size_t>(message->payloadlen));
        return;
    }
    if (!client->events_.message) return;
    std::string payload;
    if (message->payload && message->payloadlen > 0)
        payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    client->events_.message(message->topic, payload);
}

std::string MosquittoClient::Publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
    if (!handle_) return "the MQTT client could not be created";
    if (options_.maxWaiting > 0 && Waiting() >= options_.maxWaiting) {
        roomWanted_ = true;
        return "the broker has not taken the last " + std::to_string(Waiting()) + " messages";
    }
    ++waiting_;
    const int rc = mosquitto_publish(handle_.get(), nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) --waiting_;
    return rc == MOSQ_ERR_SUCCESS ? std::string() : MosquittoErrorText(rc);
}

void MosquittoClient::OnPublish(mosquitto*, void* self, int) {
    // Sent (QoS 0) or acknowledged (QoS 1 and 2). Never below zero: what a new connection
    // sends again of an earlier one was not counted again.
    auto* client = static_cast<MosquittoClient*>(self);
    std::int64_t held = client->waiting_.load();
    while (held > 0 && !client->waiting_.compare_exchange_weak(held, held - 1)) {
    }
    const std::size_t half = client->options_.maxWaiting / 2;
    if (client->Waiting() <= half && client->roomWanted_.exchange(false) && client->events_.room) client->events_.room();
}

std::string MosquittoClient::Subscribe(const std::string& pattern, int qos) {
    if (!handle_) return "the MQTT client could not be created";
    const int rc = mosquitto_subscribe(handle_.get(), nullptr, pattern.c_str(), qos);
    return rc == MOSQ_ERR_SUCCESS ? std::string() : MosquittoErrorText(rc);
}

} // namespace zk
