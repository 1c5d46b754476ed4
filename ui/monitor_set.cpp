/*
 * Keeps one monitor window per started port. The constructor routes the runtimes' portStarted
 * signal to ShowPort, which either raises the window already showing that runtime or builds a new
 * form in an MDI child, attaches it and registers its controls with the port registry. forms_
 * holds guarded pointers, so a window destroyed elsewhere reads as null and is pruned on the next
 * ShowPort.
 */
#include "ui/monitor_set.h"

#include <QMdiArea>
#include <QMdiSubWindow>

#include "ui/monitor_form.h"
#include "ui/zk_durireza_form.h"

namespace zk {

TMonitorSet::TMonitorSet(TZKDurIrezaForm& window, TPortRuntimes& runtimes, TPortRegistry& registry, QObject* parent)
    : QObject(parent), window_(window), runtimes_(runtimes), registry_(registry) {
    connect(&runtimes_, &TPortRuntimes::portStarted, this, [this](const std::string& port) { ShowPort(port); });
}

TMonitorSet::~TMonitorSet() {
    // Forms already destroyed give a null pointer here, and deleting null does nothing.
    for (auto& f : forms_) delete f.data();
}

bool TMonitorSet::ShowPort(const std::string& port) {
    TPortRuntime* runtime = runtimes_.Port(port);
    if (!runtime) return false;
    // Drops destroyed forms and forms that have let go of their port, so only live, attached
    // windows can match below.
    std::erase_if(forms_, [](const QPointer<TMonitorForm>& f) { return f.isNull() || !f->Port(); });
    for (const auto& f : forms_)
        if (f->Port() == runtime) {
            window_.MdiArea()->setActiveSubWindow(qobject_cast<QMdiSubWindow*>(f->parentWidget()));
            return true;
        }
    auto* form = new TMonitorForm(port);
    QMdiSubWindow* sub = window_.AddChildWindow(form);
    // Attach decides the caption, so the sub-window title is copied only after it.
    form->Attach(*runtime);
    sub->setWindowTitle(form->windowTitle());
    // A port that ends (reinitialization, shutdown) takes its window with it.
    connect(runtime, &TPortRuntime::closing, sub, &QWidget::close);
    // The registry may call these controls after the window is gone; each lambda checks the guard,
    // so a closed window ignores SetAbort and the Show calls, and the Open queries answer false.
    QPointer<TMonitorForm> guard(form);
    TPortRegistry::Controls controls;
    controls.SetAbort = [guard](bool on) {
        if (guard) guard->SetAbortChecked(on);
    };
    controls.AnalyzerOpen = [guard] { return guard && guard->AnalyzerOpen(); };
    controls.DecoderOpen = [guard] { return guard && guard->DecoderOpen(); };
    controls.ShowAnalyzer = [guard](bool on) {
        if (guard) guard->ShowAnalyzer(on);
    };
    controls.ShowDecoder = [guard](bool on) {
        if (guard) guard->ShowDecoder(on);
    };
    TMonInfo& mon = runtime->Runtime();
    registry_.Register(mon, std::move(controls));
    form->SetDetachedCallback([this, &mon](TMonitorForm*) {
        // The port polls on without the window's controls; a port that ends has left the
        // registry already.
        if (registry_.Find(mon.PortName()) == &mon) registry_.Register(mon, {});
    });
    forms_.emplace_back(form);
    return true;
}

std::vector<TMonitorForm*> TMonitorSet::Monitors() const {
    std::vector<TMonitorForm*> out;
    for (const auto& f : forms_)
        if (f && f->Port()) out.push_back(f.data());
    return out;
}

} // namespace zk
