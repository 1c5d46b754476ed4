#pragma once
// The communication monitors of the main window: one TMonitorForm per port the server core
// starts, attached to the core's runtime of that port. The window adds its check boxes and
// its decoder and analyzer to what the port registry offers while it is open; closing it
// stops nothing (the port polls on), and a port that ends closes its window.
#include <QObject>
#include <QPointer>

#include <string>
#include <vector>

#include "app/port_runtimes.h"
#include "frontends/port_registry.h"

namespace zk {

class TMonitorForm;
class TZKDurIrezaForm;

class TMonitorSet final : public QObject {
    Q_OBJECT
public:
    // Opens a window for every port `runtimes` starts from now on; `runtimes` and `registry`
    // outlive the set.
    TMonitorSet(TZKDurIrezaForm& window, TPortRuntimes& runtimes, TPortRegistry& registry, QObject* parent = nullptr);
    ~TMonitorSet() override;

    // Opens (or brings up) the window of a started port; false when the core has no such port.
    bool ShowPort(const std::string& port);
    std::vector<TMonitorForm*> Monitors() const;

private:
    TZKDurIrezaForm& window_;
    TPortRuntimes& runtimes_;
    TPortRegistry& registry_;
    std::vector<QPointer<TMonitorForm>> forms_;
};

} // namespace zk
