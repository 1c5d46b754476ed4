#include "app/setup_connection.h"

#include <QCoreApplication>


namespace zk {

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
        if (listening_ && lifecycle_) lifecycle_->Status().PostStatus("Ignored a " + what.toStdString());
    });
}

ISetupServer* DBusSetupConnection::Connect() {
    SetupStarter starter = hasStarter_ ? starter_ : MakeSetupStarter(client_);
    if (!EnsureSetupServer(true, starter)) return nullptr;
    if (!client_.Connect()) return nullptr;
    listening_ = true;
    return &client_;
}

void DBusSetupConnection::Release() { listening_ = false; }

bool DBusSetupConnection::Restart() {
    if (!listening_) return false;
    // A server that still owns its name but hangs cannot be replaced from here. Its calls
    // fail at once, with one trial call a retry period, until it answers again; until then
    // it is not "running again".
    if (client_.IsRunning()) return !client_.NotAnswering();
    SetupStarter starter = hasStarter_ ? starter_ : MakeSetupStarter(client_);
    return EnsureSetupServer(true, starter) && client_.Connect();
}

} // namespace zk
