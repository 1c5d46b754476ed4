#pragma once
// The communication monitors of the main window: one TMonitorForm per RLP port of the
// server setup, created through the lifecycle's port monitor hook and registered with the
// port registry the command dispatcher and the dialogues reach ports through. Reinitializing
// and shutting down close them with the other child windows.
#include <QObject>
#include <QPointer>

#include <functional>
#include <string>
#include <vector>

#include "frontends/port_registry.h"
#include "app/server_parts.h"
#include "dialogue/mon_info.h"
#include "dialogue/received_processing.h"
#include "platform/com_port_map.h"
#include "transport/rlp_hlr.h"

namespace zk {

class RtuLifecycle;
class TMonitorForm;
class TZKDurIrezaForm;

class TMonitorSet final : public QObject, public IPortMonitors {
    Q_OBJECT
public:
    // `registry` is where the runtimes are found by port name; it outlives the set.
    TMonitorSet(TZKDurIrezaForm& window, RtuLifecycle& lifecycle, TPortRegistry& registry, ComPortMap devices,
                QObject* parent = nullptr);
    ~TMonitorSet() override;

    // IPortMonitors
    bool CreatePortMonitor(const std::string& port) override;
    bool AllPortsIdle() const override;
    void SetTracing(bool on) override;

    TPortRegistry& Registry() { return registry_; }
    std::vector<TMonitorForm*> Monitors() const;
    // Tests give the handlers a fake clock.
    void SetHandlerTime(HlrTime time) { time_ = std::move(time); }

private:
    TMonInfoConfig Config(const std::string& port);

    TZKDurIrezaForm& window_;
    RtuLifecycle& lifecycle_;
    ComPortMap devices_;
    HlrTime time_;
    MessageNumbers numbers_;
    // Every runtime keeps the setter it was given for as long as it runs, so they live as
    // long as this set, which outlives its monitors.
    TSystemClockSetter allowingClockSetter_{true};
    TSystemClockSetter refusingClockSetter_{false};
    TPortRegistry& registry_;
    std::vector<QPointer<TMonitorForm>> forms_;
    bool tracing_ = false;
};

// Where COMn lives: the "Ports" section of the registry INI file (COM1=/dev/ttyUSB0); other
// numbers fall back to /dev/ttyS(n-1).
ComPortMap LoadComPortMap(const QString& registryPath);

} // namespace zk
