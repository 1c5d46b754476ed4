#include "ui/rtu_control_wiring.h"

#include <QAction>

#include "app/rtu_lifecycle.h"
#include "core/setup_server.h"
#include "ui/zk_durireza_form.h"

namespace zk {

TRtuControlWiring::TRtuControlWiring(TZKDurIrezaForm& window, RtuLifecycle& lifecycle, IPortRouter& ports,
                                     const IClock& clock, PauseRequest pause, std::function<void()> releaseStore,
                                     QObject* parent)
    : QObject(parent), window_(window), lifecycle_(lifecycle), clock_(clock), pause_(std::move(pause)),
      releaseStore_(std::move(releaseStore)), commands_(lifecycle, ports) {
    window_.SetActionAvailable(QStringLiteral("OptionsControlFunctions1"), true);
    // Opens for every level: its buttons check the rights, each its own (a NONE user sees the
    // window and is refused each command with "Error 1").
    window_.SetGatedAction(QStringLiteral("OptionsControlFunctions1"), std::nullopt, [this] { Open(); });
    // A shutdown closes the control window with the main window; its commands end as failed.
    connect(&window_, &TZKDurIrezaForm::closed, this, [this] {
        if (form_) form_->CancelCommands();
    });
    // Its station list and setup are those of the setup it was opened with: a
    // reinitialization closes it, and the next Open shows the new setup.
    connect(&window_, &TZKDurIrezaForm::childWindowsClosing, this, [this] {
        if (form_) form_->Discard();
        form_ = nullptr;
    });
}

TRtuControlWiring::~TRtuControlWiring() { delete form_.data(); }

TRtuControlHost TRtuControlWiring::MakeHost() {
    TRtuControlHost host;
    commands_.FillHost(host, clock_);
    host.stationSetup = [this](const std::string& station, TStationSetup& out) {
        return GetStationSetup(lifecycle_.Setup(), lifecycle_.Defaults(), station, out);
    };
    host.siteType = [this](const std::string& station) { return GetStationSiteType(lifecycle_.Setup(), station); };
    host.logFile = [this](const std::string& station) { return GetStationLogFile(lifecycle_.Setup(), station); };
    host.pauseStore = pause_;
    host.setupPath = [this] { return lifecycle_.General().SetupPath; };
    host.releaseStore = releaseStore_;
    return host;
}

void TRtuControlWiring::Open() {
    if (!lifecycle_.HasDatabases()) return;
    if (!form_) {
        form_ = new TRtuControlForm(MakeHost(), &window_);
        form_->setWindowFlag(Qt::Window);
    }
    form_->show();
    form_->raise();
    form_->activateWindow();
}

} // namespace zk
