#include "ui/monitor_set.h"

#include <QMdiSubWindow>
#include <QSettings>

#include "app/rtu_lifecycle.h"
#include "core/setup_server.h"
#include "ui/monitor_form.h"
#include "ui/zk_durireza_form.h"

namespace zk {

ComPortMap LoadComPortMap(const QString& registryPath) {
    ComPortMap map;
    QSettings ini(registryPath, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("Ports"));
    for (const QString& key : ini.childKeys())
        map.Set(key.toStdString(), ini.value(key).toString().toStdString());
    return map;
}

TMonitorSet::TMonitorSet(TZKDurIrezaForm& window, RtuLifecycle& lifecycle, TPortRegistry& registry,
                         ComPortMap devices, QObject* parent)
    : QObject(parent), window_(window), lifecycle_(lifecycle), devices_(std::move(devices)), registry_(registry) {}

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

TMonInfoConfig TMonitorSet::Config(const std::string& port) {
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
    // Stations may set this computer's clock only where the setup says so.
    bool allowed = false;
    if (c.Setup)
        if (auto flag = c.Setup->GetFlag(BuildSetupKey("ZKRtu", "", "", "AllowSetClock"))) allowed = *flag;
    c.ClockSetter = allowed ? &allowingClockSetter_ : &refusingClockSetter_;
    return c;
}

bool TMonitorSet::CreatePortMonitor(const std::string& port) {
    if (!lifecycle_.HasDatabases()) return false;
    auto* form = new TMonitorForm(port);
    QMdiSubWindow* sub = window_.AddChildWindow(form);
    if (!form->Initialize(Config(port))) {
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
