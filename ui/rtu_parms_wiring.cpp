#include "ui/rtu_parms_wiring.h"

#include <QAction>
#include <QMessageBox>
#include <QPointer>

#include "app/rtu_lifecycle.h"
#include "core/setup_server.h"
#include "ui/zk_durireza_form.h"

namespace zk {

const TGeneralSetup& TLifecycleParmsHost::General() const { return lifecycle_.General(); }
const TVUVAzevarSetup& TLifecycleParmsHost::Server() const { return lifecycle_.Server(); }
void TLifecycleParmsHost::ReplaceSetupRecords(const TGeneralSetup& general, const TVUVAzevarSetup& server) {
    lifecycle_.ReplaceSetupRecords(general, server);
}
ISetupServer* TLifecycleParmsHost::Setup() const { return lifecycle_.Setup(); }
std::string TLifecycleParmsHost::Home() const { return lifecycle_.Home(); }

TRtuParmsWiring::TRtuParmsWiring(TZKDurIrezaForm& window, RtuLifecycle& lifecycle, QObject* parent)
    : QObject(parent), window_(window), lifecycle_(lifecycle), host_(lifecycle) {
    SetRightsChecks({}, {});
    warn_ = [this](const QString& text) {
        QMessageBox::warning(&window_, QStringLiteral("ZK Rtu"), text, QMessageBox::Ok);
    };
    window_.SetActionAvailable(QStringLiteral("OptionsEditParams1"), true);
    // The window's gate asks for a login when users are configured and checks the right,
    // saying "Error 1" itself; only then is the editor opened.
    window_.SetGatedAction(QStringLiteral("OptionsEditParams1"), OperatorAction::EditSetupParameters,
                           [this] { OpenEditor(); });
}

void TRtuParmsWiring::SetRightsChecks(RightsCheck mayOpen, RightsCheck mayStore) {
    mayOpen_ = mayOpen ? std::move(mayOpen)
                       : RightsCheck([this] { return lifecycle_.Users().HasRight(OperatorAction::EditSetupParameters); });
    mayStore_ = mayStore ? std::move(mayStore)
                         : RightsCheck([this] { return lifecycle_.Users().HasRight(OperatorAction::SetupEditorOk); });
}

void TRtuParmsWiring::OptionsEditParams1Execute() {
    if (open_) return;
    if (!mayOpen_()) {
        warn_(QString::fromLatin1(kRefused));
        return;
    }
    OpenEditor();
}

void TRtuParmsWiring::OpenEditor() {
    if (open_) return;  // the action again while the editor is up (a shortcut, a tool button)
    open_ = true;
    // On the heap with the window as parent: a shutdown while the editor is up may end the
    // nested loop and the window together.
    QPointer<TRtuParmsForm> form = new TRtuParmsForm(host_, mayStore_, prompts_, &window_);
    // A shutdown ordered while the editor is up (setup server, termination signal) closes the
    // main window behind it; the editor goes with it, storing nothing, so the program can end.
    connect(&window_, &TZKDurIrezaForm::closed, form, &QDialog::reject);
    const int answer = form->exec();
    delete form.data();
    open_ = false;
    if (answer != QDialog::Accepted) return;

    // The setup server tells the other clients; they reinitialize. This server's own
    // announcement comes back to it as its own and is ignored there, so it reloads itself:
    // the ports, poll groups and copies made at the last load follow the new values now.
    if (!lifecycle_.Setup() || !lifecycle_.Setup()->SetupChanged(lifecycle_.Identity()))
        lifecycle_.Status().PostStatus(kNotAnnounced);
    lifecycle_.RequestReinitialize();
}

} // namespace zk
