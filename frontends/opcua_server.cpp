/*
 * Runs an open62541 OPC UA server on its own thread for the tag databases. Start builds the
 * stack's config (security policies and endpoints, limits, access control with the Callbacks
 * below), makes the address space and the Poll and Execute methods, subscribes a feed to each
 * database and starts Run. Run alternates Turn, which moves batched database changes into the
 * nodes, with a short turn of the stack's event loop. Logins, client writes and method calls are
 * carried to the main thread by OnMain, and the server thread waits for their answer up to a
 * deadline. The notification callbacks track each channel's address and each session's
 * subscriptions so that status lines can name the client and the limit.
 */
#include "frontends/opcua_server.h"

#include <open62541.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "core/status_sink.h"
#include "frontends/opcua_address_space.h"
#include "frontends/opcua_nodes.h"

namespace zk {

namespace {

UA_String View(std::string_view text) {
    // A view without a copy; it is valid only while `text` lives, so callers hand it to copying
    // stack functions only.
    return UA_String{text.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()))};
}

std::string Str(const UA_String& s) { return std::string(reinterpret_cast<const char*>(s.data), s.length); }

// The session context holds a role cast to a pointer rather than an object; only the exact
// Operator value grants writing and methods, so a null context reads as ReadOnly.
OpcUaRole RoleOf(void* sessionContext) {
    // Set at activation; an unknown or missing context reads as the least right.
    return reinterpret_cast<std::uintptr_t>(sessionContext) == static_cast<std::uintptr_t>(OpcUaRole::Operator)
               ? OpcUaRole::Operator
               : OpcUaRole::ReadOnly;
}

// A piece of a command line: no field separators, no line ends, not empty.
bool CommandField(const std::string& text) {
    // The Poll command is "POLL,station,kind", so a comma in a field would add fields: "A,B" is
    // refused, as are control characters and texts over 256 bytes.
    if (text.empty() || text.size() > 256) return false;
    return std::none_of(text.begin(), text.end(),
                        [](unsigned char c) { return c == ',' || c < 0x20 || c == 0x7F; });
}

// A text of the client's choosing, fit for a status line.
std::string Printable(std::string text) {
    // Truncated to 64 bytes first, then control characters become '?', so a client's user name or
    // address cannot break or flood a status line.
    if (text.size() > 64) text.resize(64);
    std::replace_if(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }, '?');
    return text;
}

const void* Scalar(const UA_KeyValueMap& map, const char* key, int type) {
    // Gives null when the key is absent or holds another type, so every caller checks before
    // dereferencing.
    return UA_KeyValueMap_getScalar(&map, UA_QUALIFIEDNAME(0, const_cast<char*>(key)), &UA_TYPES[type]);
}

// The printed form of a session's node id is the key of sessions_, so the same session always maps
// to the same entry.
std::string Key(const UA_NodeId& id) {
    UA_String text = UA_STRING_NULL;
    UA_NodeId_print(&id, &text);
    std::string key = Str(text);
    UA_String_clear(&text);
    return key;
}

bool StringInput(const UA_Variant& v) { return UA_Variant_hasScalarType(&v, &UA_TYPES[UA_TYPES_STRING]); }

constexpr auto kLogWindow = std::chrono::seconds(10);
constexpr std::size_t kLogsPerWindow = 5;

constexpr const char* kPollId = "Objects/ZKRtu/Poll";
constexpr const char* kExecuteId = "Objects/ZKRtu/Execute";

} // namespace

// "?" covers an OpcUaPolicy value outside the listed cases.
const char* OpcUaPolicyName(OpcUaPolicy policy) {
    switch (policy) {
    case OpcUaPolicy::None: return "None";
    case OpcUaPolicy::Basic256Sha256: return "Basic256Sha256";
    case OpcUaPolicy::Aes128Sha256RsaOaep: return "Aes128_Sha256_RsaOaep";
    }
    return "?";
}

const char* OpcUaRoleName(OpcUaRole role) { return role == OpcUaRole::Operator ? "Operator" : "ReadOnly"; }

const char* OpcUaServerStateName(OpcUaServerState state) {
    return state == OpcUaServerState::Running ? "Running" : "Stopped";
}

// The C callbacks of the stack; each finds the server through its context pointer.
struct TOpcUaServer::Callbacks {
    // Only errors and worse reach the status sink; everything below is dropped here.
    static void Log(void* context, UA_LogLevel level, UA_LogCategory, const char* msg, va_list args) {
        if (level < UA_LOGLEVEL_ERROR) return;
        auto* self = static_cast<TOpcUaServer*>(context);
        UA_String text = UA_STRING_NULL;
        va_list copy;
        // Formatting consumes a va_list, so it works on a copy and leaves the caller's `args`
        // untouched.
        va_copy(copy, args);
        UA_String_vformat(&text, msg, copy);
        va_end(copy);
        std::string line = Str(text);
        UA_String_clear(&text);
        // A refused login has its own line already.
        if (line.find("AccessControl plugin denied") != std::string::npos) return;
        // The stack's message for a full session table is replaced by one that names the
        // configured MaxSessions.
        if (line.find("Server limits reached") != std::string::npos)
            line = "a client was refused a session: MaxSessions (" + std::to_string(self->options_.maxSessions) +
                   ") sessions are open";
        self->PostLimited("OPC UA: " + line);
    }

