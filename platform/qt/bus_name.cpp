/*
 * Asks the bus daemon about well-known names and claims them. Both calls return false on a
 * disconnected bus, a missing daemon interface or an invalid reply.
 */
#include "platform/qt/bus_name.h"

#include <QDBusConnectionInterface>

namespace zk {

bool BusNameHasOwner(const QDBusConnection& bus, const QString& name) {
    if (!bus.isConnected()) return false;
    auto* iface = bus.interface();
    if (!iface) return false;
    QDBusReply<bool> reply = iface->isServiceRegistered(name);
    return reply.isValid() && reply.value();
}

bool ClaimBusName(const QDBusConnection& bus, const QString& name) {
    if (!bus.isConnected()) return false;
    auto* iface = bus.interface();
    if (!iface) return false;
    QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = iface->registerService(
        name, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    return reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered;
}

} // namespace zk
