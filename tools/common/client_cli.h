#pragma once
// What the D-Bus command-line clients (zkdde, zkopc) have in common: the exit statuses their
// usage texts promise, the options that say which service on which bus to talk to, and
// Ctrl-C/SIGTERM turned into an event-loop wake-up. Each tool keeps its own usage text and
// commands.
#include "platform/qt/bus_choice.h"

#include <QDBusConnection>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace zk::cli {

constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnreachable = 3;

// The command line up to and including the command.
struct ClientCommandLine {
    QString program = QStringLiteral("ZKRtu"); // --service NAME
    QString address;                            // --address BUS-ADDRESS: a private bus
    std::optional<BusKind> bus;                 // --system (or a tool's own --session)
    QString command;                            // lower case
    QStringList args;                           // what follows the command
};

// Prints the tool's usage text: to standard output when asked for, to standard error after a
// bad command line.
using UsageText = void (*)(std::FILE*);
// A tool's own option before the command (without a value); true when it took it.
using OwnOption = std::function<bool(const QString& option, ClientCommandLine& line)>;

// Reads the options and the command. Returns the status to leave with at once (0 after the
// help text, kExitUsage after a bad command line), or nothing when `line` holds a command.
inline std::optional<int> ParseClientCommandLine(QStringList args, UsageText usage, ClientCommandLine& line,
                                                 const OwnOption& own = {}) {
    while (!args.isEmpty() && args.first().startsWith(QLatin1String("--"))) {
        const QString opt = args.takeFirst();
        if (opt == QLatin1String("--service") && !args.isEmpty()) line.program = args.takeFirst();
        else if (opt == QLatin1String("--address") && !args.isEmpty()) line.address = args.takeFirst();
        else if (opt == QLatin1String("--system")) line.bus = BusKind::System;
        else if (own && own(opt, line)) continue;
        else if (opt == QLatin1String("--help")) { usage(stdout); return 0; }
        else { usage(stderr); return kExitUsage; }
    }
    if (args.isEmpty()) {
        usage(stderr);
        return kExitUsage;
    }
    line.command = args.takeFirst().toLower();
    if (line.command == QLatin1String("-h") || line.command == QLatin1String("help")) {
        usage(stdout);
        return 0;
    }
    line.args = std::move(args);
    return std::nullopt;
}

// --address names a bus of its own (a test's private daemon); otherwise --system, ZKRTU_BUS or
// the session bus. `connectionName` names the private connection.
inline QDBusConnection ClientBus(const ClientCommandLine& line, const QString& connectionName) {
    return line.address.isEmpty() ? BusConnection(ChooseBus(line.bus))
                                  : QDBusConnection::connectToBus(line.address, connectionName);
}

namespace detail {
// Write end of the self-pipe: the only state a signal handler may touch.
inline int g_interruptFd = -1;
inline void OnInterruptSignal(int) {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(g_interruptFd, &c, 1);
}
} // namespace detail

// SIGINT and SIGTERM become a call on the event loop: the handler only writes a byte to a
// socket pair whose other end a QSocketNotifier watches. Lives while the tool waits for them.
class InterruptPipe {
public:
    InterruptPipe() = default;
    InterruptPipe(const InterruptPipe&) = delete;
    InterruptPipe& operator=(const InterruptPipe&) = delete;
    ~InterruptPipe() {
        notifier_.reset();
        if (fds_[0] >= 0) {
            detail::g_interruptFd = -1;
            ::close(fds_[0]);
            ::close(fds_[1]);
        }
    }

    // Installs the handlers; `onInterrupt` runs on the event loop. False when the socket pair
    // cannot be made.
    bool Open(std::function<void()> onInterrupt) {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) return false;
        detail::g_interruptFd = fds_[0];
        std::signal(SIGINT, detail::OnInterruptSignal);
        std::signal(SIGTERM, detail::OnInterruptSignal);
        notifier_ = std::make_unique<QSocketNotifier>(fds_[1], QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), std::move(onInterrupt));
        return true;
    }

private:
    int fds_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace zk::cli
