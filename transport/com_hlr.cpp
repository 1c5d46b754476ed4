/*
 * Drives one serial-style link for the RLP protocol. Bytes from the port's data handler pass
 * through DataAvail into the TInputRLPRx buffer, where reads consume them, with one byte of
 * push-back in PushedBack. A timeout clock (StartTick, TimeoutMs, TimedOut) can be restarted by
 * received or sent data, and both abort setters cap it. The port type fixes the link's
 * capabilities, which decide how Initialize, Connect, KeyOn and ClearToSend drive DTR, RTS and the
 * carrier line. Operations that take time run as coroutine tasks: Begin starts one, Continue
 * resumes it once Due, and TakeResult collects the result by its operation number.
 */
#include "transport/com_hlr.h"

#include "core/list_helpers.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

namespace zk {

// ================================================================ TRLPInfo

TRLPInfo::TRLPInfo() { ResetCounters(); }

// The constructor calls this, so every counter starts at zero; it also clears the BERT counters.
void TRLPInfo::ResetCounters() {
    RxMsgs = RxTotalMsgs = RxBadMsgs = TxMsgs = TxBadMsgs = TxRepeatMsgs = PriTxBadMsgs = PriTxMsgs = 0;
    ResetBert();
}

void TRLPInfo::ResetBert() { ProbeCounters::ResetBert(); }
// Trace and Log discard their text here. The counting methods below only increment their counter
// and ignore the message.
void TRLPInfo::Trace(const std::string&) {}
void TRLPInfo::Log(const std::string&) {}
void TRLPInfo::RxTotal(const std::string&) { ++RxTotalMsgs; }
void TRLPInfo::RxBad(const std::string&) { ++RxBadMsgs; }
void TRLPInfo::RxCount(const std::string&) { ++RxMsgs; }
void TRLPInfo::TxCount(const std::string&) { ++TxMsgs; }
void TRLPInfo::TxBad(const std::string&) { ++TxBadMsgs; }
void TRLPInfo::TxRepeat(const std::string&, const std::string&) { ++TxRepeatMsgs; }
void TRLPInfo::PriTxCount(const std::string&) { ++PriTxMsgs; }
void TRLPInfo::PriTxBad(const std::string&) { ++PriTxBadMsgs; }
void TRLPInfo::SetTxActive(bool on) { TxActive = on; }
void TRLPInfo::SetRxActive(bool on) { RxActive = on; }
void TRLPInfo::SetTracing(bool on) { Tracing = on; }

// ================================================================ TInputRLPRx

void TInputRLPRx::Clear() {
    // Clearing also increments generation_, so every clear is counted. The trace runs after the
    // lock is released, so trace code never runs under mutex_.
    std::size_t held;
    {
        std::lock_guard lock(mutex_);
        held = bytes_.size();
        bytes_.clear();
        index_ = 0;
        ++generation_;
    }
    owner_.TraceIf([&] { return "--> Clear RLP Rx(bytes): " + std::to_string(held); });
}

// The buffer never holds more than kMaxHeld bytes, and a single push longer than that keeps only
// its newest kMaxHeld bytes. For example, with a limit of 100, 90 held and 30 consumed, a push of
// 50 first drops the 30 read bytes (60 left), then the 10 oldest unread ones, and ends with 100
// held.
void TInputRLPRx::Push(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxHeld) bytes = bytes.subspan(bytes.size() - kMaxHeld);
    std::size_t heldBefore, heldAfter, index;
    bool unread;
    {
        std::lock_guard lock(mutex_);
        heldBefore = bytes_.size();
        if (bytes_.size() + bytes.size() > kMaxHeld) {
            // Make room: consumed bytes first, then the oldest unread ones.
            bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(index_));
            index_ = 0;
            if (bytes_.size() + bytes.size() > kMaxHeld) {
                const std::size_t drop = bytes_.size() + bytes.size() - kMaxHeld;
                bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(drop));
            }
        }
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        heldAfter = bytes_.size();
        // Reported one-based, like Index().
        index = index_ + 1;
        unread = index_ < bytes_.size();
    }
    owner_.TraceIf([&] { return "--> Push1(msg/Total): " + std::to_string(bytes.size()) + "/" + std::to_string(heldBefore); });
    owner_.TraceIf([&] { return "--> Push2(Idx/Total): " + std::to_string(index) + "/" + std::to_string(heldAfter); });
    // The monitor is told only when unread bytes remain, and only after the lock is released.
    if (IPortMonitor* monitor = owner_.Monitor.load(); unread && monitor) monitor->DataArrived();
}

