#pragma once
// Serial ports. ISerialPort is what a port handler needs of a port; SerialPort implements it
// on POSIX termios and the modem-control ioctls, delivering received bytes on an IoThread.
// Works on real UARTs, USB adapters and ptys (where the modem lines simply read as off).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/com_port_map.h"
#include "platform/line_channel.h"

namespace zk {

class IoThread;

enum class FlowControl : std::uint8_t {
    None,
    RtsCts,   // use RTS, require CTS
    DtrDsr,   // use DTR, require DSR
};

struct ModemLines {
    bool Cts = false;
    bool Dsr = false;
    bool Ri = false;
    bool Dcd = false;
    // Breaks the line has received, as a running count: only a change means anything.
    std::uint32_t Breaks = 0;
};

// Output held back waiting for a line (hardware flow control).
struct FlowHold {
    bool Cts = false;
    bool Dsr = false;
    bool Dcd = false;
};

// Line error bits reported by LastLineError.
enum LineError : int {
    kLineOverrun = 0x02,
    kLineParity = 0x04,
    kLineFraming = 0x08,
    kLineBreak = 0x10,
    kLineBufferOverrun = 0x01,
};

class ISerialPort {
public:
    // Received bytes, on the I/O thread. The span is valid only during the call.
    using DataHandler = std::function<void(std::span<const std::uint8_t>)>;
    // The device failed for good (unplugged adapter, pty whose other end closed): errno value
    // and its text, once, on the I/O thread. The port has already let go of the descriptor,
    // so the device node is free to come back; Reopen opens it again.
    using ErrorHandler = std::function<void(int code, const std::string& text)>;
    // The modem's input lines changed (ring, carrier, DSR, CTS): the new state, on the I/O
    // thread. Called once with the state when the handler is set.
    using LineHandler = std::function<void(const ModemLines&)>;

    virtual ~ISerialPort() = default;

    virtual void SetComNumber(int comNumber) = 0;
    virtual int ComNumber() const = 0;
    virtual std::string Device() const = 0;

    // Opens the device of the port number with the settings made so far. A failure is
    // reported as a status line naming port and device; the port stays closed.
    virtual bool Open() = 0;
    // Open without the status line on failure: the retries after a device was lost would
    // otherwise repeat the same line every few seconds.
    virtual bool Reopen() { return Open(); }
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;

    // Settings are kept while closed and applied on Open.
    virtual bool SetBaud(std::uint32_t baud) = 0;
    virtual std::uint32_t Baud() const = 0;
    virtual void SetFlowControl(FlowControl flow) = 0;
    virtual void SetDtr(bool on) = 0;
    virtual void SetRts(bool on) = 0;

    virtual ModemLines Lines() = 0;
    virtual FlowHold Hold() = 0;

    // Writes the whole block unless the output stays blocked for timeoutMs or the port
    // fails; returns the number of bytes accepted by the driver. A write that finds the
    // device gone reports it through the error handler before it returns.
    virtual std::size_t Write(std::span<const std::uint8_t> bytes, std::uint32_t timeoutMs) = 0;
    // Whether bytes written are still queued in the driver, not yet on the line: a radio is
    // unkeyed only once they have left. A port with no driver queue has none.
    virtual bool OutputPending() { return false; }
    virtual std::size_t OutputFree() = 0;
    // Line errors (LineError bits) since the last call; 0 when none or unknown.
    virtual int LastLineError() = 0;
    virtual void FlushInput() = 0;
    virtual void FlushOutput() = 0;

    // Set with an empty function to detach. Returns only when no handler call is running,
    // so the owner of the handler may go away afterwards.
    virtual void SetDataHandler(DataHandler handler) = 0;
    virtual void SetErrorHandler(ErrorHandler handler) = 0;
    // Watches the input lines while set (a port without lines never calls it). Same
    // detaching rule as SetDataHandler.
    virtual void SetLineHandler(LineHandler) {}

    void PutByte(std::uint8_t b, std::uint32_t timeoutMs) { Write({&b, 1}, timeoutMs); }
};

// Nominal driver output buffer, for OutputFree (the kernel does not report its size).
inline constexpr std::size_t kSerialOutputBuffer = 4096;

class SerialPort final : public ISerialPort {
public:
    // `status` receives the lines for the operator (open failures); may be empty.
    SerialPort(IoThread& io, ComPortMap map, std::function<void(const std::string&)> status = {});
    ~SerialPort() override;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    void SetComNumber(int comNumber) override;
    int ComNumber() const override;
    std::string Device() const override;

    bool Open() override;
    bool Reopen() override;
    void Close() override;
    bool IsOpen() const override;

    bool SetBaud(std::uint32_t baud) override;
    std::uint32_t Baud() const override;
    void SetFlowControl(FlowControl flow) override;
    void SetDtr(bool on) override;
    void SetRts(bool on) override;

    ModemLines Lines() override;
    FlowHold Hold() override;

    std::size_t Write(std::span<const std::uint8_t> bytes, std::uint32_t timeoutMs) override;
    bool OutputPending() override;
    std::size_t OutputFree() override;
    int LastLineError() override;
    void FlushInput() override;
    void FlushOutput() override;

    void SetDataHandler(DataHandler handler) override;
    void SetErrorHandler(ErrorHandler handler) override;
    // Samples the lines every LineWatchMs on the I/O thread: the kernel's TIOCMIWAIT would
    // need a blocked thread per port and does not exist on ptys, whose lines come from the
    // line channel.
    void SetLineHandler(LineHandler handler) override;
    static constexpr int LineWatchMs = 50;

    // Whether `baud` is a rate the termios layer knows.
    static bool SupportedBaud(std::uint32_t baud);

private:
    struct Reader;
    struct LineWatch;
    bool OpenDevice(bool report);
    // I/O thread: closes the reader's descriptor and tells the error handler, once per open.
    void Lose(const std::shared_ptr<Reader>& reader, int err);
    bool ApplySettings();
    void ApplyModemOutputs();

    IoThread& io_;
    ComPortMap map_;
    std::function<void(const std::string&)> status_;

    mutable std::mutex mutex_;   // guards the settings and fd_ against Open/Close from other threads
    int comNumber_ = 0;
    std::uint32_t baud_ = 9600;
    FlowControl flow_ = FlowControl::None;
    bool dtr_ = false;
    bool rts_ = false;
    int fd_ = -1;   // owned by reader_ while open
    std::shared_ptr<Reader> reader_;
    DataHandler onData_;
    ErrorHandler onError_;
    int icountBase_[5] = {};
    // The device has no modem lines (a pty): they travel through the simulator's socket.
    std::unique_ptr<LineChannel> channel_;
    std::shared_ptr<LineWatch> watch_;
};

} // namespace zk
