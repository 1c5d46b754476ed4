/*
 * Owns the data store program and its connection, plus the starter and pause link built on them in
 * that order. The destructor tears the link down before the starter. Each watchdog tick asks the
 * starter to make sure the configured program runs, and posts a status error when it does not.
 * Shutdown releases the link's reference.
 */
#include "app/data_store_part.h"

#include "app/rtu_lifecycle.h"

namespace zk {

DataStorePart::DataStorePart(IExecutor& executor, std::unique_ptr<IDataStoreProgram> program,
                             std::unique_ptr<IDataStoreConnection> connection)
    : program_(std::move(program)),
      connection_(std::move(connection)),
      starter_(std::make_unique<DataStoreStarter>(*program_, executor)),
      link_(std::make_unique<DataStoreLink>(*starter_, *connection_)),
      self_(std::make_shared<DataStorePart*>(this)) {}

DataStorePart::~DataStorePart() {
    // Resetting the token first means any watchdog callback that still runs finds the part gone.
    self_.reset();
    // The link first: its pending answers are dropped before the starter and the connection go.
    link_.reset();
    starter_.reset();
}

void DataStorePart::Start(RtuLifecycle& lifecycle) { lifecycle_ = &lifecycle; }

void DataStorePart::tmrDataStoreTimer() {
    // Nothing happens before Start has supplied the lifecycle, or when the DataStore setting is
    // empty.
    if (!lifecycle_ || lifecycle_->DataServer().DataStore.empty()) return;
    std::weak_ptr<DataStorePart*> self = self_;
    starter_->EnsureDataStore(true, [self](bool running) {
        auto part = self.lock();
        if (!part || running || !(*part)->lifecycle_) return;
        (*part)->lifecycle_->Status().PostStatus(kDataStoreStartError);
    });
}

void DataStorePart::ShutdownStarting(const std::string&) { link_->Release(); }

} // namespace zk
