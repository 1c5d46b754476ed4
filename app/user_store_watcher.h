#pragma once
// Tells when the file that keeps the users (the registry file) has changed, so that users
// added or removed with zkusers while the server runs count at once. The file is usually
// replaced rather than written in place, so its folder is watched as well and the file is
// watched again whenever it reappears.
#include <QFileSystemWatcher>
#include <QObject>
#include <QString>

#include <functional>

namespace zk {

class UserStoreWatcher final : public QObject {
    Q_OBJECT
public:
    UserStoreWatcher(const QString& file, std::function<void()> changed, QObject* parent = nullptr);

private:
    void OnChange();

    QString file_;
    std::function<void()> changed_;
    QFileSystemWatcher watcher_;
};

} // namespace zk