// Drops the bytes already read, so index_ becomes 0 and only unread bytes remain.
void TInputRLPRx::Compact() {
    std::lock_guard lock(mutex_);
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(index_));
    index_ = 0;
}

// Copies up to max unread bytes without consuming them; Skip then advances past them, clamped to
// what is unread.
std::vector<std::uint8_t> TInputRLPRx::Peek(std::size_t max) const {
    std::lock_guard lock(mutex_);
    const std::size_t n = std::min(max, bytes_.size() - index_);
    const auto from = bytes_.begin() + static_cast<std::ptrdiff_t>(index_);
    return std::vector<std::uint8_t>(from, from + static_cast<std::ptrdiff_t>(n));
}

void TInputRLPRx::Skip(std::size_t count) {
    std::lock_guard lock(mutex_);
    index_ += std::min(count, bytes_.size() - index_);
}

bool TInputRLPRx::HasData() {
    std::lock_guard lock(mutex_);
    return index_ < bytes_.size();
}

// The caller must hold mutex_. It copies at most the unread bytes and advances index_ by the
// amount copied.
std::size_t TInputRLPRx::TakeLocked(std::uint8_t* out, std::size_t count) {
    const std::size_t n = std::min(count, bytes_.size() - index_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(index_), n, out);
    index_ += n;
    return n;
}

std::size_t TInputRLPRx::TakeWaiting(std::uint8_t* out, std::size_t count) {
    std::lock_guard lock(mutex_);
    return TakeLocked(out, count);
}

// On a short read, the missing tail of out is filled with rlp::kEsc and false is returned. No-data
// tracing is skipped when the link was aborted or the device is gone, since the cause is then
// already known.
bool TInputRLPRx::Read(std::uint8_t* out, std::size_t count) {
    std::size_t got;
    {
        std::lock_guard lock(mutex_);
        got = TakeLocked(out, count);
    }
    if (got == count) return true;
    std::fill(out + got, out + count, rlp::kEsc);
    if (!owner_.Aborted() && !owner_.DeviceGone()) TraceNoData();
    return false;
}

void TInputRLPRx::TraceNoData() {
    if (!owner_.Info().Tracing) return;
    owner_.TraceIf("--> DeviceTimeout NoData ");
    owner_.TraceIf("--> HasData - Length strRLPRx: " + std::to_string(Size()));
    owner_.TraceIf("--> HasData - nIdx: " + std::to_string(Index()));
    owner_.TraceIf("--> DeviceTimeout Elapsed time: " + std::to_string(TicksSince(owner_.StartTick, owner_.Now())));
    owner_.TraceIf("--> DeviceTimeout Time: " + std::to_string(owner_.TimeoutMs.load()));
}

// A TimeoutMs of 0 never times out. A negative limit times out at once unless RestartOnRx is set
// and data is waiting. Once set, TimedOut stays set until SetTimeout or RestartTimer clears it.
bool TInputRLPRx::DeviceTimeout() {
    TComHlr& h = owner_;
    if (!h.TimedOut && h.TimeoutMs != 0) {
        const std::int64_t elapsed = TicksSince(h.StartTick, h.Now());
        const std::int32_t limit = h.TimeoutMs;
        const bool waiting = (limit >= 0 && elapsed < limit) || (h.RestartOnRx && h.DataWaiting());
        if (!waiting) h.TimedOut = true;
    }
    return h.TimedOut;
}

std::size_t TInputRLPRx::Size() const {
    std::lock_guard lock(mutex_);
    return bytes_.size();
}

// One-based: the position of the next byte to read, counted from 1.
std::size_t TInputRLPRx::Index() const {
    std::lock_guard lock(mutex_);
    return index_ + 1;
}

std::size_t TInputRLPRx::Unread() const {
    std::lock_guard lock(mutex_);
    return bytes_.size() - index_;
}

