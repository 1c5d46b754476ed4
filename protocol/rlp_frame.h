#pragma once
// RLP link framing without any I/O: the check sum, DLE stuffing, the exact bytes of a frame,
// the receive state machine as a byte-fed parser, ALERT report recognition and probe (BERT)
// counting. The port handlers (transport/) move the bytes; everything that decides what the
// bytes mean lives here so that tools, the station simulator and fuzzers share one copy.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zk::rlp {

inline constexpr std::uint8_t kDle = 0x10;
inline constexpr std::uint8_t kSoh = 0x01;
inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kEtx = 0x03;
inline constexpr std::uint8_t kDc1 = 0x11;
inline constexpr std::uint8_t kAck = 0x06;
inline constexpr std::uint8_t kEsc = 0x1B;

// Receive states. 2, 4 and 7 are pauses between fields; 10 and above are final.
enum RxState : std::uint8_t {
    kRxIdle = 0,
    kRxDest = 1,
    kRxSlash = 2,
    kRxSrc = 3,
    kRxStx = 4,
    kRxNumber = 5,
    kRxBody = 6,
    kRxEtx = 7,
    kRxCrcLow = 8,
    kRxCrcHigh = 9,
    kRxOk = 10,
    kRxTimeout = 11,
    kRxAbort = 12,
    kRxError = 13,
    kRxBadHeader = 14,
    kRxBadCrc = 15,
};

enum TxState : std::uint8_t {
    kTxHeader = 0,
    kTxBody = 1,   // stuffing on
    kTxTrailer = 2,
    kTxOk = 3,
    kTxNoCts = 4,
};

// "OK", "TIMEOUT", ... as shown by decoders and compared by the dialogue engine; "" for the
// working states and for anything out of range.
std::string_view RxStateName(int state);
std::string_view TxStateName(int state);
inline bool IsFinalRxState(int state) { return state >= kRxOk; }

// CRC-16/ARC, one byte at a time (reflected 0xA001, initial 0, no final XOR).
std::uint16_t UpdateCrc(std::uint16_t crc, std::uint8_t b);
std::uint16_t Crc16Arc(std::span<const std::uint8_t> bytes, std::uint16_t crc = 0);

// Addresses travel unstuffed, so a "/" or DLE inside one would break the frame for the peer.
bool ValidAddress(std::string_view address);

// Appends the wire bytes of frames. Mirrors the handler's StartMessage / WriteHeader /
// WriteRLP / EndMessage steps so a handler can batch a whole frame into one port write.
class FrameWriter {
public:
    explicit FrameWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void StartMessage();                       // DLE SOH, CRC cleared, state 0
    // dest "/" src DLE STX 0x00, then the low 3 bytes of msgNo (least significant first, stuffed)
    void WriteHeader(std::string_view dest, std::string_view src, std::uint32_t msgNo);
    void WriteRLP(std::span<const std::uint8_t> bytes);  // CRC; DLE doubled while state is 1
    void EndMessage();                         // DLE ETX, CRC low, CRC high; state 3

    std::uint16_t Crc() const { return crc_; }
    std::uint8_t State() const { return state_; }
    void SetState(std::uint8_t s) { state_ = s; }

private:
    std::vector<std::uint8_t>& out_;
    std::uint16_t crc_ = 0;
    std::uint8_t state_ = kTxHeader;
};

// The whole frame. Returns false (and appends nothing) for an address that cannot be framed.
bool AppendFrame(std::vector<std::uint8_t>& out, std::string_view dest, std::string_view src,
                 std::uint32_t msgNo, std::span<const std::uint8_t> body);
// Empty vector for an address that cannot be framed (a real frame is never empty).
std::vector<std::uint8_t> BuildFrame(std::string_view dest, std::string_view src,
                                     std::uint32_t msgNo, std::span<const std::uint8_t> body);

// What a received frame carried. MsgNo is assembled with the first number byte as bits 24-31.
struct RlpFrame {
    std::string Dest;
    std::string Src;
    std::uint32_t MsgNo = 0;
    std::vector<std::uint8_t> Body;
};

// Byte-fed receive state machine. Feed raw line bytes one at a time until Finished(); the
// fields are taken in the order dest, src, number, body, CRC, and a final state says how the
// frame ended. Between frames (state 0) it reports wake-up DC1 bytes and probe units so the
// handler can answer or count them.
class FrameReceiver {
public:
    enum class Event : std::uint8_t {
        None,
        FrameStart,  // DLE SOH seen in state 0
        Dc1,         // DC1 seen in state 0: a station wants an ACK
        Probe,       // DLE ESC n (255-n) seen; ProbeNumber() gives n
        Done,        // a final state was reached with this byte
    };

    // Longest address and body kept. Anything longer is not a frame of ours and would
    // otherwise let line noise grow the buffers until the time-out.
    static constexpr std::size_t kMaxAddress = 255;
    static constexpr std::size_t kMaxBody = 0xFFFF;