    static std::string Whose(const TOpcUaServer* self) {
        const std::string address = self->CurrentClientAddress();
        return address.empty() ? std::string() : " (client " + address + ")";
    }

    // The notifications find the server through the logger's context: the stack keeps no
    // other pointer of ours on its config.
    static TOpcUaServer* Self(UA_Server* server) {
        // Start sets the logger's context to `this`, so this cast holds for every server Start
        // made.
        return static_cast<TOpcUaServer*>(UA_Server_getConfig(server)->logging->context);
    }

    // The client address of each secure channel, for the login of the sessions on it.
    static void ChannelNote(UA_Server* server, UA_ApplicationNotificationType type, const UA_KeyValueMap payload) {
        // On open, the channel's printable address is stored under its id; on close it is erased,
        // so the map holds only open channels.
        TOpcUaServer* self = Self(server);
        const auto* id = static_cast<const UA_UInt32*>(Scalar(payload, "securechannel-id", UA_TYPES_UINT32));
        if (!id) return;
        if (type == UA_APPLICATIONNOTIFICATIONTYPE_SECURECHANNEL_CLOSED) {
            self->channelAddresses_.erase(*id);
        } else if (type == UA_APPLICATIONNOTIFICATIONTYPE_SECURECHANNEL_OPENED) {
            const auto* address = static_cast<const UA_String*>(Scalar(payload, "remote-address", UA_TYPES_STRING));
            if (address) self->channelAddresses_[*id] = Printable(Str(*address));
        }
    }

    static void SessionNote(UA_Server* server, UA_ApplicationNotificationType type, const UA_KeyValueMap payload) {
        // Dropping a closed session's counters keeps sessions_ to the open sessions.
        if (type != UA_APPLICATIONNOTIFICATIONTYPE_SESSION_CLOSED) return;
        if (const auto* session = static_cast<const UA_NodeId*>(Scalar(payload, "session-id", UA_TYPES_NODEID)))
            Self(server)->sessions_.erase(Key(*session));
    }

    // Every request: which channel it came on (a login needs the client's address), and
    // whether a limit refuses it.
    static void ServiceNote(UA_Server* server, UA_ApplicationNotificationType type, const UA_KeyValueMap payload) {
        // currentChannel_ is set at the start of every request, before the session check below,
        // because an ActivateSession has no session yet and Login then finds the client's address
        // through CurrentClientAddress.
        TOpcUaServer* self = Self(server);
        const auto* service = static_cast<const UA_NodeId*>(Scalar(payload, "service-type", UA_TYPES_NODEID));
        const auto* session = static_cast<const UA_NodeId*>(Scalar(payload, "session-id", UA_TYPES_NODEID));
        if (type == UA_APPLICATIONNOTIFICATIONTYPE_SERVICE_BEGIN) {
            const auto* channel = static_cast<const UA_UInt32*>(Scalar(payload, "securechannel-id", UA_TYPES_UINT32));
            self->currentChannel_ = channel ? *channel : 0;
        }
        if (!service || !session) return;
        const auto& options = self->options_;
        if (type == UA_APPLICATIONNOTIFICATIONTYPE_SERVICE_BEGIN &&
            UA_NodeId_equal(service, &UA_TYPES[UA_TYPES_CREATESUBSCRIPTIONREQUEST].typeId)) {
            // The stack refuses it: the same count it keeps.
            const auto use = self->sessions_.find(Key(*session));
            // The stack refuses a new subscription once the session holds
            // MaxSubscriptionsPerSession of them; with a limit of 10 and 10 open, the eleventh
            // request posts this line. toldSubscriptions makes it post once per session.
            if (use == self->sessions_.end() || use->second.toldSubscriptions ||
                use->second.itemsPerSubscription.size() < options.maxSubscriptionsPerSession)
                return;
            use->second.toldSubscriptions = true;
            self->PostLimited("OPC UA: a client was refused a subscription: MaxSubscriptionsPerSession (" +
                              std::to_string(options.maxSubscriptionsPerSession) +
                              ") subscriptions are open in its session" + Whose(self));
        } else if (type == UA_APPLICATIONNOTIFICATIONTYPE_SERVICE_END &&
                   UA_NodeId_equal(service, &UA_TYPES[UA_TYPES_CREATEMONITOREDITEMSREQUEST].typeId)) {
            // Checked at the end of CreateMonitoredItems, after SubscriptionNote has counted the
            // new items; one line per session when any subscription has reached the limit.
            const auto use = self->sessions_.find(Key(*session));
            if (use == self->sessions_.end() || use->second.toldItems) return;
            const auto& items = use->second.itemsPerSubscription;
            if (std::none_of(items.begin(), items.end(),
                             [&](const auto& sub) { return sub.second >= options.maxMonitoredItemsPerSession; }))
                return;
            use->second.toldItems = true;
            self->PostLimited("OPC UA: a client's subscription is full: MaxMonitoredItemsPerSession (" +
                              std::to_string(options.maxMonitoredItemsPerSession) +
                              ") monitored items; more are refused (BadTooManyMonitoredItems)" + Whose(self));
        }
    }