// The search starts at the start of the buffer, not at index_, and the CR must have at least one
// byte after it. For example, "AB\r\n" gives "AB", while "AB\r" gives nullopt because the CR is
// the last byte. Any byte before the CR outside printable ASCII also gives nullopt.
std::optional<std::string> TInputRLPRx::TextBeforeCr() const {
    std::lock_guard lock(mutex_);
    if (bytes_.size() < 2) return std::nullopt;
    // The text is handed on as a station name: a CR further in than a name can be long means
    // line noise, not an answer, and is not even looked for.
    const std::size_t reach = std::min(bytes_.size() - 1, kMaxTextName + 1);   // a CR before the last byte
    const auto end = bytes_.begin() + static_cast<std::ptrdiff_t>(reach);
    const auto cr = std::find(bytes_.begin(), end, '\r');
    if (cr == end) return std::nullopt;
    if (!std::all_of(bytes_.begin(), cr, [](std::uint8_t c) { return c >= 0x20 && c < 0x7F; })) return std::nullopt;
    return std::string(bytes_.begin(), cr);
}

// ================================================================ helpers

std::int32_t ParsePortNumber(std::string_view name) {
    // "COM" may appear anywhere, but digits are read from position 3, up to six of them. For
    // example, "com12" gives 12, "COM" and "COMA" give -1, and "COM1234567" gives 123456.
    const std::string upper = UpperCase(name);
    if (upper.find("COM") == std::string::npos || upper.size() <= 3) return -1;
    std::int32_t n = 0;
    std::size_t digits = 0;
    for (std::size_t i = 3; i < upper.size() && upper[i] >= '0' && upper[i] <= '9' && digits < 6; ++i, ++digits)
        n = n * 10 + (upper[i] - '0');
    return digits == 0 ? -1 : n;
}

// The names are matched ignoring case. Any other text falls back to the port type: no line for
// direct, virtual and socket ports, CD for all others.
std::uint8_t ResolveLineSelect(std::string_view modemLine, std::uint8_t portType) {
    const std::string upper = UpperCase(modemLine);
    if (upper == "NONE") return kLineNone;
    if (upper == "CTS") return kLineCts;
    if (upper == "DSR") return kLineDsr;
    if (upper == "CD") return kLineCd;
    if (upper == "RING") return kLineRing;
    return (portType == kPortDirect || portType == kPortVirtual || portType == kPortSocket) ? kLineNone : kLineCd;
}

// Only direct, radio and modem ports get capabilities; every other type gets none, so Initialize
// keeps its device quiet.
TLinkCapabilities SerialLineCapabilities(std::uint8_t portType) {
    TLinkCapabilities caps;
    switch (portType) {
    case kPortDirect:
        caps.SerialLine = caps.ConnectsToStation = caps.StationConnection = caps.WakeHandshake = true;
        break;
    case kPortRadio:
        caps.SerialLine = caps.KeyedRadio = true;
        break;
    case kPortModem:
        caps.SerialLine = caps.ConnectsToStation = caps.StationConnection = caps.WakeHandshake = caps.DialUp = true;
        break;
    default:
        break;
    }
    return caps;
}

// ================================================================ TComHlr

TComHlr::TComHlr(IPortMonitor* monitor, const TComSetup& setup, std::string portName, ISerialPort* port,
                 HlrTime time)
    : Monitor(monitor),
      Port(port),
      Setup(setup),
      PortType(setup.PortType),
      Rx(*this),
      PortName(std::move(portName)),
      Caps(SerialLineCapabilities(setup.PortType)),
      CurrentBaud(static_cast<std::uint32_t>(setup.Baud)),
      ownInfo_(std::make_unique<TRLPInfo>()),
      info_(ownInfo_.get()),
      clock_(time.Clock ? time.Clock : &SystemClock::Instance()) {
    // LineSelect depends on Setup and PortType, which the initializer list has already set.
    // StartTick makes the timeout clock count from construction.
    LineSelect = ResolveLineSelect(Setup.ModemLine, PortType);
    StartTick = Now();
}

TComHlr::~TComHlr() {
    // Handlers are removed first so the port cannot call DataAvail or PortError on an object being
    // destroyed. The qualified ClosePort call names this class's version explicitly.
    DetachPort();
    TComHlr::ClosePort();
}

