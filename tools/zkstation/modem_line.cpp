/*
 * Places a simulated Hayes modem, a login dialogue, or both between a server-facing line
 * descriptor and a station engine, and runs the loop that moves bytes among them. Bytes read from
 * the line go to the modem if there is one, else to the login dialogue, else straight to the
 * engine, and the engine's replies travel back through whichever of those exist. Modem control
 * lines travel as text lines such as "DCD 1" on a Unix socket listener beside the line. Run holds
 * mutex_ for each round after poll returns, so the locked accessors and Settle never see a
 * half-done round.
 */
#include "tools/zkstation/modem_line.h"

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zk::sim {

const char* kModemLineUsage =
    "  --modem                play a Hayes modem on the line (the server dials the stations)\n"
    "  --connect-rate TEXT    rate in the CONNECT answer: 9600 (default), \"19,200\", FAST, or \"\"\n"
    "  --dial-ms N            time from ATD to the answer (default 1500)\n"
    "  --dial-fault F         busy, no-answer, no-dialtone, error or mute (never answers)\n"
    "  --no-echo              the modem does not echo commands\n"
    "  --login USER:PASSWORD  the station presents its login dialogue\n"
    "  --menu                 the station presents only its protocol menu (\"Choose: \")\n"
    "  --login-fault F        wrong-password, no-nuls or drop-carrier (after the password)\n"
    "  --call-in-after S ST   S seconds after start the station calls the server (RING) and,\n"
    "                         once answered, sends an alarm of station ST\n";

// Returns nullopt for an argument that is not one of these options, so the caller can try other
// parsers. Returns true once the option and its values are consumed, and false with error set
// otherwise. next() is called only for the values a matched option needs, and --call-in-after
// takes two.
std::optional<bool> ParseModemLineOption(const std::string& a, const std::function<const char*()>& next,
                                         TModemLineOptions& o, std::string& error) {
    auto value = [&](const char* what) -> const char* {
        const char* v = next();
        if (!v) error = a + " needs " + what;
        return v;
    };
    // Accepts only a whole decimal from 0 to 100000000, so "", "15s" and "-1" all fail with "needs
    // a number".
    auto number = [&](int& out) {
        const char* v = value("a number");
        if (!v) return false;
        char* end = nullptr;
        const long n = std::strtol(v, &end, 10);
        if (!*v || *end || n < 0 || n > 100000000) {
            error = a + " needs a number";
            return false;
        }
        out = static_cast<int>(n);
        return true;
    };
    if (a == "--modem") {
        o.Modem = true;
    } else if (a == "--connect-rate") {
        const char* v = value("a rate");
        if (!v) return false;
        o.ModemSettings.ConnectRate = v;
    } else if (a == "--dial-ms") {
        int n = 0;
        if (!number(n)) return false;
        o.ModemSettings.DialMs = static_cast<std::uint32_t>(n);
    } else if (a == "--dial-fault") {
        const char* v = value("a fault");
        if (!v) return false;
        if (!ParseDialFault(v, o.ModemSettings.Fault)) {
            error = std::string("unknown dial fault ") + v;
            return false;
        }
    } else if (a == "--no-echo") {
        o.ModemSettings.Echo = false;
    } else if (a == "--login") {
        const char* v = value("USER:PASSWORD");
        if (!v) return false;
        const std::string s = v;
        const auto colon = s.find(':');
        if (colon == std::string::npos) {
            error = "--login needs USER:PASSWORD";
            return false;
        }
        o.Login = true;
        o.LoginSettings.LoginRequired = true;
        o.LoginSettings.User = s.substr(0, colon);
        o.LoginSettings.Password = s.substr(colon + 1);
    } else if (a == "--menu") {
        // --menu turns the dialogue on without a login, and keeps any user and password that an
        // earlier --login set.
        o.Login = true;
        o.LoginSettings.LoginRequired = false;
    } else if (a == "--login-fault") {
        const char* v = value("a fault");
        if (!v) return false;
        if (!ParseLoginFault(v, o.LoginSettings.Fault)) {
            error = std::string("unknown login fault ") + v;
            return false;
        }
    } else if (a == "--call-in-after") {
        int s = 0;
        if (!number(s)) return false;
        const char* st = value("a station");
        if (!st) return false;
        // Seconds become milliseconds, so "--call-in-after 30 A" stores 30000 and station A.
        o.CallInAfterMs = s * 1000;
        o.CallInStation = st;
    } else {
        return std::nullopt;
    }
    return true;
}

namespace {

// Creates a non-blocking Unix stream listener at path and returns an empty TFd with error set on
// failure. Any file already at path is unlinked first so that a socket left from an earlier run
// does not make bind fail.
TFd Listen(const std::string& path, std::string& error) {
    sockaddr_un addr{};
    // The zeroed addr supplies the terminating NUL, so the path must leave at least one byte of
    // sun_path free.
    if (path.size() >= sizeof addr.sun_path) {
        error = "line socket path too long: " + path;
        return TFd();
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ::unlink(path.c_str());
    TFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd || ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.Get(), 4) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        return TFd();
    }
    return fd;
}

} // namespace