    static void SubscriptionNote(UA_Server* server, UA_ApplicationNotificationType type,
                                 const UA_KeyValueMap payload) {
        const auto* session = static_cast<const UA_NodeId*>(Scalar(payload, "session-id", UA_TYPES_NODEID));
        const auto* sub = static_cast<const UA_UInt32*>(Scalar(payload, "subscription-id", UA_TYPES_UINT32));
        // A null session id has nothing to count against, so it is ignored.
        if (!session || !sub || UA_NodeId_isNull(session)) return;
        auto& sessions = Self(server)->sessions_;
        const std::string key = Key(*session);
        if (type == UA_APPLICATIONNOTIFICATIONTYPE_SUBSCRIPTION_CREATED) {
            // operator[] makes the session's entry on its first subscription; each subscription
            // starts at 0 monitored items.
            sessions[key].itemsPerSubscription.emplace(*sub, 0);
            return;
        }
        const auto use = sessions.find(key);
        if (use == sessions.end()) return;
        auto& items = use->second.itemsPerSubscription;
        const auto count = items.find(*sub);
        if (type == UA_APPLICATIONNOTIFICATIONTYPE_SUBSCRIPTION_DELETED) {
            if (count != items.end()) items.erase(count);
        } else if (type == UA_APPLICATIONNOTIFICATIONTYPE_MONITOREDITEM_CREATED) {
            if (count != items.end()) ++count->second;
        } else if (type == UA_APPLICATIONNOTIFICATIONTYPE_MONITOREDITEM_DELETE) {
            // The count never goes below zero, even for a delete whose create was not counted.
            if (count != items.end() && count->second > 0) --count->second;
        }
    }

    // Called for every user-name token; an empty name is treated as an anonymous session and gets
    // ReadOnly.
    static UA_StatusCode Login(const UA_String* userName, const UA_ByteString* password, size_t,
                               const UA_UsernamePasswordLogin*, void** sessionContext, void* loginContext) {
        auto* self = static_cast<TOpcUaServer*>(loginContext);
        if (!userName || userName->length == 0) {
            *sessionContext = reinterpret_cast<void*>(static_cast<std::uintptr_t>(OpcUaRole::ReadOnly));
            return UA_STATUSCODE_GOOD;
        }
        // LoginFrom applies the per-address throttle and asks the host on the main thread.
        const TOpcUaLogin login = self->LoginFrom(Str(*userName), Str(*password));
        // The host tells the operator why it refused.
        if (!login.accepted) return UA_STATUSCODE_BADUSERACCESSDENIED;
        *sessionContext = reinterpret_cast<void*>(static_cast<std::uintptr_t>(login.role));
        return UA_STATUSCODE_GOOD;
    }

    static UA_Byte UserAccessLevel(UA_Server*, UA_AccessControl*, const UA_NodeId*, void* sessionContext,
                                   const UA_NodeId*, void*) {
        UA_Byte level = 0xFF;
        // All access bits are kept except write, which is cleared for every role but Operator, so
        // read-only sessions see the variables as not writable.
        if (RoleOf(sessionContext) != OpcUaRole::Operator) level &= static_cast<UA_Byte>(~UA_ACCESSLEVELMASK_WRITE);
        return level;
    }

    static UA_Boolean UserExecutable(UA_Server*, UA_AccessControl*, const UA_NodeId*, void* sessionContext,
                                     const UA_NodeId*, void*) {
        return RoleOf(sessionContext) == OpcUaRole::Operator;
    }

    static UA_Boolean UserExecutableOnObject(UA_Server*, UA_AccessControl*, const UA_NodeId*, void* sessionContext,
                                             const UA_NodeId*, void*, const UA_NodeId*, void*) {
        return RoleOf(sessionContext) == OpcUaRole::Operator;
    }

