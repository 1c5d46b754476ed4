// zkstation: plays RLP stations on a serial line or pty so the server has something to poll.
#include "platform/version.h"
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

#include "platform/line_channel.h"
#include "tools/zkstation/modem_line.h"
#include "tools/zkstation/net_station.h"
#include "tools/zkstation/station_port.h"

namespace {

// Printed with the modem-line and network usage texts for --help or an unknown argument, and alone
// when the line choice is missing.
const char* kUsage =
    "usage: zkstation --config FILE (--device PATH | --pty [LINK] | network mode) [options]\n"
    "  --config FILE          stations, sensors and generators (INI)\n"
    "  --device PATH          serial device or pty slave to answer on\n"
    "  --pty [LINK]           make a pty pair, print the slave path, and link LINK to it\n"
    "  --baud N               line speed for a serial device (default 9600)\n"
    "  --log FILE             append frame log lines to FILE (default: standard output)\n"
    "  --quiet                no frame log on standard output\n"
    "  --drop-every N         ignore every Nth frame addressed to a station\n"
    "  --corrupt-crc-every N  spoil the CRC of every Nth frame sent\n"
    "  --delay-ms N           answer N ms late\n"
    "  --nak                  answer every request with a Nak\n"
    "  --silent               answer nothing (not even the wake-up DC1)\n"
    "  --stop-after N         go silent after answering N frames\n"
    "  --alarm ST, --alert ST, --mail ST   send one alarm / ALERT report / mail at start\n";

// Prints to standard error and returns exit status 2 for main to hand back.
int Fail(const std::string& text) {
    std::cerr << "zkstation: " << text << "\n";
    return 2;
}

bool ToInt(const char* s, int& out) {
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    // Rejects an empty string, trailing characters, negatives and values above 100000000, so the
    // result always fits an int.
    if (!*s || *end || v < 0 || v > 100000000) return false;
    out = static_cast<int>(v);
    return true;
}

// Frame log lines: to standard output unless --quiet, and appended to the --log file when one
// is given. The network stations log from more than one thread.
class TFrameLog {
public:
    explicit TFrameLog(bool quiet) : quiet_(quiet) {}

    // Opens the --log file (nothing to open when `path` is empty); false when it cannot be
    // written.
    bool Open(const std::string& path) {
        if (path.empty()) return true;
        // Append mode keeps the lines of earlier runs.
        file_.open(path, std::ios::app);
        return static_cast<bool>(file_);
    }

    void Write(const std::string& line) {
        // The lock keeps lines from different threads whole; std::endl flushes each line, so the
        // file is current while the tool runs.
        std::lock_guard lock(mutex_);
        if (!quiet_) std::cout << line << std::endl;
        if (file_) file_ << line << std::endl;
    }

    // For the engine and the lines; the log must outlive them.
    zk::sim::TStationEngine::LogLine Sink() {
        return [this](const std::string& line) { Write(line); };
    }

private:
    bool quiet_;
    std::ofstream file_;
    std::mutex mutex_;
};

// SIGINT/SIGTERM arrive through a descriptor the run loop watches, so shutdown is an ordinary
// loop exit that closes the line and removes the link.
zk::sim::TFd StopSignalFd() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    // Blocking both signals stops their default action from ending the process and leaves them
    // pending for the signal descriptor to report.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    return zk::sim::TFd(::signalfd(-1, &mask, SFD_CLOEXEC));
}

// A pty pair for --pty: LINK (when given) points at its slave, whose path is printed for the
// user to hand to the server.
std::optional<zk::sim::TPtyPair> OpenLinkedPty(const std::string& link, std::string& error) {
    auto pair = zk::sim::TPtyPair::Open(error);
    if (!pair) return std::nullopt;
    if (!link.empty()) {
        ::unlink(link.c_str());
        if (::symlink(pair->SlavePath.c_str(), link.c_str()) != 0) {
            error = "cannot link " + link + ": " + std::strerror(errno);
            return std::nullopt;
        }
    }
    // The slave path goes to standard output so whatever started the tool can read it.
    std::cout << pair->SlavePath << std::endl;
    return pair;
}

