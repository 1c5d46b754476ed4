#pragma once
// A pty pair for link tests and benchmarks: the handler opens the slave by its path like any
// serial device; the test plays the station on the master fd.
#include <pty.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace zk::test {

class PtyPair {
public:
    PtyPair() {
        termios raw{};
        ::cfmakeraw(&raw);
        char name[256] = {};
        if (::openpty(&master_, &slave_, name, &raw, nullptr) != 0) throw std::runtime_error("openpty failed");
        path_ = name;
    }
    ~PtyPair() {
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& SlavePath() const { return path_; }
    int Master() const { return master_; }

    void Write(std::span<const std::uint8_t> bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) done += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EINTR && errno != EAGAIN) throw std::runtime_error("pty write failed");
        }
    }

    // Reads until `count` bytes came or `ms` of real time passed without any.
    std::vector<std::uint8_t> Read(std::size_t count, int ms = 2000) const {
        std::vector<std::uint8_t> out;
        std::uint8_t buf[4096];
        while (out.size() < count) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, ms) <= 0) break;
            const ssize_t n = ::read(master_, buf, std::min(sizeof buf, count - out.size()));
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

    // Whatever is waiting now, without blocking.
    std::vector<std::uint8_t> Drain() const { return Read(1 << 20, 0); }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

} // namespace zk::test
