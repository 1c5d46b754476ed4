#pragma once
// TComHlr: the base of every port handler. It owns the configuration of its port for the
// port's type (direct wire, radio, modem), moves received bytes into the receive buffer
// (TInputRLPRx), writes bytes out, and carries the time-out and abort machinery on which all
// link reading rests. Statistics and trace lines go to a TRLPInfo callback object.
//
// Threads: DataAvail runs on the I/O thread of the serial port and only pushes into the
// receive buffer; everything else runs on the port's worker thread.
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/setup_records.h"
#include "platform/clock.h"
#include "platform/serial_port.h"
#include "protocol/rlp_frame.h"
#include "transport/link_capabilities.h"
#include "transport/link_task.h"

namespace zk {

// Port types: positions in the port type list.
enum PortTypeCode : std::uint8_t {
    kPortNotUsed = 0,
    kPortDirect = 1,
    kPortRadio = 2,
    kPortModem = 3,
    kPortVirtual = 4,
    kPortSmsModem = 5,
    kPortSocket = 6,
};

// Modem control line whose active state matters.
enum LineSelectCode : std::uint8_t {
    kLineNone = 0,
    kLineCts = 1,
    kLineDsr = 2,
    kLineRing = 3,
    kLineCd = 4,
};

// Status callbacks of a port handler; the monitor's status object derives from it.
// Trace and Log may be called from the I/O thread (DataAvail) as well as the worker thread.
class TRLPInfo : public rlp::ProbeCounters {
public:
    TRLPInfo();
    virtual ~TRLPInfo() = default;

    virtual void ResetCounters();
    virtual void ResetBert();
    virtual void Trace(const std::string& text);
    virtual void Log(const std::string& text);
    virtual void RxTotal(const std::string& station);
    virtual void RxBad(const std::string& station);
    virtual void RxCount(const std::string& station);
    virtual void TxCount(const std::string& station);
    virtual void TxBad(const std::string& station);
    virtual void TxRepeat(const std::string& a, const std::string& b);
    virtual void PriTxCount(const std::string& station);
    virtual void PriTxBad(const std::string& station);
    virtual void SetTxActive(bool on);
    virtual void SetRxActive(bool on);
    virtual void SetTracing(bool on);

    std::atomic<bool> Tracing{false};
    bool TxActive = false;
    bool RxActive = false;
    // Wrap at 65536.
    std::uint16_t RxMsgs = 0;
    std::uint16_t RxTotalMsgs = 0;
    std::uint16_t RxBadMsgs = 0;
    std::uint16_t TxMsgs = 0;
    std::uint16_t TxBadMsgs = 0;
    std::uint16_t TxRepeatMsgs = 0;
    std::uint16_t PriTxBadMsgs = 0;
    std::uint16_t PriTxMsgs = 0;
};

// Told (on the I/O thread) when bytes have arrived, so the port's worker can wake up.
class IPortMonitor {
public:
    virtual ~IPortMonitor() = default;
    virtual void DataArrived() = 0;
    // The port's device has gone away (I/O thread); the handler's DeviceLost says why.
    virtual void DeviceLost() {}
};

// The protocol analyzer window of a port, when one is open.
class IPortAnalyzer {
public:
    virtual ~IPortAnalyzer() = default;
    virtual void Received(std::span<const std::uint8_t> bytes) = 0;   // I/O thread
    virtual void Sent(std::span<const std::uint8_t> bytes) = 0;
    virtual void LinesSampled(const ModemLines& lines) = 0;
    // A frame that arrived damaged (bad header, check sum or abort): the ERR light.
    virtual void ReceiveError() {}
};

// The clock a handler measures its time-outs, pauses and delays on. A handler never waits
// for it: its operations are link tasks that say when they want to go on, and the port's
// passes (or a test, on a FakeClock) take them on from there.
struct HlrTime {
    const IClock* Clock = nullptr;   // null: the system clock
};

class TComHlr;

// The receive buffer: bytes appended at the end, handed out from a read index, consumed
// bytes kept until Compact. Every operation takes the one mutex.
class TInputRLPRx {
public:
    explicit TInputRLPRx(TComHlr& owner) : owner_(owner) {}

