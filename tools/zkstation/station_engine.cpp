/*
 * Implements TStationEngine, which plays every configured station over one byte stream. OnBytes
 * feeds incoming bytes to a frame receiver, HandleFrame picks the addressed station, and Answer
 * turns the request into reply bodies queued per station. Pump sends each queue's head in turn,
 * holding it for the server's Ack where needed and resending it on timeout or Nak. Tick, called
 * repeatedly, abandons half-received frames, fires scheduled alarms, mail and alerts, and pumps
 * the queues. One mutex guards all state: the public entry points lock it, and the helpers they
 * call take no lock of their own.
 */
#include "tools/zkstation/station_engine.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace zk::sim {
namespace {

// A frame that stops arriving halfway is given up after this long without a byte, so the
// next frame starts clean.
constexpr std::uint32_t kInterByteTimeoutMs = 2000;

// ASCII case-insensitive equality. Names of different lengths never match.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Formats local wall time as HH:MM:SS.mmm for log lines.
std::string Stamp(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

// The code the server acknowledges a message of ours with: the last acknowledgeable block
// decides, as the server walks every block.
bool WantsAck(const Bytes& body) {
    // Returns true as soon as any block carries one of the listed codes. A body made only of other
    // codes is sent without waiting for an Ack.
    for (const auto& b : ReadBlocks(body)) {
        switch (b.Opcode) {
        case op::Curdata: case op::Alarm: case op::TimeTag: case op::TimeTagEnd: case op::Value:
        case op::TagInfo: case op::TagData: case op::TagEnd: case op::SetupEnd: case op::Mail:
            return true;
        default:
            break;
        }
    }
    return false;
}

// The parts of a request that the station acts on, as the body parser hands them over. Only
// blocks of the request's own code are walked; where the station takes one block, the first
// one counts.
struct TRequestParts final : IRLPBodyHandler {
    explicit TRequestParts(std::uint8_t c) : code(c) {}
    bool OnBlockBegin(const TRLPBlock& b) override { return b.Opcode == code; }
    void OnPollWindow(const TStationClock& start, const TStationClock& stop) override {
        // Time stamps are converted with a zero offset, and only the first window in the request
        // is kept.
        if (!window) window = std::make_pair<std::int64_t, std::int64_t>(start.ToProgramTime(0), stop.ToProgramTime(0));
    }
    void OnTagRequest(std::string_view name, ByteSpan wireIndexes) override {
        requests.push_back({std::string(name), Bytes(wireIndexes.begin(), wireIndexes.end())});
    }
    void OnTagValue(std::string_view name, std::uint8_t wireIndex, const TRLPValue& v) override {
        // Values the parser could not read are skipped rather than stored.
        if (!v.Ok) return;
        TTagValue tv;
        tv.Tag = std::string(name);
        tv.WireIndex = wireIndex;
        // Index is kept one above the wire index, so wire index 0 gives Index 1.
        tv.Index = wireIndex + 1;
        tv.Value = v;
        values.push_back(std::move(tv));
    }
    void OnClock(const TStationClock& c, bool) override {
        if (!clock) clock = c.ToProgramTime(0);
    }
    void OnText(std::string_view t) override {
        if (!text) text = std::string(t);
    }
    void OnRdiParms(const TRDIParms& p, std::optional<std::int32_t>) override {
        if (!rdi) rdi = p;
    }

    std::uint8_t code;
    std::optional<std::pair<std::int64_t, std::int64_t>> window;
    std::vector<TSimStation::TTagRequest> requests;
    std::vector<TTagValue> values;
    std::optional<std::int64_t> clock;
    std::optional<std::string> text;
    std::optional<TRDIParms> rdi;
};

} // namespace

TStationEngine::TStationEngine(TSimConfig cfg, const IClock& clock, Output output, LogLine log)
    : cfg_(std::move(cfg)), clock_(clock), output_(std::move(output)), log_(std::move(log)), master_(cfg_.Master) {
    // Each schedule starts one interval after construction, so the first alarm comes AlarmInterval
    // seconds in, not at startup. A zero interval is never fired because Tick ignores intervals of
    // 0 or less.
    const std::uint32_t now = clock_.TickCount();
    for (const auto& st : cfg_.Stations) {
        auto slot = std::make_unique<TStationSlot>(TStationSlot{TSimStation(st), {}, 0, 0, 0});
        slot->NextAlarm = now + static_cast<std::uint32_t>(st.AlarmInterval) * 1000u;
        slot->NextAlert = now + static_cast<std::uint32_t>(st.AlertInterval) * 1000u;
        slot->NextMail = now + static_cast<std::uint32_t>(st.MailInterval) * 1000u;
        slots_.push_back(std::move(slot));
    }
}

std::int64_t TStationEngine::ProgramNow() const { return ProgramTimeOf(clock_.WallNow()); }

// False once the silent fault is set or StopAfter has been reached. Unsolicited schedules and
// replies to requests both depend on it.
bool TStationEngine::Answering() const { return !cfg_.Faults.Silent && !stopped_; }

void TStationEngine::Log(const std::string& text) {
    if (log_) log_(Stamp(clock_.WallNow()) + " " + text);
}

void TStationEngine::WriteRaw(ByteSpan bytes) {
    if (output_) output_(bytes);
}

std::string TStationEngine::FrameLine(const char* dir, const rlp::RlpFrame& f, std::string_view state, ByteSpan wire) {
    std::string line = std::string(dir) + " to=" + f.Dest + " from=" + f.Src + " no=" + std::to_string(f.MsgNo) + " " +
                       (state.empty() ? std::string("-") : std::string(state));
    for (const auto& b : ReadBlocks(f.Body)) line += " " + std::string(OpcodeName(b.Opcode));
    return line + " | " + rlp::ToHex(wire);
}

TStationEngine::TStationSlot* TStationEngine::Find(const std::string& address) {
    for (auto& s : slots_) {
        if (SameName(s->Station.Address(), address) || SameName(s->Station.Config().Name, address)) return s.get();
    }
    return nullptr;
}

void TStationEngine::OnBytes(ByteSpan bytes) {
    std::lock_guard lock(mutex_);
    // Stamped once per batch. Tick uses it to give up on a frame that stalls midway.
    lastByteTick_ = clock_.TickCount();
    for (std::uint8_t c : bytes) {
        // Every byte is kept so the log line can show the frame's raw hex.
        raw_.push_back(c);
        const auto ev = rx_.Feed(c);
        if (ev == rlp::FrameReceiver::Event::FrameStart) {
            // Restarting the buffer at frame start drops any noise that came before it.
            raw_.assign({rlp::kDle, rlp::kSoh});
        } else if (ev == rlp::FrameReceiver::Event::Dc1) {
            raw_.clear();
            // The wake-up DC1 is answered at once with a single ACK byte, outside the queues.
            if (Answering()) {
                const std::uint8_t ack = rlp::kAck;
                WriteRaw(ByteSpan(&ack, 1));
                Log("RX DC1, TX ACK");
            } else {
                Log("RX DC1 (silent)");
            }
        } else if (ev == rlp::FrameReceiver::Event::Probe) {
            counters_.Probes.CountProbe(rx_.ProbeNumber());
            raw_.clear();
        } else if (ev == rlp::FrameReceiver::Event::Done) {
            const rlp::RlpFrame frame = rx_.Frame();
            const std::uint8_t state = rx_.State();
            Log(FrameLine("RX", frame, rlp::RxStateName(state), raw_));
            raw_.clear();
            rx_.Reset();
            // Only frames with a good state reach HandleFrame. Bad ones are counted and otherwise
            // ignored.
            if (state == rlp::kRxOk) {
                ++counters_.FramesReceived;
                HandleFrame(frame);
            } else {
                ++counters_.BadFrames;
            }
        } else if (rx_.State() == rlp::kRxIdle && c != rlp::kDle) {
            raw_.clear(); // noise between frames
        }
    }
    // Sends whatever the handled frames queued, in the same call.
    Pump();
}

void TStationEngine::HandleFrame(const rlp::RlpFrame& frame) {
    // A relayed or broadcast destination names its first hop before an underscore.
    const std::string first = frame.Dest.substr(0, frame.Dest.find('_'));
    TStationSlot* slot = Find(first);
    if (!slot) return; // another unit on a shared line
    // The requester becomes the destination of later unsolicited messages.
    if (!frame.Src.empty()) master_ = frame.Src;
    if (!Answering()) {
        Log("  (silent, not answered)");
        return;
    }
    // Counted only for frames our stations would answer, so with DropEvery 3 the 3rd, 6th and so
    // on of those are ignored. Silent frames do not advance the count.
    ++rxForStations_;
    if (cfg_.Faults.DropEvery > 0 && rxForStations_ % cfg_.Faults.DropEvery == 0) {
        ++counters_.Dropped;
        Log("  (dropped by fault injection)");
        return;
    }
    const auto blocks = ReadBlocks(frame.Body);
    if (blocks.empty()) return;
    const std::uint8_t code = blocks.front().Opcode;

    if (code == op::Ack || code == op::Nak) {
        auto& q = slot->Queue;
        // Acks and Naks only matter while the queue head has been sent and awaits one. Stray ones
        // are ignored.
        if (q.empty() || !q.front().Sent || !q.front().AwaitAck) return;
        if (code == op::Ack) {
            // Removing the head lets Pump send the next queued message.
            q.pop_front();
        } else if (++q.front().Tries > cfg_.Retries) {
            Log("  Nak, giving up on " + std::to_string(q.size()) + " message(s)");
            q.clear();
        } else {
            ++counters_.Retransmissions;
            q.front().Sent = false;
            q.front().DueTick = clock_.TickCount();
        }
        return;
    }
    // A new request means the server has given up whatever we were still sending.
    slot->Queue.clear();
    if (cfg_.Faults.Nak) {
        Enqueue(*slot, frame.Src, BuildNak(code), false);
    } else {
        Answer(*slot, frame, blocks);
    }
    // Counts answered requests, not Acks or Naks. The reply to the request that reaches the count
    // is still queued, and Pump sends it unless the silent fault is set.
    if (cfg_.Faults.StopAfter > 0 && ++answered_ >= cfg_.Faults.StopAfter) {
        stopped_ = true;
        Log("  (stopping: answered " + std::to_string(answered_) + " frame(s))");
    }
}

void TStationEngine::Answer(TStationSlot& slot, const rlp::RlpFrame& frame, const std::vector<TRLPBlock>& blocks) {
    TSimStation& st = slot.Station;
    const std::string& to = frame.Src;
    const std::uint8_t code = blocks.front().Opcode;
    const std::int64_t now = ProgramNow();
    TRequestParts req(code);
    ParseBody(frame.Body, req);
    switch (code) {
    case op::CurdataReq:
        // With AckPolls, the Ack goes out ahead of the data; neither waits for the server.
        if (st.Config().AckPolls) Enqueue(slot, to, BuildAck(code), false);
        Enqueue(slot, to, st.CurrentBody(now), false);
        break;
    case op::TimeTagReq:
        // Only history, Get Tag answers and setup uploads wait for the server's Ack. The other
        // replies are sent and dropped from the queue.
        for (auto& body : st.TimeTagBodies(now, req.window)) Enqueue(slot, to, std::move(body), true);
        break;
    case op::ValueReq: Enqueue(slot, to, st.ValueBody(req.requests, now), true); break;
    case op::Value:
    case op::SelectControl:
        st.StoreValues(req.values);
        Enqueue(slot, to, BuildAck(code), false);
        break;
    case op::SetClock:
        if (!req.clock) {
            Enqueue(slot, to, BuildNak(code), false);
            break;
        }
        st.SetClock(now, *req.clock);
        Enqueue(slot, to, BuildAck(code), false);
        break;
    case op::GetStatus: Enqueue(slot, to, st.StatusBody(), false); break;
    case op::Mail:
        st.ReceiveMail(req.text.value_or(std::string()));
        Log("  mail for " + st.Address() + ": " + req.text.value_or(std::string()));
        Enqueue(slot, to, BuildAck(code), false);
        break;
    case op::SetupReq: {
        // M42x site types get 256-byte packets, and others get the configured PacketSize.
        TSetupUploader up(st.SetupImage(), IsM42x(st.SiteType()) ? 256 : static_cast<std::size_t>(st.Config().PacketSize),
                          to.size(), st.Address().size());
        while (!up.Done()) Enqueue(slot, to, up.NextMessage(), true);
        break;
    }
    case op::TagInfo:
    case op::TagData:
    case op::TagEnd:
    case op::SetupEnd: {
        std::uint8_t ackCode = code;
        for (const auto& b : blocks) {
            // A rejected block throws away the partial download and Naks. A rejected TagData is
            // reported under the TagInfo code.
            if (st.Download().Feed(b) == TSetupCollector::Result::Rejected) {
                st.Download().Clear();
                Enqueue(slot, to, BuildNak(b.Opcode == op::TagData ? op::TagInfo : b.Opcode), false);
                return;
            }
            // The Ack code follows the last block of the body: TagInfo for info or data blocks,
            // else TagEnd or SetupEnd.
            if (b.Opcode == op::TagInfo || b.Opcode == op::TagData) ackCode = op::TagInfo;
            else if (b.Opcode == op::TagEnd || b.Opcode == op::SetupEnd) ackCode = b.Opcode;
        }
        if (st.Download().Complete()) {
            std::string error;
            if (!st.KeepDownload(error)) Log("  " + error);
            else Log("  setup image received for " + st.Address());
        }
        Enqueue(slot, to, BuildAck(ackCode), false);
        break;
    }
    case op::RDIReq: Enqueue(slot, to, st.RDIBody(), false); break;
    case op::RDI:
        if (req.rdi) {
            st.SetRDI(*req.rdi);
            Enqueue(slot, to, BuildAck(code), false);
        } else {
            Enqueue(slot, to, BuildNak(code), false);
        }
        break;
    case op::BertStatusReq: {
        TRLPBodyWriter w;
        w.BeginBlock(op::BertStatus);
        w.WriteI32(counters_.Probes.BertGood);
        w.WriteI32(counters_.Probes.BertBad);
        w.EndBlock();
        Enqueue(slot, to, w.Take(), false);
        break;
    }
    case op::BertClear:
        counters_.Probes.ResetBert();
        Enqueue(slot, to, BuildAck(code), false);
        break;
    // These requests are acknowledged with no effect on the station.
    case op::Login:
    case op::Logout:
    case op::SelfTest:
    case op::ClearStatus:
    case op::Reset:
    case op::EraseSetup:
    case op::StartKPL:
    case op::StopKPL:
    case op::StartTag:
    case op::StopTag:
    case op::EvalTag:
    case op::BeginControl:
    case op::BertReq:
    case op::Bert:
    case op::DDEInitiate:
    case op::DDEAdvise:
    case op::DDEUnAdvise:
    case op::DDETerminate:
    case op::DDEExecute:
    case op::DDEPoke:
    case op::DDERequest:
        Enqueue(slot, to, BuildAck(code), false);
        break;
    default:
        Enqueue(slot, to, BuildNak(code), false);
        break;
    }
}

void TStationEngine::Enqueue(TStationSlot& slot, const std::string& dest, Bytes body, bool awaitAck, bool delayed) {
    TPending p;
    p.Dest = dest;
    p.Body = std::move(body);
    // Waiting requires both the caller's flag and an acknowledgeable block in the body.
    p.AwaitAck = awaitAck && WantsAck(p.Body);
    p.MsgNo = nextMsgNo_;
    // One counter serves all stations. After 0xFFFFFF the next number is 1, so 0 is skipped on
    // wrap.
    nextMsgNo_ = nextMsgNo_ >= 0xFFFFFF ? 1 : nextMsgNo_ + 1;
    // Only callers that pass delayed get the DelayMs fault added to the due time.
    p.DueTick = clock_.TickCount() + (delayed ? static_cast<std::uint32_t>(cfg_.Faults.DelayMs) : 0u);
    slot.Queue.push_back(std::move(p));
}

void TStationEngine::SendFrame(TStationSlot& slot, TPending& p) {
    Bytes wire = rlp::BuildFrame(p.Dest, slot.Station.Address(), p.MsgNo, p.Body);
    // A message that cannot be framed stays unsent, and Pump then drops it without retrying.
    if (wire.empty()) {
        Log("  cannot frame a message to \"" + p.Dest + "\"");
        return;
    }
    ++sentFrames_;
    // Every Nth frame counted across all stations gets its last byte flipped. The log still shows
    // the frame's real contents, marked BAD CRC.
    const bool corrupt = cfg_.Faults.CorruptCrcEvery > 0 && sentFrames_ % cfg_.Faults.CorruptCrcEvery == 0;
    if (corrupt) wire.back() ^= 0x5A;
    rlp::RlpFrame f{p.Dest, slot.Station.Address(), p.MsgNo, p.Body};
    Log(FrameLine("TX", f, corrupt ? "BAD CRC" : "OK", wire));
    WriteRaw(wire);
    ++counters_.FramesSent;
    p.Sent = true;
    // Starts the Ack timeout that Pump checks.
    p.SentTick = clock_.TickCount();
}

void TStationEngine::Pump() {
    const std::uint32_t now = clock_.TickCount();
    for (auto& slotPtr : slots_) {
        auto& q = slotPtr->Queue;
        // Only the head of each station's queue is ever in flight. Messages that need no Ack are
        // removed at once, so several can go out in one pass, while one awaiting an Ack holds the
        // rest back.
        while (!q.empty()) {
            TPending& head = q.front();
            if (!head.Sent) {
                // The signed difference survives tick wraparound. With DueTick 0xFFFFFFF0 and now
                // 5, the difference is 21, so the message is due.
                if (static_cast<std::int32_t>(now - head.DueTick) < 0) break;
                // The silent fault discards everything queued rather than keeping it for later.
                if (cfg_.Faults.Silent) {
                    q.clear();
                    break;
                }
                SendFrame(*slotPtr, head);
                if (!head.Sent || !head.AwaitAck) {
                    q.pop_front();
                    continue;
                }
                break;
            }
            // Waits AckTimeoutMs after the last send. Counting from a Tries of 0 with Retries 2,
            // the third timeout gives up, after three sends in all.
            if (TicksSince(head.SentTick, now) < static_cast<std::uint32_t>(cfg_.AckTimeoutMs)) break;
            if (++head.Tries > cfg_.Retries) {
                Log("  no ack from " + head.Dest + ", giving up on " + std::to_string(q.size()) + " message(s)");
                q.clear();
                break;
            }
            ++counters_.Retransmissions;
            head.Sent = false; // same number again: the server must see it as the same message
            head.DueTick = now;
        }
    }
}

void TStationEngine::Tick() {
    std::lock_guard lock(mutex_);
    const std::uint32_t now = clock_.TickCount();
    // A frame with no byte for kInterByteTimeoutMs is closed out, logged with what arrived and
    // counted as bad, so the next frame starts clean.
    if (rx_.State() != rlp::kRxIdle && TicksSince(lastByteTick_, now) >= kInterByteTimeoutMs) {
        rx_.Timeout();
        Log(FrameLine("RX", rx_.Frame(), rlp::RxStateName(rx_.State()), raw_));
        ++counters_.BadFrames;
        rx_.Reset();
        raw_.clear();
    }
    if (Answering()) {
        for (auto& slotPtr : slots_) {
            const auto& c = slotPtr->Station.Config();
            const auto due = [&](std::uint32_t& next, int interval) {
                // The next time is set from now, not from the missed deadline, so a late Tick
                // shifts the schedule instead of firing several times to catch up.
                if (interval <= 0 || static_cast<std::int32_t>(now - next) < 0) return false;
                next = now + static_cast<std::uint32_t>(interval) * 1000u;
                return true;
            };
            if (due(slotPtr->NextAlarm, c.AlarmInterval))
                Enqueue(*slotPtr, master_, slotPtr->Station.CurrentBody(ProgramNow(), op::Alarm), true, false);
            if (due(slotPtr->NextMail, c.MailInterval)) Enqueue(*slotPtr, master_, slotPtr->Station.MailBody(), true, false);
            // Alerts are written raw at once. They bypass the queues and wait for no Ack.
            if (due(slotPtr->NextAlert, c.AlertInterval)) {
                const rlp::AlertReport report{c.AlertId, slotPtr->Station.AlertValue(ProgramNow())};
                const Bytes bytes = rlp::EncodeAlert(report);
                Log("TX ALERT id=" + std::to_string(report.Id) + " value=" + std::to_string(report.Value) + " | " +
                    rlp::ToHex(bytes));
                WriteRaw(bytes);
            }
        }
    }
    Pump();
}

// False for an unknown station. Otherwise the alarm is queued to the current master and pumped at
// once.
bool TStationEngine::SendAlarm(const std::string& station) {
    std::lock_guard lock(mutex_);
    TStationSlot* slot = Find(station);
    if (!slot) return false;
    Enqueue(*slot, master_, slot->Station.CurrentBody(ProgramNow(), op::Alarm), true, false);
    Pump();
    return true;
}

bool TStationEngine::SendCurrent(const std::string& station) {
    std::lock_guard lock(mutex_);
    TStationSlot* slot = Find(station);
    if (!slot) return false;
    Enqueue(*slot, master_, slot->Station.CurrentBody(ProgramNow()), true, false);
    Pump();
    return true;
}

bool TStationEngine::SendMail(const std::string& station) {
    std::lock_guard lock(mutex_);
    TStationSlot* slot = Find(station);
    if (!slot) return false;
    Enqueue(*slot, master_, slot->Station.MailBody(), true, false);
    Pump();
    return true;
}

// Unlike the scheduled alerts in Tick, this sends whether or not the engine is answering.
bool TStationEngine::SendAlert(const std::string& station) {
    std::lock_guard lock(mutex_);
    TStationSlot* slot = Find(station);
    if (!slot) return false;
    const auto& c = slot->Station.Config();
    const rlp::AlertReport report{c.AlertId, slot->Station.AlertValue(ProgramNow())};
    const Bytes bytes = rlp::EncodeAlert(report);
    Log("TX ALERT id=" + std::to_string(report.Id) + " value=" + std::to_string(report.Value) + " | " + rlp::ToHex(bytes));
    WriteRaw(bytes);
    return true;
}

void TStationEngine::SetFaults(const TFaultSettings& f) {
    std::lock_guard lock(mutex_);
    cfg_.Faults = f;
    // Only a StopAfter of 0 clears the stopped state. answered_ keeps counting, so a new limit at
    // or below it stops on the next answered request.
    if (f.StopAfter == 0) stopped_ = false;
}

TFaultSettings TStationEngine::Faults() const {
    std::lock_guard lock(mutex_);
    return cfg_.Faults;
}

TStationEngine::TCounters TStationEngine::Counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

// Returns a copy taken under the lock, so the caller can read it while the engine goes on changing
// the original.
std::optional<TSimStation> TStationEngine::StationSnapshot(const std::string& name) const {
    std::lock_guard lock(mutex_);
    for (const auto& s : slots_) {
        if (SameName(s->Station.Config().Name, name) || SameName(s->Station.Address(), name)) return s->Station;
    }
    return std::nullopt;
}

// True only when every queue is empty, including messages still waiting for an Ack.
bool TStationEngine::Idle() const {
    std::lock_guard lock(mutex_);
    return std::all_of(slots_.begin(), slots_.end(), [](const auto& s) { return s->Queue.empty(); });
}

} // namespace zk::sim
