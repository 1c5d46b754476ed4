#include "tools/zkdatastore/zkrtu_feed.h"

#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>

#include <optional>
#include <vector>

#include "core/value_record.h"
#include "frontends/dde_records.h"
#include "frontends/dde_service.h"
#include "tools/zkdatastore/archiver.h"

namespace zk {
namespace {

constexpr int kCallTimeoutMs = 30000;

// A record batch (AdviseRecords) or RequestAllRecords answer, from argument `first` on, as
// archive rows; none when the message is not of that shape.
std::optional<std::vector<ArchiveRow>> ReadRecords(const QList<QVariant>& args, int first) {
    auto records = ReadDdeRecords(args, first);
    if (!records) return std::nullopt;
    std::vector<ArchiveRow> rows;
    rows.reserve(records->size());
    for (const TDdeRecord& r : *records) {
        ArchiveRow row{r.item.toStdString(), r.value.toStdString(), r.sourceMs, std::nullopt, r.serverMs};
        // A quality name this program does not know is kept as "not known", never guessed.
        if (const auto q = QualityFromName(r.quality.toStdString())) row.quality = OpcDaQuality(*q);
        rows.push_back(std::move(row));
    }
    return rows;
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
    bus_.disconnect(service, path, iface, QStringLiteral("AdviseRecords"), this, SLOT(OnBatch(QDBusMessage)));
    if (!bus_.connect(service, path, iface, QStringLiteral("AdviseRecords"), this, SLOT(OnBatch(QDBusMessage)))) {
        if (status_) status_("cannot listen to " + program_.toStdString() + ": " + bus_.lastError().message().toStdString());
        return;
    }
    // Each change with its measurement and server time and quality. Calls on one connection
    // are answered in order, so the form is set before the feed starts.
    auto records = QDBusMessage::createMethodCall(service, path, iface, QStringLiteral("SetRecordAdvise"));
    records << true;
    auto* asked = new QDBusPendingCallWatcher(bus_.asyncCall(records, kCallTimeoutMs), this);
    connect(asked, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<> reply = *w;
        if (reply.isError() && status_)
            status_("cannot ask " + program_.toStdString() + " for times and qualities: " + reply.error().message().toStdString());
    });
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
        auto all = QDBusMessage::createMethodCall(service, path, iface, QStringLiteral("RequestAllRecords"));
        auto* read = new QDBusPendingCallWatcher(bus_.asyncCall(all, kCallTimeoutMs), this);
        connect(read, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* r) {
            r->deleteLater();
            const QDBusMessage m = r->reply();
            auto rows = m.type() == QDBusMessage::ReplyMessage ? ReadRecords(m.arguments(), 0) : std::nullopt;
            if (!rows) {
                if (status_) status_("cannot read the current values of " + program_.toStdString() + ": " + m.errorMessage().toStdString());
                return;
            }
            archiver_.CatchUp(std::move(*rows));
            subscribed_ = true;
            if (onBatch) onBatch();
        });
    });
}

void ZkRtuFeed::OnBatch(const QDBusMessage& message) {
    // Only ZKRtu's own feed is taken; a malformed batch is dropped whole, never half-read.
    auto rows = ReadRecords(message.arguments(), 1);
    if (!rows) return;
    received_ += static_cast<std::int64_t>(rows->size());
    for (ArchiveRow& row : *rows) archiver_.Add(std::move(row));
    if (onBatch) onBatch();
}

} // namespace zk