TModemLine::TModemLine(TModemLineOptions options, TSimConfig cfg, const IClock& clock, TFd line, TFd keepOpen,
                       std::string linesPath, TStationEngine::LogLine log)
    : options_(std::move(options)),
      clock_(clock),
      fd_(std::move(line)),
      keepOpen_(std::move(keepOpen)),
      linesPath_(std::move(linesPath)),
      log_(std::move(log)) {
    ::fcntl(fd_.Get(), F_SETFL, ::fcntl(fd_.Get(), F_GETFL) | O_NONBLOCK);
    // This is a self-pipe that Stop and Settle write to so that poll in Run returns at once. If
    // pipe2 fails, both rely on the 10 ms poll timeout instead.
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_ = TFd(p[0]);
        wakeWrite_ = TFd(p[1]);
    }
    if (!linesPath_.empty()) {
        std::string error;
        listener_ = Listen(linesPath_, error);
        // A failed listener is only logged: Run then polls -1 in its slot, which poll ignores, and
        // control lines go nowhere.
        if (!listener_ && log_) log_(error);
    }

    // Engine output is routed at call time, into the login dialogue, else into the modem as data
    // from the far end, else onto the line. Because of this it still works although login_ and
    // modem_ are built after the engine.
    engine_ = std::make_unique<TStationEngine>(
        std::move(cfg), clock,
        [this](ByteSpan b) {
            if (login_) login_->FromStation(b);
            else if (modem_) modem_->FromRemote(b);
            else WriteLine(b);
        },
        log_);
    if (options_.Login) {
        TLoginDialogue::Io io;
        io.ToLine = [this](ByteSpan b) {
            if (modem_) modem_->FromRemote(b);
            else WriteLine(b);
        };
        io.ToStation = [this](ByteSpan b) { engine_->OnBytes(b); };
        // With no modem there is no carrier to drop, so a dialogue's hangup does nothing on a
        // direct wire.
        io.DropLine = [this] {
            if (modem_) modem_->RemoteHangup();
        };
        io.Log = log_;
        login_ = std::make_unique<TLoginDialogue>(options_.LoginSettings, std::move(io));
    }
    if (options_.Modem) {
        THayesModem::Io io;
        io.ToDte = [this](ByteSpan b) { WriteLine(b); };
        io.Line = [this](std::string_view name, bool on) { SendLine(name, on); };
        // Each connection starts the dialogue. An answered incoming call also sends the alarm of
        // the configured call-in station.
        io.Connected = [this](bool incoming) {
            if (login_) login_->Start(incoming);
            if (incoming && !options_.CallInStation.empty()) engine_->SendAlarm(options_.CallInStation);
        };
        io.ToRemote = [this](ByteSpan b) {
            if (login_) login_->OnBytes(b);
            else engine_->OnBytes(b);
        };
        io.HungUp = [this] {
            if (login_) login_->Stop();
        };
        io.Log = log_;
        modem_ = std::make_unique<THayesModem>(options_.ModemSettings, clock, std::move(io));
    } else if (login_) {
        login_->Start();   // a direct wire is always up
    }
    // A negative CallInAfterMs, the default, leaves callInTick_ empty, so no automatic call-in
    // happens.
    if (options_.CallInAfterMs >= 0) callInTick_ = clock_.TickCount() + static_cast<std::uint32_t>(options_.CallInAfterMs);
}

