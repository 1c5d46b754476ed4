/*
 * Opens and configures the descriptors the simulator talks over, and moves bytes between one of
 * them and a TStationEngine. MakeRaw puts a terminal into raw 8N1 without flow control, and both
 * TPtyPair::Open and OpenDevice use it. TStationPort::Run polls the line, a private wake pipe and
 * an optional stop descriptor with a 10 ms time-out. It hands whatever it reads to OnBytes and
 * calls Tick on every pass, so schedules advance even on a quiet line. Stop sets an atomic flag
 * and writes to the wake pipe so that poll returns at once.
 */
#include "tools/zkstation/station_port.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace zk::sim {
namespace {

// An unlisted rate maps to B0. MakeRaw reads B0 as "keep the current speed" when baud is 0 and as
// an error otherwise.
speed_t SpeedOf(int baud) {
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B0;
    }
}

} // namespace

// The guard keeps self-assignment from closing the descriptor it would then take. The source is
// left at -1, so only one object ever closes it.
TFd& TFd::operator=(TFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.Release();
    }
    return *this;
}

TFd::~TFd() {
    if (fd_ >= 0) ::close(fd_);
}

int TFd::Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// With baud 0 the speed is left as it is, which is how ptys are handled. Baud 300, for example,
// gives B0 with a nonzero baud and fails with "unsupported baud rate 300".
bool MakeRaw(int fd, int baud, std::string& error) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        error = std::string("tcgetattr: ") + std::strerror(errno);
        return false;
    }
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSTOPB | PARENB);
    // Software flow control is switched off so that XON/XOFF byte values reach the engine as data.
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With VMIN and VTIME both 0, read returns at once with whatever is buffered. Run reads only
    // after poll reports input.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (const speed_t s = SpeedOf(baud); s != B0) {
        ::cfsetispeed(&tio, s);
        ::cfsetospeed(&tio, s);
    } else if (baud != 0) {
        error = "unsupported baud rate " + std::to_string(baud);
        return false;
    }
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        error = std::string("tcsetattr: ") + std::strerror(errno);
        return false;
    }
    return true;
}

std::optional<TPtyPair> TPtyPair::Open(std::string& error) {
    int m = -1, s = -1;
    char name[256] = {};
    if (::openpty(&m, &s, name, nullptr, nullptr) != 0) {
        error = std::string("openpty: ") + std::strerror(errno);
        return std::nullopt;
    }
    TPtyPair p{TFd(m), TFd(s), name};
    // Only the slave is set raw. On failure the TFds inside p close both ends.
    if (!MakeRaw(s, 0, error)) return std::nullopt;
    ::fcntl(m, F_SETFD, FD_CLOEXEC);
    ::fcntl(s, F_SETFD, FD_CLOEXEC);
    return p;
}

std::unique_ptr<TStationPort> TStationPort::OpenDevice(const std::string& path, int baud, std::string& error) {
    // O_NOCTTY keeps the device from becoming the controlling terminal. O_NONBLOCK is what
    // WriteToLine and Run rely on.
    TFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    std::string why;
    if (!MakeRaw(fd.Get(), ::isatty(fd.Get()) ? baud : 0, why)) {
        error = path + ": " + why;
        return nullptr;
    }
    return std::make_unique<TStationPort>(std::move(fd));
}

// A descriptor handed in from elsewhere is forced non-blocking too. If pipe2 fails, the wake
// descriptors stay at -1; poll ignores them and Stop then takes effect within one 10 ms time-out.
TStationPort::TStationPort(TFd fd, TFd keepOpen) : fd_(std::move(fd)), keepOpen_(std::move(keepOpen)) {
    ::fcntl(fd_.Get(), F_SETFL, ::fcntl(fd_.Get(), F_GETFL) | O_NONBLOCK);
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_ = TFd(p[0]);
        wakeWrite_ = TFd(p[1]);
    }
}

TStationPort::~TStationPort() = default;

// Partial writes continue from the first unwritten byte, and EINTR retries at once. EAGAIN, or a
// write of zero, waits up to 10 ms for room. After 100 such waits the rest is dropped, and any
// other error drops it straight away.
void WriteToLine(int fd, ByteSpan bytes) {
    std::size_t done = 0;
    int waits = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
        pollfd pfd{fd, POLLOUT, 0};
        if (++waits > 100 || ::poll(&pfd, 1, 10) < 0) return; // nobody reads the line
    }
}

void TStationPort::Write(ByteSpan bytes) { WriteToLine(fd_.Get(), bytes); }

void TStationPort::Run(TStationEngine& engine, int stopFd) {
    std::uint8_t buf[4096];
    while (!stop_.load()) {
        pollfd pfds[3] = {{fd_.Get(), POLLIN, 0}, {wakeRead_.Get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int r = ::poll(pfds, stopFd >= 0 ? 3 : 2, 10);
        if (r < 0 && errno != EINTR) break;
        // The stop descriptor is checked before the line, so bytes arriving together with a stop
        // are not passed on.
        if (stopFd >= 0 && (pfds[2].revents & POLLIN)) break;
        if (pfds[0].revents & POLLIN) {
            const ssize_t n = ::read(fd_.Get(), buf, sizeof buf);
            if (n > 0) engine.OnBytes(ByteSpan(buf, static_cast<std::size_t>(n)));
        } else if (pfds[0].revents & (POLLHUP | POLLERR)) {
            // The far end of a pty is closed; wait for it to come back without spinning.
            ::poll(nullptr, 0, 50);
        }
        engine.Tick();
    }
}

void TStationPort::Stop() {
    stop_.store(true);
    if (wakeWrite_) {
        const char c = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite_.Get(), &c, 1);
    }
}

TStationRunner::TStationRunner(TSimConfig cfg, std::unique_ptr<TStationPort> port, const IClock& clock,
                               TStationEngine::LogLine log)
    : port_(std::move(port)) {
    TStationPort* p = port_.get();
    // The output lambda holds a raw port pointer. This is sound because engine_ is declared after
    // port_ and is destroyed first.
    engine_ = std::make_unique<TStationEngine>(std::move(cfg), clock, [p](ByteSpan b) { p->Write(b); }, std::move(log));
    // The engine is built before the thread starts, so Run never sees a null engine.
    thread_ = std::thread([this] { port_->Run(*engine_); });
}

// Stopping and joining here ends all engine use before the members are destroyed.
TStationRunner::~TStationRunner() {
    port_->Stop();
    if (thread_.joinable()) thread_.join();
}

} // namespace zk::sim
