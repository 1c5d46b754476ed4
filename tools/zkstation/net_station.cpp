/*
 * Runs station engines over TCP or UDP instead of a serial line, in one of three modes. As a TCP
 * client, each station gets its own connection and engine that reconnect after failures. As a TCP
 * server, each accepted connection gets an engine with the whole configuration. On UDP, a single
 * engine replies to whoever sent the last datagram. Loop rebuilds a poll set each round, feeds
 * received bytes to the engines, ticks them every TickMs, and writes their queued output through
 * Flush. Fault options can cut every Nth frame in half, freeze a connection after it connects, or
 * send one byte per SlowSendMs.
 */
#include "tools/zkstation/net_station.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace zk::sim {

namespace {

// Closes only a valid descriptor and always leaves -1, so calling it twice is harmless.
void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}


// Binds a socket of the type on every address (IPv6 with IPv4 where the host has both).
int BindAny(int type, std::uint16_t port, std::string& error) {
    // IPv6 is tried first with IPV6_V6ONLY off so that one socket also takes IPv4. A plain IPv4
    // socket follows if the IPv6 socket or bind fails. error holds the last failure's text, or "no
    // socket" when no socket could be created at all.
    for (const int family : {AF_INET6, AF_INET}) {
        const int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        const int one = 1, zero = 0;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        int r;
        if (family == AF_INET6) {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            a.sin6_port = htons(port);
            r = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            a.sin_port = htons(port);
            r = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        if (r == 0) return fd;
        error = std::strerror(errno);
        ::close(fd);
    }
    if (error.empty()) error = "no socket";
    return -1;
}

// Reads back the port actually bound, which is the only way to learn it when port 0 was asked for.
// Returns 0 if getsockname fails.
std::uint16_t BoundPort(int fd) {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

} // namespace

const char* kNetUsage =
    "  --tcp-connect HOST:PORT  every station connects to the server's virtual TCP port\n"
    "  --tcp-listen PORT        answer the connections the server opens (0: any port, printed)\n"
    "  --udp PORT               answer datagrams on PORT (0: any port, printed)\n"
    "  --drop-mid-frame N       close the connection halfway through every Nth frame sent\n"
    "  --half-open              once connected, read and send nothing more\n"
    "  --slow-ms N              send frames one byte every N ms\n"
    "  --version                the version\n";

namespace {

// Accepts a whole decimal from 0 to 100000000. Null, empty or trailing text fails, so a following
// option word given as the value is rejected.
bool NetInt(const char* s, int& out) {
    if (!s || !*s) return false;
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (*end || v < 0 || v > 100000000) return false;
    out = static_cast<int>(v);
    return true;
}

bool NetPort(const char* s, std::uint16_t& out) {
    int v = 0;
    if (!NetInt(s, v) || v > 65535) return false;
    out = static_cast<std::uint16_t>(v);
    return true;
}

} // namespace

// Returns 0 for an argument that is not a network option, -1 with error set for a bad value, and 1
// when consumed. Options with a value advance i past it. Only the three mode options set enabled.
int ParseNetOption(int argc, char** argv, int& i, TNetOptions& o, bool& enabled, std::string& error) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    auto take = [&] { ++i; };
    if (a == "--tcp-connect") {
        const std::string hp = v ? v : "";
        // rfind splits at the last colon, so "[::1]:5000" gives port 5000 and host "[::1]". A
        // leading colon with an empty host is rejected.
        const auto colon = hp.rfind(':');
        if (colon == std::string::npos || colon == 0 || !NetPort(hp.c_str() + colon + 1, o.Port)) {
            error = "--tcp-connect needs HOST:PORT";
            return -1;
        }
        o.Host = hp.substr(0, colon);
        // Brackets around an IPv6 literal are stripped, so "[::1]" becomes "::1". The size check
        // leaves "[]" unchanged.
        if (o.Host.size() > 2 && o.Host.front() == '[' && o.Host.back() == ']') o.Host = o.Host.substr(1, o.Host.size() - 2);
        o.Mode = TNetMode::TcpClient;
    } else if (a == "--tcp-listen" || a == "--udp") {
        if (!NetPort(v, o.Port)) {
            error = a + " needs a port number";
            return -1;
        }
        o.Mode = a == "--udp" ? TNetMode::Udp : TNetMode::TcpServer;
    } else if (a == "--drop-mid-frame") {
        if (!NetInt(v, o.DropMidFrameEvery)) {
            error = a + " needs a number";
            return -1;
        }
    } else if (a == "--slow-ms") {
        if (!NetInt(v, o.SlowSendMs)) {
            error = a + " needs a number";
            return -1;
        }
    } else if (a == "--half-open") {
        o.HalfOpen = true;
        // --half-open takes no value, so it returns before take() would skip the next argument.
        return 1;
    } else {
        return 0;
    }
    if (a == "--tcp-connect" || a == "--tcp-listen" || a == "--udp") enabled = true;
    take();
    return 1;
}

