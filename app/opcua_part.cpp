/*
 * Reads the [OPCUA] section of the registry's INI file into settings and runs the OPC UA server as
 * a part of the server. LoadOpcUaSettings puts the first setting it cannot use into `problem`, and
 * Start then only posts a status line. Otherwise Start builds a certificate identity when a secure
 * policy is offered, creates the server over four tag databases and tries to listen. Pulse retries
 * listening at ListenRetry's pace until it succeeds, and ShutdownStarting stops and drops the
 * server. The server calls back into Login, which checks against the users store, and RunCommand,
 * which goes through the DDE service part.
 */
#include "app/opcua_part.h"

#include <QSettings>
#include <QStringList>
#include <QSysInfo>

#include "app/dde_part.h"
#include "app/ini_settings.h"
#include "app/rtu_lifecycle.h"
#include "core/list_helpers.h"
#include "frontends/opcua_nodes.h"

#include <algorithm>
#include <filesystem>
#include <optional>

namespace zk {

namespace {

// The source name given to RemoteLogin, so the failed-login throttle and the status lines keep OPC
// UA logins apart from desktop ones.
constexpr const char* kSource = "OPC UA";

} // namespace

// Trims blanks from each listed field and matches it case-insensitively against the three known
// names. An unknown name is skipped. Duplicates are kept once, in first-seen order: "none,
// Basic256Sha256,None" gives {None, Basic256Sha256}.
std::vector<OpcUaPolicy> ParseOpcUaPolicies(const std::string& text, std::string& problem) {
    std::vector<OpcUaPolicy> policies;
    for (std::string name : ListFields(text)) {
        name.erase(0, name.find_first_not_of(" \t"));
        // On an all-blank field the previous erase already left it empty; npos + 1 wraps to 0
        // here, so this erase changes nothing.
        name.erase(name.find_last_not_of(" \t") + 1);
        std::optional<OpcUaPolicy> policy;
        for (OpcUaPolicy p : {OpcUaPolicy::None, OpcUaPolicy::Basic256Sha256, OpcUaPolicy::Aes128Sha256RsaOaep})
            if (SameText(name, OpcUaPolicyName(p))) policy = p;
        if (!policy) {
            // Only the first unknown name is reported, and only if the caller's `problem` was
            // still empty.
            if (problem.empty())
                problem = "Policies has " + name + "; known: None, Basic256Sha256, Aes128_Sha256_RsaOaep";
            continue;
        }
        if (std::find(policies.begin(), policies.end(), *policy) == policies.end()) policies.push_back(*policy);
    }
    // An empty result is an error in its own right, unless an unknown name has already been
    // reported.
    if (policies.empty() && problem.empty()) problem = "Policies names no security policy";
    return policies;
}

bool IsLoopbackHost(const std::string& host) {
    // rfind at position 0 is a prefix test for "127.". The bracketed form covers the way IPv6
    // hosts are written in URLs.
    return host.rfind("127.", 0) == 0 || host == "::1" || host == "[::1]" || SameText(host, "localhost");
}

OpcUaSettings LoadOpcUaSettings(const QString& registryPath) {
    OpcUaSettings s;
    QSettings ini(registryPath, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("OPCUA"));
    s.enabled = IniSwitch(ini, "Enabled");
    TOpcUaOptions& o = s.server;
    o.port = static_cast<std::uint16_t>(IniNumber(ini, "Port", 4840, 1, 65535, s.problem));
    o.endpointHost = IniText(ini, "EndpointHost", "127.0.0.1");
    o.allowAnonymous = IniSwitch(ini, "AllowAnonymous", true);
    s.noneOutsideLoopback = IniSwitch(ini, "NoneOutsideLoopback");
    o.maxSessions = static_cast<std::uint16_t>(IniNumber(ini, "MaxSessions", 50, 1, 1000, s.problem));
    o.maxSubscriptionsPerSession =
        static_cast<std::uint32_t>(IniNumber(ini, "MaxSubscriptionsPerSession", 20, 1, 1000, s.problem));
    o.maxMonitoredItemsPerSession =
        static_cast<std::uint32_t>(IniNumber(ini, "MaxMonitoredItemsPerSession", 10000, 1, 1'000'000, s.problem));
    o.minIntervalMs = IniNumber(ini, "MinInterval", 100, 10, 60'000, s.problem);
    o.namespaceHost = QSysInfo::machineHostName().toStdString();
    if (o.namespaceHost.empty()) o.namespaceHost = "localhost";
    // Loopback decides both the default policies and whether None may carry passwords.
    const bool loopback = IsLoopbackHost(o.endpointHost);
    // QSettings reads an unquoted comma list as a list of texts.
    const std::string policies =
        ini.value(QStringLiteral("Policies")).toStringList().join(QLatin1Char(',')).toStdString();
    if (policies.empty()) {
        o.policies = {OpcUaPolicy::Basic256Sha256, OpcUaPolicy::Aes128Sha256RsaOaep};
        if (loopback || s.noneOutsideLoopback) o.policies.push_back(OpcUaPolicy::None);
    } else {
        // An explicit list is taken as written; a None in it on a non-loopback host is caught
        // below.
        o.policies = ParseOpcUaPolicies(policies, s.problem);
    }
    const bool offersNone = std::find(o.policies.begin(), o.policies.end(), OpcUaPolicy::None) != o.policies.end();
    // Passwords cross the network in clear only where the operator allowed None there.
    o.plainPasswords = offersNone && (loopback || s.noneOutsideLoopback);
    // These checks run last and each keeps an earlier problem, so the first unusable setting is
    // the one reported.
    if (o.endpointHost.empty() && s.problem.empty()) s.problem = "EndpointHost is empty";
    if (offersNone && !loopback && !s.noneOutsideLoopback && s.problem.empty())
        s.problem = "EndpointHost " + o.endpointHost +
                    " is not this machine's loopback and Policies has None; set NoneOutsideLoopback=1 to serve "
                    "it there without encryption (passwords then cross the network in clear)";
    return s;
}

OpcUaPart::OpcUaPart(IExecutor& executor, OpcUaSettings settings, DdeServicePart& dde)
    : executor_(executor), settings_(std::move(settings)), dde_(dde) {}

// The databases may be gone by now; the server only ends its thread and sockets.
OpcUaPart::~OpcUaPart() { server_.reset(); }

// The lifecycle is kept even when the part is disabled or has a problem; Login refuses while it is
// null.
void OpcUaPart::Start(RtuLifecycle& lifecycle) {
    lifecycle_ = &lifecycle;
    if (!settings_.enabled) return;
    if (!settings_.problem.empty()) {
        lifecycle.Status().PostStatus("OPC UA: not started: " + settings_.problem);
        return;
    }
    // A copy, so that pki and identity are added without changing settings_.
    TOpcUaOptions options = settings_.server;
    // A certificate is only needed when some policy other than None is offered; a None-only server
    // runs without a pki folder.
    const bool secure = std::any_of(options.policies.begin(), options.policies.end(),
                                    [](OpcUaPolicy p) { return p != OpcUaPolicy::None; });
    if (secure) {
        options.pki = std::filesystem::path(lifecycle.Home()) / "opcua" / "pki";
        TOpcUaIdentityResult identity =
            LoadOrMakeOpcUaIdentity(options.pki, OpcUaNamespaceUri(options.namespaceHost), options.namespaceHost);
        if (!identity.problem.empty()) {
            lifecycle.Status().PostStatus("OPC UA: not started: " + identity.problem);
            return;
        }
        if (identity.made)
            lifecycle.Status().PostStatus("OPC UA: made the application instance certificate " +
                                          identity.certificatePath.string() + "; clients to trust go in " +
                                          (options.pki / "trusted").string());
        options.identity = std::move(identity.identity);
    }
    // The server gets the Data, Control, Command and Auto databases in that order, and this part
    // as its host for Login and RunCommand.
    server_ = std::make_unique<TOpcUaServer>(
        std::move(options),
        std::vector<TZKDataBase*>{&lifecycle.Data(), &lifecycle.Control(), &lifecycle.Command(), &lifecycle.Auto()},
        executor_, *this, lifecycle.Status());
    TryListen();
}

void OpcUaPart::TryListen() {
    // An empty reason means the server is listening.
    const std::string why = server_->Start();
    if (why.empty()) {
        listening_ = true;
        retry_.Succeeded();
        std::string line = "OPC UA server listening on " + server_->Url();
        if (!settings_.server.allowAnonymous) line += " (no anonymous sessions)";
        const auto& policies = settings_.server.policies;
        line += " (";
        // Joins the policy names with ", ", for example " (Basic256Sha256, None)".
        for (std::size_t i = 0; i < policies.size(); ++i) line += (i ? ", " : "") + std::string(OpcUaPolicyName(policies[i]));
        line += ")";
        if (!IsLoopbackHost(settings_.server.endpointHost) &&
            std::find(policies.begin(), policies.end(), OpcUaPolicy::None) != policies.end())
            line += " with None, without encryption";
        lifecycle_->Status().PostStatus(line);
        return;
    }
    // ListenRetry decides which failures produce a line; an empty line is not posted.
    if (const std::string line = retry_.Failed("OPC UA", why); !line.empty()) lifecycle_->Status().PostStatus(line);
}

void OpcUaPart::Pulse() {
    // Nothing to retry without a server (disabled, refused at start, or shut down) or once
    // listening; Due sets the pace of the attempts.
    if (!server_ || listening_ || !retry_.Due()) return;
    TryListen();
}

void OpcUaPart::ShutdownStarting(const std::string&) {
    if (server_) server_->Stop();
    listening_ = false;
    server_.reset();
}

TOpcUaLogin OpcUaPart::Login(const std::string& user, const std::string& password) {
    // Before Start there is no users store to ask: a default-constructed login is returned.
    if (!lifecycle_) return {};
    const std::optional<AccessFlags> access = lifecycle_->Users().RemoteLogin({user, password}, kSource);
    if (!access) return {};
    // Running commands is a write: read-only and NONE users look only.
    const bool operates = HasRight(*access, OperatorAction::ControlPoll) && (*access & kAccessReadOnly) == 0;
    return {true, operates ? OpcUaRole::Operator : OpcUaRole::ReadOnly};
}

TOpcUaCommandResult OpcUaPart::RunCommand(const std::string& command, const std::string& action) {
    // Passes lifecycle_ through to the DDE part and copies its accepted flag and text into the
    // server's result type.
    const DdeServicePart::CommandResult result = dde_.RunCommand(lifecycle_, command, action);
    return {result.accepted, result.text};
}

} // namespace zk
