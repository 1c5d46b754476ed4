#pragma once
// Connects the tag databases' advise side to the D-Bus service. A change notified on the main
// thread goes straight to the service; one notified on a worker thread waits in the
// catalogue's advise queue, and the bridge drains it on the main thread through a queued call,
// in the order the changes were notified. A burst of changes costs one queued call, not one
// per change: at 10,000 changes a second the per-record wake-ups alone would swamp the main
// thread.
#include "core/tag_database.h"

#include <QObject>

#include <atomic>

namespace zk {

class TDdeService;

class TDdeAdviseBridge final : public QObject, public IAdviseSink, public IMainThreadWaker {
    Q_OBJECT
public:
    // Lives on the main thread and registers itself as the catalogue's waker, unless the
    // application drains the queue with a waker of its own (`installWaker` false).
    explicit TDdeAdviseBridge(TDataBaseCatalogue& catalogue, std::string serviceName = "ZKRtu",
                              bool installWaker = true, QObject* parent = nullptr);
    ~TDdeAdviseBridge() override;

    // The service that receives advise data; until it is set, advise data are dropped.
    void SetService(TDdeService* service) { service_ = service; }

    std::string ServiceName() const override { return serviceName_; }
    void AdviseData(const std::string& service, const std::string& topic, const std::string& value,
                    const std::string& item) override;
    void PostAdviseDrain() override;

private:
    TDataBaseCatalogue& catalogue_;
    std::string serviceName_;
    TDdeService* service_ = nullptr;
    bool waker_;
    std::atomic<bool> drainPosted_{false};
};

} // namespace zk