    // The address space mirrors the databases: no client adds or deletes nodes or references,
    // whatever its rights (the stack would let every session do so).
    static UA_Boolean NoAddNode(UA_Server*, UA_AccessControl*, const UA_NodeId*, void*, const UA_AddNodesItem*) {
        return false;
    }
    static UA_Boolean NoAddReference(UA_Server*, UA_AccessControl*, const UA_NodeId*, void*,
                                     const UA_AddReferencesItem*) {
        return false;
    }
    static UA_Boolean NoDeleteNode(UA_Server*, UA_AccessControl*, const UA_NodeId*, void*, const UA_DeleteNodesItem*) {
        return false;
    }
    static UA_Boolean NoDeleteReference(UA_Server*, UA_AccessControl*, const UA_NodeId*, void*,
                                        const UA_DeleteReferencesItem*) {
        return false;
    }

    // Runs the command on the main thread and always answers with its text, even when it failed or
    // timed out; the text is copied into the output so the result may go.
    static UA_StatusCode Answer(TOpcUaServer* self, const std::string& command, UA_Variant* output) {
        const TOpcUaCommandResult result = self->CommandOnMain(command, "10");
        UA_String text = View(result.text);
        return UA_Variant_setScalarCopy(output, &text, &UA_TYPES[UA_TYPES_STRING]);
    }

    static UA_StatusCode Poll(UA_Server*, const UA_NodeId*, void* sessionContext, const UA_NodeId*,
                              void* methodContext, const UA_NodeId*, void*, size_t inputSize, const UA_Variant* input,
                              size_t outputSize, UA_Variant* output) {
        // The role is checked before the arguments, so a read-only session is refused whatever it
        // sends.
        if (RoleOf(sessionContext) != OpcUaRole::Operator) return UA_STATUSCODE_BADUSERACCESSDENIED;
        if (inputSize != 2 || outputSize != 1 || !StringInput(input[0]) || !StringInput(input[1]))
            return UA_STATUSCODE_BADINVALIDARGUMENT;
        const std::string station = Str(*static_cast<const UA_String*>(input[0].data));
        const std::string kind = Str(*static_cast<const UA_String*>(input[1].data));
        if (!CommandField(station) || !CommandField(kind)) return UA_STATUSCODE_BADINVALIDARGUMENT;
        // Station "S1" and kind "CURRENT" give the command "POLL,S1,CURRENT".
        return Answer(static_cast<TOpcUaServer*>(methodContext), "POLL," + station + "," + kind, output);
    }

    static UA_StatusCode Execute(UA_Server*, const UA_NodeId*, void* sessionContext, const UA_NodeId*,
                                 void* methodContext, const UA_NodeId*, void*, size_t inputSize,
                                 const UA_Variant* input, size_t outputSize, UA_Variant* output) {
        if (RoleOf(sessionContext) != OpcUaRole::Operator) return UA_STATUSCODE_BADUSERACCESSDENIED;
        if (inputSize != 1 || outputSize != 1 || !StringInput(input[0])) return UA_STATUSCODE_BADINVALIDARGUMENT;
        const std::string command = Str(*static_cast<const UA_String*>(input[0].data));
        // Unlike Poll, the whole text passes as one command line, bounded only by
        // kMaxClientNameBytes.
        if (command.empty() || command.size() > TZKDataBase::kMaxClientNameBytes) return UA_STATUSCODE_BADINVALIDARGUMENT;
        return Answer(static_cast<TOpcUaServer*>(methodContext), command, output);
    }
};

TOpcUaServer::TOpcUaServer(TOpcUaOptions options, std::vector<TZKDataBase*> databases, IExecutor& main,
                           IOpcUaHost& host, IStatusSink& status)
    : options_(std::move(options)), databases_(std::move(databases)), main_(main), host_(host), status_(status) {}

TOpcUaServer::~TOpcUaServer() { Stop(); }

std::string TOpcUaServer::Url() const {
    return "opc.tcp://" + options_.endpointHost + ":" + std::to_string(options_.port);
}

