#pragma once
// The IP handlers. TBaseHlr frames a message in memory and hands it to its socket in one
// send, logs a station in by RLP message, and reads only frames that have fully arrived, so
// a peer that stops halfway through a frame never holds up the port's worker. TSocketHlr
// works over one TCP connection: one accepted by the port's listener, or one it opens
// itself to the station's IpAddress. TVirtualHlr is the handler of a VIRTUAL port: over
// UDP it sends and receives datagrams on the port's LocalPort; over TCP the connections
// belong to the port's monitor sockets and it carries no traffic of its own.
//
// What takes time is written as link tasks: a connect waits for its socket in pauses of the
// handler's time, a send's IpSendDelay and the pause after a failed send are pauses, and a
// read or a login's answer waits for bytes until a whole frame is there. The port's passes
// take each task on when its time or its bytes come.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/setup_records.h"
#include "platform/io_thread.h"
#include "transport/ip_link.h"
#include "transport/rlp_hlr.h"

namespace zk {

class TBaseHlr : public TRLPHlr {
public:
    TBaseHlr(const TComSetup& setup, std::string portName, IoThread& io, HlrTime time = {},
             MessageNumbers* numbers = nullptr);

    // Unread bytes a socket handler holds at most before it stops reading from its peer: the
    // longest frame (a 64 KiB body with every byte stuffed) fits, so that much without a
    // whole frame in it is no frame at all.
    static constexpr std::size_t kMaxUnread = 2 * 65536 + 1024;

    bool SetStation(const TStationSetup& station, const std::string& address, std::int32_t timeoutMs,
                    const std::string& connectString) override;
    bool HasActivity() override { return false; }
    // Feeds what has arrived into the message scanner; true only when a whole frame or a
    // whole ALERT report is ready, so the read that follows never waits.
    bool CheckMessage() override;
    // The ready message, at once; 11 "TIMEOUT" (without waiting) when none is ready.
    std::uint8_t ReadMessage(std::string& dest, std::string& src, std::uint32_t& msgNo, std::vector<std::uint8_t>& body);
    // The frame goes out in one send, IpSendDelay after it was asked for; a failed send
    // holds the link 2 s, so a station that has gone is not sent to again at once.
    TLinkTask<std::uint8_t> SendTask(std::string dest, std::string src, std::vector<std::uint8_t> body,
                                     std::uint32_t msgNo, bool checkCTS, bool bertPattern) override;
    // Waits up to `timeoutMs` (none at 0 or less) for a whole frame or ALERT report, then
    // reads it. The wait has one end whatever the peer sends: bytes that make no frame do
    // not prolong it.
    TLinkTask<std::uint8_t> ReadTask(std::int32_t timeoutMs, TReceivedFrame& frame) override;
    // True once a whole message is ready (CheckMessage); false when `ms` passed first, on an
    // abort, or when the device is gone.
    TLinkTask<bool> WholeMessageWithin(std::uint32_t ms);
    // The station's login by RLP message when its record asks for one.
    virtual TLinkTask<bool> LoginTask();
    virtual TLinkTask<bool> LogoutTask();
    // Whether the frame just read came from the station's own address (a shared datagram
    // port hears every sender); a connection of its own has only the station at its end.
    virtual bool ReadFromStation() { return true; }
    // Sends the bytes as they are, counted and shown to the Protocol Analyzer; a failed send
    // is reported under the handler's own prefix (WritePortErrorPrefix).
    bool WritePort(std::span<const std::uint8_t> bytes) override;

    // Whether the next message can be read at once (see CheckMessage).
    bool MessageComplete() { return CheckMessage(); }
    // What the peer sent since its last whole frame that checked (or ALERT report): junk
    // skipped and the frame in progress. Only the worker reads it.
    std::size_t BytesWithoutMessage() const { return scanner_.BytesWithoutMessage(); }
    // The message just read came from a station of the setup.
    void MessageAccepted() { scanner_.MessageAccepted(); }

    TStationSetup Station;
    std::string Address;
    std::int32_t ReplyTimeoutMs = 60000;
    std::string RemoteIP = "0.0.0.0";
    // The server's own unit name: the sender of the login.
    std::string MasterId = "ZKRTU";

protected:
    // One send of the whole frame; false with the reason in `error`.
    virtual bool SendFrame(std::span<const std::uint8_t> frame, std::string& error) = 0;
    // What a failed WritePort's status message starts with.
    virtual const char* WritePortErrorPrefix() const = 0;
    // "WriteMessage - " etc. are prefixed by the caller.
    void SocketError(const std::string& prefix, const std::string& what);
    IoThread& Io;

private:
    rlp::MessageScanner scanner_;
    std::uint32_t scannedGeneration_ = 0;
};

class TSocketHlr : public TBaseHlr {
public:
    // `accepted`: a connection of the port's listener (then the handler never dials); null: the
    // handler opens its own connection to the station on Connect.
    TSocketHlr(const TComSetup& setup, std::string portName, IoThread& io, std::shared_ptr<TTcpLink> accepted,
               HlrTime time = {}, MessageNumbers* numbers = nullptr);
    ~TSocketHlr() override;