void TComHlr::DetachPort() {
    // Returns early if handlers were never attached or there is no port.
    if (!handlersAttached_ || !Port) return;
    handlersAttached_ = false;
    Port->SetDataHandler(nullptr);
    Port->SetErrorHandler(nullptr);
}

// A null pointer returns to the handler's own TRLPInfo, so info_ is never null.
void TComHlr::SetInfo(TRLPInfo* info) { info_ = info ? info : ownInfo_.get(); }

void TComHlr::TraceIf(std::string_view text) {
    TRLPInfo& info = Info();
    if (info.Tracing) info.Trace(std::string(text));
}

// During an abort the timeout is capped at 5000 ms, as CapTimeout does. Setting a timeout also
// restarts the clock and clears TimedOut.
void TComHlr::SetTimeout(std::int32_t ms, bool restartOnRx, bool restartOnTx) {
    if (Abort && ms > 5000) ms = 5000;
    TimeoutMs = ms;
    RestartOnRx = restartOnRx;
    RestartOnTx = restartOnTx;
    StartTick = Now();
    TimedOut = false;
}

void TComHlr::RestartTimer() {
    StartTick = Now();
    TimedOut = false;
}

// For example, with TimeoutMs 1000 and 1200 ticks elapsed, the link times out, unless RestartOnRx
// is set and data is waiting. A negative TimeoutMs times out on the first check.
bool TComHlr::IsTimedOut() {
    if (!TimedOut && TimeoutMs != 0) {
        const std::int64_t elapsed = TicksSince(StartTick, Now());
        if (static_cast<std::int64_t>(TimeoutMs) <= elapsed && !(RestartOnRx && DataWaiting())) TimedOut = true;
    }
    return TimedOut;
}

// Nullopt means no timeout is set (TimeoutMs is 0). Otherwise the result is the milliseconds left,
// which is 0 once timed out and never negative.
std::optional<std::uint32_t> TComHlr::TimeoutLeft() const {
    const std::int32_t limit = TimeoutMs;
    if (limit == 0) return std::nullopt;
    if (TimedOut) return 0;
    const std::int64_t left = static_cast<std::int64_t>(limit) - TicksSince(StartTick, Now());
    return left > 0 ? static_cast<std::uint32_t>(left) : 0;
}

// CTS, DSR and CD count as active if either the held state or the current line state is set; RING
// counts only from the current lines. With no line selected, the link always counts as active.
bool TComHlr::LineActive() {
    if (ComNumber < 1 || !IsOpen()) return false;
    switch (LineSelect) {
    case kLineCts: {
        const auto hold = Port->Hold();
        return hold.Cts || Port->Lines().Cts;
    }
    case kLineDsr: {
        const auto hold = Port->Hold();
        return hold.Dsr || Port->Lines().Dsr;
    }
    case kLineCd: {
        const auto hold = Port->Hold();
        return hold.Dcd || Port->Lines().Dcd;
    }
    case kLineRing: return Port->Lines().Ri;
    default: return true;
    }
}

namespace {
void CapTimeout(std::atomic<std::int32_t>& timeoutMs) {
    std::int32_t t = timeoutMs;
    if (t > 5000) timeoutMs = 5000;
}
} // namespace

// This is an operator abort. AbortIsAuto is cleared so that SetAutoAbort cannot lift it, and
// setting abort caps the running timeout at 5000 ms.
void TComHlr::SetAbort(bool value) {
    Abort = value;
    AbortIsAuto = false;
    if (value) {
        CapTimeout(TimeoutMs);
    }
}

// An automatic abort is ignored while an operator abort is in force. Clearing it clears
// AbortIsAuto too.
void TComHlr::SetAutoAbort(bool value) {
    if (Abort && !AbortIsAuto) return;   // the operator's abort wins
    Abort = value;
    AbortIsAuto = value;
    if (value) {
        CapTimeout(TimeoutMs);
    }
}

// ---------------------------------------------------------------- operations that take time

TComHlr::WaitAwaiter TComHlr::Pause(std::uint32_t ms) {
    TLinkWait wait;
    wait.Until = Now() + ms;
    // The third argument completes the wait without suspending: a zero pause, an abort or a lost
    // device.
    return WaitAwaiter{*this, wait, ms == 0 || Abort || DeviceGone()};
}

