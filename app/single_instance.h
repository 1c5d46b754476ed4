#pragma once
// One running server per session. The running instance owns the program's well-known D-Bus
// name; a second start finds the name taken, asks the owner to restore and activate its
// window, and ends. Without a session bus a lock file stands in (no activation possible).
#include <QDBusConnection>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

namespace zk {

inline constexpr const char* kRtuServiceName = "org.zkrtu.ZKRtu";
inline constexpr const char* kRtuApplicationPath = "/org/zkrtu/ZKRtu/Application";
inline constexpr const char* kRtuApplicationInterface = "org.zkrtu.ZKRtu.Application";

// How long a second start waits for the running instance to answer. A hung first instance
// must not keep the second one waiting for the bus's default of 25 s.
inline constexpr std::chrono::milliseconds kInstanceCallTimeout{2000};

class SingleInstance final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.zkrtu.ZKRtu.Application")
public:
    enum class Role {
        First,          // we own the name (or the lock file) and run
        Second,         // another program holds the name: do not run (Holder() says who)
        Failed,         // the name could not be taken for another reason
    };
    // Who holds the name when Claim gave Second.
    enum class Holder {
        None,           // Claim gave First or Failed
        ZkRtu,          // another ZK Rtu, asked to come to the front (or the lock file's owner)
        NotAnswering,   // did not answer within the time-out: hung, or not a ZK Rtu
        Foreign,        // answered, but is not a ZK Rtu
    };

    explicit SingleInstance(QDBusConnection bus, QObject* parent = nullptr,
                            std::chrono::milliseconds callTimeout = kInstanceCallTimeout);
    ~SingleInstance() override;

    Role Claim(const QString& serviceName = QString::fromLatin1(kRtuServiceName));
    Holder NameHolder() const { return holder_; }
    // Why Claim did not give First, for the log. For the holders NotAnswering and Foreign it
    // names the owner: its unique bus name and, where the bus tells, its process id and program.
    QString LastError() const { return error_; }

public slots:
    // Called over D-Bus by a second start: restore and activate the main window.
    Q_SCRIPTABLE void Activate();

signals:
    void activateRequested();

private:
    enum class NameClaim { Taken, Owned, Failed };
    NameClaim TakeName();
    // Second with the holder, or Failed when the owner left meanwhile.
    Role AskOwnerToActivate();
    // ":1.42 (process 1234, /usr/bin/foo)" or as much of it as the bus tells.
    QString DescribeOwner() const;
    Role ClaimWithLockFile();

    QDBusConnection bus_;
    std::chrono::milliseconds callTimeout_;
    QString serviceName_;
    bool ownsName_ = false;
    bool registeredObject_ = false;
    std::unique_ptr<QLockFile> lock_;
    Holder holder_ = Holder::None;
    QString error_;
};

// Names of the enumerations, for log lines.
const char* RoleName(SingleInstance::Role role);
const char* HolderName(SingleInstance::Holder holder);

} // namespace zk
