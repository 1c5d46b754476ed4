/*
 * Reads the [Web] settings and runs the web console on top of the server lifecycle. Start checks
 * the settings and TLS, creates the archive and web server, subscribes to status lines and tries
 * to listen; Pulse retries listening when the retry policy says it is due. The part answers the
 * server's questions (login rights, stations, units, databases by topic, ports, recent lines,
 * commands, history) by reading through the lifecycle. Per-station setup facts are cached until
 * the setup generation changes. ShutdownStarting drops the server and archive while the databases
 * still exist.
 */
#include "app/web_part.h"

#include <QJsonArray>
#include <QSettings>

#include "app/dde_part.h"
#include "app/ini_settings.h"
#include "app/port_runtimes.h"
#include "app/rtu_lifecycle.h"
#include "app/station_health.h"
#include "app/status_router.h"
#include "core/list_helpers.h"
#include "core/program_time.h"
#include "core/setup_records.h"
#include "core/setup_server.h"
#include "frontends/web/web_json.h"
#include "frontends/web/web_tls.h"

namespace zk {

namespace {

// At most this many error lines per port are sent to the page.
constexpr int kPortLines = 20;

// A program time of zero or less means none and becomes JSON null.
QJsonValue TimeOf(ProgramTime t) { return t > 0 ? IsoFromHostTime(ProgramTimeToDateTime(t)) : QJsonValue(QJsonValue::Null); }

} // namespace

WebSettings LoadWebSettings(const QString& registryPath) {
    WebSettings s;
    QSettings ini(registryPath, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("Web"));
    s.enabled = IniSwitch(ini, "Enabled");
    TWebOptions& o = s.server;
    const std::string address = IniText(ini, "Address", "127.0.0.1");
    // localhost is taken by name; any other text must parse as an IP address, else it becomes the
    // problem.
    if (SameText(address, "localhost")) {
        o.address = QHostAddress::LocalHost;
    } else if (!o.address.setAddress(QString::fromStdString(address)) && s.problem.empty()) {
        s.problem = "Address " + address + " is not an IP address of this machine";
    }
    o.port = static_cast<quint16>(IniNumber(ini, "Port", 8080, 1, 65535, s.problem));
    o.anonymousRead = IniSwitch(ini, "AnonymousRead");
    o.javascriptFolder = QString::fromStdString(IniText(ini, "JavaScript", "/usr/share/javascript"));
    o.limits.maxConnections = IniNumber(ini, "MaxConnections", 200, 1, 10'000, s.problem);
    s.certificate = QString::fromStdString(IniText(ini, "Certificate"));
    s.key = QString::fromStdString(IniText(ini, "Key"));
    // Exactly one of the two is a problem; both empty means plain HTTP.
    if (s.certificate.isEmpty() != s.key.isEmpty() && s.problem.empty())
        s.problem = "Certificate and Key go together: give both for HTTPS, or neither";
    return s;
}

WebPart::WebPart(IExecutor& executor, WebSettings settings, DdeServicePart& dde, StationHealthPart* health,
                 StatusRouter& router, QDBusConnection bus)
    : executor_(executor), settings_(std::move(settings)), dde_(dde), health_(health), router_(router), bus_(std::move(bus)) {}

WebPart::~WebPart() {
    // Unsubscribes first so the router never calls into a destroyed part. The server is reset in
    // the body, so it goes before any member is destroyed.
    if (observer_) router_.RemoveLineObserver(observer_);
    server_.reset();
}

void WebPart::Start(RtuLifecycle& lifecycle) {
    lifecycle_ = &lifecycle;
    // lifecycle_ is set before this check, so the query methods have it even when the console is
    // off.
    if (!settings_.enabled) return;
    if (!settings_.problem.empty()) {
        lifecycle.Status().PostStatus("Web console: not started: " + settings_.problem);
        return;
    }
    TWebOptions options = settings_.server;
    // A TLS setup that fails to load stops the start with the loader's reason.
    if (!settings_.certificate.isEmpty()) {
        std::string problem;
        options.tls = LoadWebTls(settings_.certificate, settings_.key, problem);
        if (!options.tls) {
            lifecycle.Status().PostStatus("Web console: not started: " + problem);
            return;
        }
    }
    archive_ = std::make_unique<TWebArchive>(bus_);
    server_ = std::make_unique<TWebServer>(executor_, *this, std::move(options));
    // Keeps the newest kKeptLines lines for RecentLines and forwards each one to the server while
    // it exists. After ShutdownStarting, only the buffer takes them.
    observer_ = router_.AddLineObserver([this](std::chrono::system_clock::time_point when, const std::string& text) {
        TWebStatusLine line{when, text};
        lines_.push_back(line);
        while (lines_.size() > kKeptLines) lines_.pop_front();
        if (server_) server_->StatusLine(line);
    });
    TryListen();
}

void WebPart::TryListen() {
    // An empty reason means the server is listening.
    const std::string why = server_->Listen();
    if (why.empty()) {
        listening_ = true;
        retry_.Succeeded();
        std::string line = "Web console listening on " + server_->Url().toStdString();
        if (settings_.server.anonymousRead) line += " (read without login)";
        lifecycle_->Status().PostStatus(line);
        return;
    }
    // The retry policy decides whether this failure gets a status line; an empty line posts
    // nothing.
    if (const std::string line = retry_.Failed("Web console", why); !line.empty()) lifecycle_->Status().PostStatus(line);
}

void WebPart::Pulse() {
    // Retries only while a server exists, is not yet listening and the retry is due. After
    // ShutdownStarting server_ is null, so nothing is retried.
    if (!server_ || listening_ || !retry_.Due()) return;
    TryListen();
}

void WebPart::ShutdownStarting(const std::string&) {
    listening_ = false;
    // While the databases still exist: the server stops observing them.
    server_.reset();
    archive_.reset();
}

std::optional<WebRights> WebPart::Login(const std::string& user, const std::string& password, const std::string& source) {
    if (!lifecycle_) return std::nullopt;
    const std::optional<AccessFlags> access = lifecycle_->Users().RemoteLogin({user, password}, source);
    if (!access) return std::nullopt;
    // Running commands is a write: read-only and NONE users look only.
    const bool operates = HasRight(*access, OperatorAction::ControlPoll) && (*access & kAccessReadOnly) == 0;
    return operates ? WebRights::Operator : WebRights::ReadOnly;
}

std::vector<std::string> WebPart::Stations() {
    if (!lifecycle_) return {};
    std::vector<std::string> stations;
    // Empty fields of the station list are dropped.
    for (std::string& s : ListFields(lifecycle_->General().Stations))
        if (!s.empty()) stations.push_back(std::move(s));
    return stations;
}

void WebPart::RefreshSetupFacts() {
    // The caches stay while the setup generation is unchanged; a new generation empties both so
    // they refill on demand.
    if (!lifecycle_ || lifecycle_->SetupGeneration() == setupGeneration_) return;
    setupGeneration_ = lifecycle_->SetupGeneration();
    places_.clear();
    units_.clear();
}

std::optional<QJsonObject> WebPart::Station(const std::string& name) {
    std::string canonical;
    // Matches regardless of case and takes the setup's spelling. With names differing only in
    // case, the last one wins.
    for (const std::string& s : Stations())
        if (SameText(s, name)) canonical = s;
    if (canonical.empty()) return std::nullopt;
    RefreshSetupFacts();
    const std::string key = UpperCase(canonical);
    auto place = places_.find(key);
    if (place == places_.end()) {
        TStationSetup record;
        TStationPlace p;
        // A station whose setup cannot be read still caches an empty place, so the lookup is not
        // repeated until the setup changes.
        if (lifecycle_->Setup() && GetStationSetup(lifecycle_->Setup(), lifecycle_->Defaults(), canonical, record))
            p = StationPlaceOf(record);
        place = places_.emplace(key, p).first;
    }
    std::optional<TStationHealthRecord> r;
    // Without health data, the station reads UNKNOWN with null times and zero failures.
    if (health_ && health_->Health()) r = health_->Health()->Record(canonical);
    QJsonObject o{{QStringLiteral("name"), QString::fromStdString(canonical)},
                  {QStringLiteral("health"), r ? QString::fromLatin1(StationStateName(r->state)) : QStringLiteral("UNKNOWN")},
                  {QStringLiteral("lastGood"), r ? TimeOf(r->lastGood) : QJsonValue(QJsonValue::Null)},
                  {QStringLiteral("nextPoll"), r ? TimeOf(r->nextPoll) : QJsonValue(QJsonValue::Null)},
                  {QStringLiteral("lastFailure"), r ? TimeOf(r->lastFailure) : QJsonValue(QJsonValue::Null)},
                  {QStringLiteral("failReason"), r ? QString::fromStdString(r->reason) : QString()},
                  {QStringLiteral("failures"), r ? r->failures : 0},
                  {QStringLiteral("port"), place->second.port},
                  {QStringLiteral("route"), place->second.route}};
    return o;
}

std::map<QString, QString> WebPart::Units(const std::string& station) {
    if (!lifecycle_) return {};
    RefreshSetupFacts();
    const std::string key = UpperCase(station);
    auto it = units_.find(key);
    // Cached under the upper-case name but filled using the name as asked.
    if (it == units_.end()) it = units_.emplace(key, StationUnits(lifecycle_->Setup(), station)).first;
    return it->second;
}

TZKDataBase* WebPart::Database(std::string_view topic) {
    // Null until the databases exist, and for any topic other than the four names; the match is
    // case-sensitive.
    if (!lifecycle_ || !lifecycle_->HasDatabases()) return nullptr;
    if (topic == "DATA") return &lifecycle_->Data();
    if (topic == "CONTROL") return &lifecycle_->Control();
    if (topic == "COMMAND") return &lifecycle_->Command();
    if (topic == "AUTO") return &lifecycle_->Auto();
    return nullptr;
}

QJsonArray WebPart::Ports() {
    QJsonArray ports;
    // Only port monitors of the TPortRuntimes kind are listed; any other kind gives an empty
    // array.
    auto* runtimes = lifecycle_ ? dynamic_cast<TPortRuntimes*>(lifecycle_->PortMonitors()) : nullptr;
    if (!runtimes) return ports;
    for (const std::string& name : runtimes->Ports()) {
        TMonInfo* port = runtimes->Runtime(name);
        if (!port) continue;
        const TPortCounters c = port->Status().Counters();
        QJsonArray lines;
        // The ERROR info is split into non-empty lines; only the first kPortLines, trimmed, are
        // kept.
        const QStringList errors = QString::fromStdString(port->GetPortInfo("ERROR")).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (qsizetype i = 0; i < errors.size() && i < kPortLines; ++i) lines.append(errors[i].trimmed());
        ports.append(QJsonObject{
            {QStringLiteral("name"), QString::fromStdString(name)},
            {QStringLiteral("state"), port->AbortState() ? QStringLiteral("aborted") : QStringLiteral("open")},
            {QStringLiteral("counters"), QJsonObject{{QStringLiteral("sent"), static_cast<qint64>(c.TxCount)},
                                                     {QStringLiteral("received"), static_cast<qint64>(c.RxCount)},
                                                     {QStringLiteral("errors"), static_cast<qint64>(c.RxBad + c.TxBad)},
                                                     {QStringLiteral("receivedTotal"), static_cast<qint64>(c.RxTotal)},
                                                     {QStringLiteral("receivedBad"), static_cast<qint64>(c.RxBad)},
                                                     {QStringLiteral("sentBad"), static_cast<qint64>(c.TxBad)},
                                                     {QStringLiteral("repeats"), static_cast<qint64>(c.TxRepeat)}}},
            {QStringLiteral("lines"), lines}});
    }
    return ports;
}

// A copy, oldest line first.
std::vector<TWebStatusLine> WebPart::RecentLines() { return {lines_.begin(), lines_.end()}; }

TWebCommandAnswer WebPart::RunCommand(const std::string& command) {
    // 10: run the command (as MQTT's default action).
    const DdeServicePart::CommandResult result = dde_.RunCommand(lifecycle_, command, "10");
    return {result.accepted, result.text};
}

void WebPart::History(const QString& item, qint64 fromMs, qint64 toMs, int maxPoints,
                      std::function<void(TWebHistoryAnswer)> done) {
    // With the archive gone after ShutdownStarting, done still runs exactly once, at once, with
    // 503.
    if (!archive_) {
        done({503, {{QStringLiteral("error"), QStringLiteral("The web console is stopping")}}});
        return;
    }
    archive_->History(item, fromMs, toMs, maxPoints, std::move(done));
}

// Goes to the lifecycle's status sink; dropped before Start.
void WebPart::PostStatus(const std::string& line) {
    if (lifecycle_) lifecycle_->Status().PostStatus(line);
}

} // namespace zk
