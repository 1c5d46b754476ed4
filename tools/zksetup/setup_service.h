#pragma once
// zksetup's object on the bus: every operation ZKRtu calls, answered from a SetupBook, and
// the events raised for all clients.
#include "tools/zksetup/setup_book.h"
#include "tools/zksetup/setup_events.h"

#include <QByteArray>
#include <QDBusContext>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <utility>

namespace zk {

class SetupService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.zkrtu.Setup1")

public:
    explicit SetupService(SetupBook& book, QObject* parent = nullptr) : QObject(parent), book_(book) {}
    // The store served, as DatabasePath answers it: the absolute file, or "postgresql:" and
    // the connection string without password.
    void SetDatabasePath(const QString& path) { databasePath_ = path; }

    // A setup shared with other machines: events raised here are also sent to them, and the
    // reachability of the shared database is answered by StoreStatus.
    void SetEventPublisher(std::function<void(const SetupEvent&)> publish) { publish_ = std::move(publish); }
    void SetStoreStatus(std::function<std::pair<bool, QString>()> status) { storeStatus_ = std::move(status); }

public Q_SLOTS:
    QVariantList GetGeneral();
    void PutGeneral(const QVariantList& record);
    QVariantList GetServer();
    void PutServer(const QVariantList& record);
    QVariantList GetStation(const QString& station);
    void PutStation(const QString& station, const QVariantList& record);
    QVariantList GetSensor(const QString& station, const QString& sensor);
    void PutSensor(const QString& station, const QString& sensor, const QVariantList& record);
    QVariantList GetCom(const QString& port);
    // A page of the records of a kind ("Station", "Sensor" or "Com") after the keys given
    // (both empty: from the first), in key order, packed as PackRecordPage does; empty after
    // the last.
    QByteArray ListRecords(const QString& kind, const QString& afterKey1, const QString& afterKey2);
    // A page of the stored named values after the key given (empty: from the first), in key
    // order: key and value one after the other; empty after the last.
    QStringList ListValues(const QString& afterKey);
    void PutCom(const QString& port, const QVariantList& record);
    QString GetValue(const QString& key);
    void PutValue(const QString& key, const QString& value);
    QVariantList GetPollGroup(const QString& number);
    void PutPollGroup(const QString& number, const QVariantList& record);
    QVariantList GetDataServer();
    void PutDataServer(const QVariantList& record);
    void RenameSensor(const QString& station, const QString& oldName, const QString& newName);
    bool GetFlag(const QString& key);
    void SetupChanged(const QString& identity);
    void AnnounceShutdown(const QString& identity);
    void UserLogin(const QString& identity, const QString& user, const QString& access);
    QString GetUser(QString& access);
    // The store this service serves, so that zksetup import, export, check and diff act on
    // the setup the running server reads.
    QString DatabasePath() { return databasePath_; }
    // The server this zksetup serves ("" for a single-server site), so that a zkrtu can tell
    // when it talks to another server's zksetup.
    QString ServerName() { return QString::fromStdString(book_.ServerName()); }
    // Whether the setup database answers, and the operator's line when it does not (a client
    // that starts during an outage); a local database is always reachable.
    bool StoreStatus(QString& text);

Q_SIGNALS:
    void Changed(const QString& identity);
    void Shutdown(const QString& identity);
    void UserChanged(const QString& identity, const QString& user, const QString& access);
    // The shared setup database went away or came back; `text` is the operator's line.
    void StoreState(bool reachable, const QString& text);

private:
    QVariantList Get(SetupRecordKind kind, const QString& key1 = {}, const QString& key2 = {});
    void Put(SetupRecordKind kind, const QString& key1, const QString& key2, const QVariantList& record);
    // Runs a request; a refused one or a storage failure becomes the caller's error answer.
    template <class F>
    auto Guard(F&& f) -> decltype(f());

    SetupBook& book_;
    QString databasePath_;
    std::function<void(const SetupEvent&)> publish_;
    std::function<std::pair<bool, QString>()> storeStatus_;
};

} // namespace zk
