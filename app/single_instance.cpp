#include "app/single_instance.h"

#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDir>
#include <QStandardPaths>

namespace zk {

SingleInstance::SingleInstance(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {}

SingleInstance::~SingleInstance() {
    if (registeredObject_) bus_.unregisterObject(QString::fromLatin1(kRtuApplicationPath));
    if (ownsName_ && bus_.isConnected()) bus_.unregisterService(serviceName_);
}

SingleInstance::Role SingleInstance::Claim(const QString& serviceName) {
    serviceName_ = serviceName;
    if (!bus_.isConnected() || !bus_.interface()) return ClaimWithLockFile();

    // The object is exported before the name is taken so that an activation request that
    // arrives the moment we own the name finds it.
    registeredObject_ = bus_.registerObject(QString::fromLatin1(kRtuApplicationPath), this,
                                            QDBusConnection::ExportScriptableSlots);
    QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus_.interface()->registerService(
        serviceName_, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        ownsName_ = true;
        return Role::First;
    }
    if (registeredObject_) {
        bus_.unregisterObject(QString::fromLatin1(kRtuApplicationPath));
        registeredObject_ = false;
    }
    if (!reply.isValid()) {
        error_ = reply.error().message();
        return Role::Failed;
    }
    QDBusInterface first(serviceName_, QString::fromLatin1(kRtuApplicationPath),
                         QString::fromLatin1(kRtuApplicationInterface), bus_);
    first.setTimeout(5000);
    QDBusMessage answer = first.call(QStringLiteral("Activate"));
    if (answer.type() == QDBusMessage::ErrorMessage) error_ = answer.errorMessage();
    return Role::Second;
}

SingleInstance::Role SingleInstance::ClaimWithLockFile() {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty()) dir = QDir::tempPath();
    lock_ = std::make_unique<QLockFile>(dir + QStringLiteral("/zkrtu.lock"));
    lock_->setStaleLockTime(0);
    if (lock_->tryLock(0)) return Role::First;
    error_ = QStringLiteral("no session bus, and another instance holds the lock file");
    return Role::Second;
}

void SingleInstance::Activate() { emit activateRequested(); }

} // namespace zk
