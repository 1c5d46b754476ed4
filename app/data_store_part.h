#pragma once
// The data store watchdog as a part of the server. Every data store timer period (60 s, from
// the end of the start until shutdown, through reinitializations) it makes sure the data
// store program runs when one is configured, and reports a program that would not start. It
// also carries the pause request (DataStoreLink) for the control window's pause switch and
// the automation object.
#include <memory>
#include <string>

#include "app/data_store_link.h"
#include "app/server_parts.h"
#include "core/status_sink.h"

namespace zk {

class DataStorePart final : public IServerPart {
public:
    DataStorePart(IExecutor& executor, std::unique_ptr<IDataStoreProgram> program,
                  std::unique_ptr<IDataStoreConnection> connection);
    ~DataStorePart() override;

    void Start(RtuLifecycle& lifecycle) override;
    void DataStoreTick() override { tmrDataStoreTimer(); }
    void ShutdownStarting(const std::string& serverIdentity) override;

    // The watchdog's handler: nothing when no data store is configured (an empty DataStore
    // setting); otherwise EnsureDataStore with start allowed, and "Error:  Unable to start ZK
    // DataStore." once the program could not be started or did not appear.
    void tmrDataStoreTimer();

    // The pause request: PauseStorage(true) pauses, PauseStorage(false) resumes.
    DataStoreLink& Pause() { return *link_; }
    DataStoreStarter& Starter() { return *starter_; }

private:
    std::unique_ptr<IDataStoreProgram> program_;
    std::unique_ptr<IDataStoreConnection> connection_;
    std::unique_ptr<DataStoreStarter> starter_;
    std::unique_ptr<DataStoreLink> link_;
    RtuLifecycle* lifecycle_ = nullptr;
    // Reports that arrive after the part is gone find this expired.
    std::shared_ptr<DataStorePart*> self_;
};

} // namespace zk
