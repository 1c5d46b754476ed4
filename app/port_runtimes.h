#pragma once
// The port runtimes of the server: one TMonInfo per RLP port of the server setup, made with
// the setup the lifecycle loaded, registered with the port registry through which the
// command dispatcher and the dialogues reach ports, and driven by the one port executor.
//
// Without windows this set keeps the runtimes itself and is the lifecycle's port monitor
// hook: every status and error line of a port goes to the status log with the port's name in
// front, and the port's pages for COMINFO are kept here. With windows the monitor window of
// a port takes its runtime over (MakeRuntime) and shows the same lines.
#include <QObject>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/server_parts.h"
#include "core/status_sink.h"
#include "dialogue/mon_info.h"
#include "dialogue/received_processing.h"
#include "frontends/port_registry.h"
#include "platform/com_port_map.h"
#include "platform/executor.h"
#include "transport/link_factory.h"

namespace zk {

class StationHealthPart;

class RtuLifecycle;

class TPortRuntimes final : public QObject, public IPortMonitors {
    Q_OBJECT
public:
    // Lines kept per page for COMINFO, newest first.
    static constexpr std::size_t kPageLines = 512;

    // `registry` outlives the set; `console` receives the ports' lines (the status log).
    TPortRuntimes(RtuLifecycle& lifecycle, TPortRegistry& registry, IExecutor& executor, ComPortMap devices,
                  IStatusSink* console, QObject* parent = nullptr);
    ~TPortRuntimes() override;

    // A runtime for the port with the setup loaded now, not yet started; null when the port
    // has no handler. Windows use it to make the runtime they show.
    std::unique_ptr<TMonInfo> MakeRuntime(const std::string& port);

    // IPortMonitors: without windows, the runtimes live here.
    bool CreatePortMonitor(const std::string& port) override;
    bool AllPortsIdle() const override;
    void SetTracing(bool on) override;
    // Stops and forgets every runtime kept here (reinitialization and shutdown).
    void CloseAllPorts() override { CloseAll(); }
    void CloseAll();

    TMonInfo* Runtime(const std::string& port) const;
    std::vector<std::string> Ports() const;
    IExecutor& Executor() { return executor_; }
    // Tests give the handlers a fake clock and the links a factory of their own.
    void SetHandlerTime(HlrTime time) { time_ = std::move(time); }
    void SetLinks(const TLinkFactory* links) { links_ = links; }
    // Tests on a ManualExecutor run the ports' passes as its tasks, on the test's thread.
    void SetPassesOnExecutor(bool on) { passesOnExecutor_ = on; }
    // What VIRTUAL "tcp" ports accept (the registry's "Network" section).
    void SetSocketLimits(TSocketLimits limits) { socketLimits_ = limits; }
    // Where poll results and port lines go for the stations' health (may be null).
    void SetStationHealth(StationHealthPart* health) { health_ = health; }
    // Every port line also goes to `log` as "PORT: line" / "PORT error: line", whoever shows
    // the port (the windowed program, whose monitor windows keep their lines to themselves).
    void SetPortLog(IStatusSink* log) { portLog_ = log; }

private:
    struct Kept;
    TMonInfoConfig Config(const std::string& port);
    void TakeLines(Kept& kept);

    RtuLifecycle& lifecycle_;
    TPortRegistry& registry_;
    IExecutor& executor_;
    ComPortMap devices_;
    IStatusSink* console_;
    StationHealthPart* health_ = nullptr;
    IStatusSink* portLog_ = nullptr;
    HlrTime time_;
    const TLinkFactory* links_ = nullptr;
    bool passesOnExecutor_ = false;
    TSocketLimits socketLimits_;
    MessageNumbers numbers_;
    // Every runtime keeps the setter it was given for as long as it runs, so they live as
    // long as this set, which outlives the runtimes.
    TSystemClockSetter allowingClockSetter_{true};
    TSystemClockSetter refusingClockSetter_{false};
    std::map<std::string, std::unique_ptr<Kept>> kept_;
    bool tracing_ = false;
};

// Where COMn lives: the "Ports" section of the registry INI file (COM1=/dev/ttyUSB0); other
// numbers fall back to /dev/ttyS(n-1).
ComPortMap LoadComPortMap(const QString& registryPath);
// The "Network" section of the registry INI file: MaxConnections (accepted connections per
// VIRTUAL "tcp" port, default 1000) and IdleTimeout (seconds an accepted connection may stay
// without a frame of a station of the setup, default 60; 0: no limit).
TSocketLimits LoadSocketLimits(const QString& registryPath);

} // namespace zk
