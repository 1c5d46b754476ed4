#pragma once
// Advise data written by port workers reach the DDE-style service only on the main thread:
// each queued record wakes the main thread once, which hands the oldest record on.
#include <QObject>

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
};

} // namespace zk
