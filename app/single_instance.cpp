/*
 * Decides whether this process is the one running server of the session. Claim first tries to take
 * the well-known bus name, with the Activate slot exported beforehand. If the name is taken, it
 * calls the owner's Activate with a short time-out and sorts the answer into a holder. With no
 * connected session bus, a lock file decides instead, and no activation is possible then. The
 * destructor gives back only what the ownsName_ and registeredObject_ flags record as taken.
 */
#include "app/single_instance.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace zk {
namespace {

// Errors with which a bus connection answers a call for an object or interface it does not
// have: the owner runs, but it is not a ZK Rtu.
bool IsNotServed(const QDBusError& error) {
    // Any of these means the owner is connected but lacks the object, interface or Activate
    // method, so AskOwnerToActivate reports the holder as Foreign.
    switch (error.type()) {
    case QDBusError::UnknownObject:
    case QDBusError::UnknownInterface:
    case QDBusError::UnknownMethod: return true;
    default: return false;
    }
}

bool IsNoOwner(const QDBusError& error) {
    // The error is checked by type and by name, so either form counts as the owner having gone.
    return error.type() == QDBusError::ServiceUnknown || error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

} // namespace

const char* RoleName(SingleInstance::Role role) {
    switch (role) {
    case SingleInstance::Role::First: return "First";
    case SingleInstance::Role::Second: return "Second";
    case SingleInstance::Role::Failed: return "Failed";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

const char* HolderName(SingleInstance::Holder holder) {
    switch (holder) {
    case SingleInstance::Holder::None: return "None";
    case SingleInstance::Holder::ZkRtu: return "ZkRtu";
    case SingleInstance::Holder::NotAnswering: return "NotAnswering";
    case SingleInstance::Holder::Foreign: return "Foreign";
    }
    return "?";
}

SingleInstance::SingleInstance(QDBusConnection bus, QObject* parent, std::chrono::milliseconds callTimeout)
    : QObject(parent), bus_(std::move(bus)), callTimeout_(callTimeout) {}

SingleInstance::~SingleInstance() {
    // Only what this instance itself exported or owns is given back, so a Second instance never
    // releases the running owner's name.
    if (registeredObject_) bus_.unregisterObject(QString::fromLatin1(kRtuApplicationPath));
    if (ownsName_ && bus_.isConnected()) bus_.unregisterService(serviceName_);
}

SingleInstance::Role SingleInstance::Claim(const QString& serviceName) {
    serviceName_ = serviceName;
    // Error and holder are reset so that a repeated Claim carries nothing over from the previous
    // one.
    error_.clear();
    holder_ = Holder::None;
    if (!bus_.isConnected() || !bus_.interface()) return ClaimWithLockFile();

    // The owner may end between our attempt and our call to it; then the name is free to take.
    for (int attempt = 0; attempt < 2; ++attempt) {
        switch (TakeName()) {
        case NameClaim::Owned: return Role::First;
        case NameClaim::Failed: return Role::Failed;
        case NameClaim::Taken: break;
        }
        const Role role = AskOwnerToActivate();
        // AskOwnerToActivate gives Failed only when the owner vanished between the two steps, so
        // the name is tried once more. For example: round 0 finds it Taken, the owner is gone,
        // round 1 gets Owned and gives First. In the second round any role is returned.
        if (role != Role::Failed || attempt == 1) return role;
    }
    return Role::Failed;
}

SingleInstance::NameClaim SingleInstance::TakeName() {
    // The object is exported before the name is taken so that an activation request that
    // arrives the moment we own the name finds it.
    registeredObject_ = bus_.registerObject(QString::fromLatin1(kRtuApplicationPath), this,
                                            QDBusConnection::ExportScriptableSlots);
    // DontQueueService makes a taken name a refusal rather than a place in the queue, so TakeName
    // learns at once that it is Taken.
    QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus_.interface()->registerService(
        serviceName_, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        ownsName_ = true;
        return NameClaim::Owned;
    }
    // On any outcome but Owned the exported object is withdrawn, so a Second or Failed instance
    // exports nothing.
    if (registeredObject_) {
        bus_.unregisterObject(QString::fromLatin1(kRtuApplicationPath));
        registeredObject_ = false;
    }
    // An invalid reply is a bus error rather than a refusal; its message becomes LastError.
    if (!reply.isValid()) {
        error_ = reply.error().message();
        return NameClaim::Failed;
    }
    return NameClaim::Taken;
}

SingleInstance::Role SingleInstance::AskOwnerToActivate() {
    // A plain method call: a proxy object would first introspect the owner, and that call
    // would wait the bus's default time-out before ours applied.
    QDBusMessage call = QDBusMessage::createMethodCall(serviceName_, QString::fromLatin1(kRtuApplicationPath),
                                                       QString::fromLatin1(kRtuApplicationInterface),
                                                       QStringLiteral("Activate"));
    // Blocks for at most callTimeout_ (2000 ms by default) rather than the bus's default.
    const QDBusMessage answer = bus_.call(call, QDBus::Block, static_cast<int>(callTimeout_.count()));
    if (answer.type() == QDBusMessage::ReplyMessage) {
        holder_ = Holder::ZkRtu;
        return Role::Second;
    }

    const QDBusError error(answer);
    if (IsNoOwner(error)) {
        error_ = QStringLiteral("the owner of %1 ended while it was asked to come to the front").arg(serviceName_);
        return Role::Failed;
    }
    if (IsNotServed(error)) {
        error_ = QStringLiteral("%1 is owned by %2, which is not a ZK Rtu").arg(serviceName_, DescribeOwner());
        holder_ = Holder::Foreign;
        return Role::Second;
    }
    // These three types all mean no answer came in time; the owner may be hung or may not be a ZK
    // Rtu at all.
    if (error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout ||
        error.type() == QDBusError::TimedOut) {
        error_ = QStringLiteral("%1 is owned by %2, which did not answer within %3 ms")
                     .arg(serviceName_, DescribeOwner())
                     .arg(callTimeout_.count());
        holder_ = Holder::NotAnswering;
        return Role::Second;
    }
    // It answered, if only with an error of its own: a ZK Rtu runs.
    error_ = answer.errorMessage();
    holder_ = Holder::ZkRtu;
    return Role::Second;
}

QString SingleInstance::DescribeOwner() const {
    QDBusConnectionInterface* bus = bus_.interface();
    const QDBusReply<QString> owner = bus->serviceOwner(serviceName_);
    QString text = owner.isValid() ? owner.value() : QStringLiteral("an unknown connection");
    const QDBusReply<uint> pid = bus->servicePid(serviceName_);
    if (pid.isValid()) {
        text += QStringLiteral(" (process %1").arg(pid.value());
        // The /proc/<pid>/exe link names the running program; when it cannot be read,
        // symLinkTarget is empty and only the process id is shown.
        const QString program = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid.value())).symLinkTarget();
        if (!program.isEmpty()) text += QStringLiteral(", ") + program;
        text += QLatin1Char(')');
    }
    return text;
}

SingleInstance::Role SingleInstance::ClaimWithLockFile() {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    // With no runtime directory the lock goes in the temporary directory.
    if (dir.isEmpty()) dir = QDir::tempPath();
    lock_ = std::make_unique<QLockFile>(dir + QStringLiteral("/zkrtu.lock"));
    // A stale lock time of 0 turns off the age test, so a long-running instance's lock is never
    // taken over merely for being old.
    lock_->setStaleLockTime(0);
    if (lock_->tryLock(0)) return Role::First;
    error_ = QStringLiteral("no session bus, and another instance holds the lock file");
    // Without a bus the owner cannot be asked, so the lock's holder is taken to be a ZK Rtu.
    holder_ = Holder::ZkRtu;
    return Role::Second;
}

// Only the signal is emitted; whatever connects to activateRequested restores the window.
void SingleInstance::Activate() { emit activateRequested(); }

} // namespace zk