TModemLine::~TModemLine() {
    // The socket file is removed only when listening succeeded.
    if (!linesPath_.empty() && listener_) ::unlink(linesPath_.c_str());
}

void TModemLine::WriteLine(ByteSpan bytes) { WriteToLine(fd_.Get(), bytes); }

// Remembers DCD and RI so that a port connecting later is told their current state. Sends are
// non-blocking, and a short or failed send is dropped. MSG_NOSIGNAL keeps a closed peer from
// raising SIGPIPE.
void TModemLine::SendLine(std::string_view name, bool on) {
    if (name == "DCD") dcd_ = on;
    if (name == "RI") ri_ = on;
    if (!peer_) return;
    std::string text(name);
    text += on ? " 1\n" : " 0\n";
    [[maybe_unused]] const ssize_t n = ::send(peer_.Get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Replaces any earlier peer, discards its partial input and reports DSR and CTS as on, with DCD
// and RI as last set.
void TModemLine::AcceptPeer() {
    TFd fd(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) return;
    // The newest peer is the port that opened the line last.
    peer_ = std::move(fd);
    peerInput_.clear();
    SendLine("DSR", true);
    SendLine("CTS", true);
    SendLine("DCD", dcd_);
    SendLine("RI", ri_);
}

// Reads up to 256 bytes. End of file or a hard error drops the peer and lowers the modem's DTR.
void TModemLine::ReadPeer() {
    char buf[256];
    const ssize_t n = ::recv(peer_.Get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // The port closed: its DTR is gone with it.
        peer_ = TFd();
        if (modem_) modem_->SetDtr(false);
        return;
    }
    if (n < 0) return;
    peerInput_.append(buf, static_cast<std::size_t>(n));
    // Unterminated input past 4096 bytes is discarded so a peer that never sends a newline cannot
    // grow the buffer.
    if (peerInput_.size() > 4096) peerInput_.clear();
    for (std::size_t nl; (nl = peerInput_.find('\n')) != std::string::npos;) {
        const std::string line = peerInput_.substr(0, nl);
        peerInput_.erase(0, nl + 1);
        // Only lines starting with "DTR " act: "DTR 1" raises DTR and any other fifth character
        // lowers it. All other lines are ignored.
        if (line.size() >= 5 && line.compare(0, 4, "DTR ") == 0 && modem_) modem_->SetDtr(line[4] == '1');
    }
}

void TModemLine::Run(int stopFd) {
    std::uint8_t buf[4096];
    while (!stop_.load()) {
        pollfd pfds[5] = {{fd_.Get(), POLLIN, 0},
                          {wakeRead_.Get(), POLLIN, 0},
                          {listener_ ? listener_.Get() : -1, POLLIN, 0},
                          {peer_ ? peer_.Get() : -1, POLLIN, 0},
                          {stopFd, POLLIN, 0}};
        // The 10 ms timeout keeps the modem and engine ticking about every 10 ms even when nothing
        // arrives.
        const int r = ::poll(pfds, 5, 10);
        if (r < 0 && errno != EINTR) break;
        if (stopFd >= 0 && (pfds[4].revents & POLLIN)) break;
        if (pfds[1].revents & POLLIN) {
            char drain[64];
            // The wake pipe is drained fully so it does not stay readable and spin the loop.
            while (::read(wakeRead_.Get(), drain, sizeof drain) > 0) {
            }
        }
        std::lock_guard lock(mutex_);
        // Counted under the lock after poll returned, so Settle can name the first round that
        // begins after its wake byte.
        const std::uint64_t round = ++began_;
        if (pfds[2].revents & POLLIN) AcceptPeer();
        if (peer_ && (pfds[3].revents & (POLLIN | POLLHUP | POLLERR))) ReadPeer();
        if (pfds[0].revents & POLLIN) {
            const ssize_t n = ::read(fd_.Get(), buf, sizeof buf);
            if (n > 0) {
                const ByteSpan bytes(buf, static_cast<std::size_t>(n));
                if (modem_) modem_->OnBytes(bytes);
                else if (login_) login_->OnBytes(bytes);
                else engine_->OnBytes(bytes);
            }
        } else if (pfds[0].revents & (POLLHUP | POLLERR)) {
            ::poll(nullptr, 0, 20);   // the server's end is closed: wait without spinning
        }
        // The call-in fires once: callInTick_ is cleared before ringing. Without a modem it is
        // simply consumed.
        if (callInTick_ && TicksSince(*callInTick_, clock_.TickCount()) < 0x80000000u) {
            callInTick_.reset();
            if (modem_) modem_->Ring();
        }
        if (modem_) modem_->Tick();
        engine_->Tick();
        finished_ = round;
        // Wakes Settle callers, which compare finished_ with their target round.
        settled_.notify_all();
    }
}

void TModemLine::Stop() {
    // The flag is set before the wake byte so the round that the byte wakes already sees it.
    stop_.store(true);
    if (wakeWrite_) {
        const char c = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite_.Get(), &c, 1);
    }
}

void TModemLine::Settle() {
    std::unique_lock lock(mutex_);
    // For example, if began_ is 7 while round 7 runs or waits, the target is 8. Round 8 begins
    // after the wake byte, and Settle returns once finished_ reaches 8, on stop, or after one
    // second.
    const std::uint64_t target = began_ + 1;   // a round whose wait ends after this call, complete
    // The lock is released before the wake write and the wait so that the loop can run the target
    // round.
    lock.unlock();
    if (wakeWrite_) {
        const char c = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite_.Get(), &c, 1);
    }
    lock.lock();
    settled_.wait_for(lock, std::chrono::seconds(1), [&] { return finished_ >= target || stop_.load(); });
}

