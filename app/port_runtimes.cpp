#include "app/port_runtimes.h"

#include <QMetaObject>
#include <QSettings>

#include "app/rtu_lifecycle.h"
#include "app/station_health.h"
#include "app/status_log.h"
#include "core/setup_server.h"

namespace zk {

ComPortMap LoadComPortMap(const QString& registryPath) {
    ComPortMap map;
    QSettings ini(registryPath, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("Ports"));
    for (const QString& key : ini.childKeys())
        map.Set(key.toStdString(), ini.value(key).toString().toStdString());
    return map;
}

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

// A runtime kept without a window, with the pages a window would show.
struct TPortRuntimes::Kept {
    std::unique_ptr<TMonInfo> runtime;
    std::deque<std::string> pages[2];   // status, error: formatted lines, newest first
    std::atomic<bool> linesPosted{false};

    ~Kept() {
        if (!runtime) return;
        runtime->Status().SetLinesWaiting({});
        runtime->Stop();
    }
};

TPortRuntimes::TPortRuntimes(RtuLifecycle& lifecycle, TPortRegistry& registry, IExecutor& executor,
                             ComPortMap devices, IStatusSink* console, QObject* parent)
    : QObject(parent), lifecycle_(lifecycle), registry_(registry), executor_(executor),
      devices_(std::move(devices)), console_(console) {}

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
    c.Executor = &executor_;
    c.PassesOnExecutor = passesOnExecutor_;
    c.Links = links_;
    c.SocketLimits = socketLimits_;
    // Stations may set this computer's clock only where the setup says so.
    bool allowed = false;
    if (c.Setup)
        if (auto flag = c.Setup->GetFlag(BuildSetupKey("ZKRtu", "", "", "AllowSetClock"))) allowed = *flag;
    c.ClockSetter = allowed ? &allowingClockSetter_ : &refusingClockSetter_;
    if (health_) {
        const IClock* clock = &executor_.Clock();
        c.PollEnded = [health = health_, clock](const std::string& station, bool good) {
            if (TStationHealth* h = health->Health()) h->PollEnded(station, good, SecondsNow(*clock));
        };
    }
    return c;
}

std::unique_ptr<TMonInfo> TPortRuntimes::MakeRuntime(const std::string& port) {
    if (!lifecycle_.HasDatabases()) return nullptr;
    auto runtime = std::make_unique<TMonInfo>(Config(port));
    if (!runtime->HasHandler()) return nullptr;
    if (health_ || portLog_) {
        TComStatusRLP* status = &runtime->Status();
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
    auto runtime = MakeRuntime(port);
    if (!runtime) return false;
    kept_.erase(port);
    auto kept = std::make_unique<Kept>();
    Kept* k = kept.get();
    kept->runtime = std::move(runtime);
    TMonInfo& r = *kept->runtime;
    r.Status().SetLinesWaiting([this, k] {
        // Runs on the worker: only a post, at most one outstanding.
        if (!k->linesPosted.exchange(true))
            QMetaObject::invokeMethod(this, [this, k] { TakeLines(*k); }, Qt::QueuedConnection);
    });
    r.Status().ResetCounters();
    if (tracing_) r.SetTracing(true, lifecycle_.General().LogPath + port + "Debug.LOG");
    registry_.Register(r, {});
    kept_[port] = std::move(kept);
    r.Start();
    return true;
}

void TPortRuntimes::TakeLines(Kept& kept) {
    kept.linesPosted = false;
    // A queued call may come after the runtime was closed and replaced.
    bool known = false;
    for (const auto& [port, k] : kept_) known = known || k.get() == &kept;
    if (!known || !kept.runtime) return;
    TMonInfo& r = *kept.runtime;
    const auto now = std::chrono::system_clock::now();
    std::vector<std::string> taken[2] = {r.Status().TakeStatusLines(), r.Status().TakeErrorLines()};
    for (int page = 0; page < 2; ++page) {
        for (const std::string& text : taken[page]) {
            // Without a window, the console and the log are where the operator reads a port.
            if (console_) {
                // A line that names its port already does not get the name twice.
                const std::string prefix = r.PortName() + ":";
                std::string_view body = text;
                if (body.starts_with(prefix)) {
                    body.remove_prefix(prefix.size());
                    while (body.starts_with(' ')) body.remove_prefix(1);
                }
                console_->PostStatus(r.PortName() + (page == 1 ? " error: " : ": ") + std::string(body));
            }
            kept.pages[page].push_front(FormatStatusLine(text, now));
        }
        while (kept.pages[page].size() > kPageLines) kept.pages[page].pop_back();
        r.SetPageText(page, JoinPageLines({kept.pages[page].begin(), kept.pages[page].end()}));
    }
}

bool TPortRuntimes::AllPortsIdle() const { return registry_.AllIdle(); }

void TPortRuntimes::SetTracing(bool on) {
    tracing_ = on;
    for (auto& [port, k] : kept_)
        if (k->runtime)
            k->runtime->SetTracing(on, on ? lifecycle_.General().LogPath + port + "Debug.LOG" : std::string());
}

void TPortRuntimes::CloseAll() {
    for (auto& [port, k] : kept_)
        if (k->runtime) registry_.Unregister(*k->runtime);
    kept_.clear();
}

TMonInfo* TPortRuntimes::Runtime(const std::string& port) const {
    auto it = kept_.find(port);
    return it == kept_.end() ? nullptr : it->second->runtime.get();
}

std::vector<std::string> TPortRuntimes::Ports() const {
    std::vector<std::string> out;
    for (const auto& [port, k] : kept_) out.push_back(port);
    return out;
}

} // namespace zk
