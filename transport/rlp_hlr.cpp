#include "transport/rlp_hlr.h"

namespace zk {

using namespace rlp;

std::uint32_t MessageNumbers::Next(std::uint32_t tickCount) {
    const std::uint32_t candidate = tickCount % 0xFFFFFF;
    std::uint32_t last = last_.load();
    for (;;) {
        std::uint32_t n = candidate;
        while (n == last) n = (n + 1) % 0xFFFFFF;
        if (last_.compare_exchange_weak(last, n)) return n;
    }
}

TRLPHlr::TRLPHlr(IPortMonitor* monitor, const TComSetup& setup, std::string portName, ISerialPort* port,
                 HlrTime time, MessageNumbers* numbers)
    : TComHlr(monitor, setup, std::move(portName), port, std::move(time)),
      FrameTimeoutMs(setup.FrameTimeout),
      numbers_(numbers ? numbers : &ownNumbers_) {}

TRLPHlr::~TRLPHlr() { DetachPort(); }

std::uint32_t TRLPHlr::NextMessageNumber() { return numbers_->Next(Now()); }

bool TRLPHlr::Initialize() {
    TComHlr::Initialize();
    SetBaud(static_cast<std::uint32_t>(Setup.Baud));
    return true;
}

bool TRLPHlr::Connect() {
    TraceIf("--> Entering RLPHlr.Connect");
    HandshakeFailed = false;
    const bool result = TComHlr::Connect();
    TraceIf("--> Exiting RLPHlr.Connect");
    return result;
}

bool TRLPHlr::DisConnect() {
    TraceIf("--> Entering RLPHlr.DisConnect");
    SetBaud(static_cast<std::uint32_t>(Setup.Baud));   // undo a rate adopted from a modem
    return TComHlr::DisConnect();
}

// ---------------------------------------------------------------- sending

void TRLPHlr::StartMessage() {
    TraceIf("--> Entering RLPHlr.StartMessage");
    TxFrame.clear();
    Writer.StartMessage();
    TraceIf("--> Exiting RLPHlr.StartMessage");
}

void TRLPHlr::WriteHeader(const std::string& dest, const std::string& src, std::uint32_t msgNo) {
    TraceIf("--> Entering RLPHlr.WriteHeader");
    Writer.WriteHeader(dest, src, msgNo);
    TraceIf("--> Exiting RLPHlr.WriteHeader");
}

void TRLPHlr::WriteRLP(std::span<const std::uint8_t> bytes) {
    TraceIf("--> Entering RLPHlr.WriteRLP");
    Writer.WriteRLP(bytes);
    TraceIf("--> Exiting RLPHlr.WriteRLP");
}

void TRLPHlr::EndMessage() {
    TraceIf("--> Entering RLPHlr.EndMessage");
    Writer.EndMessage();
    TraceIf("--> Exiting RLPHlr.EndMessage");
}

bool TRLPHlr::FlushFrame() {
    const bool ok = WritePort(TxFrame);
    TxFrame.clear();
    return ok;
}

void TRLPHlr::ShowDecoded(const std::string& from, const std::string& to, const std::string& status,
                          std::uint32_t msgNo, std::span<const std::uint8_t> body) {
    if (Decoder) Decoder->ShowDecoded(from, to, status, msgNo, body);
}

TLinkTask<std::uint8_t> TRLPHlr::SendTask(std::string dest, std::string src, std::vector<std::uint8_t> body,
                                          std::uint32_t msgNo, bool checkCTS, bool bertPattern) {
    std::uint8_t state = kTxHeader;
    try {
        SetTimeout(0, false, false);
        Writer.SetState(kTxHeader);
        if (Setup.PreSendDelay > 0) co_await Pause(static_cast<std::uint32_t>(Setup.PreSendDelay));
        const bool up = LineUp();
        bool raisedDtr = false;
        // A direct wire holds DTR down between connections; a frame sent outside one raises it
        // for the frame.
        if (Caps.StationConnection && !Caps.DialUp && !DtrOn && Port) {
            Port->SetDtr(true);
            DtrOn = true;
            raisedDtr = true;
            if (!up) co_await Pause(500);
        }

        bool clear = true;
        if (!bertPattern && (!ValidAddress(dest) || !ValidAddress(src))) {
            // Sent unstuffed, such an address would cut the frame short at the station.
            Info().Trace("Invalid RLP address: " + dest + "/" + src);
            clear = false;
        } else if (checkCTS) {
            const bool cts = co_await ClearToSendTask();
            if (!cts) Writer.SetState(kTxNoCts);
            clear = cts;
        }
        if (clear) {
            if (Caps.KeyedRadio) {
                KeyOn();
                co_await Pause(static_cast<std::uint32_t>(std::max(0, Setup.KeyUpDelay)));
                PurgeInput();
                if (Setup.PreambleMs > 0) {
                    const std::uint64_t zeros =
                        static_cast<std::uint64_t>(CurrentBaud / 10) * static_cast<std::uint32_t>(Setup.PreambleMs) / 1000;
                    WritePort(std::vector<std::uint8_t>(static_cast<std::size_t>(zeros), 0x00));
                }
            }
            if (bertPattern) {
                bool ok = true;
                for (int quarter = 0; quarter < 4 && !Abort; ++quarter) {
                    TxFrame.clear();
                    AppendProbeUnits(TxFrame, quarter * 64, quarter * 64 + 63);
                    ok = WritePort(TxFrame) && ok;
                    TxFrame.clear();
                    co_await Pause(ProbePauseMs);
                }
                Writer.SetState(ok && !Abort ? kTxOk : kTxTrailer);
            } else {
                StartMessage();
                WriteHeader(dest, src, msgNo);
                WriteRLP(body);
                EndMessage();
                if (!FlushFrame()) Writer.SetState(kTxTrailer);
            }
            if (Caps.KeyedRadio) {
                // Unkeying before the last byte has left the UART would cut the frame off.
                const bool left = co_await OutputLeftTask();
                (void)left;   // unkeyed all the same: an abort or a held line must not keep the channel
                // What was heard while sending is our own transmission. A station that answers
                // while the key is still held (a short key-up delay of its own) is not: purging
                // after the key-down delay would throw its answer away.
                PurgeInput();
                co_await Pause(static_cast<std::uint32_t>(std::max(0, Setup.KeyDownDelay)));
                KeyOff();
            } else if (Setup.Handshake) {
                const std::uint8_t ack = kAck;
                WritePort({&ack, 1});
            }
        }

        if (raisedDtr) {
            if (!up) co_await Pause(500);
            Port->SetDtr(false);
            DtrOn = false;
        }
        state = Writer.State();
        if (!Abort) {
            if (state == kTxOk) Info().TxCount(dest);
            else Info().TxBad(dest);
        }
        ShowDecoded(src, dest, std::string(TxStateName(state)), msgNo, body);
    } catch (const std::exception& e) {
        Info().Trace(std::string("Port exception : ") + e.what());
        state = Writer.State() == kTxOk ? std::uint8_t{kTxTrailer} : Writer.State();
    }
    co_return state;
}

TLinkTask<bool> TRLPHlr::OutputLeftTask() {
    const std::uint32_t start = Now();
    while (Port && Port->OutputPending()) {
        // Both end a pause at once: going round again would only spin.
        if (Abort || DeviceGone() || TicksSince(start, Now()) >= kOutputLeaveLimitMs) co_return false;
        co_await Pause(1);
    }
    co_return true;
}

// ---------------------------------------------------------------- the wake-up handshake

TLinkTask<bool> TRLPHlr::ClearToSendTask() {
    TraceIf("--> Entering RLPHlr.ClearToSend");
    bool clear = false;
    if (!HandshakeFailed && ComNumber >= 1) {
        SetTimeout(0, false, false);
        if (Setup.Handshake) {
            clear = co_await WakeHandshakeTask();
        } else if (!Caps.KeyedRadio || LineSelect == kLineNone) {
            // A radio that watches no line (VOX, or keyed by the adapter; a pty or a USB adapter
            // whose lines read as off) has no carrier to wait for: taking it for a busy channel
            // would refuse every send.
            clear = true;
        } else {
            clear = co_await QuietChannelTask();
        }
    }
    if (!clear) TraceIf("--> Exiting RLPHlr.ClearToSend ");
    co_return clear;
}

TLinkTask<bool> TRLPHlr::WakeHandshakeTask() {
    if (AckSeen) {
        AckSeen = false;
        co_return true;
    }
    std::uint8_t c = 0;
    while (!IsTimedOut() && TakeWaitingByte(c)) {
        if (c == kAck) co_return true;
    }
    const std::uint8_t dc1 = kDc1;
    for (int attempt = 0; attempt < HandshakeAttempts; ++attempt) {
        WritePort({&dc1, 1});
        const std::uint32_t start = Now();
        for (;;) {
            // No answer can come from a device that is gone.
            if (Abort || DeviceGone()) co_return false;
            if (TakeWaitingByte(c)) {
                if (c == kAck) co_return true;
                continue;
            }
            const std::uint32_t waited = TicksSince(start, Now());
            if (waited >= HandshakeWaitMs) break;
            co_await InputWithin(HandshakeWaitMs - waited);
        }
    }
    HandshakeFailed = true;
    co_return false;
}

TLinkTask<bool> TRLPHlr::QuietChannelTask() {
    // A shared radio channel: wait for it to fall quiet.
    for (int check = 0; check < 30; ++check) {
        if (!CarrierPresent()) co_return true;
        if (Abort || DeviceGone()) break;
        co_await Pause(500);
    }
    co_return false;
}

// ---------------------------------------------------------------- receiving

TLinkTask<bool> TRLPHlr::ByteWithinTask(std::uint8_t& b, std::uint32_t ms) {
    const std::uint32_t start = Now();
    for (;;) {
        if (IsTimedOut() || Abort || DeviceGone()) co_return false;
        if (TakeWaitingByte(b)) co_return true;
        const std::uint32_t waited = TicksSince(start, Now());
        if (waited >= ms) co_return false;
        co_await InputWithin(ms - waited);
    }
}

TLinkTask<bool> TRLPHlr::ReadAlertTask(std::uint16_t& id, std::uint16_t& value) {
    TraceIf("--> Entering RLPHlr.ReadAlert");
    id = value = 0;
    std::uint8_t a[4] = {};
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i) {
        // The first byte only if it is already here: a read must not wait for a report that
        // is not coming. Once a report has begun, its remaining bytes get a short grace.
        bool got = false;
        if (i == 0) {
            got = !IsTimedOut() && TakeWaitingByte(a[0]);
        } else {
            const bool arrived = co_await ByteWithinTask(a[i], AlertByteWaitMs);
            got = arrived;
        }
        if (!got) {
            ok = false;
        } else if (!AlertByteValid(i, a[i])) {
            PushBack(a[i]);
            if (i > 0) TraceIf([&] { return "--> A" + std::to_string(i) + " invalid"; });
            ok = false;
        }
    }
    if (ok) {
        const auto report = DecodeAlert(a);
        id = report->Id;
        value = report->Value;
        TraceIf("--> Recieved ALERT msg");
    }
    TraceIf("--> Exiting RLPHlr.ReadAlert");
    co_return ok;
}