TComHlr::WaitAwaiter TComHlr::InputWithin(std::uint32_t ms) {
    TLinkWait wait;
    wait.Until = Now() + ms;
    wait.ForInput = true;
    // Also completes at once when input is already waiting, including a pushed-back byte.
    return WaitAwaiter{*this, wait, ms == 0 || Abort || DeviceGone() || DataWaiting()};
}

TComHlr::WaitAwaiter TComHlr::InputWithinTimeout() {
    // With a timeout running, the wait is bounded by what is left of it. Otherwise it waits only
    // for input, with no deadline, until an abort or device loss.
    if (const auto left = TimeoutLeft()) return InputWithin(*left);
    TLinkWait wait;
    wait.ForInput = true;
    return WaitAwaiter{*this, wait, Abort || DeviceGone() || DataWaiting()};
}

// Never due unless a task is suspended. It is due on an abort, a lost device, awaited input that
// has arrived, or a passed deadline; a wait without a deadline and without ForInput ends only by
// abort or device loss.
bool TComHlr::Due() {
    if (!suspended_) return false;
    if (Abort || DeviceGone()) return true;
    if (wait_.ForInput && DataWaiting()) return true;
    return wait_.Until && TicksSince(*wait_.Until, Now()) < 0x80000000u;
}

void TComHlr::Resume() {
    // suspended_ and wait_ are cleared before resuming, because the resumed coroutine may suspend
    // again and set them anew.
    const std::coroutine_handle<> task = std::exchange(suspended_, {});
    wait_ = {};
    if (task) task.resume();
}

// Each wraps a synchronous call in a task that finishes on its first run.
TLinkTask<bool> TComHlr::ConnectTask() { co_return Connect(); }
TLinkTask<bool> TComHlr::DisConnectTask() { co_return DisConnect(); }
TLinkTask<bool> TComHlr::ClearToSendTask() { co_return ClearToSend(); }
TLinkTask<bool> TComHlr::PrepareTask() {
    PrepareLine();
    co_return true;
}

// The returned number identifies this operation for TakeResult. If the task finishes without
// suspending, its result is settled before Begin returns.
std::uint32_t TComHlr::Begin(TLinkTask<std::int32_t> task) {
    // Whatever was left suspended belonged to the operation this one replaces.
    suspended_ = {};
    wait_ = {};
    op_ = std::move(task);
    opResult_.reset();
    const std::uint32_t number = ++opNumber_;
    op_.Start();
    SettleOperation();
    return number;
}

void TComHlr::Continue() {
    // Does nothing without a running operation or before its wait is due, so it can be called
    // repeatedly.
    if (!op_.Valid() || !Due()) return;
    Resume();
    SettleOperation();
}

void TComHlr::SettleOperation() {
    if (!op_.Done()) return;
    // An exception thrown by the task is traced and gives the result -1.
    std::int32_t result = -1;
    try {
        result = op_.Result();
    } catch (const std::exception& e) {
        Info().Trace(std::string("Port exception : ") + e.what());
    }
    op_ = {};
    suspended_ = {};
    wait_ = {};
    // The result is recorded under the number of the current operation, the one Begin last
    // started.
    opResult_.emplace(opNumber_, result);
}

std::optional<std::int32_t> TComHlr::TakeResult(std::uint32_t op) {
    // Each result can be taken once, and only by the number Begin returned for it; a newer Begin
    // discards an older untaken result.
    if (!opResult_ || opResult_->first != op) return std::nullopt;
    const std::int32_t result = opResult_->second;
    opResult_.reset();
    return result;
}

std::uint32_t TComHlr::WriteTimeoutMs(std::size_t count) const {
    // Counts ten bit times per byte, with the baud floored at 50. For example, 96 bytes at 9600
    // baud give 100 ms plus WriteSlackMs.
    const std::uint32_t baud = std::max<std::uint32_t>(CurrentBaud, 50);
    return static_cast<std::uint32_t>(count * 10 * 1000 / baud) + WriteSlackMs;
}

