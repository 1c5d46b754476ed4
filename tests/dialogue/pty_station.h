#pragma once
// A real pty pair between the dialogue engine and a scripted station: the server side
// frames messages onto the pty master, the station side reads them off the slave with the
// link layer's receive state machine and answers with frames of its own. Everything runs on
// the test's thread; reads wait (poll) only for bytes known to be on their way, never for a
// time-out: the dialogues' time-outs run on the fake clock.
#include "tests/support/memory_setup_server.h"
#include "tests/support/pty_pair.h"
#include "core/setup_server.h"
#include "core/status_sink.h"
#include "dialogue/dialogue_runtime.h"
#include "dialogue/link_handler.h"
#include "dialogue/parser.h"
#include "dialogue/route_list.h"
#include "dialogue/station_route.h"
#include "protocol/rlp_frame.h"
#include "protocol/rlp_msg.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zk {
// Test failures name the dialogue's state instead of printing a raw byte.
inline void PrintTo(TDialogueState s, std::ostream* os) { *os << StateName(s) << " (" << int(StateNumber(s)) << ")"; }
} // namespace zk

namespace zk::test {

inline std::string Hex(ByteSpan b) { return rlp::ToHex(b); }
inline Bytes FromHex(const std::string& h) {
    auto b = rlp::ParseHex(h);
    if (!b) throw std::runtime_error("bad hex in test: " + h);
    return *b;
}

// Reads frames from an fd. Waits up to two seconds when a frame is known to be coming.
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd) {}
    std::optional<rlp::RlpFrame> Next(bool expectOne) {
        for (;;) {
            while (pos_ < buf_.size()) {
                const auto ev = rx_.Feed(buf_[pos_++]);
                if (ev == rlp::FrameReceiver::Event::Done) {
                    const bool ok = rx_.State() == rlp::kRxOk;
                    rlp::RlpFrame f = rx_.Frame();
                    rx_.Reset();
                    Compact();
                    if (ok) return f;
                    ++bad;
                }
            }
            Compact();
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, expectOne ? 2000 : 0) <= 0) return std::nullopt;
            std::uint8_t tmp[512];
            const ssize_t n = ::read(fd_, tmp, sizeof tmp);
            if (n <= 0) return std::nullopt;
            buf_.insert(buf_.end(), tmp, tmp + n);
        }
    }
    int bad = 0;

private:
    void Compact() {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
    }
    int fd_;
    Bytes buf_;
    std::size_t pos_ = 0;
    rlp::FrameReceiver rx_;
};

inline constexpr const char* kMaster = "TARNOVA";

// What the standard handler of a port type reports of itself.
inline TLinkCapabilities CapabilitiesOf(std::uint8_t type) {
    if (type != kPortVirtual && type != kPortSocket) return SerialLineCapabilities(type);
    TLinkCapabilities caps;
    caps.ConnectsToStation = caps.WholeFrames = true;
    caps.StationsInParallel = type == kPortVirtual;
    return caps;
}

// The server's end of the line: frames out, frames in, connect and abort state.
class PtyLink final : public TInstantLink {
public:
    // `type`: the port type whose standard handler this link stands in for.
    PtyLink(int fd, std::string port, std::uint8_t type)
        : fd_(fd), reader_(fd), port_(std::move(port)), caps_(CapabilitiesOf(type)) {}

    const std::string& PortName() const override { return port_; }
    TLinkCapabilities Capabilities() const override {
        TLinkCapabilities caps = caps_;
        caps.ConnectionOriented = connectionOriented;
        return caps;
    }
    bool IsPort(const std::string& name) const override { return route_list::SameText(name, port_); }
    bool SetStation(const TStationSetup& st, const std::string& address, std::int32_t, const std::string& cs) override {
        lastStation = st.Name + "@" + address + "@" + cs;
        return true;
    }
    bool Connect() override {
        ++connects;
        return connectOk;
    }
    bool DisConnect() override {
        ++disconnects;
        return true;
    }
    bool LineUp() override { return lineUp; }
    bool HasActivity() override { return false; }
    std::uint8_t WriteMessage(const std::string& dest, const std::string& src, ByteSpan body, std::uint32_t msgNo,
                              bool, bool) override {
        if (noCts) return rlp::kTxNoCts;
        const Bytes frame = rlp::BuildFrame(dest, src, msgNo, body);
        if (frame.empty()) return rlp::kTxNoCts;
        WriteAll(fd_, frame);
        ++framesWritten;
        sent.push_back(Hex(body));
        sentTo.push_back(dest);
        return rlp::kTxOk;
    }
    std::uint32_t NextMessageNumber() override { return ++msgNo_; }
    bool Aborted() const override { return aborted; }
    bool AbortIsAuto() const override { return abortIsAuto; }
    void SetAutoAbort(bool v) override { aborted = abortIsAuto = v; }
    void TxBad(const std::string& s) override { counters.push_back("TxBad " + s); }
    void TxRepeat(const std::string& a, const std::string& b) override { counters.push_back("TxRepeat " + a + " " + b); }
    void PriTxBad(const std::string& s) override { counters.push_back("PriTxBad " + s); }
    bool Tracing() const override { return false; }

