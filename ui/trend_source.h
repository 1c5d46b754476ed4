#pragma once
// Where a trend window gets its values: the history from the data store (zkdatastore's
// History call on D-Bus, answered through the event loop; the window never opens the
// archive itself) and the live values from the DATA database through a bounded hand-over
// that a port worker fills without ever waiting for the window.
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/tag_database.h"
#include "ui/trend_model.h"

namespace zk {

struct TTrendAnswer {
    std::vector<TTrendRecord> rows;
    QString error;  // empty: the rows are the whole history of the range
};

class ITrendHistory {
public:
    virtual ~ITrendHistory() = default;
    // `done` runs later on this thread, exactly once, unless the source is destroyed first.
    virtual void Read(const QStringList& items, qint64 fromMs, qint64 toMs,
                      std::function<void(TTrendAnswer)> done) = 0;
};

class TDataStoreTrendHistory final : public QObject, public ITrendHistory {
    Q_OBJECT
public:
    // More than this many values in the range is refused by the data store and said so.
    static constexpr uint kMaxPoints = 200'000;
    static constexpr int kCallTimeoutMs = 30000;

    explicit TDataStoreTrendHistory(QDBusConnection bus, QObject* parent = nullptr);
    void Read(const QStringList& items, qint64 fromMs, qint64 toMs, std::function<void(TTrendAnswer)> done) override;

private:
    QDBusConnection bus_;
};

// The live values of some items, from any thread to the GUI thread. Bounded: past the limit
// the waiting points are dropped and the taker is told to read the history again instead.
class TTrendLiveBatch {
public:
    static constexpr std::size_t kDefaultLimit = 20'000;
    explicit TTrendLiveBatch(std::size_t limit = kDefaultLimit) : limit_(limit) {}

    void Push(TTrendRecord record);
    void MarkReplaced();

    struct Taken {
        std::vector<TTrendRecord> records;
        bool reread = false;  // points were dropped (or the items replaced): read the history again
    };
    Taken Take();

private:
    std::mutex mutex_;
    std::vector<TTrendRecord> records_;
    bool reread_ = false;
    std::size_t limit_;
};

// Subscribes the batch to the database for its own lifetime, passing on the shown items only.
class TTrendLiveFeed final : public IItemObserver {
public:
    TTrendLiveFeed(TZKDataBase& database, const QStringList& items, TTrendLiveBatch& batch);
    ~TTrendLiveFeed() override;
    TTrendLiveFeed(const TTrendLiveFeed&) = delete;
    TTrendLiveFeed& operator=(const TTrendLiveFeed&) = delete;

    void ItemNotified(const TItemEvent& event) override;
    void ItemsReplaced() override;

private:
    TZKDataBase& database_;
    std::set<std::string, std::less<>> names_;  // upper case; fixed before subscribing
    TTrendLiveBatch& batch_;
};

// A database event as a trend record: its source time (server time where unknown) in UTC.
TTrendRecord TrendRecordOf(const TItemEvent& event);

} // namespace zk
