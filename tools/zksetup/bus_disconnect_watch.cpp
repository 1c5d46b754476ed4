#include "tools/zksetup/bus_disconnect_watch.h"

namespace zk {

BusDisconnectWatch::BusDisconnectWatch(const QDBusConnection& bus, QObject* parent) : QObject(parent), bus_(bus) {
    // libdbus hands every connection this local signal when the socket closes; Qt delivers it
    // like any other signal but offers no notification of its own.
    bus_.connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"), QStringLiteral("org.freedesktop.DBus.Local"),
                 QStringLiteral("Disconnected"), this, SLOT(OnLocalDisconnected()));
}

void BusDisconnectWatch::OnLocalDisconnected() { emit Disconnected(); }

} // namespace zk
