/*
 * Builds and keeps the per-port runtimes. Config assembles a TMonInfoConfig from the setup the
 * lifecycle loaded and from objects this set owns; MakeRuntime turns it into a TMonInfo and hooks
 * its line watch. CreatePortMonitor then wraps that runtime in a TPortRuntime, registers it, keeps
 * it by port name and starts it. CloseAll unregisters each runtime before destroying it. Two free
 * functions read the registry INI file's "Ports" and "Network" sections.
 */
#include "app/port_runtimes.h"

#include <QMetaObject>
#include <QSettings>

#include "app/rtu_lifecycle.h"
#include "app/station_health.h"
#include "app/status_log.h"
#include "core/setup_server.h"

namespace zk {

// Every key of the section is taken as it stands; a missing file or section gives an empty map.
ComPortMap LoadComPortMap(const QString& registryPath) {
    ComPortMap map;
    QSettings ini(registryPath, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("Ports"));
    for (const QString& key : ini.childKeys())
        map.Set(key.toStdString(), ini.value(key).toString().toStdString());
    return map;
}

// A value is used only when it parses as an int and is in range; otherwise the TSocketLimits
// default stays. Example: IdleTimeout=90 gives IdleMs 90000, while "abc" or -5 keeps the default.
TSocketLimits LoadSocketLimits(const QString& registryPath) {
    TSocketLimits limits;
    QSettings ini(registryPath, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("Network"));
    bool ok = false;
    const int most = ini.value(QStringLiteral("MaxConnections")).toInt(&ok);
    if (ok && most > 0) limits.MaxClients = static_cast<std::size_t>(most);
    const int idle = ini.value(QStringLiteral("IdleTimeout")).toInt(&ok);
    if (ok && idle >= 0) limits.IdleMs = static_cast<std::uint32_t>(idle) * 1000u;
    return limits;
}

// ---------------------------------------------------------------------------------------

TPortRuntimes::TPortRuntimes(RtuLifecycle& lifecycle, TPortRegistry& registry, IExecutor& executor,
                             ComPortMap devices, IStatusSink* console, QObject* parent)
    : QObject(parent), lifecycle_(lifecycle), registry_(registry), executor_(executor),
      devices_(std::move(devices)), console_(console) {}

// Because the runtimes go first, the clock setters and numbers they point to outlive them.
TPortRuntimes::~TPortRuntimes() { CloseAll(); }

TMonInfoConfig TPortRuntimes::Config(const std::string& port) {
    TMonInfoConfig c;
    c.PortName = port;
    c.Setup = lifecycle_.Setup();
    c.Defaults = lifecycle_.Defaults();
    c.General = lifecycle_.General();
    c.Server = lifecycle_.Server();
    c.Ports = &registry_;
    c.Data = &lifecycle_.Data();
    c.Control = &lifecycle_.Control();
    c.Auto = &lifecycle_.Auto();
    c.Devices = devices_;
    c.Time = time_;
    c.Numbers = &numbers_;
    // The shared executor is passed only after SetPortsShareExecutor(true); otherwise the field is
    // null.
    c.Executor = portsShareExecutor_ ? &executor_ : nullptr;
    c.Links = links_;
    c.SocketLimits = socketLimits_;
    // Stations may set this computer's clock only where the setup says so.
    bool allowed = false;
    // A missing setup, or a missing flag, leaves `allowed` false, so the refusing setter is
    // chosen.
    if (c.Setup)
        if (auto flag = c.Setup->GetFlag(BuildSetupKey("ZKRtu", "", "", "AllowSetClock"))) allowed = *flag;
    c.ClockSetter = allowed ? &allowingClockSetter_ : &refusingClockSetter_;
    if (health_) {
        const IClock* clock = &executor_.Clock();
        // The lambda captures the part rather than its TStationHealth and looks Health() up at
        // each call, so a part without health at that moment skips the report.
        c.PollEnded = [health = health_, clock](const std::string& station, bool good) {
            if (TStationHealth* h = health->Health()) h->PollEnded(station, good, SecondsNow(*clock));
        };
    }
    return c;
}

std::unique_ptr<TMonInfo> TPortRuntimes::MakeRuntime(const std::string& port) {
    // A null result makes CreatePortMonitor return false.
    if (!lifecycle_.HasDatabases()) return nullptr;
    auto runtime = std::make_unique<TMonInfo>(Config(port));
    if (!runtime->HasHandler()) return nullptr;
    if (health_ || portLog_) {
        TComStatusRLP* status = &runtime->Status();
        // Health sees every line, but the port log is skipped while the status is paused; the port
        // name is copied into the callback.
        runtime->Status().SetLineWatch([health = health_, log = portLog_, clock = &executor_.Clock(), status,
                                        port](const std::string& line, bool error) {
            if (health)
                if (TStationHealth* h = health->Health()) h->PortLine(line, error, SecondsNow(*clock));
            if (log && !status->Paused()) log->PostStatus(port + (error ? " error: " : ": ") + line);
        });
    }
    return runtime;
}

bool TPortRuntimes::CreatePortMonitor(const std::string& port) {
    // A port started again lets its device go before the new runtime opens it.
    if (auto old = kept_.find(port); old != kept_.end()) {
        registry_.Unregister(old->second->Runtime());
        kept_.erase(old);
    }
    auto runtime = MakeRuntime(port);
    // On failure, the old runtime is already gone and nothing is kept for the port.
    if (!runtime) return false;
    auto kept = std::make_unique<TPortRuntime>(std::move(runtime), console_);
    TPortRuntime& p = *kept;
    // Tracing is set before Start, so a port started while tracing is on traces from its first
    // pass.
    if (tracing_) p.SetTracing(true, lifecycle_.General().LogPath);
    // Registering and storing before Start and portStarted lets receivers reach the runtime at
    // once through Port(port).
    registry_.Register(p.Runtime(), {});
    kept_[port] = std::move(kept);
    p.Start();
    emit portStarted(port);
    return true;
}

bool TPortRuntimes::AllPortsIdle() const { return registry_.AllIdle(); }

void TPortRuntimes::SetTracing(bool on) {
    tracing_ = on;
    for (auto& [port, p] : kept_) p->SetTracing(on, lifecycle_.General().LogPath);
}

void TPortRuntimes::CloseAll() {
    // Each runtime leaves the registry before clear destroys it.
    for (auto& [port, p] : kept_) registry_.Unregister(p->Runtime());
    kept_.clear();
}

TMonInfo* TPortRuntimes::Runtime(const std::string& port) const {
    auto it = kept_.find(port);
    return it == kept_.end() ? nullptr : &it->second->Runtime();
}

TPortRuntime* TPortRuntimes::Port(const std::string& port) const {
    auto it = kept_.find(port);
    return it == kept_.end() ? nullptr : it->second.get();
}

// Names come out in the map's sorted order.
std::vector<std::string> TPortRuntimes::Ports() const {
    std::vector<std::string> out;
    for (const auto& [port, p] : kept_) out.push_back(port);
    return out;
}

} // namespace zk
