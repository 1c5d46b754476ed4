#include "app/setup_connection.h"

#include <QCoreApplication>

#include "core/list_helpers.h"

namespace zk {

std::string ServedNameMismatchLine(const std::string& served, const std::string& own) {
    if (SameText(served, own)) return {};
    const std::string follow = ": poll groups and ports follow its server record";
    if (own.empty())
        return "The setup server serves server " + served + ", but this server has no name of its own (--server or "
               "Settings/ServerName)" + follow;
    if (served.empty()) return "The setup server serves no named server, not " + own + follow;
    return "The setup server serves server " + served + ", not " + own + follow;
}

DBusSetupConnection::DBusSetupConnection(SetupClientOptions options, QObject* parent)
    : QObject(parent), client_(std::move(options)) {
    connect(&client_, &SetupClient::SetupChangedEvent, this, [this](const QString& identity, bool) {
        if (listening_ && lifecycle_) lifecycle_->OnSetupChanged(identity.toStdString());
    });
    connect(&client_, &SetupClient::ShutdownEvent, this, [this](const QString&, bool) {
        // The suite's shutdown concerns us whoever announced it.
        if (listening_ && lifecycle_) lifecycle_->OnShutdownCommand();
    });
    connect(&client_, &SetupClient::UserChangedEvent, this,
            [this](const QString& identity, const QString& user, const QString& access, bool) {
                if (listening_ && lifecycle_)
                    lifecycle_->OnUserChanged(identity.toStdString(), user.toStdString(), EncipheredFromBus(access));
            });
    connect(&client_, &SetupClient::ForeignEvent, this, [this](const QString& what) {
        if (listening_) Post("Ignored a " + what.toStdString());
    });
    connect(&client_, &SetupClient::StoreStateEvent, this, [this](bool reachable, const QString& text) {
        if (!listening_) return;
        Post(text.toStdString());
        // Changes are refused until it is back: the operator should see that at once.
        if (!reachable && lifecycle_) lifecycle_->Shell().BringStatusToFront();
    });
}

void DBusSetupConnection::Post(const std::string& line) {
    if (status_) status_->PostStatus(line);
    else if (lifecycle_) lifecycle_->Status().PostStatus(line);
}

void DBusSetupConnection::LookAtSetupServer() {
    // A zksetup older than these methods answers with an unknown-method error: nothing to say.
    if (const auto served = client_.ServedServerName()) {
        if (const std::string line = ServedNameMismatchLine(*served, serverName_); !line.empty()) Post(line);
    }
    // A server that starts while the shared database is away hears it now, not at the next
    // change of state.
    if (const auto state = client_.StoreStatus(); state && !state->reachable) Post(state->text);
}

ISetupServer* DBusSetupConnection::Connect() {
    SetupStarter starter = hasStarter_ ? starter_ : MakeSetupStarter(client_, serverName_);
    if (!EnsureSetupServer(true, starter)) return nullptr;
    if (!client_.Connect()) return nullptr;
    listening_ = true;
    LookAtSetupServer();
    return &client_;
}

void DBusSetupConnection::Release() { listening_ = false; }

bool DBusSetupConnection::Restart() {
    if (!listening_) return false;
    // A server that still owns its name but hangs cannot be replaced from here. Its calls
    // fail at once, with one trial call a retry period, until it answers again; until then
    // it is not "running again".
    if (client_.IsRunning()) return !client_.NotAnswering();
    SetupStarter starter = hasStarter_ ? starter_ : MakeSetupStarter(client_, serverName_);
    if (!EnsureSetupServer(true, starter) || !client_.Connect()) return false;
    LookAtSetupServer();
    return true;
}

} // namespace zk