// An index past the end yields a configuration with no stations.
TSimConfig OneStation(const TSimConfig& cfg, std::size_t index) {
    TSimConfig one = cfg;
    one.Stations.clear();
    if (index < cfg.Stations.size()) one.Stations.push_back(cfg.Stations[index]);
    return one;
}

// Fd is -1 while closed. Connecting covers a pending non-blocking connect. HelloDue becomes Frozen
// once Out has drained, and CloseAfterFlush closes the connection at that same point.
struct TNetStations::TConn {
    int Fd = -1;
    bool Connecting = false;
    bool Frozen = false;          // half-open: nothing read or written any more
    bool CloseAfterFlush = false;
    bool HelloDue = false;
    std::string Station;          // client mode: the station this connection plays
    std::size_t Index = 0;
    std::uint32_t RetryAt = 0;    // client mode: when to connect again
    std::unique_ptr<TStationEngine> Engine;
    std::deque<std::uint8_t> Out;
    std::uint32_t NextByteAt = 0;
    sockaddr_storage Peer{};      // UDP: where replies go
    socklen_t PeerLen = 0;
};

TNetStations::TNetStations(TSimConfig cfg, TNetOptions options, const IClock& clock, TStationEngine::LogLine log)
    : cfg_(std::move(cfg)), opt_(std::move(options)), clock_(clock), log_(std::move(log)) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_ = p[0];
        wakeWrite_ = p[1];
    }
}

TNetStations::~TNetStations() {
    // For UDP the single connection's Fd is the same descriptor as udpFd_.
    for (auto& c : conns_) CloseFd(c->Fd);
    CloseFd(listenFd_);
    CloseFd(udpFd_);
    CloseFd(wakeRead_);
    CloseFd(wakeWrite_);
}

void TNetStations::Log(const std::string& line) {
    if (log_) log_(line);
}

// Sums over live TConn entries only, so server connections already forgotten no longer count.
int TNetStations::FramesReceived() const {
    int n = 0;
    for (const auto& c : conns_)
        if (c->Engine) n += c->Engine->Counters().FramesReceived;
    return n;
}

bool TNetStations::Open(std::string& error) {
    switch (opt_.Mode) {
    case TNetMode::TcpClient:
        // Client mode opens no sockets here: Loop connects each station once its RetryAt is due.
        for (std::size_t i = 0; i < cfg_.Stations.size(); ++i) {
            auto c = std::make_unique<TConn>();
            c->Index = i;
            c->Station = cfg_.Stations[i].Name;
            conns_.push_back(std::move(c));
        }
        return true;
    case TNetMode::TcpServer:
        listenFd_ = BindAny(SOCK_STREAM, opt_.Port, error);
        if (listenFd_ < 0) return false;
        if (::listen(listenFd_, 128) != 0) {
            error = std::strerror(errno);
            return false;
        }
        localPort_ = BoundPort(listenFd_);
        return true;
    // One TConn wraps the UDP socket, and its engine plays every configured station.
    case TNetMode::Udp: {
        udpFd_ = BindAny(SOCK_DGRAM, opt_.Port, error);
        if (udpFd_ < 0) return false;
        localPort_ = BoundPort(udpFd_);
        auto c = std::make_unique<TConn>();
        c->Fd = udpFd_;
        TConn* raw = c.get();
        // The output lambda keeps a raw TConn pointer. This stays valid because the unique_ptr in
        // conns_ fixes the object's address even when the vector grows.
        c->Engine = std::make_unique<TStationEngine>(
            cfg_, clock_, [this, raw](ByteSpan b) { Output(*raw, b); }, log_);
        conns_.push_back(std::move(c));
        return true;
    }
    }
    return false;
}

