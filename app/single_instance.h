#pragma once
// One running server per session. The running instance owns the program's well-known D-Bus
// name; a second start finds the name taken, asks the owner to restore and activate its
// window, and ends. Without a session bus a lock file stands in (no activation possible).
#include <QDBusConnection>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

namespace zk {

inline constexpr const char* kRtuServiceName = "org.zkrtu.ZKRtu";
inline constexpr const char* kRtuApplicationPath = "/org/zkrtu/ZKRtu/Application";
inline constexpr const char* kRtuApplicationInterface = "org.zkrtu.ZKRtu.Application";

class SingleInstance final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.zkrtu.ZKRtu.Application")
public:
    enum class Role {
        First,          // we own the name (or the lock file) and run
        Second,         // another instance runs; it was asked to activate itself
        Failed,         // the name could not be taken for another reason
    };

    explicit SingleInstance(QDBusConnection bus, QObject* parent = nullptr);
    ~SingleInstance() override;

    Role Claim(const QString& serviceName = QString::fromLatin1(kRtuServiceName));
    // Why Claim did not give First, for the log.
    QString LastError() const { return error_; }

public slots:
    // Called over D-Bus by a second start: restore and activate the main window.
    Q_SCRIPTABLE void Activate();

signals:
    void activateRequested();

private:
    Role ClaimWithLockFile();

    QDBusConnection bus_;
    QString serviceName_;
    bool ownsName_ = false;
    bool registeredObject_ = false;
    std::unique_ptr<QLockFile> lock_;
    QString error_;
};

} // namespace zk
