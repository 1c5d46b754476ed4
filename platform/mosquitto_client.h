#pragma once
// The MQTT client connection: libmosquitto behind one small class. The library is set up
// once for as long as any client lives; each client owns its handle and, while connected or
// connecting, one I/O thread that resolves the broker name, connects and runs the network
// loop. The thread never retries on its own: a failed or lost connection is reported once
// and the thread ends, so the owner decides when to try again (on its executor's time).
//
// IMqttLink is what the front-end logic needs of a connection; tests give it a fake.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct mosquitto;
struct mosquitto_message;

namespace zk {

// What happens on a connection, reported on the connection's I/O thread: the receiver must
// not block and must not call back into the link from there (post to an executor instead).
struct MqttLinkEvents {
    // The broker answered the connect: accepted, or refused with the broker's reason.
    std::function<void(bool accepted, const std::string& why)> connected;
    // The connect failed or the connection ended without being asked to; the I/O thread is
    // ending. Not reported after Disconnect.
    std::function<void(const std::string& why)> lost;
    std::function<void(const std::string& topic, const std::string& payload)> message;
    // A message longer than MqttLinkOptions::maxIncomingBytes, told by its length only: its
    // payload is never copied. Without this event such a message is dropped unseen.
    std::function<void(const std::string& topic, std::size_t bytes)> oversized;
    // The broker has taken enough of what waited that half the room is free again, after
    // the link had none (HasRoomFor said no). A burst of changes goes out as fast as the
    // broker takes it, not at the pace of a retry timer.
    std::function<void()> room;
};

class IMqttLink {
public:
    virtual ~IMqttLink() = default;
    // Begins a connection attempt; the outcome arrives through the events. An empty text
    // when the attempt is under way, otherwise why it could not begin (nothing is reported).
    virtual std::string Connect() = 0;
    // Sends what is queued, then ends the connection; no event follows.
    virtual void Disconnect() = 0;
    // Empty when the message was handed to the connection; otherwise why not.
    virtual std::string Publish(const std::string& topic, const std::string& payload, int qos, bool retain) = 0;
    // Whether `messages` more would be taken now. Messages that belong together (an item's
    // payload and its /value) go only when all fit, so a full link never sends half of them.
    virtual bool HasRoomFor(std::size_t messages) const = 0;
    virtual std::string Subscribe(const std::string& pattern, int qos) = 0;
};

struct MqttLinkOptions {
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string clientId;
    std::string user;       // empty: no user name and password
    std::string password;
    std::string caFile;     // TLS when set
    std::string certFile;   // client certificate and key, both or neither
    std::string keyFile;
    int keepAliveSeconds = 60;
    int maxInflight = 100;  // QoS 1 and 2 messages on the way at once
    // Messages handed to the library that the broker has not taken yet (sent, and with QoS 1
    // acknowledged). Past it Publish refuses, so a broker that hangs with the connection
    // open cannot make the library's own queue grow without bound. 0: no limit.
    std::size_t maxWaiting = 1000;
    // Longest incoming payload passed on; 0: no limit.
    std::size_t maxIncomingBytes = 0;
    // The last will: published by the broker when the connection dies without a disconnect.
    std::string willTopic;
    std::string willPayload;
    int willQos = 1;
    bool willRetain = true;
};

// Holds the library initialised while at least one instance lives.
class MosquittoLibrary {
public:
    MosquittoLibrary();
    ~MosquittoLibrary();
    MosquittoLibrary(const MosquittoLibrary&) = delete;
    MosquittoLibrary& operator=(const MosquittoLibrary&) = delete;
};

class MosquittoClient final : public IMqttLink {
public:
    // The options are checked by Connect: a TLS file that cannot be used is reported there.
    MosquittoClient(MqttLinkOptions options, MqttLinkEvents events);
    ~MosquittoClient() override;   // disconnects and ends the I/O thread
    MosquittoClient(const MosquittoClient&) = delete;
    MosquittoClient& operator=(const MosquittoClient&) = delete;

    std::string Connect() override;
    void Disconnect() override;
    std::string Publish(const std::string& topic, const std::string& payload, int qos, bool retain) override;
    std::string Subscribe(const std::string& pattern, int qos) override;

    const MqttLinkOptions& Options() const { return options_; }
    // Messages handed over and not yet taken by the broker.
    bool HasRoomFor(std::size_t messages) const override {
        if (options_.maxWaiting == 0 || Waiting() + messages <= options_.maxWaiting) return true;
        roomWanted_ = true;
        return false;
    }
    std::size_t Waiting() const { return static_cast<std::size_t>(std::max<std::int64_t>(0, waiting_.load())); }

private:
    struct HandleDeleter {
        void operator()(mosquitto* m) const;
    };
    std::string Configure();
    void EndThread();
    void Run();
    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnMessage(mosquitto*, void* self, const ::mosquitto_message* message);
    static void OnPublish(mosquitto*, void* self, int mid);

    MosquittoLibrary library_;   // first: set up before the handle, cleaned up after it
    MqttLinkOptions options_;
    MqttLinkEvents events_;
    std::unique_ptr<mosquitto, HandleDeleter> handle_;
    std::mutex threadMutex_;     // Connect, Disconnect and the destructor, from any thread
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> accepted_{false};   // the broker accepted the current connection
    std::atomic<std::int64_t> waiting_{0};
    mutable std::atomic<bool> roomWanted_{false};  // told no room; the room event is due
};

// libmosquitto's text for one of its result codes; for MOSQ_ERR_ERRNO the system's.
std::string MosquittoErrorText(int rc);

} // namespace zk
