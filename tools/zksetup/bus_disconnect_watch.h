#pragma once
// Tells when a bus connection has been closed by the other end (the bus daemon ended).
#include <QDBusConnection>
#include <QObject>

namespace zk {

class BusDisconnectWatch : public QObject {
    Q_OBJECT
public:
    explicit BusDisconnectWatch(const QDBusConnection& bus, QObject* parent = nullptr);

Q_SIGNALS:
    void Disconnected();

private Q_SLOTS:
    void OnLocalDisconnected();

private:
    QDBusConnection bus_;
};

} // namespace zk
