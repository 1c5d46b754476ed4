#include "tools/zkdatastore/datastore_service.h"

#include <QDBusError>
#include <QDBusMetaType>

#include "app/data_store_names.h"
#include "tools/zkdatastore/archiver.h"
#include "tools/zkdatastore/history_query.h"

namespace zk {

DataStoreService::DataStoreService(Archiver& archiver, std::function<QString()> describe, IArchiveStore* store,
                                   QObject* parent)
    : QObject(parent), archiver_(archiver), describe_(std::move(describe)), store_(store) {
    // Known before the object is registered, so that introspection shows History's arrays.
    qDBusRegisterMetaType<QList<qlonglong>>();
    qDBusRegisterMetaType<QList<int>>();
}

void DataStoreService::PauseStorage(bool pause) {
    if (pause) {
        // What arrived before the pause is stored: the pause stops what comes after it.
        archiver_.Flush();
    }
    archiver_.SetPaused(pause);
}

bool DataStoreService::Paused() const { return archiver_.Paused(); }

QString DataStoreService::Status() const { return describe_ ? describe_() : QString(); }

QStringList DataStoreService::History(const QStringList& items, qlonglong fromMs, qlonglong toMs, uint maxPoints,
                                      QList<qlonglong>& stamps, QStringList& values, QList<int>& qualities) {
    auto refuse = [&](const QString& name, const std::string& text) {
        if (calledFromDBus()) sendErrorReply(name, QString::fromStdString(text));
        return QStringList();
    };
    if (!store_) return refuse(QString::fromLatin1(kDataStoreErrorFailed), "this data store has no archive to read");
    HistoryRequest request;
    for (const QString& item : items) request.items.push_back(item.toStdString());
    request.fromMs = fromMs;
    request.toMs = toMs;
    request.maxPoints = maxPoints;
    HistoryAnswer answer;
    try {
        // A failing archive keeps its rows queued and says so in Status; the read goes on.
        archiver_.Flush();
        answer = ReadHistory(*store_, request);
    } catch (const std::exception& e) {
        return refuse(QString::fromLatin1(kDataStoreErrorFailed), e.what());
    }
    switch (answer.outcome) {
    case HistoryAnswer::Outcome::InvalidRequest: return refuse(QDBusError::errorString(QDBusError::InvalidArgs), answer.error);
    case HistoryAnswer::Outcome::TooLarge: return refuse(QString::fromLatin1(kDataStoreErrorTooLarge), answer.error);
    case HistoryAnswer::Outcome::Done: break;
    }
    QStringList names;
    const auto n = static_cast<qsizetype>(answer.rows.size());
    names.reserve(n);
    stamps.reserve(n);
    values.reserve(n);
    qualities.reserve(n);
    const std::string* lastItem = nullptr;
    for (const ArchiveRow& r : answer.rows) {
        // Rows of one item share one string (implicitly shared) instead of a copy each.
        if (!lastItem || *lastItem != r.item) names.append(QString::fromStdString(r.item));
        else names.append(names.constLast());
        lastItem = &r.item;
        stamps.append(r.stampMs);
        values.append(QString::fromStdString(r.value));
        qualities.append(r.quality ? *r.quality : -1);
    }
    return names;
}

} // namespace zk
