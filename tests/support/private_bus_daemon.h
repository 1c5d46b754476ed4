#pragma once
// A dbus-daemon of the test's own, separate from the session bus the test runs in, so that a
// test can end a bus under a running program.
#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

namespace zk::test {

class PrivateBusDaemon {
public:
    PrivateBusDaemon() = default;
    PrivateBusDaemon(const PrivateBusDaemon&) = delete;
    PrivateBusDaemon& operator=(const PrivateBusDaemon&) = delete;
    ~PrivateBusDaemon() { Stop(); }

    // Starts the daemon and reads the address it prints; false when it does not come up.
    bool Start() {
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.setStandardErrorFile(QProcess::nullDevice());
        process_.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (!process_.waitForStarted(5000)) return false;
        QElapsedTimer timer;
        timer.start();
        QByteArray line;
        while (!line.endsWith('\n') && timer.elapsed() < 10000) {
            if (process_.state() != QProcess::Running) return false;
            process_.waitForReadyRead(100);
            line += process_.readAll();
        }
        address_ = QString::fromUtf8(line).trimmed();
        return !address_.isEmpty();
    }

    QString Address() const { return address_; }

    // The environment of a program that is to use this bus as its session bus.
    QProcessEnvironment Environment() const {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
        return env;
    }

    void Stop() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.kill();
        process_.waitForFinished(5000);
    }

private:
    QProcess process_;
    QString address_;
};

} // namespace zk::test
