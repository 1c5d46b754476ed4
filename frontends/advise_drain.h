#pragma once
// Advise data written by port workers reach the DDE-style service only on the main thread.
// A worker's record waits in the catalogue's advise queue and wakes the main thread, which
// drains the queue in the order the changes were notified. A burst of changes costs one
// queued call, not one per change: at 10,000 changes a second the per-record wake-ups alone
// would swamp the main thread.
#include <QObject>

#include <atomic>

#include "core/tag_database.h"

namespace zk {

class AdviseDrain final : public QObject, public IMainThreadWaker {
    Q_OBJECT
public:
    // Installs itself as the catalogue's waker (the creating thread is the main thread);
    // uninstalls on destruction.
    explicit AdviseDrain(TDataBaseCatalogue& catalogue, QObject* parent = nullptr);
    ~AdviseDrain() override;

    void PostAdviseDrain() override;

private:
    TDataBaseCatalogue& catalogue_;
    std::atomic<bool> drainPosted_{false};
};

} // namespace zk
