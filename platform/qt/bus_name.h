#pragma once
// Well-known names on D-Bus: whether a service runs, and claiming a name so that only one
// instance of a program serves it.
#include <QDBusConnection>
#include <QString>

namespace zk {

// True when `name` has an owner on the bus (false too when the bus is not reachable).
bool BusNameHasOwner(const QDBusConnection& bus, const QString& name);

// Takes `name` for this process without queueing behind another owner and without letting
// a later one take it over; false when someone else holds it or the bus is not reachable.
bool ClaimBusName(const QDBusConnection& bus, const QString& name);

} // namespace zk