    // Bytes kept unread at most; beyond it the oldest unread bytes are dropped, so a line
    // that nobody reads cannot grow memory without end.
    static constexpr std::size_t kMaxHeld = 1 << 20;

    void Clear();
    // Counts the Clears, so a reader that keeps its own state over the bytes (a socket's
    // message scanner) knows when to start afresh.
    std::uint32_t Generation() const { return generation_.load(); }
    void Push(std::span<const std::uint8_t> bytes);
    void Compact();
    bool HasData();
    // Copies `count` unread bytes to `out`. Missing ones are not waited for: they are ESC and
    // the result is false.
    bool Read(std::uint8_t* out, std::size_t count);
    // Copies up to `count` unread bytes to `out` without waiting; returns how many.
    std::size_t TakeWaiting(std::uint8_t* out, std::size_t count);
    bool DeviceTimeout();
    // The trace lines of a read that ran out of time with no byte there.
    void TraceNoData();

    std::size_t Size() const;       // bytes held, consumed ones included
    std::size_t Index() const;      // 1-based position of the next byte to hand out
    std::size_t Unread() const;
    // A copy of up to `max` unread bytes, left unread: lets a socket handler see whether a
    // whole frame has arrived before it reads one.
    std::vector<std::uint8_t> Peek(std::size_t max) const;
    // Drops `count` unread bytes.
    void Skip(std::size_t count);
    // The text in front of the first CR when a CR comes before the last byte held: the
    // plain-text answer of a modem or terminal. Nothing when that text is longer than
    // kMaxTextName or holds a byte that is not printable ASCII: it is taken for a name.
    static constexpr std::size_t kMaxTextName = 64;
    std::optional<std::string> TextBeforeCr() const;

private:
    std::size_t TakeLocked(std::uint8_t* out, std::size_t count);

    TComHlr& owner_;
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> bytes_;
    std::size_t index_ = 0;   // 0-based here
    std::atomic<std::uint32_t> generation_{0};
};

class TComHlr {
public:
    TComHlr(IPortMonitor* monitor, const TComSetup& setup, std::string portName, ISerialPort* port,
            HlrTime time = {});
    virtual ~TComHlr();
    TComHlr(const TComHlr&) = delete;
    TComHlr& operator=(const TComHlr&) = delete;

    // ---- non-virtual operations
    void SetInfo(TRLPInfo* info);   // null selects the own object
    TRLPInfo& Info() const { return *info_.load(); }
    void SetTimeout(std::int32_t ms, bool restartOnRx, bool restartOnTx);
    void RestartTimer();
    void ForceTimeout() { TimedOut = true; }
    bool IsTimedOut();
    // What the running time-out has left (0 once it has run out); nothing when none is set.
    std::optional<std::uint32_t> TimeoutLeft() const;
    bool LineActive();
    void SetAbort(bool value);
    void SetAutoAbort(bool value);
    bool Aborted() const { return Abort.load(); }
    void SetAnalyzer(IPortAnalyzer* analyzer) { analyzer_.store(analyzer); }
    IPortAnalyzer* Analyzer() const { return analyzer_.load(); }
    bool AnalyzerOpen() const { return analyzer_.load() != nullptr; }
    std::uint32_t Now() const { return clock_->TickCount(); }
    // Lines beginning "--> " are sent only while tracing is on. A line built from values is
    // given as a function, so that nothing is built on the receive path while tracing is off.
    void TraceIf(std::string_view text);
    template <class MakeText>
        requires std::invocable<MakeText>
    void TraceIf(MakeText&& makeText) {
        TRLPInfo& info = Info();
        if (info.Tracing) info.Trace(makeText());
    }