    // The next message from the station; waits only when the station has sent one that has
    // not been read yet.
    std::unique_ptr<TRLPMsg> Receive(int expected, std::map<std::string, std::string>& units) {
        auto f = reader_.Next(framesRead < expected);
        if (!f) return nullptr;
        ++framesRead;
        auto m = std::make_unique<TRLPMsg>();
        m->Dest = f->Dest;
        m->Src = f->Src;
        m->MsgNo = f->MsgNo;
        m->RxState = rlp::kRxOk;
        m->SetBody(std::move(f->Body));
        ApplyRouting(*m, kMaster, "", port_);
        m->SrcStation = units.count(m->SrcUnit) ? units[m->SrcUnit] : m->SrcUnit;
        return m;
    }

    int framesWritten = 0;
    int framesRead = 0;
    int connects = 0;
    int disconnects = 0;
    bool connectOk = true;
    bool lineUp = true;
    bool connectionOriented = false;
    bool noCts = false;
    bool aborted = false;
    bool abortIsAuto = false;
    std::string lastStation;
    std::vector<std::string> sent;   // bodies in hex
    std::vector<std::string> sentTo; // destinations
    std::vector<std::string> counters;

private:
    int fd_;
    FrameReader reader_;
    std::string port_;
    TLinkCapabilities caps_;
    std::uint32_t msgNo_ = 0x100;
};

// The station at the other end: every frame it reads goes to the script, whose answers go
// back as frames from the station's unit name.
class ScriptedStation {
public:
    using Script = std::function<std::vector<Bytes>(const rlp::RlpFrame&)>;
    ScriptedStation(int fd, std::string unit) : fd_(fd), reader_(fd), unit_(std::move(unit)) {}

    void Serve(int framesExpected) {
        while (auto f = reader_.Next(framesRead < framesExpected)) {
            ++framesRead;
            received.push_back(*f);
            if (!script) continue;
            for (const Bytes& body : script(*f)) {
                // The station answers as whichever unit was addressed.
                WriteAll(fd_, rlp::BuildFrame(kMaster, f->Dest.empty() ? unit_ : f->Dest, ++msgNo_, body));
                ++framesWritten;
            }
        }
    }

    // A message the station sends on its own.
    void Send(const Bytes& body, const std::string& dest = kMaster) {
        WriteAll(fd_, rlp::BuildFrame(dest, unit_, ++msgNo_, body));
        ++framesWritten;
    }

    Script script;
    std::vector<rlp::RlpFrame> received;
    int framesRead = 0;
    int framesWritten = 0;

private:
    int fd_;
    FrameReader reader_;
    std::string unit_;
    std::uint32_t msgNo_ = 0x5000;
};