void TComHlr::SetDtrRts(bool on) {
    if (!Port) return;
    Port->SetDtr(on);
    DtrOn = on;
    // Under RTS/CTS flow control, RTS is left to the port and only DTR changes.
    if (!Setup.RtsCtsFlow) Port->SetRts(on);
}

// ---------------------------------------------------------------- virtual operations

bool TComHlr::KeyOn() {
    // Keys only radios. Other links just report success when a port number is set.
    if (ComNumber < 1) return false;
    if (Caps.KeyedRadio) SetDtrRts(true);
    return true;
}

bool TComHlr::KeyOff() {
    if (ComNumber < 1) return false;
    // With no carrier line selected, the radio stays keyed all the time, so it is not unkeyed
    // here.
    if (Caps.KeyedRadio && LineSelect != kLineNone) SetDtrRts(false);
    return true;
}

// Accepts any station and does nothing.
bool TComHlr::SetStation(const TStationSetup&, const std::string&, std::int32_t, const std::string&) { return true; }

// Runs as the port's data handler. The bytes are counted in RxBytes, and with RestartOnRx each
// non-empty delivery restarts the timeout clock.
void TComHlr::DataAvail(std::span<const std::uint8_t> bytes) {
    TraceIf("--> Entering DataAvail");
    TraceIf([&] { return "Bytes received : " + std::to_string(bytes.size()); });
    if (!bytes.empty()) {
        // The analyzer sees the bytes before the reader can answer them, so a reply the
        // worker sends at once never shows ahead of what it answers.
        if (IPortAnalyzer* a = analyzer_.load()) a->Received(bytes);
        Rx.Push(bytes);
        RxBytes += static_cast<std::int32_t>(bytes.size());
        if (RestartOnRx) StartTick = Now();
    }
    TraceIf("--> Leaving DataAvail");
}

// The reason is set under lossMutex_, because LossReason reads it from other callers. deviceLost_
// makes WritePort refuse until the port is reopened or closed.
void TComHlr::PortError(int code, const std::string& text) {
    {
        std::lock_guard lock(lossMutex_);
        lossReason_ = text;
    }
    deviceLost_ = true;
    Info().Trace("Port exception : " + std::to_string(code) + ". " + text);
    if (IPortMonitor* monitor = Monitor.load()) monitor->DeviceLost();
}

std::string TComHlr::LossReason() const {
    std::lock_guard lock(lossMutex_);
    return lossReason_;
}

// Reopen is called only when the port is not already open. A successful reopen clears the loss
// flag.
bool TComHlr::ReopenPort() {
    if (ComNumber < 1 || !Port) return false;
    if (!Port->IsOpen() && !Port->Reopen()) return false;
    deviceLost_ = false;
    // Nothing read before the loss belongs to what comes after it.
    PushedBack = 0;
    Rx.Clear();
    return true;
}

void TComHlr::StatusTrigger(int) {}

bool TComHlr::IsOpen() { return Port && Port->IsOpen(); }