    void Reset();
    Event Feed(std::uint8_t c);
    // Feeds bytes until a final state; returns how many were consumed.
    std::size_t FeedUntilDone(std::span<const std::uint8_t> bytes);
    // The port read failed / the operator aborted: final states 11 / 12 unless already final.
    void Timeout();
    void Abort();

    std::uint8_t State() const { return state_; }
    bool Finished() const { return IsFinalRxState(state_); }
    std::uint16_t Crc() const { return crc_; }
    std::uint8_t PrevByte() const { return prev_; }
    std::uint8_t ProbeNumber() const { return probeD1_; }
    const RlpFrame& Frame() const { return frame_; }
    RlpFrame& Frame() { return frame_; }
    // The two CRC bytes as received (low, high), once state 10 or 15 is reached.
    std::uint16_t ReceivedCrc() const { return receivedCrc_; }

private:
    Event Handle(std::uint8_t c);   // steps after the probe check
    void Deliver(std::uint8_t c);
    void AdvanceReadState();
    void Fail(std::uint8_t state) { state_ = state; }

    RlpFrame frame_;
    std::uint16_t crc_ = 0;
    std::uint16_t receivedCrc_ = 0;
    std::uint8_t prev_ = 0;
    std::uint8_t state_ = kRxIdle;
    bool pendingAdvance_ = false;
    std::uint8_t numberBytes_ = 0;
    std::uint8_t probeStage_ = 0;   // 1: waiting for n, 2: waiting for 255-n
    std::uint8_t probeD1_ = 0;
};

struct ProbeCounters;

// ALERT event reports: four bytes, six payload bits each.
struct AlertReport {
    std::uint16_t Id = 0;     // 13 bits
    std::uint16_t Value = 0;  // 11 bits
};
// Whether byte `index` (0..3) of a report may have value b.
bool AlertByteValid(int index, std::uint8_t b);
std::optional<AlertReport> DecodeAlert(std::span<const std::uint8_t> fourBytes);
std::vector<std::uint8_t> EncodeAlert(AlertReport report);  // for simulators and tests
// The body a received ALERT is handed on as: one block, opcode 0x37, 4 data bytes.
std::vector<std::uint8_t> AlertBody(AlertReport report);
inline constexpr std::uint8_t kAlertOpcode = 0x37;

// What a byte stream carries, one whole message at a time, for links whose bytes arrive
// whenever a peer chooses to send them (sockets). Bytes are fed as they come; a message is
// ready only once all of it has arrived: an ALERT report whose four bytes check, or a frame
// the receive state machine has ended (in any final state). Bytes that can start nothing,
// and an ALERT candidate whose next byte fails the check, are skipped at once, so a peer
// never makes its reader wait for a message that is not coming. Between frames DC1 bytes
// are skipped and probe units counted.
class MessageScanner {
public:
    struct Message {
        bool IsAlert = false;
        std::uint8_t State = kRxIdle;   // final receive state of a frame; kRxOk for an alert
        RlpFrame Frame;
        AlertReport Alert;
    };

    void Clear();
    // Feeds one byte; true when a message is ready (feed no more until it is taken).
    bool Feed(std::uint8_t c);
    // Feeds bytes until a message is ready; returns how many were used.
    std::size_t FeedUntilReady(std::span<const std::uint8_t> bytes);
    bool Ready() const { return ready_; }
    Message Take();

    // Bytes fed since the last whole frame that checked: what a peer sent that makes no
    // message, the frame in progress included. An ALERT report has too weak a check to end
    // the count (noise makes one in every few hundred bytes); its reader ends it with
    // MessageAccepted once the report turns out to be of a known sender.
    std::size_t BytesWithoutMessage() const { return sinceGood_; }
    void MessageAccepted() { sinceGood_ = 0; }
    // Whether a frame has begun and not yet ended.
    bool InFrame() const { return receiver_.State() != kRxIdle; }
    ProbeCounters* Probes = nullptr;   // where probe units are counted (optional)

private:
    void Step(std::uint8_t c);
    void ReadyFrame(bool nextFrameStarted);

    FrameReceiver receiver_;
    std::vector<std::uint8_t> alert_;   // the bytes of an ALERT report so far (< 4)
    Message message_;
    bool ready_ = false;
    std::size_t sinceGood_ = 0;
    std::uint8_t prev_ = 0;
};

// Bit error rate probe counters and the counting rule for one received probe number.
struct ProbeCounters {
    std::int32_t BertGood = 0;
    std::int32_t BertBad = 0;
    std::uint32_t BertDist = 0;   // bit k: a probe in the k-th eighth (counted from 255 down) was missed
    std::uint8_t BertNext = 0;    // next expected probe number

    void CountProbe(std::uint8_t n);
    void ResetBert() { BertGood = 0; BertBad = 0; BertDist = 0; }
};

// The probe pattern: units DLE ESC i (255-i) for i = first..last.
void AppendProbeUnits(std::vector<std::uint8_t>& out, int first = 0, int last = 255);

// Hex helpers for tests, tools and traces: "10 01 41" style, case-insensitive on input,
// spaces optional. ParseHex gives nullopt on any non-hex character or an odd digit count.
std::string ToHex(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text);

} // namespace zk::rlp
