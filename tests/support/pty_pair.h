#pragma once
// A pty pair for tests and benchmarks: the code under test opens the slave by its path like
// any serial device; the test plays the far end on the master fd. Both ends are raw and
// non-blocking; reads wait (poll) only for bytes known to be on their way.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace zk::test {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Writes all of `bytes`, waiting while the pty's buffer is full.
inline void WriteAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (errno == EAGAIN || errno == EINTR) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
        } else {
            throw std::runtime_error("pty write failed");
        }
    }
}

class PtyPair {
public:
    PtyPair() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK)), slave_(OpenSlave(master_.get())) {}
    int master() const { return master_.get(); }
    int slave() const { return slave_.get(); }
    std::string SlavePath() const { return ::ptsname(master_.get()); }

    // The far end sends.
    void Write(std::span<const std::uint8_t> bytes) const { WriteAll(master(), bytes); }

    // What reached the far end: until `count` bytes came or `ms` of real time passed without any.
    std::vector<std::uint8_t> Read(std::size_t count, int ms = 2000) const {
        std::vector<std::uint8_t> out;
        std::uint8_t buf[4096];
        while (out.size() < count) {
            pollfd p{master(), POLLIN, 0};
            if (::poll(&p, 1, ms) <= 0) break;
            const ssize_t n = ::read(master(), buf, std::min(sizeof buf, count - out.size()));
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

    // Whatever is waiting now, without blocking.
    std::vector<std::uint8_t> Drain() const { return Read(1 << 20, 0); }

private:
    static int OpenSlave(int master) {
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("no pty");
        const int fd = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) throw std::runtime_error("no pty slave");
        termios t{};
        ::tcgetattr(fd, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
        return fd;
    }
    Fd master_;
    Fd slave_;
};

} // namespace zk::test
