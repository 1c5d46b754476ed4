/*
 * Drives an open62541 client from the tests with synchronous calls and copies every result into
 * standard C++ types. UaTestClient connects anonymously, with a user and password, or over a
 * secure channel built from UaSecureOptions. Its methods browse, read, write strings, call methods
 * of Objects/ZKRtu and monitor one item, each by a string NodeId in namespace 1. MakeClient
 * creates a self-signed certificate and key, and SecureOptions bundles them with the server's
 * certificate, a policy URI and a mode. Notifications arrive only while RunUntil iterates the
 * client, and they accumulate in Notified().
 */
#pragma once
// open62541's own client, as the tests drive the server with it: one session, synchronous
// calls, the results in plain C++ types.
#include <open62541.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zk::test {

// UA_NODEID_STRING does not copy: the NodeId points into id's buffer, so id must outlive every use
// of it.
inline UA_NodeId UaNode(const std::string& id) {
    return UA_NODEID_STRING(1, const_cast<char*>(id.c_str()));
}

inline std::string UaText(const UA_String& s) { return std::string(reinterpret_cast<const char*>(s.data), s.length); }

// A client on a secure channel: its own certificate and key (DER), the server's certificate
// it trusts, the policy's URI and the mode.
struct UaSecureOptions {
    std::string certificate;
    std::string privateKey;
    std::string applicationUri;   // the one in the certificate
    std::string serverCertificate;
    std::string policyUri;
    // Sign-and-encrypt unless a test asks for another mode.
    UA_MessageSecurityMode mode = UA_MESSAGESECURITYMODE_SIGNANDENCRYPT;
};

// Borrows the string's bytes without copying; valid only while data is alive and unchanged.
inline UA_ByteString UaBytes(const std::string& data) {
    return UA_ByteString{data.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(data.data()))};
}

// The two policy URIs the tests pass as policyUri.
const std::string kBasic = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
const std::string kAes = "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep";

// The certificate and key as MakeClient returns them; uri is the one written into the certificate.
struct ClientIdentity {
    std::string certificate;   // DER
    std::string privateKey;    // DER
    std::string uri;
};

// A client certificate as a client application makes its own: self-signed, CN=<name>.
inline ClientIdentity MakeClient(const std::string& name) {
    ClientIdentity id;
    // The same URI goes into the certificate's alternative names and into the client description,
    // where a secure session expects them to agree.
    id.uri = "urn:zkrtu-test:" + name;
    const std::string cn = "CN=" + name;
    const std::string uri = "URI:" + id.uri;
    UA_String subject[1] = {UA_STRING(const_cast<char*>(cn.c_str()))};
    UA_String alt[2] = {UA_STRING(const_cast<char*>(uri.c_str())), UA_STRING(const_cast<char*>("DNS:localhost"))};
    UA_KeyValueMap params = UA_KEYVALUEMAP_NULL;
    // The key size is passed to UA_CreateCertificate through a key-value map.
    UA_UInt16 bits = 2048;
    UA_KeyValueMap_setScalar(&params, UA_QUALIFIEDNAME(0, const_cast<char*>("key-size-bits")), &bits,
                             &UA_TYPES[UA_TYPES_UINT16]);
    UA_Logger* logger = UA_Log_Stdout_new(UA_LOGLEVEL_FATAL);
    UA_ByteString key = UA_BYTESTRING_NULL;
    UA_ByteString cert = UA_BYTESTRING_NULL;
    // On failure the certificate and key stay empty, so a secure connect with them fails later
    // rather than here.
    if (UA_CreateCertificate(logger, subject, 1, alt, 2, UA_CERTIFICATEFORMAT_DER, &params, &key, &cert) ==
        UA_STATUSCODE_GOOD) {
        id.certificate.assign(reinterpret_cast<const char*>(cert.data), cert.length);
        id.privateKey.assign(reinterpret_cast<const char*>(key.data), key.length);
    }
    // Every library allocation is released after its bytes are copied into std::string.
    UA_KeyValueMap_clear(&params);
    logger->clear(logger);
    UA_ByteString_clear(&cert);
    UA_ByteString_clear(&key);
    return id;
}

// Brace order follows the field order of UaSecureOptions.
inline UaSecureOptions SecureOptions(const ClientIdentity& client, const std::string& serverCertificate,
                                     const std::string& policy, UA_MessageSecurityMode mode) {
    return {client.certificate, client.privateKey, client.uri, serverCertificate, policy, mode};
}

