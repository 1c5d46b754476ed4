#pragma once
// What the automation tests share: the Qt application, waiting on the event loop, and an
// in-process client on a bus connection of its own that records the object's events.
#include "frontends/automation_bus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QObject>
#include <QProcess>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/status_sink.h"
#include "core/tag_database.h"
#include "platform/clock.h"
#include "tests/support/bus_test.h"

namespace zk::test {

inline QCoreApplication& App() { return test::CoreApp("automation_tests"); }

template <typename F>
bool SpinUntil(F done, int boundMs = 15000) {
    return test::RunEventsUntil(done, boundMs);
}

// Records the object's signals in arrival order as "Name|arg|arg...".
class EventRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<std::string> events;
public slots:
    void ItemChange(const QString& appId, const QString& item, const QString& data) {
        events.push_back(("OnItemChange|" + appId + "|" + item + "|" + data).toStdString());
    }
    void AppShutdown(const QString& appId) { events.push_back(("OnAppShutdown|" + appId).toStdString()); }
    void HeartBeat(const QString& appId, const QString& stamp) {
        events.push_back(("OnHeartBeat|" + appId + "|" + stamp).toStdString());
    }
};

class BusClient : public SessionBusClient {
public:
    using SessionBusClient::SessionBusClient;

    QDBusMessage CallOn(const QString& interface, const QString& method, const QVariantList& args = {}) {
        QDBusMessage m = QDBusMessage::createMethodCall(kAutomationBusName, kAutomationPath, interface, method);
        m.setArguments(args);
        // The server lives on this thread too: block, but keep serving events meanwhile.
        return Bus().call(m, QDBus::BlockWithGui, 15000);
    }
    QDBusMessage Call(const QString& method, const QVariantList& args = {}) {
        return CallOn(kAutomationInterface, method, args);
    }
    // The text answer, or "<error NAME>".
    std::string Text(const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ReplyMessage) return "<error " + reply.errorName().toStdString() + ">";
        QVariant v = reply.arguments().value(0);
        if (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
            v = v.value<QDBusVariant>().variant();
        return v.toString().toStdString();
    }
    std::string Get(const QString& property) {
        return Text(CallOn("org.freedesktop.DBus.Properties", "Get", {QString(kAutomationInterface), property}));
    }
    QDBusMessage Set(const QString& property, const QVariant& value) {
        return CallOn("org.freedesktop.DBus.Properties", "Set",
                    {QString(kAutomationInterface), property, QVariant::fromValue(QDBusVariant(value))});
    }
    void Listen(EventRecorder& recorder) {
        Bus().connect(kAutomationBusName, kAutomationPath, kAutomationInterface, "OnItemChange", &recorder,
                      SLOT(ItemChange(QString, QString, QString)));
        Bus().connect(kAutomationBusName, kAutomationPath, kAutomationInterface, "OnAppShutdown", &recorder,
                      SLOT(AppShutdown(QString)));
        Bus().connect(kAutomationBusName, kAutomationPath, kAutomationInterface, "OnHeartBeat", &recorder,
                      SLOT(HeartBeat(QString, QString)));
        // A round trip: the match rules are in place once the daemon has answered it.
        Call("IsAlive");
    }
};

class RecordingStatus final : public IStatusSink {
public:
    void PostStatus(const std::string& text) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(text);
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The advise side of the DDE-style service: what reached its advise links.
class RecordingAdvise final : public IAdviseSink {
public:
    std::string ServiceName() const override { return "ZKRtu"; }
    void AdviseData(const std::string&, const std::string& topic, const std::string& value,
                    const std::string& item) override {
        advised.push_back(topic + "|" + item + "|" + value);
    }
    std::vector<std::string> advised;
};

// Runs a program to its end while the event loop serves the object; its exit code and output.
struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};
inline RunResult RunProgram(const QString& program, const QStringList& args, int boundMs = 20000) {
    QProcess p;
    p.start(program, args);
    RunResult r;
    if (!p.waitForStarted(5000)) return r;
    SpinUntil([&] { return p.state() == QProcess::NotRunning; }, boundMs);
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(5000);
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

} // namespace zk::test