std::string TOpcUaServer::Start() {
    // A second Start while running does nothing and reports no problem.
    if (state_ == OpcUaServerState::Running) return {};
    // The stack keeps a pointer to the logger for as long as the server lives.
    logger_ = std::make_unique<UA_Logger>();
    logger_->log = &Callbacks::Log;
    logger_->context = this;
    logger_->clear = nullptr;

    UA_ServerConfig config;
    // Zeroed so that setMinimal starts from empty fields and UA_ServerConfig_clear never frees
    // garbage on the failure paths.
    std::memset(&config, 0, sizeof config);
    config.logging = logger_.get();
    const auto& policies = options_.policies;
    const bool offersNone = std::find(policies.begin(), policies.end(), OpcUaPolicy::None) != policies.end();
    const bool secure = std::any_of(policies.begin(), policies.end(), [](OpcUaPolicy p) { return p != OpcUaPolicy::None; });
    if (policies.empty()) return "no security policy is offered";
    // Any policy other than None needs the certificate and the PKI folder that holds the trust
    // list.
    if (secure && (options_.identity.certificate.empty() || options_.pki.empty()))
        return "the secure policies need the server's certificate";
    // These byte strings view the identity held in options_ and copy nothing, so options_ must
    // stay unchanged while the config is set up.
    UA_ByteString certificate{options_.identity.certificate.size(),
                              reinterpret_cast<UA_Byte*>(options_.identity.certificate.data())};
    UA_ByteString privateKey{options_.identity.privateKey.size(),
                             reinterpret_cast<UA_Byte*>(options_.identity.privateKey.data())};
    UA_StatusCode rc = UA_ServerConfig_setMinimal(&config, options_.port, secure ? &certificate : nullptr);
    if (rc != UA_STATUSCODE_GOOD) {
        UA_ServerConfig_clear(&config);
        return std::string("the stack could not be configured: ") + UA_StatusCode_name(rc);
    }
    // Client certificates in user tokens are not a way in: logins are user names only.
    if (config.sessionPKI.clear) config.sessionPKI.clear(&config.sessionPKI);
    std::memset(&config.sessionPKI, 0, sizeof config.sessionPKI);
    if (secure) {
        trust_ = std::make_unique<TOpcUaTrustList>(options_.pki, status_);
        // Every client certificate on a secure channel is verified by the trust list, which is why
        // trust_ must outlive the server.
        trust_->Install(config.secureChannelPKI);
        // Status codes are OR-ed: Good is 0, so rc stays Good only if every call succeeded.
        for (OpcUaPolicy p : policies) {
            if (p == OpcUaPolicy::Basic256Sha256)
                rc |= UA_ServerConfig_addSecurityPolicyBasic256Sha256(&config, &certificate, &privateKey);
            else if (p == OpcUaPolicy::Aes128Sha256RsaOaep)
                rc |= UA_ServerConfig_addSecurityPolicyAes128Sha256RsaOaep(&config, &certificate, &privateKey);
        }
        // The endpoints offered: the secure policies in both modes, None only when asked for.
        UA_Array_delete(config.endpoints, config.endpointsSize, &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]);
        config.endpoints = nullptr;
        config.endpointsSize = 0;
        // The endpoints are rebuilt from the policy list: with only Basic256Sha256 asked for, it
        // gets a Sign and a SignAndEncrypt endpoint, and a None policy in the list gets an
        // endpoint only when None was asked for.
        for (std::size_t i = 0; i < config.securityPoliciesSize; ++i) {
            const UA_String& uri = config.securityPolicies[i].policyUri;
            if (UA_String_equal(&uri, &UA_SECURITY_POLICY_NONE_URI)) {
                if (offersNone) rc |= UA_ServerConfig_addEndpoint(&config, uri, UA_MESSAGESECURITYMODE_NONE);
                continue;
            }
            rc |= UA_ServerConfig_addEndpoint(&config, uri, UA_MESSAGESECURITYMODE_SIGN);
            rc |= UA_ServerConfig_addEndpoint(&config, uri, UA_MESSAGESECURITYMODE_SIGNANDENCRYPT);
        }
        // Without a None endpoint, a None channel may still be used for discovery only.
        config.securityPolicyNoneDiscoveryOnly = !offersNone;
        if (rc != UA_STATUSCODE_GOOD) {
            UA_ServerConfig_clear(&config);
            trust_.reset();
            return std::string("the security policies could not be set up: ") + UA_StatusCode_name(rc);
        }
    }
    const std::string url = Url();
    // The stack's default URL list is replaced by the single URL clients should use.
    UA_Array_delete(config.serverUrls, config.serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
    config.serverUrls = static_cast<UA_String*>(UA_Array_new(1, &UA_TYPES[UA_TYPES_STRING]));
    config.serverUrlsSize = 1;
    config.serverUrls[0] = UA_String_fromChars(url.c_str());
    // The same URI names the application and namespace 1, which holds every node id this server
    // makes.
    const std::string uri = OpcUaNamespaceUri(options_.namespaceHost);
    UA_String_clear(&config.applicationDescription.applicationUri);
    config.applicationDescription.applicationUri = UA_String_fromChars(uri.c_str());
    UA_LocalizedText_clear(&config.applicationDescription.applicationName);
    config.applicationDescription.applicationName = UA_LOCALIZEDTEXT_ALLOC("", "ZKRtu");

    config.maxSessions = options_.maxSessions;
    // Channels exceed sessions by 10 so that a client can still open a channel while all sessions
    // are in use; 100 sessions give 110 channels, capped at the 16-bit maximum.
    config.maxSecureChannels = static_cast<UA_UInt16>(std::min<unsigned>(65535u, options_.maxSessions + 10u));
    config.maxSubscriptionsPerSession = options_.maxSubscriptionsPerSession;
    config.maxSubscriptions = options_.maxSubscriptionsPerSession * options_.maxSessions;
    // The stack counts monitored items per subscription and in all; a session's limit is
    // kept by both together.
    config.maxMonitoredItemsPerSubscription = options_.maxMonitoredItemsPerSession;
    // The product is taken in 64 bits and capped, so 100,000 items for 100 sessions gives
    // 10,000,000 and a larger product cannot wrap.
    config.maxMonitoredItems = static_cast<UA_UInt32>(std::min<std::uint64_t>(
        std::numeric_limits<UA_UInt32>::max(),
        static_cast<std::uint64_t>(options_.maxMonitoredItemsPerSession) * options_.maxSessions));
    // The configured minimum only raises the stack's own minimum, never lowers it.
    config.samplingIntervalLimits.min = std::max(config.samplingIntervalLimits.min, options_.minIntervalMs);
    config.publishingIntervalLimits.min = std::max(config.publishingIntervalLimits.min, options_.minIntervalMs);
    config.allowNonePolicyPassword = options_.plainPasswords;
    config.secureChannelNotificationCallback = &Callbacks::ChannelNote;
    config.sessionNotificationCallback = &Callbacks::SessionNote;
    config.serviceNotificationCallback = &Callbacks::ServiceNote;
    config.subscriptionNotificationCallback = &Callbacks::SubscriptionNote;
    // The stack's "reuse" means SO_REUSEPORT as well, with which a second program could
    // listen on our port beside us and take half the clients; a bind that fails is retried.
    config.tcpReuseAddr = false;

    // One user name entry makes the stack offer the user name token; the callback decides.
    UA_UsernamePasswordLogin offer{UA_STRING_STATIC("-"), UA_STRING_STATIC("-")};
    // The dummy "-" entry only makes the stack advertise the user-name token; Callbacks::Login
    // gets `this` as its context and decides every login.
    rc = UA_AccessControl_defaultWithLoginCallback(&config, options_.allowAnonymous, nullptr, 1, &offer,
                                                   &Callbacks::Login, this);
    if (rc != UA_STATUSCODE_GOOD) {
        UA_ServerConfig_clear(&config);
        return std::string("the access control could not be set up: ") + UA_StatusCode_name(rc);
    }
    // These overrides must come after defaultWithLoginCallback, which fills the whole
    // accessControl and would overwrite them.
    config.accessControl.getUserAccessLevel = &Callbacks::UserAccessLevel;
    config.accessControl.getUserExecutable = &Callbacks::UserExecutable;
    config.accessControl.getUserExecutableOnObject = &Callbacks::UserExecutableOnObject;
    config.accessControl.allowAddNode = &Callbacks::NoAddNode;
    config.accessControl.allowAddReference = &Callbacks::NoAddReference;
    config.accessControl.allowDeleteNode = &Callbacks::NoDeleteNode;
    config.accessControl.allowDeleteReference = &Callbacks::NoDeleteReference;

    // From here the server owns the config, so failures delete the server instead of clearing the
    // config.
    UA_Server* server = UA_Server_newWithConfig(&config);
    if (!server) return "the stack could not make the server";
    const auto fail = [&](const std::string& why) {
        space_.reset();
        UA_Server_delete(server);
        return why;
    };
    // The node id scheme fixes namespace index 1, so any other index is a failure.
    if (UA_Server_addNamespace(server, uri.c_str()) != 1) return fail("the namespace " + uri + " is not namespace 1");
    space_ = std::make_unique<TOpcUaAddressSpace>(
        *server, 1,
        [this](const UA_NodeId&, void* sessionContext, const std::string& item, const std::string& text) {
            if (RoleOf(sessionContext) != OpcUaRole::Operator) return UA_STATUSCODE_BADUSERACCESSDENIED;
            if (text.size() > TZKDataBase::kMaxClientValueBytes) return UA_STATUSCODE_BADOUTOFRANGE;
            const TOpcUaCommandResult result = CommandOnMain(item, text);
            return result.ran ? UA_STATUSCODE_GOOD : UA_STATUSCODE_BADINVALIDSTATE;
        });
    if (space_->AddFolders() != UA_STATUSCODE_GOOD) return fail("the address space could not be made");
    // AddMethods reads server_, so it is set first and set back to null on failure because fail
    // deletes the server.
    server_ = server;
    if (AddMethods() != UA_STATUSCODE_GOOD) {
        server_ = nullptr;
        return fail("the methods could not be added");
    }
    rc = UA_Server_run_startup(server);
    if (rc != UA_STATUSCODE_GOOD) {
        server_ = nullptr;
        // Startup may have opened part of the network layer, so shutdown runs before fail deletes
        // the server.
        UA_Server_run_shutdown(server);
        return fail("cannot listen on " + url + ": " + UA_StatusCode_name(rc) + " (is the port in use?)");
    }
    // Observe first, then read everything: no change falls between the two.
    for (TZKDataBase* db : databases_) feeds_.push_back(std::make_unique<TItemChangeFeed>(*db, batch_));
    // Feeds are subscribed before the reload is asked for, so the first Turn reads every database
    // whole and any later change also reaches the batch.
    batch_.MarkReplaced();
    // A fresh token for this run; main-thread tasks posted by OnMain hold it weakly and do nothing
    // once Stop resets it.
    alive_ = std::make_shared<int>(0);
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
    state_ = OpcUaServerState::Running;
    return {};
}

