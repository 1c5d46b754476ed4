/*
 * Frames message bodies for the line and reads them back one byte at a time, with a CRC-16/ARC
 * over everything after DLE SOH. FrameWriter emits DLE SOH, the two addresses split by '/', DLE
 * STX, a four-byte message number, the DLE-stuffed body, DLE ETX and the CRC. FrameReceiver is a
 * state machine that mirrors this layout and also spots DLE ESC probe pairs. MessageScanner sits
 * on a byte stream, sends bytes that fall between frames either to four-byte alert reports or to
 * the receiver, and holds one finished message until Take.
 */
#include "protocol/rlp_frame.h"

#include <array>

namespace zk::rlp {

std::string_view RxStateName(int state) {
    switch (state) {
    case kRxOk: return "OK";
    case kRxTimeout: return "TIMEOUT";
    case kRxAbort: return "ABORT";
    case kRxError: return "ERROR";
    case kRxBadHeader: return "BAD HEADER";
    case kRxBadCrc: return "BAD CRC";
    default: return "";
    }
}

std::string_view TxStateName(int state) {
    switch (state) {
    case kTxOk: return "OK";
    case kTxNoCts: return "NO CTS";
    default: return "";
    }
}

namespace {
constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t crc = 0;
        std::uint8_t b = static_cast<std::uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            // Reflected polynomial 0xA001, one bit at a time; each entry is the CRC change one
            // input byte makes, starting from zero.
            crc = ((crc ^ b) & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                                  : static_cast<std::uint16_t>(crc >> 1);
            b >>= 1;
        }
        table[i] = crc;
    }
    return table;
}
constexpr auto kCrcTable = MakeCrcTable();
} // namespace

std::uint16_t UpdateCrc(std::uint16_t crc, std::uint8_t b) {
    // Table step of the reflected CRC: the low byte of crc xor the input picks the entry, and the
    // old high byte shifts down.
    return static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF]);
}

std::uint16_t Crc16Arc(std::span<const std::uint8_t> bytes, std::uint16_t crc) {
    for (std::uint8_t b : bytes) crc = UpdateCrc(crc, b);
    return crc;
}

bool ValidAddress(std::string_view address) {
    for (char ch : address) {
        // '/' would end the destination early, and header bytes are not doubled, so a DLE here
        // would be taken by the receiver as the first byte of a pair rather than kept as an
        // address byte.
        if (ch == '/' || static_cast<std::uint8_t>(ch) == kDle) return false;
    }
    return true;
}

// ---------------------------------------------------------------- sending

void FrameWriter::StartMessage() {
    state_ = kTxHeader;
    out_.push_back(kDle);
    out_.push_back(kSoh);
    // DLE SOH stay outside the CRC; the receiver also resets its CRC at SOH, so both sides start
    // counting at the first destination byte.
    crc_ = 0;
}

void FrameWriter::WriteRLP(std::span<const std::uint8_t> bytes) {
    const bool stuff = state_ == kTxBody;
    for (std::uint8_t b : bytes) {
        crc_ = UpdateCrc(crc_, b);
        out_.push_back(b);
        // The extra DLE goes into the CRC too, because the receiver runs every byte it reads after
        // SOH through its CRC.
        if (stuff && b == kDle) {
            crc_ = UpdateCrc(crc_, kDle);
            out_.push_back(kDle);
        }
    }
}

