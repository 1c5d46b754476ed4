#include "app/user_store_watcher.h"

#include <QFileInfo>

namespace zk {

UserStoreWatcher::UserStoreWatcher(const QString& file, std::function<void()> changed, QObject* parent)
    : QObject(parent), file_(QFileInfo(file).absoluteFilePath()), changed_(std::move(changed)) {
    const QString folder = QFileInfo(file_).absolutePath();
    if (QFileInfo::exists(folder)) watcher_.addPath(folder);
    if (QFileInfo::exists(file_)) watcher_.addPath(file_);
    connect(&watcher_, &QFileSystemWatcher::fileChanged, this, [this] { OnChange(); });
    // The folder holds other files too: only the store's own (re)appearance counts.
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] {
        if (!watcher_.files().contains(file_) && QFileInfo::exists(file_)) OnChange();
    });
}

void UserStoreWatcher::OnChange() {
    // A replaced file drops out of the watch list; the new one joins it.
    if (!watcher_.files().contains(file_) && QFileInfo::exists(file_)) watcher_.addPath(file_);
    if (changed_) changed_();
}

} // namespace zk