std::uint32_t TOpcUaServer::AddMethods() {
    // The names and descriptions are views of string literals, which live for the whole program.
    const auto stringArgument = [](const char* name, const char* description) {
        UA_Argument a;
        UA_Argument_init(&a);
        a.name = UA_STRING(const_cast<char*>(name));
        a.description = UA_LOCALIZEDTEXT(const_cast<char*>(""), const_cast<char*>(description));
        a.dataType = UA_TYPES[UA_TYPES_STRING].typeId;
        a.valueRank = UA_VALUERANK_SCALAR;
        return a;
    };
    const UA_Argument status = stringArgument("Status", "the command's status text");
    const UA_NodeId root = space_->RootId();

    UA_Argument pollIn[2] = {stringArgument("Station", "the station to poll"),
                             stringArgument("Kind", "what to poll: CURRENT, MANUAL, ...")};
    UA_MethodAttributes attr = UA_MethodAttributes_default;
    attr.displayName = UA_LOCALIZEDTEXT(const_cast<char*>(""), const_cast<char*>("Poll"));
    attr.executable = true;
    attr.userExecutable = true;
    // `this` is the method context, through which Poll and Execute reach CommandOnMain.
    UA_StatusCode rc = UA_Server_addMethodNode(
        server_, UA_NODEID_STRING(1, const_cast<char*>(kPollId)), root, UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT),
        UA_QUALIFIEDNAME(1, const_cast<char*>("Poll")), attr, &Callbacks::Poll, 2, pollIn, 1, &status, this, nullptr);

    UA_Argument executeIn[1] = {stringArgument("Command", "a command text, as poked into CONTROL")};
    attr.displayName = UA_LOCALIZEDTEXT(const_cast<char*>(""), const_cast<char*>("Execute"));
    rc |= UA_Server_addMethodNode(server_, UA_NODEID_STRING(1, const_cast<char*>(kExecuteId)), root,
                                  UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT),
                                  UA_QUALIFIEDNAME(1, const_cast<char*>("Execute")), attr, &Callbacks::Execute, 1,
                                  executeIn, 1, &status, this, nullptr);
    return rc;
}

