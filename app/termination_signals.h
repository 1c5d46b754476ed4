#pragma once
// Turns SIGTERM and SIGINT into a Qt signal on the main thread (self-pipe), so that a service
// manager or Ctrl+C runs the same orderly shutdown as the setup server's shutdown command.
#include <QObject>

class QSocketNotifier;

namespace zk {

class TerminationSignals final : public QObject {
    Q_OBJECT
public:
    // Only one may exist at a time: the handler of a process signal is process-wide.
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    bool Installed() const { return notifier_ != nullptr; }

signals:
    void terminationRequested(int signalNumber);

private:
    void ReadPending();

    int fds_[2] = {-1, -1};
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace zk