// Resolves the host on every attempt and tries only the first address. A resolve, socket or
// immediate connect failure schedules a retry after ReconnectMs. EINPROGRESS leaves the connect
// pending for Loop to finish on POLLOUT.
void TNetStations::ConnectClient(TConn& c) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(opt_.Port);
    const int r = ::getaddrinfo(opt_.Host.c_str(), port.c_str(), &hints, &found);
    if (r != 0 || !found) {
        Log("cannot resolve " + opt_.Host + ": " + ::gai_strerror(r));
        c.RetryAt = clock_.TickCount() + static_cast<std::uint32_t>(opt_.ReconnectMs);
        return;
    }
    c.Fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c.Fd >= 0) {
        const int one = 1;
        ::setsockopt(c.Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(c.Fd, found->ai_addr, found->ai_addrlen) != 0 && errno != EINPROGRESS) CloseFd(c.Fd);
    }
    ::freeaddrinfo(found);
    if (c.Fd < 0) {
        c.RetryAt = clock_.TickCount() + static_cast<std::uint32_t>(opt_.ReconnectMs);
        return;
    }
    // Flags and queued output are reset, and a fresh engine holding only this station is built, so
    // nothing carries over from the last connection.
    c.Connecting = true;
    c.Frozen = false;
    c.CloseAfterFlush = false;
    c.Out.clear();
    TConn* raw = &c;
    c.Engine = std::make_unique<TStationEngine>(
        OneStation(cfg_, c.Index), clock_, [this, raw](ByteSpan b) { Output(*raw, b); }, log_);
}

void TNetStations::CloseConn(TConn& c, const std::string& why) {
    if (c.Fd < 0) return;
    // A connection still connecting was never counted in connected_, so only completed ones are
    // subtracted.
    if (!c.Connecting) --connected_;
    Log((c.Station.empty() ? std::string("connection") : c.Station) + ": " + why);
    CloseFd(c.Fd);
    c.Connecting = false;
    c.Out.clear();
    // RetryAt matters only in client mode. Server connections closed here are erased at the end of
    // the round.
    c.RetryAt = clock_.TickCount() + static_cast<std::uint32_t>(opt_.ReconnectMs);
}

