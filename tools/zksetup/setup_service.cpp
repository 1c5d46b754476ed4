/*
 * Exposes the setup book over D-Bus. Each slot converts its Qt arguments to standard strings and
 * arrays, calls book_, and converts the answer back, all inside Guard, which turns exceptions into
 * D-Bus error replies. The per-kind slots funnel into the generic Get and Put, except for server
 * reads and writes, which go through the book's own server calls. The broadcast slots emit a Qt
 * signal and, when a publish_ callback is set, forward the same event through it.
 */
#include "tools/zksetup/setup_service.h"

#include "app/setup_dbus.h"
#include "core/setup_cache.h"

#include <QDBusError>

namespace zk {

// SetupRequestError becomes an InvalidArgs reply and any other std::exception a Failed reply, sent
// only when the call came over D-Bus. In both cases the slot returns a value-initialised result:
// an empty list or string, or false. Exceptions not derived from std::exception propagate.
template <class F>
auto SetupService::Guard(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const SetupRequestError& e) {
        if (calledFromDBus()) sendErrorReply(QDBusError::InvalidArgs, QString::fromStdString(e.what()));
    } catch (const std::exception& e) {
        if (calledFromDBus()) sendErrorReply(QDBusError::Failed, QString::fromStdString(e.what()));
    }
    return decltype(f())();
}

QVariantList SetupService::Get(SetupRecordKind kind, const QString& key1, const QString& key2) {
    return Guard([&] { return ToDBusArray(book_.Get(kind, key1.toStdString(), key2.toStdString())); });
}

void SetupService::Put(SetupRecordKind kind, const QString& key1, const QString& key2, const QVariantList& record) {
    Guard([&] {
        // An empty result means some element is not of an accepted type. The throw below then
        // reaches the caller as InvalidArgs.
        auto array = FromDBusArray(QVariant::fromValue(record));
        if (!array)
            throw SetupRequestError(std::string("not a ") + std::string(SetupRecordKindName(kind)) +
                                    " record: an element is not text, bool, byte, uint16, int32 or single");
        // Server writes ignore both keys and go to PutServer.
        if (kind == SetupRecordKind::Server) book_.PutServer(*array);
        else book_.Put(kind, key1.toStdString(), key2.toStdString(), *array);
    });
}

QVariantList SetupService::GetGeneral() { return Get(SetupRecordKind::General); }
void SetupService::PutGeneral(const QVariantList& r) { Put(SetupRecordKind::General, {}, {}, r); }
// Reads the server record through GetServer, to match PutServer, rather than through the generic
// Get.
QVariantList SetupService::GetServer() {
    return Guard([&] { return ToDBusArray(book_.GetServer()); });
}
void SetupService::PutServer(const QVariantList& r) { Put(SetupRecordKind::Server, {}, {}, r); }
QVariantList SetupService::GetStation(const QString& s) { return Get(SetupRecordKind::Station, s); }
void SetupService::PutStation(const QString& s, const QVariantList& r) { Put(SetupRecordKind::Station, s, {}, r); }
QVariantList SetupService::GetSensor(const QString& s, const QString& n) { return Get(SetupRecordKind::Sensor, s, n); }
void SetupService::PutSensor(const QString& s, const QString& n, const QVariantList& r) {
    Put(SetupRecordKind::Sensor, s, n, r);
}
QVariantList SetupService::GetCom(const QString& p) { return Get(SetupRecordKind::Com, p); }
void SetupService::PutCom(const QString& p, const QVariantList& r) { Put(SetupRecordKind::Com, p, {}, r); }
// Only Station, Sensor and Com records can be listed, with the kind name matched
// case-insensitively. Any other kind is rejected as InvalidArgs. Each page is built from the
// book's List result and packed into bytes.
QByteArray SetupService::ListRecords(const QString& kind, const QString& afterKey1, const QString& afterKey2) {
    return Guard([&] {
        std::optional<SetupRecordKind> listed;
        for (SetupRecordKind k : {SetupRecordKind::Station, SetupRecordKind::Sensor, SetupRecordKind::Com})
            if (kind.compare(QString::fromUtf8(SetupRecordKindName(k)), Qt::CaseInsensitive) == 0) listed = k;
        if (!listed) throw SetupRequestError("records of kind " + kind.toStdString() + " are not listed");
        std::vector<SetupRecordEntry> page;
        for (StoredRecord& r : book_.List(*listed, afterKey1.toStdString(), afterKey2.toStdString()))
            page.push_back({std::move(r.Key1), std::move(r.Key2), std::move(r.Data)});
        const std::string packed = PackRecordPage(page);
        return QByteArray(packed.data(), static_cast<qsizetype>(packed.size()));
    });
}

