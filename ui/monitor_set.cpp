#include "ui/monitor_set.h"

#include <QMdiSubWindow>

#include "app/rtu_lifecycle.h"
#include "app/access_level.h"
#include "core/setup_server.h"
#include "ui/exit_confirm.h"
#include "ui/monitor_form.h"
#include "ui/zk_durireza_form.h"

namespace zk {

TMonitorSet::TMonitorSet(TZKDurIrezaForm& window, RtuLifecycle& lifecycle, TPortRuntimes& runtimes,
                         TPortRegistry& registry, QObject* parent)
    : QObject(parent), window_(window), lifecycle_(lifecycle), runtimes_(runtimes), registry_(registry) {}

TMonitorSet::~TMonitorSet() {
    // A monitor still open at this point would outlive the databases its runtime writes:
    // its runtime ends here, while they exist.
    for (auto& f : forms_) {
        if (!f) continue;
        if (f->Runtime()) registry_.Unregister(*f->Runtime());
        f->SetClosedCallback({});
        delete f.data();
    }
}

bool TMonitorSet::CreatePortMonitor(const std::string& port) {
    if (!lifecycle_.HasDatabases()) return false;
    auto* form = new TMonitorForm(port);
    QMdiSubWindow* sub = window_.AddChildWindow(form);
    if (!form->Initialize(runtimes_.MakeRuntime(port))) {
        sub->close();
        return false;
    }
    sub->setWindowTitle(form->windowTitle());
    TPortRegistry::Controls controls;
    QPointer<TMonitorForm> guard(form);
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
    registry_.Register(*form->Runtime(), std::move(controls));
    // The operator closing a monitor stops its port until the next reinitialization: the
    // exit confirmation asks first. Closes the program makes itself (reinitialization,
    // shutdown) ask nothing.
    form->SetCloseConfirmation([this, guard](std::function<void(bool)> answer) {
        if (!guard || window_.ClosingChildren() || lifecycle_.Busy()) return false;
        TfrmExitConfirm::AskLater(MayShutDown(lifecycle_.Access()), guard.data(), std::move(answer),
                                  TfrmExitConfirm::kSelfCloseMs,
                                  TfrmExitConfirm::ClosePortTexts(QString::fromStdString(guard->PortName())));
        return true;
    });
    form->SetClosedCallback([this](TMonitorForm* f) {
        if (f->Runtime()) registry_.Unregister(*f->Runtime());
    });
    if (tracing_) form->SetTracing(true, lifecycle_.General().LogPath);
    std::erase_if(forms_, [](const QPointer<TMonitorForm>& f) { return f.isNull(); }); // closed ones
    forms_.emplace_back(form);
    return true;
}

bool TMonitorSet::AllPortsIdle() const { return registry_.AllIdle(); }

void TMonitorSet::SetTracing(bool on) {
    tracing_ = on;
    for (auto& f : forms_)
        if (f) f->SetTracing(on, lifecycle_.General().LogPath);
}

std::vector<TMonitorForm*> TMonitorSet::Monitors() const {
    std::vector<TMonitorForm*> out;
    for (const auto& f : forms_)
        if (f && f->Runtime()) out.push_back(f.data());
    return out;
}

} // namespace zk
