#pragma once
// The port runtimes of the server: one TMonInfo per RLP port of the server setup, made with
// the setup the lifecycle loaded, registered with the port registry through which the
// command dispatcher and the dialogues reach ports, and driven by the one port executor.
//
// The set keeps the runtimes in both programs and is the lifecycle's port monitor hook. The
// windowed program's monitor windows attach to a port here when it starts (portStarted) and
// only show it: a port polls on whether or not its window is open. Without windows every
// status and error line of a port goes to the status log with the port's name in front.
#include <QObject>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/port_runtime.h"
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
    // `registry` outlives the set; `console` receives the ports' lines (the status log).
    TPortRuntimes(RtuLifecycle& lifecycle, TPortRegistry& registry, IExecutor& executor, ComPortMap devices,
                  IStatusSink* console, QObject* parent = nullptr);
    ~TPortRuntimes() override;

    // IPortMonitors
    bool CreatePortMonitor(const std::string& port) override;
    bool AllPortsIdle() const override;
    void SetTracing(bool on) override;
    // Stops and forgets every runtime kept here (reinitialization and shutdown).
    void CloseAllPorts() override { CloseAll(); }
    void CloseAll();

    TMonInfo* Runtime(const std::string& port) const;
    TPortRuntime* Port(const std::string& port) const;
    std::vector<std::string> Ports() const;
    IExecutor& Executor() { return executor_; }
    // Tests give the handlers a fake clock and the links a factory of their own.
    void SetHandlerTime(HlrTime time) { time_ = std::move(time); }
    void SetLinks(const TLinkFactory* links) { links_ = links; }
    // Each port runs its passes on an executor of its own, so that no port's pass holds up
    // another's. Tests on a ManualExecutor run them all on this set's executor instead, as
    // its tasks on the test's thread.
    void SetPortsShareExecutor(bool on) { portsShareExecutor_ = on; }
    // What VIRTUAL "tcp" ports accept (the registry's "Network" section).
    void SetSocketLimits(TSocketLimits limits) { socketLimits_ = limits; }
    // Where poll results and port lines go for the stations' health (may be null).
    void SetStationHealth(StationHealthPart* health) { health_ = health; }
    // Every port line also goes to `log` as "PORT: line" / "PORT error: line" as the worker
    // makes it (the windowed program, whose status window does not show port lines).
    void SetPortLog(IStatusSink* log) { portLog_ = log; }

signals:
    // A port's runtime was made and started; its monitor window attaches to Port(port).
    void portStarted(const std::string& port);

private:
    TMonInfoConfig Config(const std::string& port);
    std::unique_ptr<TMonInfo> MakeRuntime(const std::string& port);

    RtuLifecycle& lifecycle_;
    TPortRegistry& registry_;
    IExecutor& executor_;
    ComPortMap devices_;
    IStatusSink* console_;
    StationHealthPart* health_ = nullptr;
    IStatusSink* portLog_ = nullptr;
    HlrTime time_;
    const TLinkFactory* links_ = nullptr;
    bool portsShareExecutor_ = false;
    TSocketLimits socketLimits_;
    MessageNumbers numbers_;
    // Every runtime keeps the setter it was given for as long as it runs, so they live as
    // long as this set, which outlives the runtimes.
    TSystemClockSetter allowingClockSetter_{true};
    TSystemClockSetter refusingClockSetter_{false};
    std::map<std::string, std::unique_ptr<TPortRuntime>> kept_;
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
