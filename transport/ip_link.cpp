/*
 * Runs TCP connections, a TCP listener and a UDP socket on an IoThread's io_context, where all
 * socket work happens; other threads only post to it or wait on it through RunSync. A TCP link
 * goes from Connecting (post, resolve, async_connect) to Connected in Adopted, and to Closed
 * through Fail or Close; every handler checks the atomic state first, so a link closed meanwhile
 * does nothing more. Reading is a chain of ReadMore calls and writing a chain of WriteMore calls
 * draining the queue that Send fills under mutex_. callbackMutex is held around the owner's
 * callbacks so that Detach can wait out one in flight. The listener and the UDP socket each start
 * their next accept or receive from the completion of the last, until their stopped or open flag
 * ends the loop.
 */
#include "transport/ip_link.h"

#include <asio.hpp>
#include <chrono>
#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/io_thread.h"

namespace zk {

using asio::ip::tcp;
using asio::ip::udp;

const char* SocketStateName(TSocketState state) {
    switch (state) {
    case TSocketState::Closed: return "Closed";
    case TSocketState::Connecting: return "Connecting";
    case TSocketState::Connected: return "Connected";
    }
    return "?";
}

namespace {

// Asio opens and accepts without close-on-exec; programs the server starts must not keep
// its ports.
void CloseOnExec(int fd) { if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

std::string TextOf(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

// Strips spaces and tabs only; an all-blank string gives an empty one.
std::string Trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// "[::1]" as users write IPv6 hosts in addresses.
std::string HostOf(const std::string& address) {
    std::string h = Trimmed(address);
    // The brackets go only when both are present around something: "[::1]" gives "::1", while "[]"
    // stays as it is.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return h;
}

} // namespace

// A text that is no address literal, such as a host name, comes back as given, untrimmed.
std::string AddressText(const std::string& rawAddress) {
    std::error_code ec;
    const auto a = asio::ip::make_address(HostOf(rawAddress), ec);
    return ec ? rawAddress : TextOf(a);
}

bool IpAddressMissing(const std::string& address) {
    const std::string t = Trimmed(address);
    return t.empty() || t == "0.0.0.0" || t == "....";
}

bool IpAddressNumeric(const std::string& address) {
    return !IpAddressMissing(address) && (address.find_first_not_of("0123456789.") == std::string::npos ||
                                          address.find(':') != std::string::npos);
}

// Only a whole decimal number within 0..65535 after trimming is accepted: " 600 " gives 600, while
// "600x", "-1" and "70000" give nothing.
std::optional<std::uint16_t> ParseIpPort(const std::string& text) {
    const std::string t = Trimmed(text);
    unsigned v = 0;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || p != t.data() + t.size() || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

// ---------------------------------------------------------------------------------------- TCP

struct TTcpLink::Impl {
    explicit Impl(asio::io_context& c) : socket(c), resolver(c) {}
    tcp::socket socket;
    tcp::resolver resolver;
    // The single read buffer; reading_ keeps one read in flight at a time, so no two reads fill it
    // together.
    std::array<std::uint8_t, kReadChunk> buffer{};
    std::mutex callbackMutex;   // held while an event runs, so Detach can wait it out
};

TTcpLink::TTcpLink(IoThread& io) : io_(io), impl_(std::make_unique<Impl>(io.Context())) {}

// Handlers capture a shared_ptr to the link, so this runs only once none of them holds it any
// more.
TTcpLink::~TTcpLink() {
    std::error_code ec;
    impl_->socket.close(ec);
}

std::shared_ptr<TTcpLink> TTcpLink::Create(IoThread& io) {
    // Not make_shared, since the constructor is private; the link must live in a shared_ptr
    // because its handlers call shared_from_this.
    return std::shared_ptr<TTcpLink>(new TTcpLink(io));
}

std::string TTcpLink::Reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
}

std::string TTcpLink::PeerAddress() const {
    std::lock_guard lock(mutex_);
    return peer_;
}

// Records peer and local port (0 when the local endpoint cannot be read) and turns off Nagle's
// delay so small frames leave at once; Connected is published last.
void TTcpLink::Adopted() {
    CloseOnExec(impl_->socket.native_handle());
    std::error_code ec;
    const auto remote = impl_->socket.remote_endpoint(ec);
    const auto local = impl_->socket.local_endpoint(ec);
    {
        std::lock_guard lock(mutex_);
        if (!ec) peer_ = TextOf(remote.address());
    }
    localPort_ = ec ? 0 : local.port();
    impl_->socket.set_option(tcp::no_delay(true), ec);
    {
        std::lock_guard lock(mutex_);
        state_ = TSocketState::Connected;
    }
}

void TTcpLink::Settled() {
    // I/O thread.
    std::lock_guard lock(impl_->callbackMutex);
    // exchange empties onSettled_ before the call, so the owner is told at most once, whichever
    // handler gets here.
    if (OnSettled settled = std::exchange(onSettled_, nullptr)) settled();
}

void TTcpLink::Connect(const std::string& host, std::uint16_t port, OnSettled settled) {
    // Reason and peer of an earlier attempt are cleared, so Reason reports only this connect.
    state_ = TSocketState::Connecting;
    {
        std::lock_guard lock(mutex_);
        reason_.clear();
        peer_.clear();
    }
    {
        std::lock_guard lock(impl_->callbackMutex);
        onSettled_ = std::move(settled);
    }
    auto self = shared_from_this();
    const std::string h = HostOf(host);
    // From here on everything runs on the I/O thread; each step first checks the link is still
    // Connecting, so a Close in between stops the chain quietly.
    asio::post(io_.Context(), [self, h, port] {
        if (self->state_ != TSocketState::Connecting) return;   // closed meanwhile
        self->impl_->resolver.async_resolve(
            h, std::to_string(port), [self](const std::error_code& ec, tcp::resolver::results_type results) {
                if (self->state_ != TSocketState::Connecting) return;
                if (ec) {
                    self->Fail("cannot resolve address: " + ec.message());
                    return self->Settled();
                }
                // async_connect tries the resolved endpoints in turn and ends with the first that
                // accepts, or with an error once none has.
                asio::async_connect(self->impl_->socket, results,
                                    [self](const std::error_code& e, const tcp::endpoint&) {
                                        if (self->state_ != TSocketState::Connecting) return;
                                        if (e) self->Fail(e.message());
                                        else self->Adopted();
                                        self->Settled();
                                    });
            });
    });
}

void TTcpLink::Start(OnBytes onBytes, OnClosed onClosed) {
    {
        std::lock_guard lock(impl_->callbackMutex);
        onBytes_ = std::move(onBytes);
        onClosed_ = std::move(onClosed);
    }
    auto self = shared_from_this();
    // The first read is posted so that it starts on the I/O thread.
    asio::post(io_.Context(), [self] { self->ReadMore(); });
}

void TTcpLink::Detach() {
    std::lock_guard lock(impl_->callbackMutex);
    onBytes_ = nullptr;
    onClosed_ = nullptr;
    onSettled_ = nullptr;
}

void TTcpLink::ReadMore() {
    // I/O thread.
    if (state_ != TSocketState::Connected || reading_ || paused_) return;
    reading_ = true;
    auto self = shared_from_this();
    impl_->socket.async_read_some(asio::buffer(impl_->buffer), [self](const std::error_code& ec, std::size_t n) {
        self->reading_ = false;
        // Bytes that arrive together with an error, such as the last ones before the peer closes,
        // are delivered before the link fails.
        if (n > 0) {
            std::lock_guard lock(self->impl_->callbackMutex);
            if (self->onBytes_) self->onBytes_(std::span<const std::uint8_t>(self->impl_->buffer.data(), n));
        }
        if (ec) {
            // A read ended by Close also arrives here, but Fail then finds the state already
            // Closed and reports nothing.
            self->Fail(ec == asio::error::eof ? std::string("closed by peer") : ec.message());
            return;
        }
        self->ReadMore();
    });
}

void TTcpLink::PauseReading() { paused_ = true; }

void TTcpLink::ResumeReading() {
    // Only a link that was paused restarts reading, so resuming twice posts no second chain.
    if (!paused_.exchange(false)) return;
    auto self = shared_from_this();
    asio::post(io_.Context(), [self] { self->ReadMore(); });
}

bool TTcpLink::Send(std::span<const std::uint8_t> bytes, std::string& error) {
    if (state_ != TSocketState::Connected) {
        error = "not connected";
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        // The cap counts bytes queued but not yet written: with 260000 queued, an 8000-byte send
        // would make 268000 > 262144 and fails, leaving the queue unchanged.
        if (queued_ + bytes.size() > kMaxQueuedOutput) {
            error = "peer does not read: " + std::to_string(queued_) + " bytes still waiting to go out";
            return false;
        }
        // The bytes are copied, so the caller's buffer may go as soon as Send returns.
        output_.emplace_back(bytes.begin(), bytes.end());
        queued_ += bytes.size();
    }
    auto self = shared_from_this();
    asio::post(io_.Context(), [self] { self->WriteMore(); });
    return true;
}

void TTcpLink::WriteMore() {
    // I/O thread.
    std::vector<std::uint8_t>* front = nullptr;
    {
        std::lock_guard lock(mutex_);
        // writing_ keeps one write in flight, always from the front; appending to a deque leaves
        // that element where it is while Send adds behind it.
        if (writing_ || output_.empty() || state_ != TSocketState::Connected) return;
        writing_ = true;
        front = &output_.front();
    }
    auto self = shared_from_this();
    asio::async_write(impl_->socket, asio::buffer(*front), [self](const std::error_code& ec, std::size_t) {
        {
            std::lock_guard lock(self->mutex_);
            self->writing_ = false;
            // Fail may have emptied the queue meanwhile, so the front is removed only if one is
            // left.
            if (!self->output_.empty()) {
                self->queued_ -= self->output_.front().size();
                self->output_.pop_front();
            }
        }
        if (ec) return self->Fail(ec.message());
        self->WriteMore();
    });
}

void TTcpLink::Fail(const std::string& reason) {
    // I/O thread.
    TSocketState was;
    {
        std::lock_guard lock(mutex_);
        // The first reason wins: after Close has set "closed", errors caused by the closing do not
        // replace it. Queued output is dropped with the link.
        was = state_.exchange(TSocketState::Closed);
        if (reason_.empty()) reason_ = reason;
        output_.clear();
        queued_ = 0;
    }
    std::error_code ec;
    impl_->socket.close(ec);
    // onClosed runs only on the change into Closed, so the owner hears of a closure once, and not
    // at all for one it made with Close.
    if (was == TSocketState::Closed) return;
    std::lock_guard lock(impl_->callbackMutex);
    if (onClosed_) onClosed_(reason);
}

void TTcpLink::Close() {
    auto self = shared_from_this();
    TSocketState was;
    {
        std::lock_guard lock(mutex_);
        if (reason_.empty()) reason_ = "closed";
        was = state_.exchange(TSocketState::Closed);
    }
    if (was == TSocketState::Closed) return;
    // Only the state and reason change on the calling thread; the resolver and socket are touched
    // on the I/O thread alone.
    asio::post(io_.Context(), [self] {
        std::error_code ec;
        // Cancelling the resolver ends a connect still resolving; closing the socket ends pending
        // reads and writes with operation_aborted.
        self->impl_->resolver.cancel();
        self->impl_->socket.shutdown(tcp::socket::shutdown_both, ec);
        self->impl_->socket.close(ec);
    });
}

// ---------------------------------------------------------------------------------------- listener

struct TTcpListener::Impl {
    explicit Impl(asio::io_context& c) : acceptor(c) {}
    tcp::acceptor acceptor;
    std::mutex mutex;
    OnAccepted onAccepted;
    std::atomic<bool> stopped{false};
};

TTcpListener::TTcpListener(IoThread& io) : io_(io), impl_(std::make_shared<Impl>(io.Context())) {}

TTcpListener::~TTcpListener() { Stop(); }

bool TTcpListener::Listen(std::uint16_t port, OnAccepted onAccepted, std::string& error) {
    bool ok = false;
    io_.RunSync([&] {
        std::error_code ec;
        auto& a = impl_->acceptor;
        // One socket for IPv6 and IPv4 where the host allows it; IPv4 alone otherwise.
        for (const bool v6 : {true, false}) {
            ec.clear();
            a.open(v6 ? tcp::v6() : tcp::v4(), ec);
            if (ec) continue;
            CloseOnExec(a.native_handle());
            // With v6_only off, the IPv6 socket also takes IPv4 connections, as mapped addresses.
            if (v6) a.set_option(asio::ip::v6_only(false), ec);
            // reuse_address lets a restarted server bind the port while old connections still
            // linger in TIME_WAIT.
            a.set_option(tcp::acceptor::reuse_address(true), ec);
            a.bind(tcp::endpoint(v6 ? tcp::v6() : tcp::v4(), port), ec);
            if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
            if (!ec) break;
            std::error_code ignored;
            // A family that fails to bind or listen is closed before the next is tried; the error
            // reported is that of the last try.
            a.close(ignored);
        }
        if (ec) {
            error = ec.message();
            return;
        }
        // With port 0 the system picks the port; the one actually bound is recorded.
        port_ = a.local_endpoint(ec).port();
        {
            std::lock_guard lock(impl_->mutex);
            impl_->onAccepted = std::move(onAccepted);
        }
        impl_->stopped = false;
        ok = true;
        AcceptNext();
    });
    return ok;
}

void TTcpListener::AcceptNext() {
    auto impl = impl_;
    IoThread* io = &io_;
    // Each accept gets a fresh link whose socket the acceptor fills; Adopted makes it Connected
    // before onAccepted sees it.
    auto link = TTcpLink::Create(io_);
    impl->acceptor.async_accept(link->impl_->socket, [impl, io, link, this](const std::error_code& ec) {
        if (impl->stopped) return;
        if (!ec) {
            link->Adopted();
            std::lock_guard lock(impl->mutex);
            if (impl->onAccepted) impl->onAccepted(link);
        } else if (ec == asio::error::operation_aborted) {
            return;
        }
        // Out of descriptors and the like: the listener goes on, a little later.
        if (ec && ec != asio::error::connection_aborted) {
            auto timer = std::make_shared<asio::steady_timer>(io->Context(), std::chrono::milliseconds(100));
            timer->async_wait([timer, impl, this](const std::error_code&) {
                if (!impl->stopped) AcceptNext();
            });
            return;
        }
        AcceptNext();
    });
}

void TTcpListener::Stop() {
    io_.RunSync([&] {
        // stopped is set before closing, so the aborted accept and any pending retry timer end
        // without starting another.
        impl_->stopped = true;
        std::error_code ec;
        impl_->acceptor.close(ec);
        std::lock_guard lock(impl_->mutex);
        impl_->onAccepted = nullptr;
    });
}

bool TTcpListener::Listening() const { return !impl_->stopped && impl_->acceptor.is_open(); }

// ---------------------------------------------------------------------------------------- UDP

struct TUdpLink::Impl {
    explicit Impl(asio::io_context& c) : socket(c), resolver(c) {}
    udp::socket socket;
    udp::resolver resolver;
    udp::endpoint from;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kMaxDatagram);
    std::mutex mutex;
    OnDatagram onDatagram;
    std::atomic<bool> open{false};
};

TUdpLink::TUdpLink(IoThread& io) : io_(io), impl_(std::make_shared<Impl>(io.Context())) {}

TUdpLink::~TUdpLink() { Close(); }

bool TUdpLink::Open(std::uint16_t port, OnDatagram onDatagram, std::string& error) {
    bool ok = false;
    io_.RunSync([&] {
        std::error_code ec;
        auto& s = impl_->socket;
        // A socket already open is closed first, so Open may be called again to bind anew.
        if (s.is_open()) s.close(ec);
        for (const bool v6 : {true, false}) {
            ec.clear();
            s.open(v6 ? udp::v6() : udp::v4(), ec);
            if (ec) continue;
            CloseOnExec(s.native_handle());
            if (v6) s.set_option(asio::ip::v6_only(false), ec);
            // broadcast allows SendTo to reach broadcast addresses.
            s.set_option(asio::socket_base::broadcast(true), ec);
            s.bind(udp::endpoint(v6 ? udp::v6() : udp::v4(), port), ec);
            if (!ec) break;
            std::error_code ignored;
            s.close(ignored);
        }
        if (ec) {
            error = ec.message();
            return;
        }
        port_ = s.local_endpoint(ec).port();
        {
            std::lock_guard lock(impl_->mutex);
            impl_->onDatagram = std::move(onDatagram);
        }
        impl_->open = true;
        ok = true;
        ReceiveMore();
    });
    return ok;
}

void TUdpLink::ReceiveMore() {
    auto impl = impl_;
    impl->socket.async_receive_from(asio::buffer(impl->buffer), impl->from,
                                    [impl, this](const std::error_code& ec, std::size_t n) {
                                        // Once the link is closed the loop ends; any other receive
                                        // error is passed over and the next receive starts.
                                        if (!impl->open || ec == asio::error::operation_aborted) return;
                                        if (!ec && n > 0) {
                                            const std::string from = TextOf(impl->from.address());
                                            std::lock_guard lock(impl->mutex);
                                            // A datagram goes on in pieces sharing one sender
                                            // text: 2500 bytes give pieces of 1024, 1024 and 452.
                                            for (std::size_t at = 0; at < n && impl->onDatagram; at += kPiece)
                                                impl->onDatagram(std::span<const std::uint8_t>(
                                                                     impl->buffer.data() + at, std::min(kPiece, n - at)),
                                                                 from);
                                        }
                                        ReceiveMore();
                                    });
}

void TUdpLink::Close() {
    io_.RunSync([&] {
        // open falls first, so the receive completion that closing causes returns without starting
        // another.
        impl_->open = false;
        std::error_code ec;
        impl_->socket.close(ec);
        std::lock_guard lock(impl_->mutex);
        impl_->onDatagram = nullptr;
    });
}

bool TUdpLink::IsOpen() const { return impl_->open; }

bool TUdpLink::SendTo(const std::string& host, std::uint16_t port, std::span<const std::uint8_t> bytes,
                      std::string& error) {
    if (!impl_->open) {
        error = "socket not open";
        return false;
    }
    // Resolving and sending on the I/O thread keeps the socket to one thread; a datagram
    // send does not block.
    bool ok = false;
    io_.RunSync([&] {
        std::error_code ec;
        udp::endpoint to;
        // A numeric address is used as it stands; only a name goes through the resolver, and its
        // first result is taken.
        const auto addr = asio::ip::make_address(HostOf(host), ec);
        if (!ec) {
            to = udp::endpoint(addr, port);
        } else {
            ec.clear();
            auto results = impl_->resolver.resolve(HostOf(host), std::to_string(port), ec);
            if (ec || results.empty()) {
                error = "cannot resolve address: " + (ec ? ec.message() : std::string("no address"));
                return;
            }
            to = *results.begin();
        }
        // A v4 destination from a dual-stack socket goes as a mapped address.
        if (to.address().is_v4() && impl_->socket.local_endpoint(ec).address().is_v6())
            to = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), port);
        impl_->socket.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
        if (ec) error = ec.message();
        else ok = true;
    });
    return ok;
}

} // namespace zk
