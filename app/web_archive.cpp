/*
 * Sends an asynchronous History call for one item to the data store over D-Bus. When it finishes,
 * the reply becomes a web history answer: an error status and message on failure, or up to
 * maxPoints time and value pairs thinned evenly from the store's rows. Each watcher lives under
 * calls_, so destroying the archive also removes pending calls and their callbacks.
 */
#include "app/web_archive.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QJsonArray>

#include <algorithm>
#include <cmath>

#include "app/data_store_names.h"
#include "core/value_record.h"
#include "frontends/web/web_json.h"

namespace zk {

void TWebArchive::History(const QString& item, qint64 fromMs, qint64 toMs, int maxPoints,
                          std::function<void(TWebHistoryAnswer)> done) {
    // The reply's list types must be registered with Qt's D-Bus type system before the reply can
    // be demarshalled.
    qDBusRegisterMetaType<QList<qlonglong>>();
    qDBusRegisterMetaType<QList<int>>();
    auto call = QDBusMessage::createMethodCall(QString::fromLatin1(kDataStoreBusName), QString::fromLatin1(kDataStorePath),
                                               QString::fromLatin1(kDataStoreInterface), QStringLiteral("History"));
    call.setArguments({QStringList{item}, QVariant::fromValue<qlonglong>(fromMs), QVariant::fromValue<qlonglong>(toMs),
                       QVariant::fromValue<uint>(kStoreLimit)});
    // Parented to this archive: a shutdown before the answer drops the answer.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kCallMs), &calls_);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &calls_,
                     [item, maxPoints, done = std::move(done)](QDBusPendingCallWatcher* w) {
        // Deleted later, not at once, because the watcher is still emitting finished.
        w->deleteLater();
        QDBusPendingReply<QStringList, QList<qlonglong>, QStringList, QList<int>> reply = *w;
        TWebHistoryAnswer answer;
        if (reply.isError()) {
            const QDBusError e = reply.error();
            const bool tooMany = e.name() == QLatin1String(kDataStoreErrorTooLarge);
            // A too-large range is for the caller to shorten (400); any other failure means the
            // store did not serve (503).
            answer.status = tooMany ? 400 : 503;
            answer.body = {{QStringLiteral("error"),
                            e.type() == QDBusError::ServiceUnknown
                                ? QStringLiteral("The data store is not running")
                                : tooMany ? QStringLiteral("Too many values in the range; ask for a shorter one: ") + e.message()
                                          : QStringLiteral("The data store did not give the history: ") + e.message()}};
            done(std::move(answer));
            return;
        }
        const QList<qlonglong> stamps = reply.argumentAt<1>();
        const QStringList values = reply.argumentAt<2>();
        // Stamps and values pair by index; the surplus of a longer list is ignored.
        const qsizetype n = std::min(stamps.size(), values.size());
        // Evenly thinned to the points asked for, first and last kept.
        const double step = n > maxPoints ? double(n - 1) / double(std::max(1, maxPoints - 1)) : 1.0;
        QJsonArray points;
        qsizetype last = -1;
        for (int k = 0; k < maxPoints; ++k) {
            const qsizetype i = static_cast<qsizetype>(std::llround(k * step));
            if (i >= n) break;
            if (i == last) continue;
            last = i;
            // A value that does not read as a number becomes a null point and keeps its time.
            const std::optional<double> number = NumericValue(values[i].toStdString());
            points.append(QJsonArray{IsoTimeMs(stamps[i]), number ? QJsonValue(*number) : QJsonValue(QJsonValue::Null)});
        }
        answer.body = {{QStringLiteral("item"), item},
                       {QStringLiteral("points"), points},
                       {QStringLiteral("truncated"), n > maxPoints}};
        done(std::move(answer));
    });
}

} // namespace zk