class UaTestClient {
public:
    // The config is zeroed before setDefaultEncryption fills it. The trust list holds only the
    // server's certificate, and no revocation lists are given.
    explicit UaTestClient(const UaSecureOptions& secure) {
        UA_ClientConfig config;
        std::memset(&config, 0, sizeof config);
        config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_FATAL);
        const UA_ByteString trusted = UaBytes(secure.serverCertificate);
        UA_ClientConfig_setDefaultEncryption(&config, UaBytes(secure.certificate), UaBytes(secure.privateKey),
                                             &trusted, 1, nullptr, 0);
        config.securityMode = secure.mode;
        // Each default string is cleared before it is replaced, so its allocation is freed. The
        // new value is an allocated copy.
        UA_String_clear(&config.securityPolicyUri);
        config.securityPolicyUri = UA_STRING_ALLOC(secure.policyUri.c_str());
        UA_String_clear(&config.clientDescription.applicationUri);
        config.clientDescription.applicationUri = UA_STRING_ALLOC(secure.applicationUri.c_str());
        client_ = UA_Client_newWithConfig(&config);
    }
    // No certificate: the None policy, anonymous or with a user name.
    UaTestClient() {
        UA_ClientConfig config;
        std::memset(&config, 0, sizeof config);
        config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_ERROR);
        UA_ClientConfig_setDefault(&config);
        // The server offers no encryption yet; the tests' passwords cross loopback only.
        config.allowNonePolicyPassword = true;
        client_ = UA_Client_newWithConfig(&config);
    }
    // Disconnect, then free the client.
    ~UaTestClient() {
        UA_Client_disconnect(client_);
        UA_Client_delete(client_);
    }
    // Copies are deleted because two objects would delete the same client_. Monitor also hands out
    // this as a callback context, so the object must stay put.
    UaTestClient(const UaTestClient&) = delete;
    UaTestClient& operator=(const UaTestClient&) = delete;

    UA_Client* Raw() { return client_; }

    UA_StatusCode Connect(const std::string& url) { return UA_Client_connect(client_, url.c_str()); }
    UA_StatusCode Connect(const std::string& url, const std::string& user, const std::string& password) {
        return UA_Client_connectUsername(client_, url.c_str(), user.c_str(), password.c_str());
    }

    // The browse names of the node's forward hierarchical references.
    std::vector<std::string> Browse(const std::string& id) {
        // One node is browsed forward over HierarchicalReferences and their subtypes.
        UA_BrowseDescription d;
        UA_BrowseDescription_init(&d);
        d.nodeId = UaNode(id);
        d.browseDirection = UA_BROWSEDIRECTION_FORWARD;
        d.referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_HIERARCHICALREFERENCES);
        d.includeSubtypes = true;
        d.resultMask = UA_BROWSERESULTMASK_ALL;
        UA_BrowseRequest request;
        UA_BrowseRequest_init(&request);
        request.nodesToBrowse = &d;
        request.nodesToBrowseSize = 1;
        UA_BrowseResponse response = UA_Client_Service_browse(client_, request);
        std::vector<std::string> names;
        // Any failure, an unknown node included, yields an empty list.
        if (response.resultsSize == 1 && response.results[0].statusCode == UA_STATUSCODE_GOOD)
            for (size_t i = 0; i < response.results[0].referencesSize; ++i)
                names.push_back(UaText(response.results[0].references[i].browseName.name));
        // Only the response is cleared; the request and d borrow id's buffer and must not be
        // freed.
        UA_BrowseResponse_clear(&response);
        return names;
    }

    // service holds the request's overall result; status is the value's own code, Good when none
    // is sent. number is set only for a scalar Double and text only for a scalar String. A
    // timestamp of 0 means the server sent none.
    struct Value {
        UA_StatusCode service = UA_STATUSCODE_GOOD;
        UA_StatusCode status = UA_STATUSCODE_GOOD;
        std::optional<double> number;
        std::optional<std::string> text;
        UA_DateTime source = 0;
        UA_DateTime server = 0;
    };
    static Value From(const UA_DataValue& dv) {
        Value v;
        v.status = dv.hasStatus ? dv.status : UA_STATUSCODE_GOOD;
        if (UA_Variant_hasScalarType(&dv.value, &UA_TYPES[UA_TYPES_DOUBLE]))
            v.number = *static_cast<const UA_Double*>(dv.value.data);
        if (UA_Variant_hasScalarType(&dv.value, &UA_TYPES[UA_TYPES_STRING]))
            v.text = UaText(*static_cast<const UA_String*>(dv.value.data));
        v.source = dv.hasSourceTimestamp ? dv.sourceTimestamp : 0;
        v.server = dv.hasServerTimestamp ? dv.serverTimestamp : 0;
        return v;
    }
    // Both timestamps are requested so source and server can be compared.
    Value Read(const std::string& id) {
        UA_ReadValueId rvi;
        UA_ReadValueId_init(&rvi);
        rvi.nodeId = UaNode(id);
        rvi.attributeId = UA_ATTRIBUTEID_VALUE;
        UA_ReadRequest request;
        UA_ReadRequest_init(&request);
        request.nodesToRead = &rvi;
        request.nodesToReadSize = 1;
        request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
        UA_ReadResponse response = UA_Client_Service_read(client_, request);
        Value v;
        v.service = response.responseHeader.serviceResult;
        // When there is no single result, only service says why, and the other fields keep their
        // defaults.
        if (response.resultsSize == 1) v = From(response.results[0]);
        UA_ReadResponse_clear(&response);
        return v;
    }

    // The variant borrows text and nothing is allocated, so nothing is freed.
    UA_StatusCode WriteText(const std::string& id, const std::string& text) {
        UA_Variant value;
        UA_String s{text.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()))};
        UA_Variant_setScalar(&value, &s, &UA_TYPES[UA_TYPES_STRING]);
        return UA_Client_writeValueAttribute(client_, UaNode(id), &value);
    }

    // A method of Objects/ZKRtu with string arguments: its status and its one string output.
    std::pair<UA_StatusCode, std::string> Call(const std::string& method, const std::vector<std::string>& args) {
        // texts is sized before the loop and never grows, so each variant's pointer into it stays
        // valid through the call.
        std::vector<UA_Variant> input(args.size());
        std::vector<UA_String> texts(args.size());
        for (size_t i = 0; i < args.size(); ++i) {
            texts[i] = UA_String{args[i].size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(args[i].data()))};
            UA_Variant_setScalar(&input[i], &texts[i], &UA_TYPES[UA_TYPES_STRING]);
        }
        size_t outputSize = 0;
        UA_Variant* output = nullptr;
        // The call's object is Objects/ZKRtu and the method's NodeId is that path plus "/" and the
        // method name.
        const std::string root = "Objects/ZKRtu";
        const std::string id = root + "/" + method;
        const UA_StatusCode rc =
            UA_Client_call(client_, UaNode(root), UaNode(id), input.size(), input.data(), &outputSize, &output);
        std::string text;
        // The text stays empty unless the call succeeded with exactly one scalar string output.
        if (rc == UA_STATUSCODE_GOOD && outputSize == 1 && UA_Variant_hasScalarType(&output[0], &UA_TYPES[UA_TYPES_STRING]))
            text = UaText(*static_cast<const UA_String*>(output[0].data));
        // The output array belongs to the caller and is freed whatever it holds.
        UA_Array_delete(output, outputSize, &UA_TYPES[UA_TYPES_VARIANT]);
        return {rc, text};
    }

    // A subscription at the server's fastest rate with one monitored item on `id`; every
    // notification lands in Notified(). `timestamps`: a new source time is a change too,
    // so a value written again the same is seen.
    UA_StatusCode Monitor(const std::string& id, bool timestamps = false) {
        UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
        // Zero asks for the fastest interval; the server's revised value is kept for
        // RevisedPublishing().
        request.requestedPublishingInterval = 0;   // the server's least
        UA_CreateSubscriptionResponse response =
            UA_Client_Subscriptions_create(client_, request, nullptr, nullptr, nullptr);
        // On failure no item is created and the subscription's service result is returned.
        if (response.responseHeader.serviceResult != UA_STATUSCODE_GOOD) return response.responseHeader.serviceResult;
        revisedPublishing_ = response.revisedPublishingInterval;
        UA_MonitoredItemCreateRequest item = UA_MonitoredItemCreateRequest_default(UaNode(id));
        // Zero sampling also asks for the fastest rate; the revision is kept below.
        item.requestedParameters.samplingInterval = 0;
        UA_DataChangeFilter filter;
        UA_DataChangeFilter_init(&filter);
        // The timestamp trigger is used only when asked for. Otherwise the item has no filter, and
        // writing the same value again may bring no notification.
        filter.trigger = UA_DATACHANGETRIGGER_STATUSVALUETIMESTAMP;
        if (timestamps) UA_ExtensionObject_setValue(&item.requestedParameters.filter, &filter, &UA_TYPES[UA_TYPES_DATACHANGEFILTER]);
        UA_MonitoredItemCreateResult result = UA_Client_MonitoredItems_createDataChange(
            client_, response.subscriptionId, UA_TIMESTAMPSTORETURN_BOTH, item, this, &UaTestClient::OnChange, nullptr);
        revisedSampling_ = result.revisedSamplingInterval;
        const UA_StatusCode rc = result.statusCode;
        UA_MonitoredItemCreateResult_clear(&result);
        return rc;
    }
    // Turns the client until `done` holds or `bound` passed.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            UA_Client_run_iterate(client_, 20);
        }
        return true;
    }
    // The reference can be invalidated when the next notification is appended during an iteration.
    const std::vector<Value>& Notified() const { return notified_; }
    double RevisedPublishing() const { return revisedPublishing_; }
    double RevisedSampling() const { return revisedSampling_; }

private:
    // Recovers the client from the monitored item's context and appends a copy of the value.
    static void OnChange(UA_Client*, UA_UInt32, void*, UA_UInt32, void* context, UA_DataValue* value) {
        static_cast<UaTestClient*>(context)->notified_.push_back(From(*value));
    }

    UA_Client* client_ = nullptr;
    std::vector<Value> notified_;
    double revisedPublishing_ = 0;
    double revisedSampling_ = 0;
};

} // namespace zk::test
