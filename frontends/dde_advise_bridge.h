#pragma once
// Connects the tag databases' advise side to the D-Bus service. A change notified on the main
// thread goes straight to the service; one notified on a worker thread waits in the
// catalogue's advise queue until the main thread drains it (AdviseDrain).
#include "core/tag_database.h"

#include <QObject>

namespace zk {

class TDdeService;

class TDdeAdviseBridge final : public QObject, public IAdviseSink {
    Q_OBJECT
public:
    // Lives on the main thread.
    explicit TDdeAdviseBridge(std::string serviceName = "ZKRtu", QObject* parent = nullptr);

    // The service that receives advise data; until it is set, advise data are dropped.
    void SetService(TDdeService* service) { service_ = service; }

    std::string ServiceName() const override { return serviceName_; }
    void AdviseData(const std::string& service, const std::string& topic, const std::string& value,
                    const std::string& item) override;
    void AdviseDataAt(const std::string& service, const std::string& topic, const std::string& value,
                      const std::string& item, double timeStamp) override;
    // History events go to the followers of the whole topic (archives) only: an advise link
    // on the item would read them as the item going back in time.
    void AdviseEvent(const std::string& service, const std::string& topic, const TItemEvent& event) override;

private:
    std::string serviceName_;
    TDdeService* service_ = nullptr;
};

} // namespace zk
