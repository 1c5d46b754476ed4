#pragma once
// The socket layer of the IP handlers: one TCP connection (accepted or opened by us), a TCP
// listener and a UDP socket, all on an Asio io_context that an I/O thread runs. Events
// (bytes, closure, an accepted connection) are delivered on that thread and must be short:
// the handlers only push bytes into their receive buffer and wake the port's worker.
//
// A TCP link is shared between its owner (a handler) and the operations in flight on the
// I/O thread; Detach stops the events reaching the owner before it goes away.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace asio {
class io_context;
}

namespace zk {

class IoThread;

enum class TSocketState : std::uint8_t { Closed, Connecting, Connected };
const char* SocketStateName(TSocketState state);

// "a.b.c.d" for IPv4 and IPv4-mapped IPv6 peers, the usual text for other IPv6 ones.
std::string AddressText(const std::string& rawAddress);

// A station's address as the setup gives it: "0.0.0.0", "...." and empty mean none.
bool IpAddressMissing(const std::string& address);
// An address written as numbers (IPv4 or IPv6), which a datagram's sender can be compared
// with; a host name cannot.
bool IpAddressNumeric(const std::string& address);

// A TCP port number from the port record's text ("600"); nothing when it is not one.
std::optional<std::uint16_t> ParseIpPort(const std::string& text);

class TTcpLink : public std::enable_shared_from_this<TTcpLink> {
public:
    using OnBytes = std::function<void(std::span<const std::uint8_t>)>;
    using OnClosed = std::function<void(const std::string& reason)>;
    using OnSettled = std::function<void()>;

    // Queued output kept at most: a peer that stops reading (half-open) makes sends fail
    // instead of growing memory.
    static constexpr std::size_t kMaxQueuedOutput = 256 * 1024;
    // Bytes read at a time.
    static constexpr std::size_t kReadChunk = 4096;

    // A link not yet connected.
    static std::shared_ptr<TTcpLink> Create(IoThread& io);
    ~TTcpLink();

    // Starts connecting to host:port (a name, an IPv4 or an IPv6 literal); the state says
    // how it ends. The name is resolved on the I/O thread. `settled` is told (on the I/O
    // thread, once) when the connect has ended either way, so its owner need not watch it.
    void Connect(const std::string& host, std::uint16_t port, OnSettled settled = {});
    // Starts delivering bytes and the closure. Called once, after connecting or accepting.
    void Start(OnBytes onBytes, OnClosed onClosed);
    // No more events after it returns (waits for one in flight).
    void Detach();
    // Copies the bytes for sending; false when the link is not connected or too much is
    // still waiting to go out.
    bool Send(std::span<const std::uint8_t> bytes, std::string& error);
    void Close();
    // Reading stops while the owner holds more than it has read (a flood); Resume starts it
    // again.
    void PauseReading();
    void ResumeReading();
    bool ReadingPaused() const { return paused_.load(); }

    TSocketState State() const { return state_.load(); }
    // Why the link closed or failed to connect ("Connection refused", "closed by peer").
    std::string Reason() const;
    std::string PeerAddress() const;   // text form, see AddressText
    std::uint16_t LocalPort() const { return localPort_.load(); }

private:
    friend class TTcpListener;
    struct Impl;
    explicit TTcpLink(IoThread& io);
    void Adopted();   // an accepted socket: connected now
    void ReadMore();
    void WriteMore();
    void Fail(const std::string& reason);
    void Settled();   // the connect has ended: tells its owner once

    IoThread& io_;
    std::unique_ptr<Impl> impl_;
    std::atomic<TSocketState> state_{TSocketState::Closed};
    std::atomic<bool> paused_{false};
    std::atomic<std::uint16_t> localPort_{0};
    mutable std::mutex mutex_;   // reason, peer, callbacks, output queue
    std::string reason_;
    std::string peer_;
    OnBytes onBytes_;
    OnClosed onClosed_;
    OnSettled onSettled_;
    std::deque<std::vector<std::uint8_t>> output_;
    std::size_t queued_ = 0;
    bool writing_ = false;
    bool reading_ = false;
};

// Listens on a TCP port and hands over every accepted connection, already connected. The
// owner decides whether to keep it (the connection cap).
class TTcpListener {
public:
    using OnAccepted = std::function<void(std::shared_ptr<TTcpLink>)>;
    explicit TTcpListener(IoThread& io);
    ~TTcpListener();   // stops listening; no event after it

    // Listens on every address (IPv6 and IPv4 where the host has both). False with a reason.
    bool Listen(std::uint16_t port, OnAccepted onAccepted, std::string& error);
    void Stop();
    std::uint16_t Port() const { return port_; }
    bool Listening() const;

private:
    struct Impl;
    void AcceptNext();
    IoThread& io_;
    std::shared_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

// One UDP socket bound to a local port: datagrams in, datagrams out to any address.
class TUdpLink {
public:
    // Largest datagram taken in: the whole of it is handed on (in pieces, see OnDatagram).
    static constexpr std::size_t kMaxDatagram = 65536;
    // A datagram is handed on in pieces of at most this many bytes.
    static constexpr std::size_t kPiece = 1024;
    using OnDatagram = std::function<void(std::span<const std::uint8_t> piece, const std::string& from)>;

    explicit TUdpLink(IoThread& io);
    ~TUdpLink();

    // Binds to the port on every address (0: any free port). False with a reason.
    bool Open(std::uint16_t port, OnDatagram onDatagram, std::string& error);
    void Close();
    bool IsOpen() const;
    std::uint16_t LocalPort() const { return port_; }
    // Sends one datagram to host:port (a name or a literal); false with a reason.
    bool SendTo(const std::string& host, std::uint16_t port, std::span<const std::uint8_t> bytes, std::string& error);

private:
    struct Impl;
    void ReceiveMore();
    IoThread& io_;
    std::shared_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

} // namespace zk