// The answer is flat, alternating key then value for each pair.
QStringList SetupService::ListValues(const QString& afterKey) {
    return Guard([&] {
        QStringList answer;
        for (const auto& [key, value] : book_.ListValues(afterKey.toStdString()))
            answer << QString::fromStdString(key) << QString::fromStdString(value);
        return answer;
    });
}

// Poll group numbers are trimmed so that " 1" and "1" address the same record, both here and in
// PutPollGroup.
QVariantList SetupService::GetPollGroup(const QString& n) { return Get(SetupRecordKind::PollGroup, n.trimmed()); }
void SetupService::PutPollGroup(const QString& n, const QVariantList& r) {
    Put(SetupRecordKind::PollGroup, n.trimmed(), {}, r);
}
QVariantList SetupService::GetDataServer() { return Get(SetupRecordKind::DataServer); }
void SetupService::PutDataServer(const QVariantList& r) { Put(SetupRecordKind::DataServer, {}, {}, r); }

QString SetupService::GetValue(const QString& key) {
    return Guard([&] { return QString::fromStdString(book_.GetValue(key.toStdString())); });
}

void SetupService::PutValue(const QString& key, const QString& value) {
    Guard([&] { book_.PutValue(key.toStdString(), value.toStdString()); });
}

bool SetupService::GetFlag(const QString& key) {
    return Guard([&] { return book_.GetFlag(key.toStdString()); });
}

void SetupService::RenameSensor(const QString& station, const QString& oldName, const QString& newName) {
    Guard([&] { book_.RenameSensor(station.toStdString(), oldName.toStdString(), newName.toStdString()); });
}

// The signal is always emitted, and publishing happens only when a callback was given.
void SetupService::SetupChanged(const QString& identity) {
    emit Changed(identity);
    if (publish_) publish_({SetupEvent::Kind::Changed, identity.toStdString(), {}, {}});
}

void SetupService::AnnounceShutdown(const QString& identity) {
    emit Shutdown(identity);
    if (publish_) publish_({SetupEvent::Kind::Shutdown, identity.toStdString(), {}, {}});
}

// Guard returns false when storing throws. In that case no signal or event announces a user that
// was not stored.
void SetupService::UserLogin(const QString& identity, const QString& user, const QString& access) {
    bool stored = Guard([&] {
        book_.PutUser({user.toStdString(), access.toStdString()});
        return true;
    });
    if (!stored) return;
    emit UserChanged(identity, user, access);
    if (publish_) publish_({SetupEvent::Kind::User, identity.toStdString(), user.toStdString(), access.toStdString()});
}

// With no status callback the store counts as reachable and `text` is left untouched.
bool SetupService::StoreStatus(QString& text) {
    if (!storeStatus_) return true;
    auto [reachable, line] = storeStatus_();
    text = line;
    return reachable;
}

// If reading fails, Guard yields an empty user, so both the name and `access` come back empty.
QString SetupService::GetUser(QString& access) {
    auto user = Guard([&] { return book_.GetUser(); });
    access = QString::fromStdString(user.Access);
    return QString::fromStdString(user.User);
}

} // namespace zk
