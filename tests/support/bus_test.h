#pragma once
// What the in-process D-Bus tests share: the one Qt application of a GoogleTest program,
// running its event loop until something has happened, and a client on a session-bus
// connection of its own (a second process, as far as the bus daemon can tell).
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QString>

#include <optional>
#include <string>

namespace zk::test {

// The program's QCoreApplication, made on first use under `name`.
inline QCoreApplication& CoreApp(const char* name) {
    static int argc = 1;
    static std::string program = name;
    static char* argv[] = {program.data(), nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Runs the event loop until `done` holds; false when it still does not after `boundMs`.
// What is awaited comes through the bus daemon or another process: an event to wait for
// with a generous bound, not a time-out under test.
template <typename F>
bool RunEventsUntil(F done, int boundMs) {
    QDeadlineTimer deadline(boundMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

class SessionBusClient {
public:
    explicit SessionBusClient(const QString& name)
        : name_(name), bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, name)) {}
    SessionBusClient(const SessionBusClient&) = delete;
    SessionBusClient& operator=(const SessionBusClient&) = delete;
    ~SessionBusClient() { Leave(); }

    // Closes the connection; it only goes once no QDBusConnection refers to it any more.
    void Leave() {
        if (!bus_) return;
        bus_.reset();
        QDBusConnection::disconnectFromBus(name_);
    }
    QDBusConnection& Bus() { return *bus_; }

private:
    QString name_;
    std::optional<QDBusConnection> bus_;
};

} // namespace zk::test