    bool SetStation(const TStationSetup& station, const std::string& address, std::int32_t timeoutMs,
                    const std::string& connectString) override;
    bool IsOpen() override { return LineUp(); }
    bool Initialize() override;
    // Opens the connection of its own (an accepted one is there already) and logs in. The
    // socket connects on the I/O thread; the task looks at it every kConnectLookMs of the
    // handler's time until ConnectTimeout, and the connect's end wakes the port.
    TLinkTask<bool> ConnectTask() override;
    static constexpr std::uint32_t kConnectLookMs = 10;
    bool LineUp() override;
    bool OpenPort() override { return LineUp(); }
    bool ClosePort() override;
    void PrepareLine() override;

    bool IsAccepted() const { return accepted_; }
    // The connection is gone (peer closed, error, or we closed it).
    bool Closed() const;
    std::string PeerIP() const;
    std::string CloseReason() const;
    TTcpLink* Link() { return link_.get(); }
    // The last connect of its own came to nothing: there was no connection to end.
    bool ConnectFailed() const { return connectFailed_; }
    // Where bytes of the connection go besides the receive buffer: the worker's wake-up.
    void SetWake(std::function<void()> wake) { wake_ = std::move(wake); }
    // Called on the I/O thread when the connection closes.
    void SetOnClosed(std::function<void()> closed) { onClosed_ = std::move(closed); }
    // Starts reading an accepted connection (after the owner has set its callbacks).
    void StartAccepted();

protected:
    bool DisConnect() override;
    bool SendFrame(std::span<const std::uint8_t> frame, std::string& error) override;
    const char* WritePortErrorPrefix() const override { return "SocketHlr.WritePort - "; }

private:
    void Attach();
    bool accepted_;
    std::shared_ptr<TTcpLink> link_;
    std::function<void()> wake_;
    std::function<void()> onClosed_;
    std::string peer_;
    bool connectFailed_ = false;
};

class TVirtualHlr : public TBaseHlr {
public:
    TVirtualHlr(const TComSetup& setup, std::string portName, IoThread& io, HlrTime time = {},
                MessageNumbers* numbers = nullptr);
    ~TVirtualHlr() override;

    bool SetStation(const TStationSetup& station, const std::string& address, std::int32_t timeoutMs,
                    const std::string& connectString) override;
    bool IsOpen() override { return LineUp(); }
    bool Initialize() override;
    TLinkTask<bool> ConnectTask() override;
    bool LineUp() override;
    // Binds the UDP socket; a port that cannot be bound is reported. This call (the port's
    // start, the window's reopen) returns at once; the task, which a connect of the
    // passes runs, then holds the link 2 s, so that the passes that try it again do not
    // fill the status page.
    bool OpenPort() override { return BindUdp(); }
    TLinkTask<bool> OpenPortTask();
    bool ClosePort() override;

    std::uint16_t LocalPortNumber() const { return udpLink_ ? udpLink_->LocalPort() : 0; }

    // The address the last datagram came from.
    std::string LastSender() const;
    // The address the bytes just read came from, to check a message against its station's
    // address. Nothing when datagrams of different senders were unread together, so their
    // frames cannot be told apart: a forger's datagram cannot borrow a station's address.
    std::optional<std::string> SenderOfRead() override;
    bool ReadFromStation() override;

protected:
    bool DisConnect() override;
    bool SendFrame(std::span<const std::uint8_t> frame, std::string& error) override;
    const char* WritePortErrorPrefix() const override { return "Write Port - "; }

private:
    // Binds the UDP socket at once; false with the reason in `error`.
    bool OpenUdp(std::string& error);
    // OpenUdp, and a status line when it fails.
    bool BindUdp();
    bool udp_ = false;
    bool tcp_ = false;
    std::unique_ptr<TUdpLink> udpLink_;
    mutable std::mutex senderMutex_;
    std::string lastSender_;
    bool mixedSenders_ = false;   // datagrams of several senders wait unread together
};

class TLinkFactory;
// The VIRTUAL (TCP or UDP) and SOCKET port types of the standard link factory.
void AddIpLinks(TLinkFactory& factory);

// Lower-cased protocol of a port record: "udp", "tcp" or what else it says.
std::string IpProtocol(const TComSetup& setup);

} // namespace zk