void TNetStations::Output(TConn& c, ByteSpan bytes) {
    if (c.Frozen || bytes.empty()) return;
    // Only whole frames count towards a mid-frame drop (not a lone ACK or DC1).
    if (opt_.DropMidFrameEvery > 0 && bytes.size() > 8 && ++framesSent_ % opt_.DropMidFrameEvery == 0) {
        c.Out.insert(c.Out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
        c.CloseAfterFlush = true;
        return;
    }
    c.Out.insert(c.Out.end(), bytes.begin(), bytes.end());
}

void TNetStations::Flush(TConn& c, std::uint32_t now) {
    if (c.Fd < 0 || c.Connecting || c.Out.empty()) return;
    // UDP sends the whole queue as one datagram to the last sender. Output produced before any
    // datagram arrived has no destination and is discarded.
    if (c.Fd == udpFd_) {
        if (c.PeerLen == 0) {
            c.Out.clear();
            return;
        }
        std::vector<std::uint8_t> d(c.Out.begin(), c.Out.end());
        c.Out.clear();
        ::sendto(c.Fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&c.Peer), c.PeerLen);
        return;
    }
    if (opt_.SlowSendMs > 0) {
        // Slow mode sends one byte once now reaches NextByteAt, using a signed difference that
        // survives tick wraparound. The next byte is due SlowSendMs later even if this send
        // failed.
        if (static_cast<std::int32_t>(now - c.NextByteAt) < 0) return;
        const std::uint8_t b = c.Out.front();
        if (::send(c.Fd, &b, 1, MSG_NOSIGNAL) == 1) c.Out.pop_front();
        c.NextByteAt = now + static_cast<std::uint32_t>(opt_.SlowSendMs);
        return;
    }
    // The deque is copied into a contiguous buffer for send. A partial send leaves the remainder
    // queued, EAGAIN keeps it all, and other errors close the connection.
    std::vector<std::uint8_t> d(c.Out.begin(), c.Out.end());
    const ssize_t n = ::send(c.Fd, d.data(), d.size(), MSG_NOSIGNAL);
    if (n > 0) c.Out.erase(c.Out.begin(), c.Out.begin() + n);
    else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) CloseConn(c, std::strerror(errno));
}

void TNetStations::Run(int stopFd) { Loop(stopFd); }

void TNetStations::Stop() {
    // The wake byte makes the current poll return so the loop sees stop_ at once.
    stop_ = true;
    if (wakeWrite_ >= 0) {
        const char b = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &b, 1);
    }
}