// Each accessor takes mutex_ so it reads between rounds. When the part is absent it answers
// Command, Idle, 0 or false.
THayesModem::State TModemLine::ModemState() {
    std::lock_guard lock(mutex_);
    return modem_ ? modem_->CurrentState() : THayesModem::State::Command;
}
TLoginDialogue::State TModemLine::LoginState() {
    std::lock_guard lock(mutex_);
    return login_ ? login_->CurrentState() : TLoginDialogue::State::Idle;
}
int TModemLine::Dials() {
    std::lock_guard lock(mutex_);
    return modem_ ? modem_->Dials() : 0;
}
int TModemLine::Logins() {
    std::lock_guard lock(mutex_);
    return login_ ? login_->Logins() : 0;
}
int TModemLine::Logouts() {
    std::lock_guard lock(mutex_);
    return login_ ? login_->Logouts() : 0;
}
bool TModemLine::Dtr() {
    std::lock_guard lock(mutex_);
    return modem_ && modem_->Dtr();
}
// Fault switches are ignored when the modem or dialogue they target is absent.
void TModemLine::SetDialFault(DialFault f) {
    std::lock_guard lock(mutex_);
    if (modem_) modem_->SetFault(f);
}
void TModemLine::SetLoginFault(LoginFault f) {
    std::lock_guard lock(mutex_);
    if (login_) login_->SetFault(f);
}
// Rings at once, independent of the timed call-in.
void TModemLine::CallIn() {
    std::lock_guard lock(mutex_);
    if (modem_) modem_->Ring();
}

} // namespace zk::sim

namespace zk::sim {
void TModemLine::DropCarrier() {
    std::lock_guard lock(mutex_);
    if (modem_) modem_->RemoteHangup();
}
} // namespace zk::sim