void FrameWriter::WriteHeader(std::string_view dest, std::string_view src, std::uint32_t msgNo) {
    state_ = kTxHeader;
    auto text = [](std::string_view s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    WriteRLP(text(dest));
    const std::uint8_t slash = '/';
    WriteRLP({&slash, 1});
    WriteRLP(text(src));
    // The top number byte is always sent as 0x00 and travels unstuffed.
    const std::uint8_t stx[3] = {kDle, kStx, 0x00};
    WriteRLP(stx);
    state_ = kTxBody;
    // The number is sent low byte first after the zero top byte, and it is stuffed like the body:
    // 0x123456 goes out as 00 56 34 12.
    const std::uint8_t number[3] = {static_cast<std::uint8_t>(msgNo), static_cast<std::uint8_t>(msgNo >> 8),
                                    static_cast<std::uint8_t>(msgNo >> 16)};
    WriteRLP(number);
}

void FrameWriter::EndMessage() {
    state_ = kTxTrailer;
    const std::uint8_t etx[2] = {kDle, kEtx};
    WriteRLP(etx);
    // The CRC bytes go out raw and outside the CRC, low byte first; the receiver runs them through
    // its own CRC, and with this reflected CRC an intact frame then leaves zero.
    out_.push_back(static_cast<std::uint8_t>(crc_ & 0xFF));
    out_.push_back(static_cast<std::uint8_t>(crc_ >> 8));
    state_ = kTxOk;
}

bool AppendFrame(std::vector<std::uint8_t>& out, std::string_view dest, std::string_view src,
                 std::uint32_t msgNo, std::span<const std::uint8_t> body) {
    // With an invalid address nothing is written and the result is false; BuildFrame then returns
    // an empty vector.
    if (!ValidAddress(dest) || !ValidAddress(src)) return false;
    // Leaves room for the framing plus about one stuffed DLE per eight body bytes; more stuffing
    // only makes the vector grow.
    out.reserve(out.size() + dest.size() + src.size() + body.size() + body.size() / 8 + 16);
    FrameWriter w(out);
    w.StartMessage();
    w.WriteHeader(dest, src, msgNo);
    w.WriteRLP(body);
    w.EndMessage();
    return true;
}

std::vector<std::uint8_t> BuildFrame(std::string_view dest, std::string_view src, std::uint32_t msgNo,
                                     std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> out;
    AppendFrame(out, dest, src, msgNo, body);
    return out;
}

// ---------------------------------------------------------------- receiving

void FrameReceiver::Reset() {
    frame_ = RlpFrame{};
    crc_ = 0;
    receivedCrc_ = 0;
    prev_ = 0;
    state_ = kRxIdle;
    pendingAdvance_ = false;
    numberBytes_ = 0;
    probeStage_ = 0;
    probeD1_ = 0;
}

void FrameReceiver::AdvanceReadState() {
    // kRxSlash, kRxStx, kRxEtx and a complete kRxNumber move on to the state after them; any other
    // state below kRxTimeout ends the read as kRxError.
    switch (state_) {
    case kRxSlash:
    case kRxStx:
    case kRxNumber:
    case kRxEtx:
        ++state_;
        break;
    default:
        if (state_ < kRxTimeout) state_ = kRxError;
        break;
    }
}

FrameReceiver::Event FrameReceiver::Feed(std::uint8_t c) {
    if (Finished()) return Event::None;
    // An advance set by the previous byte takes effect only now, before this byte is handled, so a
    // marker state lasts until the next byte arrives or Timeout is called.
    if (pendingAdvance_) {
        pendingAdvance_ = false;
        AdvanceReadState();
        if (Finished()) return Event::Done;
    }

    // The two bytes after DLE ESC bypass the CRC; a pair that is not a probe is dropped and
    // the ESC itself is handled as an ordinary byte.
    if (probeStage_ == 1) {
        probeD1_ = c;
        probeStage_ = 2;
        return Event::None;
    }
    if (probeStage_ == 2) {
        probeStage_ = 0;
        // A probe is DLE ESC n (255-n), as AppendProbeUnits writes it, so its two bytes sum to
        // 0xFF; the ESC itself already went into the CRC when it arrived.
        if (static_cast<unsigned>(probeD1_) + c == 0xFF) {
            prev_ = kEsc;
            return Event::Probe;
        }
        const Event e = Handle(kEsc);
        return Finished() ? Event::Done : e;
    }

    crc_ = UpdateCrc(crc_, c);
    if (prev_ == kDle && c == kSoh) {
        // The CRC restarts at SOH. A DLE SOH inside a frame ends that frame as kRxBadHeader, and
        // MessageScanner then starts the new frame.
        crc_ = 0;
        prev_ = c;
        if (state_ == kRxIdle) {
            frame_ = RlpFrame{};
            numberBytes_ = 0;
            state_ = kRxDest;
            return Event::FrameStart;
        }
        Fail(kRxBadHeader);
        return Event::Done;
    }
    if (prev_ == kDle && c == kEsc) {
        probeStage_ = 1;
        return Event::None;
    }
    const Event e = Handle(c);
    return Finished() ? Event::Done : e;
}

FrameReceiver::Event FrameReceiver::Handle(std::uint8_t c) {
    if (state_ == kRxIdle) {
        prev_ = c;
        return c == kDc1 ? Event::Dc1 : Event::None;
    }
    if (state_ == kRxDest && c == '/') {
        state_ = kRxSlash;
        pendingAdvance_ = true;
        prev_ = c;
        return Event::None;
    }
    if (prev_ == kDle && c == kStx) {
        if (state_ == kRxSrc) {
            state_ = kRxStx;
            pendingAdvance_ = true;
        } else {
            Fail(kRxBadHeader);
        }
        prev_ = c;
        return Event::None;
    }
    if (prev_ == kDle && c == kEtx) {
        if (state_ == kRxBody) {
            state_ = kRxEtx;
            pendingAdvance_ = true;
        } else {
            Fail(kRxBadHeader);
        }
        prev_ = c;
        return Event::None;
    }
    // In the CRC states a DLE is data, because the CRC bytes are sent unstuffed.
    if (c == kDle && prev_ != kDle && state_ != kRxCrcLow && state_ != kRxCrcHigh) {
        prev_ = c;   // first byte of a stuffed pair or of a control sequence
        return Event::None;
    }
    // For body bytes 10 10 02, the first 10 waits, the second is delivered and clears prev_, so
    // the 02 becomes a body byte and is not read as DLE STX.
    Deliver(c);
    // A delivered DLE was the second of a stuffed pair and must not start a control sequence.
    prev_ = (c == kDle) ? 0 : c;
    return Event::None;
}

void FrameReceiver::Deliver(std::uint8_t c) {
    switch (state_) {
    case kRxDest:
        if (frame_.Dest.size() >= kMaxAddress) return Fail(kRxBadHeader);
        frame_.Dest.push_back(static_cast<char>(c));
        break;
    case kRxSrc:
        if (frame_.Src.size() >= kMaxAddress) return Fail(kRxBadHeader);
        frame_.Src.push_back(static_cast<char>(c));
        break;
    case kRxNumber:
        switch (numberBytes_) {
        // The first number byte is the top byte, followed by the low, middle and high bytes: 00 56
        // 34 12 gives 0x00123456.
        case 0: frame_.MsgNo = static_cast<std::uint32_t>(c) << 24; break;
        case 1: frame_.MsgNo |= c; break;
        case 2: frame_.MsgNo |= static_cast<std::uint32_t>(c) << 8; break;
        default: frame_.MsgNo |= static_cast<std::uint32_t>(c) << 16; break;
        }
        if (++numberBytes_ == 4) pendingAdvance_ = true;
        break;
    case kRxBody:
        if (frame_.Body.size() >= kMaxBody) return Fail(kRxError);
        frame_.Body.push_back(c);
        break;
    case kRxCrcLow:
        receivedCrc_ = c;
        state_ = kRxCrcHigh;
        break;
    case kRxCrcHigh:
        receivedCrc_ = static_cast<std::uint16_t>(receivedCrc_ | (c << 8));
        // receivedCrc_ is stored, but the verdict comes from the running CRC, which already
        // includes both received CRC bytes.
        state_ = crc_ == 0 ? kRxOk : kRxBadCrc;
        break;
    default:
        Fail(kRxError);
        break;
    }
}

std::size_t FrameReceiver::FeedUntilDone(std::span<const std::uint8_t> bytes) {
    std::size_t used = 0;
    while (used < bytes.size() && !Finished()) Feed(bytes[used++]);
    return used;
}

void FrameReceiver::Timeout() {
    if (Finished()) return;
    // If the first probe byte has already come, it is dropped; only the ESC is handled.
    if (probeStage_ != 0) {
        // The probe bytes never came: the ESC is handled as itself before the read fails.
        probeStage_ = 0;
        if (pendingAdvance_) {
            pendingAdvance_ = false;
            AdvanceReadState();
        }
        if (!Finished()) Handle(kEsc);
        if (Finished()) return;
    }
    state_ = kRxTimeout;
}

void FrameReceiver::Abort() {
    if (!Finished()) state_ = kRxAbort;
}

// ---------------------------------------------------------------- ALERT

// ---------------------------------------------------------------- scanning a stream

void MessageScanner::Clear() {
    receiver_.Reset();
    alert_.clear();
    message_ = Message{};
    ready_ = false;
    sinceGood_ = 0;
    prev_ = 0;
}

bool MessageScanner::Feed(std::uint8_t c) {
    // While a message waits, Feed returns true without using the byte, so the caller must Take
    // before it can feed more.
    if (ready_) return true;
    ++sinceGood_;
    Step(c);
    return ready_;
}

std::size_t MessageScanner::FeedUntilReady(std::span<const std::uint8_t> bytes) {
    std::size_t used = 0;
    while (used < bytes.size() && !ready_) Feed(bytes[used++]);
    return used;
}

MessageScanner::Message MessageScanner::Take() {
    ready_ = false;
    Message m = std::move(message_);
    message_ = Message{};
    return m;
}

void MessageScanner::Step(std::uint8_t c) {
    // The scanner keeps its own previous byte so that, when the receiver finishes, it knows
    // whether the last two bytes were DLE SOH.
    const bool afterDle = prev_ == kDle;
    prev_ = c;
    if (receiver_.State() != kRxIdle) {
        receiver_.Feed(c);
        if (receiver_.Finished()) ReadyFrame(afterDle && c == kSoh);
        return;
    }
    // Between frames: a byte that may begin a report (and is not the second byte of a DLE
    // pair) starts one; the receiver sees everything else.
    if (!alert_.empty() || (receiver_.PrevByte() != kDle && AlertByteValid(0, c))) {
        alert_.push_back(c);
        if (!AlertByteValid(static_cast<int>(alert_.size()) - 1, c)) {
            // Not a report: its first byte is skipped, and what followed it may begin
            // something else.
            const std::vector<std::uint8_t> rest(alert_.begin() + 1, alert_.end());
            alert_.clear();
            // Replayed bytes may begin a new report or go to the receiver; at most three are
            // replayed, so the recursion stays shallow.
            for (std::uint8_t b : rest) Step(b);
            return;
        }
        if (alert_.size() == 4) {
            message_ = Message{};
            message_.IsAlert = true;
            message_.State = kRxOk;
            // Each byte was checked against its index as it arrived, so DecodeAlert cannot return
            // nothing here.
            message_.Alert = *DecodeAlert(alert_);
            alert_.clear();
            ready_ = true;
        }
        return;
    }
    if (receiver_.Feed(c) == FrameReceiver::Event::Probe && Probes) Probes->CountProbe(receiver_.ProbeNumber());
}

void MessageScanner::ReadyFrame(bool nextFrameStarted) {
    message_ = Message{};
    message_.State = receiver_.State();
    message_.Frame = std::move(receiver_.Frame());
    ready_ = true;
    if (message_.State == kRxOk) sinceGood_ = 0;
    // A frame cut short by the start of the next one: the next one is read on.
    const bool restart = message_.State == kRxBadHeader && nextFrameStarted;
    receiver_.Reset();
    if (restart) {
        // The DLE SOH that cut the bad frame short is fed again, so the new frame is read from its
        // start.
        receiver_.Feed(kDle);
        receiver_.Feed(kSoh);
    }
}

bool AlertByteValid(int index, std::uint8_t b) {
    // The first two bytes must lie in 0x40..0x7F and the last two in 0xC0..0xFF.
    return index < 2 ? (b >= 0x40 && b <= 0x7F) : (b >= 0xC0);
}

std::optional<AlertReport> DecodeAlert(std::span<const std::uint8_t> a) {
    if (a.size() != 4) return std::nullopt;
    for (int i = 0; i < 4; ++i) {
        if (!AlertByteValid(i, a[static_cast<std::size_t>(i)])) return std::nullopt;
    }
    AlertReport r;
    // Six bits from each of the first two bytes plus bit 0 of the third give a 13-bit Id; bits
    // 1..5 of the third plus six bits of the fourth give an 11-bit Value. For example, 64 41 D0 C1
    // gives Id 36+64 = 100 and Value 16/2+32 = 40.
    r.Id = static_cast<std::uint16_t>((a[0] & 0x3F) + (a[1] & 0x3F) * 64 + (a[2] & 1) * 4096);
    r.Value = static_cast<std::uint16_t>((a[2] & 0x3F) / 2 + (a[3] & 0x3F) * 32);
    return r;
}

std::vector<std::uint8_t> EncodeAlert(AlertReport r) {
    // This inverts DecodeAlert, so Id bits above 12 and Value bits above 10 are dropped; Id 100
    // with Value 40 gives 64 41 D0 C1.
    return {static_cast<std::uint8_t>(0x40 | (r.Id & 0x3F)),
            static_cast<std::uint8_t>(0x40 | ((r.Id >> 6) & 0x3F)),
            static_cast<std::uint8_t>(0xC0 | ((r.Value & 0x1F) << 1) | ((r.Id >> 12) & 1)),
            static_cast<std::uint8_t>(0xC0 | ((r.Value >> 5) & 0x3F))};
}

std::vector<std::uint8_t> AlertBody(AlertReport r) {
    // One body block in TRLPBodyWriter's layout: the opcode, length 4 low byte first, then Id and
    // Value, each low byte first.
    return {kAlertOpcode, 0x04, 0x00,
            static_cast<std::uint8_t>(r.Id & 0xFF), static_cast<std::uint8_t>(r.Id >> 8),
            static_cast<std::uint8_t>(r.Value & 0xFF), static_cast<std::uint8_t>(r.Value >> 8)};
}

// ---------------------------------------------------------------- probes

void ProbeCounters::CountProbe(std::uint8_t n) {
    if (n == 0) BertNext = 0;
    if (n == BertNext) {
        ++BertGood;
    } else {
        // Every number skipped since the last probe was lost on the line.
        do {
            // With next at 5 and n at 8, the numbers 5, 6 and 7 are counted bad, each sets bit
            // (255-k)/8 = 31 of BertDist, and next becomes 9. Bit 31 covers the lowest numbers and
            // bit 0 the highest.
            ++BertBad;
            BertDist |= 1u << ((255 - BertNext) / 8);
            ++BertNext;
        } while (BertNext != n);
    }
    ++BertNext;
}

void AppendProbeUnits(std::vector<std::uint8_t>& out, int first, int last) {
    // Each number takes four bytes, from first through last inclusive, so 0..2 gives twelve bytes.
    for (int i = first; i <= last; ++i) {
        out.push_back(kDle);
        out.push_back(kEsc);
        out.push_back(static_cast<std::uint8_t>(i));
        out.push_back(static_cast<std::uint8_t>(255 - i));
    }
}

// ---------------------------------------------------------------- hex

std::string ToHex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(bytes.size() * 3);
    for (std::uint8_t b : bytes) {
        if (!s.empty()) s.push_back(' ');
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 0xF]);
    }
    return s;
}

std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (char ch : text) {
        int v;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
        else if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == ',') {
            if (high >= 0) return std::nullopt;   // a lone digit inside a group
            continue;
        } else {
            return std::nullopt;
        }
        // Digits pair up without a separator, so "0aff" and "0A,FF" both give 0A FF; separators
        // are allowed only between pairs.
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    // An odd digit at the end fails; empty or separator-only text gives an empty vector, not
    // nothing.
    if (high >= 0) return std::nullopt;
    return out;
}

} // namespace zk::rlp
