#include "ui/interactive_polling_wiring.h"

#include "app/rtu_lifecycle.h"
#include "core/setup_server.h"
#include "ui/zk_durireza_form.h"

namespace zk {

TInteractivePollingWiring::TInteractivePollingWiring(TZKDurIrezaForm& window, RtuLifecycle& lifecycle,
                                                     IPortRouter& ports, const IClock& clock, QObject* parent)
    : QObject(parent), window_(window), lifecycle_(lifecycle), clock_(clock), commands_(lifecycle, ports) {
    window_.SetActionAvailable(QStringLiteral("OptionsInteractivePolling1"), true);
    window_.SetGatedAction(QStringLiteral("OptionsInteractivePolling1"), OperatorAction::InteractivePolling,
                           [this] { Open(); });
    // A shutdown closes the window with the main window; a poll it follows ends as failed.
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

TInteractivePollingWiring::~TInteractivePollingWiring() { delete form_.data(); }

TInteractivePollingHost TInteractivePollingWiring::MakeHost() {
    TInteractivePollingHost host;
    commands_.FillHost(host, clock_);
    host.setup = lifecycle_.Setup();
    host.defaults = lifecycle_.Defaults();
    host.login = [this] {
        OperatorSession& users = lifecycle_.Users();
        return !users.UsersEnabled() || users.OperatorLogin();
    };
    return host;
}

void TInteractivePollingWiring::Open() {
    if (!lifecycle_.HasDatabases()) return;
    if (!form_) {
        form_ = new TInteractivePollingForm(MakeHost(), &window_);
        form_->setWindowFlag(Qt::Window);
    }
    form_->show();
    form_->raise();
    form_->activateWindow();
}

} // namespace zk
