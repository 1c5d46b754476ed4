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

#include "app/port_runtimes.h"
#include "app/server_parts.h"
#include "frontends/port_registry.h"

namespace zk {

class RtuLifecycle;
class TMonitorForm;
class TZKDurIrezaForm;

class TMonitorSet final : public QObject, public IPortMonitors {
    Q_OBJECT
public:
    // The runtimes come from `runtimes` and are found in `registry` by port name; both
    // outlive the set.
    TMonitorSet(TZKDurIrezaForm& window, RtuLifecycle& lifecycle, TPortRuntimes& runtimes, TPortRegistry& registry,
                QObject* parent = nullptr);
    ~TMonitorSet() override;

    // IPortMonitors
    bool CreatePortMonitor(const std::string& port) override;
    bool AllPortsIdle() const override;
    void SetTracing(bool on) override;

    TPortRegistry& Registry() { return registry_; }
    std::vector<TMonitorForm*> Monitors() const;
private:
    TZKDurIrezaForm& window_;
    RtuLifecycle& lifecycle_;
    TPortRuntimes& runtimes_;
    TPortRegistry& registry_;
    std::vector<QPointer<TMonitorForm>> forms_;
    bool tracing_ = false;
};

} // namespace zk
