#include "tools/zkdatastore/datastore_service.h"

#include "tools/zkdatastore/archiver.h"

namespace zk {

DataStoreService::DataStoreService(Archiver& archiver, std::function<QString()> describe, QObject* parent)
    : QObject(parent), archiver_(archiver), describe_(std::move(describe)) {}

void DataStoreService::PauseStorage(bool pause) {
    if (pause) {
        // What arrived before the pause is stored: the pause stops what comes after it.
        archiver_.Flush();
    }
    archiver_.SetPaused(pause);
}

bool DataStoreService::Paused() const { return archiver_.Paused(); }

QString DataStoreService::Status() const { return describe_ ? describe_() : QString(); }

} // namespace zk
