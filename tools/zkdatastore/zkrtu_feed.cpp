#include "tools/zkdatastore/zkrtu_feed.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>

#include "frontends/dde_service.h"
#include "tools/zkdatastore/archiver.h"

namespace zk {
namespace {

constexpr int kCallTimeoutMs = 30000;

// The three arrays of a batch or of RequestAll; false when the message is not of that shape.
bool ReadArrays(const QList<QVariant>& args, int first, QStringList& items, QStringList& values, QList<qint64>& stamps) {
    if (args.size() < first + 3) return false;
    items = args[first].toStringList();
    values = args[first + 1].toStringList();
    const QVariant& s = args[first + 2];
    if (s.canConvert<QDBusArgument>()) stamps = qdbus_cast<QList<qint64>>(s);
    else stamps = s.value<QList<qint64>>();
    return items.size() == values.size() && items.size() == stamps.size();
}

} // namespace

ZkRtuFeed::ZkRtuFeed(QDBusConnection bus, QString program, Archiver& archiver, StatusFn status, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), program_(std::move(program)), archiver_(archiver), status_(std::move(status)) {
    qDBusRegisterMetaType<QList<qint64>>();
}

void ZkRtuFeed::Start() {
    const QString name = DdeBusName(program_);
    auto* watcher = new QDBusServiceWatcher(name, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &ZkRtuFeed::OnOwnerChanged);
    if (bus_.interface() && bus_.interface()->isServiceRegistered(name).value()) Subscribe();
    else if (status_) status_(program_.toStdString() + " is not running; waiting for it on the bus");
}

void ZkRtuFeed::OnOwnerChanged(const QString&, const QString&, const QString& newOwner) {
    subscribed_ = false;
    if (newOwner.isEmpty()) {
        if (status_) status_(program_.toStdString() + " left the bus; waiting for it to come back");
        return;
    }
    Subscribe();
}

void ZkRtuFeed::Subscribe() {
    const QString service = DdeBusName(program_);
    const QString path = DdeTopicPath(program_, QStringLiteral("DATA"));
    const QString iface = QString::fromLatin1(kDdeInterface);
    // Listening first: nothing sent after the feed starts can be missed.
    bus_.disconnect(service, path, iface, QStringLiteral("AdviseAllBatch"), this, SLOT(OnBatch(QDBusMessage)));
    if (!bus_.connect(service, path, iface, QStringLiteral("AdviseAllBatch"), this, SLOT(OnBatch(QDBusMessage)))) {
        if (status_) status_("cannot listen to " + program_.toStdString() + ": " + bus_.lastError().message().toStdString());
        return;
    }
    auto start = QDBusMessage::createMethodCall(service, path, iface, QStringLiteral("AdviseAll"));
    start << true;
    auto* started = new QDBusPendingCallWatcher(bus_.asyncCall(start, kCallTimeoutMs), this);
    connect(started, &QDBusPendingCallWatcher::finished, this, [this, service, path, iface](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<> reply = *w;
        if (reply.isError()) {
            if (status_) status_("cannot follow the changes of " + program_.toStdString() + ": " + reply.error().message().toStdString());
            return;
        }
        if (status_) status_("following every change of " + program_.toStdString() + " DATA");
        // Then the current values, for what changed while this archive was not listening.
        auto all = QDBusMessage::createMethodCall(service, path, iface, QStringLiteral("RequestAll"));
        auto* read = new QDBusPendingCallWatcher(bus_.asyncCall(all, kCallTimeoutMs), this);
        connect(read, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* r) {
            r->deleteLater();
            const QDBusMessage m = r->reply();
            QStringList items, values;
            QList<qint64> stamps;
            if (m.type() != QDBusMessage::ReplyMessage || !ReadArrays(m.arguments(), 0, items, values, stamps)) {
                if (status_) status_("cannot read the current values of " + program_.toStdString() + ": " + m.errorMessage().toStdString());
                return;
            }
            std::vector<ArchiveRow> rows;
            rows.reserve(static_cast<std::size_t>(items.size()));
            for (qsizetype i = 0; i < items.size(); ++i)
                rows.push_back({items[i].toStdString(), values[i].toStdString(), stamps[i], std::nullopt});
            archiver_.CatchUp(std::move(rows));
            subscribed_ = true;
            if (onBatch) onBatch();
        });
    });
}

void ZkRtuFeed::OnBatch(const QDBusMessage& message) {
    QStringList items, values;
    QList<qint64> stamps;
    // Only ZKRtu's own feed is taken; a malformed batch is dropped whole, never half-read.
    if (!ReadArrays(message.arguments(), 1, items, values, stamps)) return;
    for (qsizetype i = 0; i < items.size(); ++i)
        archiver_.Add({items[i].toStdString(), values[i].toStdString(), stamps[i], std::nullopt});
    received_ += items.size();
    if (onBatch) onBatch();
}

} // namespace zk
