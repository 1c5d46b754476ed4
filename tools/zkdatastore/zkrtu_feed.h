#pragma once
// zkdatastore's subscription to ZKRtu: every change of the DATA topic with its measurement
// time, server time and quality (record advise on the DDE-style service's AdviseAll feed),
// and once per (re)start of either program the current values (RequestAllRecords) so that
// what changed while zkdatastore was not running is caught up.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <functional>
#include <string>

namespace zk {

class Archiver;

class ZkRtuFeed final : public QObject {
    Q_OBJECT
public:
    using StatusFn = std::function<void(const std::string&)>;
    ZkRtuFeed(QDBusConnection bus, QString program, Archiver& archiver, StatusFn status, QObject* parent = nullptr);

    // Subscribes now when ZKRtu runs, and again whenever it (re)appears on the bus.
    void Start();
    // Following the changes, and the current values read once.
    bool Subscribed() const { return subscribed_; }
    std::int64_t Received() const { return received_; }
    // After each batch, so the owner can flush a full queue at once.
    std::function<void()> onBatch;

private slots:
    void OnBatch(const QDBusMessage& message);
    void OnOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);

private:
    void Subscribe();

    QDBusConnection bus_;
    QString program_;
    Archiver& archiver_;
    StatusFn status_;
    bool subscribed_ = false;
    std::int64_t received_ = 0;
};

} // namespace zk
