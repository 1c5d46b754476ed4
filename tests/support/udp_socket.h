#pragma once
// A UDP socket bound at a free port, closed with the object: the peer of a datagram test, or
// a port kept busy so that a link cannot bind it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace zk::test {

class BoundUdpSocket {
public:
    // On loopback, or on every address when `anyAddress` (a port no one else may bind).
    explicit BoundUdpSocket(bool anyAddress = false) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(anyAddress ? INADDR_ANY : INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~BoundUdpSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    BoundUdpSocket(const BoundUdpSocket&) = delete;
    BoundUdpSocket& operator=(const BoundUdpSocket&) = delete;

    bool Bound() const { return port_ != 0; }
    int Fd() const { return fd_; }
    std::uint16_t Port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

} // namespace zk::test