// The network modes: the same stations and faults, on sockets instead of a line.
int RunNet(const std::string& configPath, const std::optional<zk::sim::TFaultSettings>& faults,
           zk::sim::TNetOptions net, const std::string& logPath, bool quiet) {
    using namespace zk::sim;
    std::string error;
    auto cfg = LoadConfig(configPath, error);
    if (!cfg) return Fail(error);
    // A fault given on the command line replaces the config file's faults as a whole.
    if (faults) cfg->Faults = *faults;
    TFrameLog log(quiet);
    if (!log.Open(logPath)) return Fail("cannot write " + logPath);
    TFd sigFd = StopSignalFd();
    TNetStations stations(std::move(*cfg), net, zk::SystemClock::Instance(), log.Sink());
    if (!stations.Open(error)) return Fail(error);
    // Except as a TCP client, the local port is printed so the caller learns where to connect.
    if (net.Mode != TNetMode::TcpClient) std::cout << stations.LocalPort() << std::endl;
    stations.Run(sigFd.Get());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (zk::PrintVersionIfAsked(argc, argv, "zkstation")) return 0;
    using namespace zk::sim;
    std::string configPath, device, ptyLink, logPath;
    bool usePty = false, quiet = false;
    int baud = 9600;
    std::optional<TFaultSettings> faultOverride;
    TFaultSettings faults;
    std::vector<std::pair<std::string, std::string>> startActions;
    TModemLineOptions modemLine;
    TNetOptions net;
    bool netMode = false;
    std::string netError;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // next consumes the following argument by advancing i and returns null when none is left;
        // nextInt also fails on a non-number, through ToInt.
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        auto nextInt = [&](int& out) {
            const char* v = next();
            return v && ToInt(v, out);
        };
        std::string optionError;
        // Modem-line options are tried first: an empty result means the argument is not one of
        // them, and false means a bad value.
        if (const auto known = ParseModemLineOption(a, next, modemLine, optionError)) {
            if (!*known) return Fail(optionError);
        } else if (a == "--help" || a == "-h") {
            std::cout << kUsage << kModemLineUsage << kNetUsage;
            return 0;
        } else if (a == "--config") {
            const char* v = next();
            if (!v) return Fail("--config needs a file");
            configPath = v;
        } else if (a == "--device") {
            const char* v = next();
            if (!v) return Fail("--device needs a path");
            device = v;
        } else if (a == "--pty") {
            usePty = true;
            // The link name is optional: the next argument is taken only when it does not start
            // with '-'.
            if (i + 1 < argc && argv[i + 1][0] != '-') ptyLink = argv[++i];
        } else if (a == "--baud") {
            if (!nextInt(baud)) return Fail("--baud needs a number");
        } else if (a == "--log") {
            const char* v = next();
            if (!v) return Fail("--log needs a file");
            logPath = v;
        } else if (a == "--quiet") {
            quiet = true;
        } else if (a == "--drop-every") {
            // Each fault flag copies every flag seen so far into the override, so flags add up.
            // Fields not given take TFaultSettings defaults, not config values, because the
            // override replaces cfg->Faults whole.
            if (!nextInt(faults.DropEvery)) return Fail("--drop-every needs a number");
            faultOverride = faults;
        } else if (a == "--corrupt-crc-every") {
            if (!nextInt(faults.CorruptCrcEvery)) return Fail("--corrupt-crc-every needs a number");
            faultOverride = faults;
        } else if (a == "--delay-ms") {
            if (!nextInt(faults.DelayMs)) return Fail("--delay-ms needs a number");
            faultOverride = faults;
        } else if (a == "--stop-after") {
            if (!nextInt(faults.StopAfter)) return Fail("--stop-after needs a number");
            faultOverride = faults;
        } else if (a == "--nak") {
            faults.Nak = true;
            faultOverride = faults;
        } else if (a == "--silent") {
            faults.Silent = true;
            faultOverride = faults;
        } else if (a == "--alarm" || a == "--alert" || a == "--mail") {
            const char* v = next();
            if (!v) return Fail(a + " needs a station");
            startActions.emplace_back(a, v);
        } else if (const int used = ParseNetOption(argc, argv, i, net, netMode, netError); used != 0) {
            if (used < 0) return Fail(netError);
        } else {
            std::cerr << kUsage << kModemLineUsage << kNetUsage;
            return Fail("unknown argument " + a);
        }
    }
    // Network mode applies only with a config and neither --device nor --pty.
    if (netMode && !configPath.empty() && device.empty() && !usePty) return RunNet(configPath, faultOverride, net, logPath, quiet);
    // The equality catches both mistakes: with --device and --pty both sides are false, and with
    // neither both are true.
    if (configPath.empty() || (device.empty() == !usePty)) {
        std::cerr << kUsage;
        return Fail("give --config and exactly one of --device or --pty");
    }

    std::string error;
    auto cfg = LoadConfig(configPath, error);
    if (!cfg) return Fail(error);
    if (faultOverride) cfg->Faults = *faultOverride;

    // A modem or login dialogue in front of the stations (on a pty of its own: its modem lines
    // go through the socket "<link>.lines").
    if (modemLine.Active()) {
        // The modem line needs its own pty, and with --modem its line socket path comes from LINK,
        // hence both checks.
        if (!usePty) return Fail("--modem, --login and --menu need --pty");
        if (modemLine.Modem && ptyLink.empty()) return Fail("--modem needs --pty LINK (its line socket goes beside LINK)");
        TFrameLog log(quiet);
        if (!log.Open(logPath)) return Fail("cannot write " + logPath);
        auto pair = OpenLinkedPty(ptyLink, error);
        if (!pair) return Fail(error);
        TFd sigFd = StopSignalFd();
        {
            // The inner scope ends TModemLine before the link is removed, so the line is closed
            // first.
            TModemLine line(modemLine, std::move(*cfg), zk::SystemClock::Instance(), std::move(pair->Master),
                            std::move(pair->Slave), modemLine.Modem ? zk::LineChannelPath(ptyLink) : "",
                            log.Sink());
            line.Run(sigFd.Get());
        }
        if (!ptyLink.empty()) ::unlink(ptyLink.c_str());
        return 0;
    }

    std::unique_ptr<TStationPort> port;
    if (usePty) {
        auto pair = OpenLinkedPty(ptyLink, error);
        if (!pair) return Fail(error);
        port = std::make_unique<TStationPort>(std::move(pair->Master), std::move(pair->Slave));
    } else {
        // --baud matters only here; the pty path ignores it.
        port = TStationPort::OpenDevice(device, baud, error);
        if (!port) return Fail(error);
    }

    TFrameLog log(quiet);
    if (!log.Open(logPath)) return Fail("cannot write " + logPath);
    TFd sigFd = StopSignalFd();

    TStationPort* p = port.get();
    // The engine writes through a raw pointer to the port, which stays valid because port lives
    // until main returns.
    TStationEngine engine(std::move(*cfg), zk::SystemClock::Instance(), [p](zk::ByteSpan b) { p->Write(b); }, log.Sink());
    // Start actions are sent only on this direct-line path; an unknown station name ends the
    // program before the line is served.
    for (const auto& [what, station] : startActions) {
        const bool ok = what == "--alarm" ? engine.SendAlarm(station)
                        : what == "--alert" ? engine.SendAlert(station)
                                            : engine.SendMail(station);
        if (!ok) return Fail("no station " + station);
    }
    port->Run(engine, sigFd.Get());
    // ptyLink is set only by --pty, so a --device run removes nothing here.
    if (!ptyLink.empty()) ::unlink(ptyLink.c_str());
    return 0;
}