    // ---- operations that take time
    // A connect, a send, a login, a dial, a hang-up run as TLinkTasks of this link session:
    // where they would wait they co_await Pause or InputWithin, which suspend the task and
    // note what it waits for. One task is suspended at a time; the port's pass asks Due()
    // and Resume()s it, or runs the operation it started (Begin) on with Continue().
    struct WaitAwaiter {
        TComHlr& hlr;
        TLinkWait wait;
        bool ready;
        bool await_ready() const noexcept { return ready; }
        void await_suspend(std::coroutine_handle<> task) noexcept {
            hlr.suspended_ = task;
            hlr.wait_ = wait;
        }
        void await_resume() const noexcept {}
    };
    // `ms` of the handler's time; an abort or the loss of the device ends it at once.
    WaitAwaiter Pause(std::uint32_t ms);
    // Until bytes are waiting (DataWaiting), `ms` have passed, an abort or the device's loss.
    WaitAwaiter InputWithin(std::uint32_t ms);
    // InputWithin the time the running time-out (SetTimeout) has left; with no time-out set,
    // until bytes arrive, an abort or the device's loss.
    WaitAwaiter InputWithinTimeout();
    // A task is suspended, and what it waits for.
    bool Suspended() const { return static_cast<bool>(suspended_); }
    const TLinkWait& Waiting() const { return wait_; }
    // The suspended task may go on now: its time has come, bytes arrived for it, or an abort.
    bool Due();
    // Goes on with the suspended task, up to its next wait or its end.
    void Resume();

    // The operation the port's passes run: one at a time. Begin starts it (up to its first
    // wait) and returns its number; Continue goes on with it when it is due; TakeResult
    // gives its result once, after it ended (-1 when an exception ended it: the "Port
    // exception" line says what).
    bool Busy() const { return op_.Valid(); }
    std::uint32_t Begin(TLinkTask<std::int32_t> task);
    void Continue();
    std::optional<std::int32_t> TakeResult(std::uint32_t op);

    // The operations that take time, as tasks. A handler whose operation waits overrides the
    // task; these defaults run the line's own part (Connect, DisConnect, ClearToSend,
    // PrepareLine), which takes no time.
    virtual TLinkTask<bool> ConnectTask();
    virtual TLinkTask<bool> DisConnectTask();
    virtual TLinkTask<bool> ClearToSendTask();
    // Readies the line between exchanges (PrepareLine): a modem's reset and init.
    virtual TLinkTask<bool> PrepareTask();

    // ---- virtual operations
    virtual bool KeyOn();
    virtual bool KeyOff();
    virtual bool SetStation(const TStationSetup& station, const std::string& address, std::int32_t timeoutMs,
                            const std::string& connectString);
    virtual void DataAvail(std::span<const std::uint8_t> bytes);
    virtual void StatusTrigger(int handle);
    virtual bool IsOpen();
    virtual bool Initialize();
    virtual bool LineUp();
    virtual bool HasActivity();
    virtual bool SetBaud(std::uint32_t rate);
    virtual bool CarrierPresent();
    virtual bool ReadReady();
    virtual bool DataWaiting();
    virtual bool OpenPort();
    virtual bool ClosePort();
    virtual bool ReadPort(std::uint8_t* buffer, std::size_t count);
    // Batched: the block goes out in one write; the line-error check follows it. False when
    // the port took less than the whole block (closed, output blocked, line error).
    virtual bool WritePort(std::span<const std::uint8_t> bytes);
    virtual bool PurgeInput();
    virtual bool PurgeOutput();
    virtual bool IsPort(std::string_view name) const;
    // What kind of link this is, for the parts that must treat kinds apart: asked here
    // rather than told apart by port type, so a new transport says it in its handler.
    const TLinkCapabilities& Capabilities() const { return Caps; }
    // Where the bytes just read came from, on a link that hears many senders
    // (SharedDatagram); nothing when that cannot be told.
    virtual std::optional<std::string> SenderOfRead() { return std::nullopt; }

