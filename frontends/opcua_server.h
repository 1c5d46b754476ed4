#pragma once
// The OPC UA server: one thread owns the open62541 server and turns its loop with a short
// bounded wait; the tag databases' changes reach that thread through the coalescing batch of
// opcua_changes.h, the commands and logins reach the main thread through its executor. Plain
// C++ and open62541: nothing here knows of Qt or the bus.
//
// Sessions: anonymous ones read only; a user name with password is checked by the host
// (the users store of the desktop login), which says whether the user may run commands.
// Writing a CONTROL item and the methods Poll and Execute need that right; without it the
// client gets BadUserAccessDenied.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frontends/opcua_certificates.h"
#include "core/item_change_batch.h"
#include "platform/executor.h"

struct UA_Server;
struct UA_Logger;

namespace zk {

class IStatusSink;
class TOpcUaAddressSpace;

// What a session may do, kept as its context pointer (never null once activated).
enum class OpcUaRole : std::uintptr_t { ReadOnly = 1, Operator = 2 };
const char* OpcUaRoleName(OpcUaRole role);

struct TOpcUaLogin {
    bool accepted = false;
    OpcUaRole role = OpcUaRole::ReadOnly;
    // After a refusal: how long the client's address has to wait before a login of it is
    // checked again (its failed logins are being throttled); 0 when it may try at once.
    std::uint32_t waitMs = 0;
};

struct TOpcUaCommandResult {
    bool ran = false;
    std::string text;   // the status text the client gets (or why the command did not run)
};

// The server's side of logins and commands; called on the executor given to the server
// (the main thread), never on the server's own thread.
class IOpcUaHost {
public:
    virtual ~IOpcUaHost() = default;
    // A refusal is the host's to report. `client`: the client's network address ("" when
    // not known), the source whose failed logins are counted.
    virtual TOpcUaLogin Login(const std::string& user, const std::string& password, const std::string& client) = 0;
    // Runs `command` with the action code as a CONTROL poke does.
    virtual TOpcUaCommandResult RunCommand(const std::string& command, const std::string& action) = 0;
};

enum class OpcUaPolicy { None, Basic256Sha256, Aes128Sha256RsaOaep };
const char* OpcUaPolicyName(OpcUaPolicy policy);

struct TOpcUaOptions {
    // The secure ones are offered with Sign and SignAndEncrypt; without None, a None channel
    // serves only the discovery of the endpoints.
    std::vector<OpcUaPolicy> policies{OpcUaPolicy::None};
    // The application instance certificate and the trusted/ and rejected/ folders; needed
    // when a secure policy is offered.
    TOpcUaIdentity identity;
    std::filesystem::path pki;
    std::string endpointHost = "127.0.0.1";   // in the endpoint URL; the server listens there only
    std::uint16_t port = 4840;
    std::string namespaceHost = "localhost";  // the <host> of urn:zkrtu:<host>:ZKRtu
    bool allowAnonymous = true;
    // User names and passwords over a channel without encryption: the password crosses the
    // network in clear.
    bool plainPasswords = false;
    std::uint16_t maxSessions = 50;
    std::uint32_t maxSubscriptionsPerSession = 20;
    std::uint32_t maxMonitoredItemsPerSession = 10'000;
    double minIntervalMs = 100.0;   // the least sampling and publishing interval granted
    // How long a client's write or method call waits for the main thread to run it.
    std::chrono::milliseconds commandWait{10'000};
    std::chrono::milliseconds loopWait{50};   // the server loop's wait for network events
};

enum class OpcUaServerState { Stopped, Running };
const char* OpcUaServerStateName(OpcUaServerState state);

class TOpcUaServer {
public:
    // The databases, `main`, `host` and `status` (any thread) must outlive the server.
    TOpcUaServer(TOpcUaOptions options, std::vector<TZKDataBase*> databases, IExecutor& main, IOpcUaHost& host,
                 IStatusSink& status);
    ~TOpcUaServer();
    TOpcUaServer(const TOpcUaServer&) = delete;
    TOpcUaServer& operator=(const TOpcUaServer&) = delete;

    // Binds the port and starts the thread; "" when it listens, otherwise why not.
    std::string Start();
    // Ends the sessions and the thread; returns once the thread is gone.
    void Stop();

    OpcUaServerState State() const { return state_; }
    std::string Url() const;
    const TOpcUaOptions& Options() const { return options_; }
    // Items the address space holds (server thread's count, read anywhere).
    std::size_t Items() const { return items_.load(); }

    // For the C callbacks.
    struct Callbacks;

    // Logins from an address the host is throttling are refused on the server's thread
    // without asking the host, so a guessing client does not hold up the other clients;
    // at most this many addresses are remembered.
    static constexpr std::size_t kMaxThrottledAddresses = 1024;

private:
    // What a session holds against the limits: monitored items per subscription. Kept from
    // the stack's notifications (server thread), so a refusal by a limit can be told.
    struct SessionUse {
        std::map<std::uint32_t, std::uint32_t> itemsPerSubscription;
        bool toldSubscriptions = false;
        bool toldItems = false;
    };

    void Run();
    void Turn();
    void ReloadAll();
    TOpcUaLogin LoginOnMain(const std::string& user, const std::string& password, const std::string& client);
    TOpcUaLogin LoginFrom(const std::string& user, const std::string& password);
    std::string CurrentClientAddress() const;
    // A status line, a few in every window of time: a client that makes the stack complain
    // on every request must not flood the status window.
    void PostLimited(std::string line);
    TOpcUaCommandResult CommandOnMain(const std::string& command, const std::string& action);
    template <class T, class F> std::optional<T> OnMain(F work);
    std::uint32_t AddMethods();   // a status code

    TOpcUaOptions options_;
    std::vector<TZKDataBase*> databases_;
    IExecutor& main_;
    IOpcUaHost& host_;
    IStatusSink& status_;
    TItemChangeBatch batch_;
    std::vector<std::unique_ptr<TItemChangeFeed>> feeds_;
    std::unique_ptr<TOpcUaTrustList> trust_;   // the secure channels' certificate check
    std::unique_ptr<UA_Logger> logger_;   // the stack's log lines, as status lines
    UA_Server* server_ = nullptr;
    std::unique_ptr<TOpcUaAddressSpace> space_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> items_{0};
    OpcUaServerState state_ = OpcUaServerState::Stopped;
    std::shared_ptr<int> alive_;   // tasks posted to the main thread find the server through it
    // Server thread only: the secure channels' client addresses, the channel of the request
    // being served, the sessions' use of the limits and the addresses being throttled
    // (until a tick of the main executor's clock).
    std::map<std::uint32_t, std::string> channelAddresses_;
    std::uint32_t currentChannel_ = 0;
    std::map<std::string, SessionUse> sessions_;
    std::map<std::string, std::uint32_t> throttledUntil_;
    // Status lines of the server's thread and the stack's error lines, a few in every window.
    std::mutex logMutex_;
    std::chrono::steady_clock::time_point logWindow_{};
    std::size_t logsInWindow_ = 0;
    std::size_t logsDropped_ = 0;
    friend struct Callbacks;
};

} // namespace zk