void TOpcUaServer::Stop() {
    if (state_ != OpcUaServerState::Running) return;
    stop_ = true;
    // The thread is joined before anything it uses is destroyed; Run itself does the stack's
    // shutdown.
    if (thread_.joinable()) thread_.join();
    // No writer is inside the batch once the feeds are gone.
    feeds_.clear();
    // Resetting the token makes tasks still waiting on the main thread skip their work.
    alive_.reset();
    channelAddresses_.clear();
    sessions_.clear();
    throttledUntil_.clear();
    space_.reset();
    // The server goes before the trust list it verifies through and the logger it writes to.
    UA_Server_delete(server_);
    server_ = nullptr;
    trust_.reset();
    logger_.reset();
    state_ = OpcUaServerState::Stopped;
}

void TOpcUaServer::Run() {
    UA_EventLoop* loop = UA_Server_getConfig(server_)->eventLoop;
    // loopWait bounds each turn of the event loop, so database changes and a Stop wait at most
    // that long.
    const auto wait = static_cast<UA_UInt32>(options_.loopWait.count());
    while (!stop_.load()) {
        Turn();
        // Timers (sampling, publishing) and network events, for at most the short wait.
        loop->run(loop, wait);
    }
    // Sessions are told and sockets closed; the loop turns until the stack has stopped.
    UA_Server_run_shutdown(server_);
}

void TOpcUaServer::Turn() {
    // The reload runs before the taken changes so that they land on top of the fresh snapshot.
    TItemChangeBatch::Taken taken = batch_.Take();
    if (taken.reload) ReloadAll();
    for (const TItemChange& change : taken.changes) space_->Apply(change);
    // Refreshed each turn for readers of the item count.
    items_ = space_->ItemCount();
}

void TOpcUaServer::ReloadAll() {
    std::vector<TItemChange> all;
    for (TZKDataBase* db : databases_) {
        const std::string topic = db->Topic();
        // The events are moved out of the copies Values() returned, and each is tagged with its
        // database's topic.
        for (TItemEvent& event : db->Values()) all.push_back({topic, std::move(event)});
    }
    space_->Reload(all);
}