    // Stops the port's events reaching this handler; once it returns none is running. Derived
    // handlers call it first thing in their destructors, so no event runs into a
    // half-destroyed object, and the port runtime before it lets go of what events wake.
    void DetachPort();
    // Asserts or drops DTR (and RTS unless RTS/CTS flow) and remembers it in DtrOn.
    void SetDtrRts(bool on);
    // Pushes one byte back so the next ReadPort returns it first.
    void PushBack(std::uint8_t b) { PushedBack = static_cast<std::uint16_t>(b + 0x100); }
    // The next byte, the pushed-back one first, only when one is waiting (DataWaiting): what
    // a link task reads with, since it must never wait inside a read.
    bool TakeWaitingByte(std::uint8_t& b);
    // The port's own answer to its device failing (I/O thread): the "Port exception" line,
    // and reads and writes fail at once from then on, until the port is opened again.
    void PortError(int code, const std::string& text);
    bool DeviceGone() const { return deviceLost_.load(); }
    // Why the device went away: the OS reason in words.
    std::string LossReason() const;
    // Opens the port again after its device was lost, without a status line when it is still
    // missing. True when the port is open.
    bool ReopenPort();

    // ---- state other parts read (change it through the operations)
    std::int32_t ComNumber = -1;
    std::uint8_t LineSelect = kLineNone;
    std::atomic<std::int32_t> TimeoutMs{0};
    std::atomic<bool> Abort{false};
    // Set by whoever aborts (a cancel, a stop: other threads), read by the port's passes.
    std::atomic<bool> AbortIsAuto{false};
    std::uint16_t PushedBack = 0;
    // Set by the port runtime after the handler is made, while a datagram link may already be
    // delivering bytes on the I/O thread: read it once per use.
    std::atomic<IPortMonitor*> Monitor{nullptr};
    bool HandshakeFailed = false;
    ISerialPort* Port = nullptr;
    TComSetup Setup;
    std::uint8_t PortType = 0;
    TInputRLPRx Rx;
    std::string PortName;
    std::atomic<std::int32_t> RxBytes{0};
    std::atomic<std::int32_t> TxBytes{0};

protected:
    // The line's own part of a connect, a hang-up, the check before a send and the readying
    // between exchanges, without the waits: the default tasks run them, and a handler's own
    // task builds on them. Never called from outside, where a task is what is asked for.
    virtual bool Connect();
    virtual bool DisConnect();
    virtual bool ClearToSend();
    virtual void PrepareLine();

    // Set by each handler from its port record when it is made; serial lines by default.
    TLinkCapabilities Caps;
    std::uint32_t CurrentBaud = 0;   // full rate: 115200 and above fit
    bool AckSeen = false;
    bool DtrOn = false;

    std::uint32_t WriteTimeoutMs(std::size_t count) const;
    // What a handler that writes past Port (a socket) sends, for the Protocol Analyzer.
    void ShowSentBytes(std::span<const std::uint8_t> bytes) {
        if (IPortAnalyzer* a = analyzer_.load()) a->Sent(bytes);
    }

private:
    // The receive buffer's waits run on the handler's wait state.
    friend class TInputRLPRx;

    std::atomic<bool> TimedOut{false};
    std::atomic<std::uint32_t> StartTick{0};
    std::atomic<bool> RestartOnRx{false};
    bool RestartOnTx = false;
    // Per-write allowance beyond the line time of the bytes, for a port held by flow control.
    std::uint32_t WriteSlackMs = 2000;

    // After the operation was started or resumed: takes its result when it has ended.
    void SettleOperation();

    std::coroutine_handle<> suspended_;
    TLinkWait wait_;
    TLinkTask<std::int32_t> op_;
    std::uint32_t opNumber_ = 0;
    std::optional<std::pair<std::uint32_t, std::int32_t>> opResult_;

    std::unique_ptr<TRLPInfo> ownInfo_;
    std::atomic<TRLPInfo*> info_;
    std::atomic<IPortAnalyzer*> analyzer_{nullptr};
    const IClock* clock_;
    bool handlersAttached_ = false;
    std::atomic<bool> deviceLost_{false};
    mutable std::mutex lossMutex_;
    std::string lossReason_;
};

// "COM12" -> 12 as the handler reads port names: the upper-cased name must contain "COM" and
// the digits after its first three characters give the number; -1 otherwise.
std::int32_t ParsePortNumber(std::string_view portName);
// ModemLine text to LineSelect for a port type.
std::uint8_t ResolveLineSelect(std::string_view modemLine, std::uint8_t portType);

} // namespace zk