bool TComHlr::Initialize() {
    // The handshake flags and the receive buffer are reset on every initialization.
    AckSeen = false;
    HandshakeFailed = false;
    Rx.Clear();
    if (Port) {
        const std::uint32_t baud = static_cast<std::uint32_t>(Setup.Baud);
        if (Caps.KeyedRadio) {
            if (Setup.RtsCtsFlow) {
                Port->SetFlowControl(FlowControl::RtsCts);
            } else {
                // Without a carrier line the radio is keyed all the time (VOX or external keying).
                Port->SetFlowControl(FlowControl::None);
                // With no carrier line selected, RTS and DTR are raised for good, keying the
                // radio.
                const bool keyed = LineSelect == kLineNone;
                Port->SetRts(keyed);
                Port->SetDtr(keyed);
                DtrOn = keyed;
            }
            Port->SetBaud(baud);
        } else if (Caps.DialUp) {
            if (Setup.RtsCtsFlow) {
                Port->SetFlowControl(FlowControl::RtsCts);
            } else {
                Port->SetFlowControl(FlowControl::DtrDsr);
                Port->SetRts(true);
            }
            Port->SetBaud(baud);
            // The port is closed before DTR is raised; OpenPort below opens it again.
            if (Port->IsOpen()) Port->Close();
            Port->SetDtr(true);
            DtrOn = true;
        } else if (Caps.SerialLine) {
            // A direct wire: DTR is raised only while connected to a station.
            if (Setup.RtsCtsFlow) {
                Port->SetFlowControl(FlowControl::RtsCts);
            } else {
                Port->SetFlowControl(FlowControl::None);
                Port->SetRts(false);
            }
            Port->SetBaud(baud);
            Port->SetDtr(false);
            DtrOn = false;
        } else {
            // A device under a port that is no line of its own is kept quiet.
            Port->SetFlowControl(Setup.RtsCtsFlow ? FlowControl::RtsCts : FlowControl::None);
            Port->SetBaud(baud);
            // SetComNumber(0) keeps ComNumber below 1 for this port, so OpenPort and the line
            // operations are skipped.
            Port->SetComNumber(0);
            Port->SetDtr(false);
            Port->SetRts(false);
            DtrOn = false;
        }
        if (Caps.SerialLine) {
            // ComNumber is taken from the port only when the name holds a number after "COM";
            // otherwise it keeps its value.
            const std::int32_t n = ParsePortNumber(PortName);
            if (n >= 0) {
                Port->SetComNumber(n);
                ComNumber = Port->ComNumber();
            }
            // The handlers are attached once per handler object, so repeated initializations do
            // not stack them.
            if (!handlersAttached_) {
                Port->SetDataHandler([this](std::span<const std::uint8_t> b) { DataAvail(b); });
                Port->SetErrorHandler([this](int code, const std::string& text) { PortError(code, text); });
                handlersAttached_ = true;
            }
        }
    }
    // The result of OpenPort is ignored: Initialize returns true even when there is no port number
    // or the port fails to open.
    OpenPort();
    return true;
}

bool TComHlr::Connect() {
    TraceIf("--> Entering ComHlr.Connect");
    bool result = false;
    // A dial-up link counts as connected even without a port number.
    if (ComNumber >= 1 || Caps.DialUp) {
        if (Caps.StationConnection) SetDtrRts(true);
        result = true;
    }
    TraceIf("--> Exiting ComHlr.Connect");
    return result;
}

bool TComHlr::LineUp() {
    if (ComNumber < 1) return false;
    // Only links that connect to a station check the selected line; the others count as up once a
    // port number is set.
    if (Caps.StationConnection) return LineActive();
    return true;
}

bool TComHlr::DisConnect() {
    // Unread input is dropped on every disconnect, so nothing from one connection is read in the
    // next.
    if (ComNumber >= 1 && Caps.StationConnection) SetDtrRts(false);
    Rx.Clear();
    return true;
}

bool TComHlr::HasActivity() {
    // A keyed radio with a carrier line also counts an active carrier as activity, even when no
    // bytes have arrived.
    return ReadReady() || (Caps.KeyedRadio && LineSelect != kLineNone && CarrierPresent());
}

bool TComHlr::ClearToSend() {
    TraceIf("--> Entering ComHlr.ClearToSend");
    bool clear;
    if (ComNumber < 1) clear = false;
    else if (Caps.KeyedRadio && LineSelect != kLineNone) clear = !LineActive();
    else clear = true;
    TraceIf("--> Exiting ComHlr.ClearToSend ");
    return clear;
}

bool TComHlr::SetBaud(std::uint32_t rate) {
    // Baud is changed only on serial lines; asking for the current rate succeeds without touching
    // the port.
    if (!Caps.SerialLine || rate == CurrentBaud) return true;
    // The new rate is recorded before the port call, so WriteTimeoutMs uses it even if the change
    // fails.
    CurrentBaud = rate;
    if (!Port || !Port->SetBaud(rate)) {
        Info().Trace("Error changing baud rate to: " + std::to_string(rate));
        return false;
    }
    Info().Trace("Baud rate changed to: " + std::to_string(rate));
    return true;
}

bool TComHlr::CarrierPresent() {
    if (ComNumber < 1) return false;
    // Without a carrier line, a radio assumes the carrier is always present.
    if (Caps.KeyedRadio && LineSelect != kLineNone) return LineActive();
    return true;
}

