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

void DBusSetupConnection::EnsureRunning(IExecutor& executor, std::function<void(bool running)> done) {
    SetupStarter starter = hasStarter_ ? starter_ : MakeSetupStarter(client_, serverName_);
    if (!startWait_ || &startWait_->Executor() != &executor) startWait_ = std::make_unique<ConditionWait>(executor);
    StartSetupServer(true, starter, *startWait_, std::move(done));
}

void DBusSetupConnection::Connect(IExecutor& executor, std::function<void(ISetupServer*)> connected) {
    EnsureRunning(executor, [this, connected = std::move(connected)](bool running) {
        if (!running || !client_.Connect()) {
            connected(nullptr);
            return;
        }
        listening_ = true;
        LookAtSetupServer();
        connected(&client_);
    });
}

void DBusSetupConnection::Release() {
    listening_ = false;
    if (startWait_) startWait_->Cancel();
}

void DBusSetupConnection::Restart(IExecutor& executor, std::function<void(bool running)> done) {
    if (!listening_) {
        done(false);
        return;
    }
    // A server that still owns its name but hangs cannot be replaced from here. Its calls
    // fail at once, with one trial call a retry period, until it answers again; until then
    // it is not "running again".
    if (client_.IsRunning()) {
        done(!client_.NotAnswering());
        return;
    }
    EnsureRunning(executor, [this, done = std::move(done)](bool running) {
        if (!listening_ || !running || !client_.Connect()) {
            done(false);
            return;
        }
        LookAtSetupServer();
        done(true);
    });
}

} // namespace zk