TLinkTask<bool> TRLPHlr::ReceiveTask() {
    for (;;) {
        if (Abort) {
            Receiver.Abort();
            co_return false;
        }
        if (Receiver.Finished()) co_return true;
        // ReadReady also shows the analyzer the lines, and stays false without a port number.
        std::uint8_t c = 0;
        if (!(ReadReady() && TakeWaitingByte(c))) {
            if (IsTimedOut() || DeviceGone()) {
                Rx.TraceNoData();
                Receiver.Timeout();
                co_return false;
            }
            if (ComNumber < 1) {
                // Nothing is read from a port without a number, whatever is held for it: only
                // the time-out (or an abort) ends the read.
                co_await Pause(TimeoutLeft().value_or(kNoTimeoutSliceMs));
            } else {
                co_await InputWithinTimeout();
            }
            continue;
        }
        bool ofFrame = Receiver.State() != kRxIdle;
        switch (Receiver.Feed(c)) {
        case FrameReceiver::Event::FrameStart:
            ofFrame = true;
            Info().SetRxActive(true);
            if (FrameTimeoutMs > 0) TimeoutMs = FrameTimeoutMs;   // the running wait goes on
            break;
        case FrameReceiver::Event::Dc1:
            if (Caps.WakeHandshake) {
                const std::uint8_t ack = kAck;
                WritePort({&ack, 1});
                HandshakeFailed = false;
            }
            break;
        case FrameReceiver::Event::Probe:
            Info().CountProbe(Receiver.ProbeNumber());
            break;
        default:
            break;
        }
        // A frame that moves on keeps the read open, as a long frame on a slow line must;
        // text and noise between frames do not, or a peer could hold the read for ever.
        if (ofFrame) RestartTimer();
    }
}