bool TComHlr::ReadReady() {
    if (ComNumber < 1) return false;
    // A pushed-back byte or an expired timeout reports ready, so the reader wakes and finds the
    // byte or the timeout.
    if (PushedBack != 0 || IsTimedOut()) return true;
    // Each poll hands the analyzer a sample of the modem lines.
    if (IPortAnalyzer* a = analyzer_.load(); a && Port) a->LinesSampled(Port->Lines());
    return Rx.HasData();
}

bool TComHlr::DataWaiting() { return PushedBack != 0 || Rx.Unread() > 0; }

bool TComHlr::OpenPort() {
    if (ComNumber < 1 || !Port) return false;
    // Opening clears deviceLost_, so writes are accepted again.
    if (!Port->Open()) return false;
    deviceLost_ = false;
    return true;
}

bool TComHlr::ClosePort() {
    // A closed port waits for nothing: a device that was lost is no longer looked for.
    deviceLost_ = false;
    if (ComNumber < 1 || !Port) return true;
    Port->SetDtr(false);
    DtrOn = false;
    // RTS is left alone under RTS/CTS flow control, as in SetDtrRts.
    if (!Setup.RtsCtsFlow) Port->SetRts(false);
    Port->Close();
    // Reports whether the port actually ended up closed.
    return !Port->IsOpen();
}

void TComHlr::PrepareLine() {}

bool TComHlr::TakeWaitingByte(std::uint8_t& b) {
    if (PushedBack != 0) {
        // PushedBack holds the byte plus 0x100, so 0 means empty and a 0x00 byte can still be
        // pushed back. For example, 0x1A is held as 0x11A.
        b = static_cast<std::uint8_t>(PushedBack - 0x100);
        PushedBack = 0;
        return true;
    }
    return Rx.TakeWaiting(&b, 1) == 1;
}

bool TComHlr::ReadPort(std::uint8_t* buffer, std::size_t count) {
    // A pushed-back byte fills the first slot; the rest comes from the buffer, with any shortfall
    // padded with kEsc.
    if (count == 0) return true;
    std::size_t first = 0;
    if (PushedBack != 0) {
        buffer[0] = static_cast<std::uint8_t>(PushedBack - 0x100);
        PushedBack = 0;
        first = 1;
    }
    return Rx.Read(buffer + first, count - first);
}

bool TComHlr::WritePort(std::span<const std::uint8_t> bytes) {
    // Refuses while the device is lost; only ReopenPort or OpenPort clears that flag.
    if (ComNumber < 1 || !Port || deviceLost_) return false;
    if (bytes.empty()) return true;
    if (IPortAnalyzer* a = analyzer_.load()) a->Sent(bytes);
    const std::size_t written = Port->Write(bytes, WriteTimeoutMs(bytes.size()));
    // PortError can run during Write and set deviceLost_; in that case the loss has already been
    // traced.
    if (deviceLost_) return false;   // the write found the device gone and said so
    if (const int err = Port->LastLineError(); err != 0) {
        // The trace names the last byte written, or the first byte when none was written.
        const std::uint8_t last = bytes[written == 0 ? 0 : written - 1];
        Info().Trace("Line error " + std::to_string(err) + " detected while sending " +
                     std::string(1, static_cast<char>(last)));
        return false;
    }
    if (written < bytes.size()) {
        Info().Trace("Port exception : output blocked, " + std::to_string(written) + " of " +
                     std::to_string(bytes.size()) + " bytes sent on " + PortName);
        return false;
    }
    // Counters and the RestartOnTx clock restart only after a complete, error-free write.
    TxBytes += static_cast<std::int32_t>(bytes.size());
    if (RestartOnTx) StartTick = Now();
    return true;
}

bool TComHlr::PurgeInput() {
    if (ComNumber < 1) return false;
    // The port is flushed only for serial lines; the receive buffer is cleared for every link with
    // a port number.
    if (Caps.SerialLine && IsOpen()) Port->FlushInput();
    Rx.Clear();
    return true;
}

bool TComHlr::PurgeOutput() {
    if (ComNumber < 1) return false;
    if (Caps.SerialLine && IsOpen()) Port->FlushOutput();
    return true;
}

// Port names are compared ignoring case.
bool TComHlr::IsPort(std::string_view name) const { return SameText(name, PortName); }

} // namespace zk