void TNetStations::Loop(int stopFd) {
    std::vector<pollfd> fds;
    std::vector<TConn*> owners;
    std::uint8_t buf[4096];
    // nextTick starts at now, so the engines tick in the first round.
    std::uint32_t nextTick = clock_.TickCount();
    while (!stop_) {
        const std::uint32_t now = clock_.TickCount();
        fds.clear();
        owners.clear();
        // Slot 0 is always the wake pipe and slot 1 is stopFd when given. The check after poll
        // relies on this order.
        fds.push_back({wakeRead_, POLLIN, 0});
        owners.push_back(nullptr);
        if (stopFd >= 0) {
            fds.push_back({stopFd, POLLIN, 0});
            owners.push_back(nullptr);
        }
        if (listenFd_ >= 0) {
            fds.push_back({listenFd_, POLLIN, 0});
            owners.push_back(nullptr);
        }
        bool slowPending = false;
        for (auto& c : conns_) {
            if (opt_.Mode == TNetMode::TcpClient && c->Fd < 0 && static_cast<std::int32_t>(now - c->RetryAt) >= 0)
                ConnectClient(*c);
            // Frozen connections are not polled at all, so whatever the server sends them stays
            // unread.
            if (c->Fd < 0 || c->Frozen) continue;
            short events = POLLIN;
            // POLLOUT is requested while connecting, to learn the result, and for queued output in
            // normal mode. Slow mode is paced by the poll timeout instead.
            if (c->Connecting || (!c->Out.empty() && opt_.SlowSendMs == 0)) events |= POLLOUT;
            if (!c->Out.empty() && opt_.SlowSendMs > 0) slowPending = true;
            fds.push_back({c->Fd, events, 0});
            owners.push_back(c.get());
        }
        // For example, with TickMs 50 the wait is 50 ms, or 5 ms while SlowSendMs 5 has bytes
        // pending. It is never below 1 ms.
        const int wait = slowPending ? std::min(opt_.SlowSendMs, opt_.TickMs) : opt_.TickMs;
        if (::poll(fds.data(), fds.size(), std::max(1, wait)) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            char drain[16];
            while (::read(wakeRead_, drain, sizeof drain) > 0) {
            }
        }
        if (stopFd >= 0 && (fds[1].revents & POLLIN)) break;
        const std::uint32_t t = clock_.TickCount();
        for (std::size_t i = 0; i < fds.size(); ++i) {
            TConn* c = owners[i];
            if (!c) {
                // An accepted connection gets an engine with the whole configuration. It is
                // appended to conns_ and polled from the next round, while this round's owners
                // pointers stay valid.
                if (fds[i].fd == listenFd_ && (fds[i].revents & POLLIN)) {
                    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (fd >= 0) {
                        auto conn = std::make_unique<TConn>();
                        conn->Fd = fd;
                        TConn* raw = conn.get();
                        conn->Engine = std::make_unique<TStationEngine>(
                            cfg_, clock_, [this, raw](ByteSpan b) { Output(*raw, b); }, log_);
                        conns_.push_back(std::move(conn));
                        ++connected_;
                        ++connects_;
                    }
                }
                continue;
            }
            if (c->Fd < 0) continue;
            const short re = fds[i].revents;
            if (c->Connecting) {
                if (!(re & (POLLOUT | POLLERR | POLLHUP))) continue;
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(c->Fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0) {
                    Log(c->Station + ": cannot connect to " + opt_.Host + ":" + std::to_string(opt_.Port) + ": " +
                        std::strerror(err));
                    CloseFd(c->Fd);
                    c->Connecting = false;
                    c->RetryAt = t + static_cast<std::uint32_t>(opt_.ReconnectMs);
                    continue;
                }
                c->Connecting = false;
                ++connected_;
                ++connects_;
                Log(c->Station + ": connected to " + opt_.Host + ":" + std::to_string(opt_.Port));
                // With Hello on, the station's current data is sent immediately. Under HalfOpen
                // the connection freezes once that output has been flushed.
                if (opt_.Hello) c->Engine->SendCurrent(c->Station);
                c->HelloDue = opt_.HalfOpen;
                continue;
            }
            if (re & POLLIN) {
                if (c->Fd == udpFd_) {
                    c->PeerLen = sizeof c->Peer;
                    // Every datagram overwrites Peer, so replies always go to the latest sender.
                    const ssize_t n = ::recvfrom(c->Fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&c->Peer),
                                                 &c->PeerLen);
                    if (n > 0) c->Engine->OnBytes(ByteSpan(buf, static_cast<std::size_t>(n)));
                } else {
                    const ssize_t n = ::recv(c->Fd, buf, sizeof buf, 0);
                    if (n > 0) {
                        c->Engine->OnBytes(ByteSpan(buf, static_cast<std::size_t>(n)));
                    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                        // A read of 0 means the server closed. EAGAIN, EWOULDBLOCK and EINTR are
                        // transient and keep the connection.
                        CloseConn(*c, n == 0 ? "closed by the server" : std::strerror(errno));
                        continue;
                    }
                }
            } else if (re & (POLLERR | POLLHUP)) {
                CloseConn(*c, "connection lost");
                continue;
            }
        }
        if (static_cast<std::int32_t>(t - nextTick) >= 0) {
            // nextTick is set from t rather than from the previous nextTick, so a late round does
            // not cause a burst of catch-up ticks.
            nextTick = t + static_cast<std::uint32_t>(opt_.TickMs);
            for (auto& c : conns_)
                if (c->Engine && c->Fd >= 0 && !c->Frozen && !c->Connecting) c->Engine->Tick();
        }
        for (auto& c : conns_) {
            // Flushing after the ticks lets output produced by a tick go out in the same round.
            Flush(*c, t);
            if (c->Fd >= 0 && c->Out.empty()) {
                // The connection closes only after the half frame has been written, so the server
                // sees a frame cut off.
                if (c->CloseAfterFlush) CloseConn(*c, "dropped the connection halfway through a frame");
                else if (c->HelloDue) {
                    // Half-open from here on: the server sees a connection that never answers.
                    c->HelloDue = false;
                    // The connection stays open but is no longer read, written or ticked.
                    c->Frozen = true;
                    Log(c->Station + ": half-open from now on");
                }
            }
        }
        // Server mode: connections the server closed are forgotten.
        if (opt_.Mode == TNetMode::TcpServer)
            std::erase_if(conns_, [](const std::unique_ptr<TConn>& c) { return c->Fd < 0; });
    }
}

} // namespace zk::sim
