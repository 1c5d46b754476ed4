/*
 * Brings trend data in from two sides. TDataStoreTrendHistory calls the data store's History
 * method over D-Bus without blocking and turns its four parallel arrays into TTrendRecords,
 * handing errors back inside the answer. TTrendLiveFeed observes the database, keeps events of the
 * shown items and pushes them into a TTrendLiveBatch, whose mutex lets pushing and taking happen
 * on different threads. When the batch overflows or the database's items are replaced, collecting
 * stops and the reread flag tells the taker to read the history again.
 */
#include "ui/trend_source.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDateTime>

#include <cctype>
#include <chrono>

#include "app/data_store_names.h"
#include "core/program_time.h"

namespace zk {

// ---------------------------------------------------------------- the history

TDataStoreTrendHistory::TDataStoreTrendHistory(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
    // The reply carries arrays of qlonglong and int; these registrations let QDBusPendingReply
    // demarshal them into QList.
    qDBusRegisterMetaType<QList<qlonglong>>();
    qDBusRegisterMetaType<QList<int>>();
}

void TDataStoreTrendHistory::Read(const QStringList& items, qint64 fromMs, qint64 toMs,
                                  std::function<void(TTrendAnswer)> done) {
    auto call = QDBusMessage::createMethodCall(QString::fromLatin1(kDataStoreBusName), QString::fromLatin1(kDataStorePath),
                                               QString::fromLatin1(kDataStoreInterface), QStringLiteral("History"));
    call.setArguments({items, QVariant::fromValue<qlonglong>(fromMs), QVariant::fromValue<qlonglong>(toMs),
                       QVariant::fromValue<uint>(kMaxPoints)});
    // Parented to this source: a window closed before the answer takes the watcher with it
    // and `done` never runs.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [done = std::move(done)](QDBusPendingCallWatcher* w) {
        // The watcher is the sender of this signal, so it is freed later rather than deleted here.
        w->deleteLater();
        QDBusPendingReply<QStringList, QList<qlonglong>, QStringList, QList<int>> reply = *w;
        TTrendAnswer answer;
        if (reply.isError()) {
            const QDBusError e = reply.error();
            // ServiceUnknown means no process owns the data store's bus name.
            if (e.type() == QDBusError::ServiceUnknown)
                answer.error = QStringLiteral("The data store (zkdatastore) does not run: no history to show; new values are drawn as they arrive");
            else
                answer.error = QStringLiteral("The data store did not give the history: ") + e.message();
            done(std::move(answer));
            return;
        }
        const QStringList names = reply.argumentAt<0>();
        const QList<qlonglong> stamps = reply.argumentAt<1>();
        const QStringList values = reply.argumentAt<2>();
        const QList<int> qualities = reply.argumentAt<3>();
        // Row i is built from index i of all four arrays, so a length mismatch rejects the whole
        // answer rather than reading past a shorter array.
        if (stamps.size() != names.size() || values.size() != names.size() || qualities.size() != names.size()) {
            answer.error = QStringLiteral("The data store's answer was malformed (arrays of different lengths)");
            done(std::move(answer));
            return;
        }
        answer.rows.reserve(static_cast<std::size_t>(names.size()));
        for (qsizetype i = 0; i < names.size(); ++i) answer.rows.push_back({names[i], stamps[i], values[i], qualities[i]});
        done(std::move(answer));
    });
}

// ---------------------------------------------------------------- the live values

void TTrendLiveBatch::Push(TTrendRecord record) {
    const std::lock_guard lock(mutex_);
    // Once a reread is flagged, pushes are ignored until Take clears the flag.
    if (reread_) return;  // dropped anyway: the history read brings it
    if (records_.size() >= limit_) {
        // An overflowing batch is emptied and its memory released; the reread brings the dropped
        // values back.
        records_.clear();
        records_.shrink_to_fit();
        reread_ = true;
        return;
    }
    records_.push_back(std::move(record));
}

void TTrendLiveBatch::MarkReplaced() {
    const std::lock_guard lock(mutex_);
    records_.clear();
    reread_ = true;
}

TTrendLiveBatch::Taken TTrendLiveBatch::Take() {
    Taken taken;
    const std::lock_guard lock(mutex_);
    // Swapping under the lock empties the batch in one step; the reread flag is reported once and
    // reset.
    taken.records.swap(records_);
    taken.reread = reread_;
    reread_ = false;
    return taken;
}

TTrendRecord TrendRecordOf(const TItemEvent& event) {
    using namespace std::chrono;
    const double when = event.MeasuredAt();
    // A measured time of zero or less means none was given, so the point takes the current time; a
    // given one is local time turned into UTC milliseconds.
    const qint64 ms = when > 0.0 ? duration_cast<milliseconds>(LocalDateTimeToUtc(when).time_since_epoch()).count()
                                 : QDateTime::currentMSecsSinceEpoch();
    return {QString::fromStdString(event.name), ms, QString::fromStdString(event.value), OpcDaQuality(event.quality)};
}

TTrendLiveFeed::TTrendLiveFeed(TZKDataBase& database, const QStringList& items, TTrendLiveBatch& batch)
    : database_(database), batch_(batch) {
    // Upper-cased here because ItemNotified upper-cases each event name before the lookup.
    for (const QString& item : items) names_.insert(item.toUpper().toStdString());
    // Registered here and removed in the destructor, so the database must outlive the feed.
    database_.AddItemObserver(this);
}

TTrendLiveFeed::~TTrendLiveFeed() { database_.RemoveItemObserver(this); }

void TTrendLiveFeed::ItemNotified(const TItemEvent& event) {
    // Most changes are of other items: compared on the stack, nothing allocated for them.
    char buffer[96];
    std::string longer;
    char* upper = buffer;
    // A name longer than the stack buffer is upper-cased into a heap string; no terminator is
    // needed since the lookup uses the length.
    if (event.name.size() > sizeof buffer) {
        longer.resize(event.name.size());
        upper = longer.data();
    }
    for (std::size_t i = 0; i < event.name.size(); ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(event.name[i])));
    if (!names_.count(std::string_view(upper, event.name.size()))) return;
    // A record of a history poll is a point of its own time, drawn in its place.
    batch_.Push(TrendRecordOf(event));
}

// Replaced items make every loaded point doubtful, so the batch is emptied and a reread flagged.
void TTrendLiveFeed::ItemsReplaced() { batch_.MarkReplaced(); }

} // namespace zk
