#pragma once
// What the D-Bus command-line clients (zkdde, zkopc) have in common: the exit statuses their
// usage texts promise, the options that say which service on which bus to talk to, and
// Ctrl-C/SIGTERM turned into an event-loop wake-up. Each tool keeps its own usage text and
// commands.
#include "platform/qt/bus_choice.h"
#include "platform/version.h"

#include <QCoreApplication>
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
// A tool's own option; true when it took it. An option with a value takes it from the front
// of `rest` (the words after the option); nothing when the value is missing or bad.
using OwnOption = std::function<std::optional<bool>(const QString& option, QStringList& rest, ClientCommandLine& line)>;

// Whether a word of the command line is an option. Options may stand anywhere on the line;
// a negative number ("-5", "-.5") is a value, and "--" ends the options, after which every
// word is taken as it is (an item whose name begins with '-' is named only that way).
inline bool IsOptionWord(const QString& word) {
    if (word.size() < 2 || !word.startsWith(QLatin1Char('-'))) return false;
    const QChar next = word[1];
    return !(next.isDigit() || next == QLatin1Char('.'));
}

// Reads the options and the command. Returns the status to leave with at once (0 after the
// help text, kExitUsage after a bad command line, which names what was wrong), or nothing
// when `line` holds a command.
inline std::optional<int> ParseClientCommandLine(QStringList args, UsageText usage, ClientCommandLine& line,
                                                 const OwnOption& own = {}) {
    const QByteArray tool = QCoreApplication::applicationName().toLocal8Bit();
    auto bad = [&](const char* what, const QString& word) {
        std::fprintf(stderr, "%s: %s %s\n", tool.constData(), what, qPrintable(word));
        usage(stderr);
        return std::optional<int>(kExitUsage);
    };
    QStringList words;
    bool optionsEnded = false;
    while (!args.isEmpty()) {
        const QString word = args.takeFirst();
        if (optionsEnded || !IsOptionWord(word)) {
            words << word;
            continue;
        }
        if (word == QLatin1String("--")) optionsEnded = true;
        else if (word == QLatin1String("--service") || word == QLatin1String("--address")) {
            if (args.isEmpty()) return bad("option needs a value:", word);
            (word == QLatin1String("--service") ? line.program : line.address) = args.takeFirst();
        } else if (word == QLatin1String("--system")) line.bus = BusKind::System;
        else if (const std::optional<bool> took = own ? own(word, args, line) : std::optional<bool>(false); !took)
            return bad("option needs a valid value:", word);
        else if (*took) continue;
        else if (word == QLatin1String("--help") || word == QLatin1String("-h")) { usage(stdout); return 0; }
        else if (word == QLatin1String("--version")) {
            std::printf("%s %s\n", tool.constData(), ZK_VERSION_TEXT);
            return 0;
        }
        else return bad("unknown option", word);
    }
    if (words.isEmpty()) {
        usage(stderr);
        return kExitUsage;
    }
    line.command = words.takeFirst().toLower();
    if (line.command == QLatin1String("help")) {
        usage(stdout);
        return 0;
    }
    line.args = std::move(words);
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
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) return false;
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