template <class T, class F> std::optional<T> TOpcUaServer::OnMain(F work) {
    // Shared with the posted task, so the task may still run safely after this wait has given up.
    struct Handover {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<T> result;
    };
    auto handover = std::make_shared<Handover>();
    std::weak_ptr<int> alive = alive_;
    main_.Post([handover, alive, work = std::move(work)]() mutable {
        if (alive.expired()) return;
        T result = work();
        std::lock_guard lock(handover->mutex);
        handover->result = std::move(result);
        handover->ready.notify_one();
    });
    // The server's other clients wait meanwhile; the wait ends with the stop as well.
    const auto until = std::chrono::steady_clock::now() + options_.commandWait;
    std::unique_lock lock(handover->mutex);
    // The server thread blocks here, so every other client waits; the wait is in 50 ms slices so
    // that Stop or the commandWait deadline ends it. A timeout returns an empty optional.
    while (!handover->result && !stop_.load() && std::chrono::steady_clock::now() < until)
        handover->ready.wait_for(lock, std::chrono::milliseconds(50));
    return std::move(handover->result);
}

TOpcUaLogin TOpcUaServer::LoginOnMain(const std::string& user, const std::string& password,
                                      const std::string& client) {
    IOpcUaHost* host = &host_;
    // The host pointer and copies of the texts go into the task, so nothing on this thread's stack
    // is needed later; no answer counts as a refused login.
    return OnMain<TOpcUaLogin>([host, user, password, client] { return host->Login(user, password, client); })
        .value_or(TOpcUaLogin{});
}

std::string TOpcUaServer::CurrentClientAddress() const {
    // The address of the channel of the request being served, or empty when that channel's open
    // was not seen.
    const auto it = channelAddresses_.find(currentChannel_);
    return it == channelAddresses_.end() ? std::string() : it->second;
}

TOpcUaLogin TOpcUaServer::LoginFrom(const std::string& user, const std::string& password) {
    const std::string client = CurrentClientAddress();
    const IClock& clock = main_.Clock();
    if (const auto it = throttledUntil_.find(client); it != throttledUntil_.end()) {
        // Signed distance on the wrapping tick count.
        const auto left = static_cast<std::int32_t>(it->second - clock.TickCount());
        if (left > 0) {
            PostLimited("OPC UA: login of " + Printable(user) + " from " + (client.empty() ? "a client" : client) +
                        " refused: too many failed logins, " + std::to_string((left + 999) / 1000) + " s to wait");
            return {};
        }
        // An expired throttle is dropped, and the login goes to the host again.
        throttledUntil_.erase(it);
    }
    const TOpcUaLogin login = LoginOnMain(user, password, client);
    if (!login.accepted && login.waitMs > 0) {
        const std::uint32_t now = clock.TickCount();
        // When the map is full, expired entries are pruned; if it is still full, the address gets
        // no throttle rather than the map growing. Clients with no known address share the entry
        // of the empty address.
        if (throttledUntil_.size() >= kMaxThrottledAddresses)
            std::erase_if(throttledUntil_,
                          [now](const auto& entry) { return static_cast<std::int32_t>(entry.second - now) <= 0; });
        if (throttledUntil_.size() < kMaxThrottledAddresses) throttledUntil_[client] = now + login.waitMs;
    }
    return login;
}

void TOpcUaServer::PostLimited(std::string line) {
    const auto now = std::chrono::steady_clock::now();
    std::size_t dropped = 0;
    {
        std::lock_guard lock(logMutex_);
        // Windows restart at the first line after 10 s have passed; in each window the first 5
        // lines are posted and the rest only counted.
        if (now - logWindow_ >= kLogWindow) {
            logWindow_ = now;
            logsInWindow_ = 0;
        }
        if (++logsInWindow_ > kLogsPerWindow) {
            ++logsDropped_;
            return;
        }
        // The count of lines left out goes with the next line posted: 8 lines in one window mean 3
        // left out, and the first line of a later window says so.
        dropped = std::exchange(logsDropped_, 0);
    }
    if (dropped > 0) line += " (" + std::to_string(dropped) + " more such lines were left out)";
    // Posted outside the lock, so the sink is never called while logMutex_ is held.
    status_.PostStatus(line);
}

TOpcUaCommandResult TOpcUaServer::CommandOnMain(const std::string& command, const std::string& action) {
    IOpcUaHost* host = &host_;
    std::optional<TOpcUaCommandResult> result =
        OnMain<TOpcUaCommandResult>([host, command, action] { return host->RunCommand(command, action); });
    if (result) return *result;
    // A timeout gives a result that did not run, with a text that says so; the command may still
    // run on the main thread later.
    return {false, "Command " + command + " not executed: the server did not answer in time"};
}

} // namespace zk
