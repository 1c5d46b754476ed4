#pragma once
// The web console's window on the archive: zkdatastore's History call on D-Bus, asked
// without waiting (the answer comes through the event loop), its values as the API's points.
#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>

#include "frontends/web/web_host.h"

namespace zk {

class TWebArchive {
public:
    static constexpr int kCallMs = 10'000;
    // What the data store is asked for at most; more points than the page wants are thinned.
    static constexpr uint kStoreLimit = 200'000;

    explicit TWebArchive(QDBusConnection bus) : bus_(std::move(bus)) {}
    // `done` runs later on this thread, exactly once, unless this archive is destroyed first.
    void History(const QString& item, qint64 fromMs, qint64 toMs, int maxPoints, std::function<void(TWebHistoryAnswer)> done);

private:
    QDBusConnection bus_;
    QObject calls_;   // parent of the calls under way
};

} // namespace zk