TLinkTask<std::uint8_t> TRLPHlr::ReadTask(std::int32_t timeoutMs, TReceivedFrame& frame) {
    SetTimeout(timeoutMs, false, false);
    Receiver.Reset();
    frame = {};
    TraceIf("--> Entering RLPHlr.ReadMessage");
    if (IsTimedOut()) TraceIf("--> ReadMessages - Timed out");

    std::uint8_t state = Receiver.State();
    try {
        std::uint16_t id = 0, value = 0;
        const bool alert = co_await ReadAlertTask(id, value);
        if (alert) {
            frame.Dest = "*";
            frame.Src = std::to_string(id).substr(0, 8);
            frame.MsgNo = Now();
            frame.Body = AlertBody({id, value});
            state = kRxOk;
            TraceIf("--> Done reading Alert Message");
        } else {
            const bool finished = co_await ReceiveTask();
            (void)finished;   // the receiver's final state says how it ended
            RlpFrame& f = Receiver.Frame();
            frame.Dest = std::move(f.Dest);
            frame.Src = std::move(f.Src);
            frame.MsgNo = f.MsgNo;
            frame.Body = std::move(f.Body);
            state = Receiver.State();
            TraceIf("--> Done reading RLP Message");
        }
        SetTimeout(0, false, false);
        if (state == kRxTimeout) {
            if (auto text = Rx.TextBeforeCr()) frame.Src = *text;
        }
        CountReceived(state, frame.Dest, frame.Src, frame.MsgNo, frame.Body);
    } catch (const std::exception& e) {
        Info().Trace(std::string("Port exception : ") + e.what());
        if (state != kRxOk) state = Receiver.State();
    }
    if (Info().RxActive) Info().SetRxActive(false);
    Rx.Compact();
    TraceIf("--> Exiting RLPHlr.ReadMessage");
    frame.State = state;
    co_return state;
}

void TRLPHlr::CountReceived(std::uint8_t state, const std::string& dest, const std::string& src, std::uint32_t msgNo,
                            std::span<const std::uint8_t> body) {
    if (state == kRxOk) Info().RxTotal(src);
    else if (state >= kRxError) {
        Info().RxBad(src);
        if (IPortAnalyzer* a = Analyzer()) a->ReceiveError();
    }
    ShowDecoded(src, dest, std::string(RxStateName(state)), msgNo, body);
}

bool TRLPHlr::CheckMessage() {
    TraceIf("--> Entering RLPHlr.CheckMessage");
    while (ReadReady() && !IsTimedOut()) {
        std::uint8_t c = 0;
        if (!ReadPort(&c, 1)) break;
        TraceIf("--> RLPHlr.CheckMessage After ReadPort");
        if ((c >= 0x40 && c <= 0x7F) || c == kDle || c == kDc1) {
            PushBack(c);
            AckSeen = false;
            return true;
        }
        if (c == kAck) AckSeen = true;
    }
    TraceIf("--> Exiting RLPHlr.CheckMessage");
    return false;
}

} // namespace zk
