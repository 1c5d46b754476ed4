/*
 * Installs SIGTERM and SIGINT handlers that write the signal number as one byte into one end of a
 * socket pair. A QSocketNotifier on the other end wakes the event loop, which reads the bytes and
 * emits terminationRequested once per byte. The destructor restores default handling before
 * closing both ends.
 */
#include "app/termination_signals.h"

#include <QSocketNotifier>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zk {

namespace {
// The write end for the handler; a signal handler can reach nothing else.
std::atomic<int> g_writeFd{-1};

void OnSignal(int sig) {
    const int fd = g_writeFd.load();
    // Nothing is written before the pair exists or after the destructor cleared the descriptor.
    if (fd < 0) return;
    const unsigned char byte = static_cast<unsigned char>(sig);
    // The socket is non-blocking: with a full buffer the byte is dropped instead of stalling the
    // handler.
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
}
} // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    // A second instance installs nothing, and its Installed() stays false.
    if (g_writeFd.load() >= 0) return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0) return;
    g_writeFd = fds_[0];
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets system calls the signal interrupted resume.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    notifier_ = new QSocketNotifier(fds_[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { ReadPending(); });
}

TerminationSignals::~TerminationSignals() {
    if (fds_[0] < 0) return;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    g_writeFd = -1;
    delete notifier_;
    ::close(fds_[0]);
    ::close(fds_[1]);
}

void TerminationSignals::ReadPending() {
    unsigned char bytes[16];
    ssize_t n;
    // Reads until the non-blocking socket is empty, so one wakeup drains every queued signal byte.
    while ((n = ::read(fds_[1], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n; ++i) emit terminationRequested(bytes[i]);
    }
}

} // namespace zk