class RecordingSink final : public IStatusSink {
public:
    void PostStatus(const std::string& text) override { lines.push_back(text); }
    bool Has(const std::string& text) const {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines;
};

// Setup server holding a few station records that the dialogues may read but not change.
class FakeSetup final : public MemorySetupServer {
public:
    FakeSetup() { storeStations = false; }
};

// Stand-in for received message processing: records what it is given and answers the way
// the dialogues expect (acknowledgements, next states, setup downloads).
class RecordingProcessing final : public IReceivedProcessing {
public:
    std::uint16_t ParseMessage(IReceivedDialogue& d, const TRLPMsg& m) override {
        if (throwNext) {
            throwNext = false;
            throw std::runtime_error("square root of -1");
        }
        const bool unsolicited = d.Unsolicited();
        const auto code = m.FirstOpcode().value_or(0xFF);
        processed.push_back(Hex(m.BodyBytes()));
        std::uint16_t result = unsolicited ? dr::kConsumedFreeMessageKeep : dr::kConsumedFreeMessage;
        if (!unsolicited && m.MsgNo == d.Data().LastMsgNo) {
            if (code == op::TimeTag) d.GoTo(TDialogueState::AckPollPart);
            if (code == op::TimeTagEnd) d.GoTo(TDialogueState::AckPollEnd);
            return dr::kConsumedFreeMessage;
        }
        d.Data().LastMsgNo = m.MsgNo;
        switch (code) {
        case op::Curdata:
            if (!unsolicited) return dr::kConsumedFreeMessageDone;
            d.Acknowledge(m, code);
            d.GoTo(TDialogueState::AckCurdata);
            return result;
        case op::TimeTag:
            d.Acknowledge(m, code);
            d.GoTo(unsolicited ? TDialogueState::AckTimeTagData : TDialogueState::AckPollPart);
            return result;
        case op::TimeTagEnd:
            d.Acknowledge(m, code);
            d.GoTo(unsolicited ? TDialogueState::AckTimeTagData : TDialogueState::AckPollEnd);
            return result;
        case op::Value: {
            for (const auto& b : ReadBlocks(m.BodyBytes()))
                for (const auto& v : ReadTagSections(b.Data, 0, true).Values) {
                    const std::string ref = v.Index == 1 ? v.Tag : v.Tag + ":" + std::to_string(v.Index);
                    std::string& missing = d.Data().MissingTags;
                    std::vector<std::string> left;
                    for (const auto& r : SplitList(missing))
                        if (!route_list::SameText(r, ref) && !route_list::SameText(r, v.Tag + ":1")) left.push_back(r);
                    missing.clear();
                    for (const auto& r : left) missing += (missing.empty() ? "" : ",") + r;
                }
            d.Acknowledge(m, code);
            d.GoTo(TDialogueState::AckGetTagReply);
            return unsolicited ? dr::kConsumedFreeMessageKeep : dr::kConsumedFreeMessage;
        }
        case op::TagInfo:
        case op::TagData:
        case op::TagEnd:
        case op::SetupEnd: {
            std::uint8_t ackCode = code == op::TagData ? op::TagInfo : code;
            bool rejected = false;
            for (const auto& b : ReadBlocks(m.BodyBytes())) {
                if (d.Data().Download.Feed(b) == TSetupCollector::Result::Rejected) rejected = true;
                ackCode = b.Opcode == op::TagData ? op::TagInfo : b.Opcode;
            }
            d.GoTo(ackCode == op::SetupEnd ? TDialogueState::AckSetupEnd : TDialogueState::AckSetupPart);
            if (rejected) {
                d.Reject(m, ackCode);
                d.GoTo(TDialogueState::NakThenFail);
                return result;
            }
            d.Acknowledge(m, ackCode);
            if (ackCode == op::SetupEnd) {
                d.StoreSetupImage(d.Data().Download.Image(), m.SrcStation);
                d.Data().Download.Clear();
            }
            return result;
        }
        default:
            return dr::kConsumedFreeMessageDone;
        }
    }
    std::vector<std::string> processed;
    bool throwNext = false;
};

class RecordingRuntime final : public TDialogueRuntime {
public:
    using TDialogueRuntime::TDialogueRuntime;
    void ReportStatus(const std::string& name, const std::string& value) override {
        statuses.push_back(name + "=" + value);
    }
    std::vector<std::string> For(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& s : statuses)
            if (s.rfind(name + "=", 0) == 0) out.push_back(s.substr(name.size() + 1));
        return out;
    }
    std::vector<std::string> statuses;
};

class QueuePorts final : public IPortDirectory {
public:
    struct Port final : IRequestPort {
        bool Enqueue(std::unique_ptr<TRtuMsg>&& r) override { return q.Add(std::move(r)) >= 0; }
        TRtuMsgQue q;
    };
    IRequestPort* FindMonitor(const std::string& port) override {
        for (auto& [name, p] : ports)
            if (route_list::SameText(name, port)) return p.get();
        return nullptr;
    }
    std::map<std::string, std::unique_ptr<Port>> ports;
};

} // namespace zk::test
