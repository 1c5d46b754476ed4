// The RLP handler's send and read as link tasks, driven the way a port's pass drives them:
// Begin, then Continue whenever the clock or the line has moved. Handler time is a FakeClock
// that only the test moves; the handler's sleep hook fails the test, so a task that slept or
// waited for bytes instead of suspending would show.
#include "tests/link/recording_port.h"
#include "tests/support/run_task.h"
#include "transport/rlp_hlr.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zk {
namespace {

using rlp::ToHex;
using test::RecordingPort;

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// `count` waits of `ms` each.
struct Run {
    std::uint32_t ms;
    int count = 1;
};
std::vector<std::uint32_t> Waits(std::initializer_list<Run> runs) {
    std::vector<std::uint32_t> out;
    for (const Run& r : runs) out.insert(out.end(), static_cast<std::size_t>(r.count), r.ms);
    return out;
}

class TraceLog : public TRLPInfo {
public:
    TraceLog() { Tracing = true; }
    void Trace(const std::string& text) override { lines.push_back(text); }
    std::vector<std::string> lines;
};

// One handler over a recording port, on its own fake clock.
struct Line {
    explicit Line(const TComSetup& setup) : port(clock) {
        hlr = std::make_unique<TRLPHlr>(nullptr, setup, setup.Name, &port, HlrTime{&clock});
        hlr->SetInfo(&info);
        hlr->Initialize();
        port.events.clear();
    }
    ~Line() { hlr->SetInfo(nullptr); }
    std::uint32_t Elapsed() const { return clock.TickCount() - 1000; }

    FakeClock clock{1000};
    RecordingPort port;
    TraceLog info;
    std::unique_ptr<TRLPHlr> hlr;
};

// Runs the begun operation to its end, one wait at a time: each wait must not be due a
// millisecond before its time and must be due at it. Returns the waits' lengths.
std::vector<std::uint32_t> RunThroughWaits(Line& line) {
    TRLPHlr& h = *line.hlr;
    std::vector<std::uint32_t> waits;
    while (h.Busy()) {
        const TLinkWait wait = h.Waiting();
        if (!wait.Until) {
            ADD_FAILURE() << "a wait with no end";
            break;
        }
        const std::uint32_t length = *wait.Until - line.clock.TickCount();
        if (length > 0) {
            line.clock.Advance(std::chrono::milliseconds(length - 1));
            EXPECT_FALSE(h.Due()) << "wait " << waits.size() << " ended early";
        }
        line.clock.Advance(std::chrono::milliseconds(length > 0 ? 1 : 0));
        EXPECT_TRUE(h.Due()) << "wait " << waits.size() << " not over at its time";
        h.Continue();
        waits.push_back(length);
    }
    return waits;
}

TComSetup Record(std::uint8_t type, const char* modemLine) {
    TComSetup s;
    s.Name = "COM2";
    s.PortType = type;
    s.Baud = 9600;
    s.ModemLine = modemLine;
    s.Handshake = false;
    return s;
}

std::vector<std::uint8_t> Frame() { return rlp::BuildFrame("ST1", "TARNOVA", 1, {}); }

struct SendCase {
    const char* name;
    std::function<void(TComSetup&)> adjust;
    ModemLines lines;
    std::uint32_t lineMs;   // how long written bytes stay queued in the driver
    bool bert;
    std::vector<std::uint32_t> waits;
    std::uint8_t state;
    std::function<std::vector<std::uint8_t>()> wire;
};

const SendCase kSends[] = {
    {"keyed_radio_waits_key_up_the_queue_and_key_down",
     [](TComSetup& s) {
         s = Record(kPortRadio, "CD");
         s.KeyUpDelay = 300;
         s.KeyDownDelay = 200;
         s.PreambleMs = 100;
     },
     {}, 40, false, Waits({{300}, {1, 40}, {200}}), rlp::kTxOk,
     [] {
         std::vector<std::uint8_t> w(96, 0x00);   // 100 ms of preamble at 9600 baud
         const auto f = Frame();
         w.insert(w.end(), f.begin(), f.end());
         return w;
     }},
    {"probe_pattern_pauses_after_each_quarter",
     [](TComSetup& s) {
         s = Record(kPortRadio, "NONE");
         s.KeyUpDelay = 50;
         s.KeyDownDelay = 70;
     },
     {}, 0, true, Waits({{50}, {2000, 4}, {70}}), rlp::kTxOk,
     [] {
         std::vector<std::uint8_t> w;
         rlp::AppendProbeUnits(w);
         return w;
     }},
    {"direct_wire_with_its_line_down_holds_dtr_around_the_frame",
     [](TComSetup& s) {
         s = Record(kPortDirect, "CTS");
         s.PreSendDelay = 150;
     },
     {}, 0, false, Waits({{150}, {500}, {500}}), rlp::kTxOk, Frame},
    {"busy_radio_channel_is_looked_at_thirty_times",
     [](TComSetup& s) { s = Record(kPortRadio, "CD"); }, {.Dcd = true}, 0, false, Waits({{500, 30}}), rlp::kTxNoCts,
     [] { return std::vector<std::uint8_t>{}; }},
    {"silent_station_gets_every_wake_up_attempt",
     [](TComSetup& s) {
         s = Record(kPortDirect, "NONE");
         s.Handshake = true;
     },
     {}, 0, false, Waits({{10000, 10}}), rlp::kTxNoCts,
     [] { return std::vector<std::uint8_t>(10, rlp::kDc1); }},
};

// Each wait of a send suspends it for exactly its time, and the task puts the same bytes on
// the line at the same moments, pass after pass, as when it is run to its end at once.
TEST(RlpSendTask, SuspendsForEachWaitAndMatchesARunToItsEnd) {
    for (const auto& c : kSends) {
        SCOPED_TRACE(c.name);
        TComSetup setup;
        c.adjust(setup);

        Line task(setup);
        task.port.lines = c.lines;
        task.port.lineMs = c.lineMs;
        const std::uint32_t op = task.hlr->Begin(AsOperation(task.hlr->SendTask(
            c.bert ? "" : "ST1", c.bert ? "" : "TARNOVA", {}, 1, !c.bert, c.bert)));
        EXPECT_EQ(RunThroughWaits(task), c.waits);
        EXPECT_EQ(task.hlr->TakeResult(op), c.state);
        EXPECT_EQ(ToHex(task.port.written), ToHex(c.wire()));

        Line plain(setup);
        plain.port.lines = c.lines;
        plain.port.lineMs = c.lineMs;
        EXPECT_EQ(test::RunToEnd(*plain.hlr,
                                 plain.hlr->SendTask(c.bert ? "" : "ST1", c.bert ? "" : "TARNOVA", {}, 1, !c.bert, c.bert),
                                 test::OnClock(plain.clock)),
                  c.state);
        EXPECT_EQ(plain.port.events, task.port.events);
        EXPECT_EQ(plain.info.lines, task.info.lines);
        EXPECT_EQ(plain.info.TxMsgs, task.info.TxMsgs);
        EXPECT_EQ(plain.info.TxBadMsgs, task.info.TxBadMsgs);
    }
}

TEST(RlpSendTask, AnAckEndsTheWakeUpWaitAtOnceAndTheFrameFollows) {
    TComSetup setup = Record(kPortDirect, "NONE");
    setup.Handshake = true;
    Line line(setup);
    TRLPHlr& h = *line.hlr;
    const std::uint32_t op = h.Begin(AsOperation(h.SendTask("ST1", "TARNOVA", {}, 1, true, false)));
    line.clock.Advance(std::chrono::milliseconds(10000));
    h.Continue();   // a second DC1
    line.clock.Advance(std::chrono::milliseconds(1234));
    const std::uint8_t ack = rlp::kAck;
    h.DataAvail({&ack, 1});
    EXPECT_TRUE(h.Due());
    h.Continue();
    EXPECT_EQ(h.TakeResult(op), rlp::kTxOk);
    std::vector<std::uint8_t> wire = {rlp::kDc1, rlp::kDc1};
    const auto f = Frame();
    wire.insert(wire.end(), f.begin(), f.end());
    wire.push_back(rlp::kAck);
    EXPECT_EQ(ToHex(line.port.written), ToHex(wire));
    EXPECT_EQ(line.Elapsed(), 11234u);
}

// An abort or the loss of the device ends a suspended operation at its next Continue,
// without time passing.
TEST(RlpTasks, AnAbortOrALostDeviceEndsASuspendedOperationAtOnce) {
    struct Case {
        const char* name;
        bool send;   // the wake-up handshake of a silent station; else a read
        bool abort;  // else the device is lost
        std::uint8_t state;
        std::uint16_t txBad;
    };
    const Case cases[] = {
        {"send_aborted", true, true, rlp::kTxNoCts, 0},
        {"send_device_lost", true, false, rlp::kTxNoCts, 1},
        {"read_aborted", false, true, rlp::kRxAbort, 0},
        {"read_device_lost", false, false, rlp::kRxTimeout, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TComSetup setup = Record(kPortDirect, "NONE");
        setup.Handshake = true;
        Line line(setup);
        TRLPHlr& h = *line.hlr;
        TReceivedFrame frame;
        const std::uint32_t op = c.send ? h.Begin(AsOperation(h.SendTask("ST1", "TARNOVA", {}, 1, true, false)))
                                        : h.Begin(AsOperation(h.ReadTask(60000, frame)));
        // Two wake-up attempts and part of a third.
        for (const std::uint32_t step : {10000u, 10000u, 4000u}) {
            line.clock.Advance(std::chrono::milliseconds(step));
            h.Continue();
        }
        const std::uint32_t stoppedAt = line.Elapsed();
        EXPECT_TRUE(h.Busy());
        EXPECT_FALSE(h.Due());
        if (c.abort) h.SetAbort(true);
        else h.PortError(5, "Input/output error");
        EXPECT_TRUE(h.Due());
        h.Continue();
        EXPECT_FALSE(h.Busy());
        EXPECT_EQ(h.TakeResult(op), c.state);
        EXPECT_EQ(line.Elapsed(), stoppedAt);
        EXPECT_EQ(line.info.TxBadMsgs, c.txBad);
        // Cut short, the handshake proves nothing about the station.
        EXPECT_FALSE(h.HandshakeFailed);
        if (c.send) {
            EXPECT_EQ(ToHex(line.port.written), "11 11 11");
        }
    }
}

// A frame is taken when its last byte is in, however it was cut on the way.
TEST(RlpReadTask, AFrameFedInPiecesCompletesOnItsLastByte) {
    const std::vector<std::uint8_t> body = {0x00, rlp::kDle, rlp::kDle, 0x03};
    const auto wire = rlp::BuildFrame("TARNOVA", "ST1", 0x0A0B0C, body);
    // Every cut into two pieces, and one byte at a time.
    std::vector<std::vector<std::size_t>> cuts;
    for (std::size_t at = 1; at < wire.size(); ++at) cuts.push_back({at});
    std::vector<std::size_t> everyByte;
    for (std::size_t at = 1; at < wire.size(); ++at) everyByte.push_back(at);
    cuts.push_back(everyByte);

    for (const auto& cut : cuts) {
        SCOPED_TRACE("cut after byte " + std::to_string(cut.front()) + (cut.size() > 1 ? " and on" : ""));
        Line line(Record(kPortDirect, "NONE"));
        TRLPHlr& h = *line.hlr;
        TReceivedFrame frame;
        const std::uint32_t op = h.Begin(AsOperation(h.ReadTask(1000, frame)));
        std::size_t from = 0;
        for (std::size_t i = 0; i <= cut.size(); ++i) {
            const std::size_t to = i < cut.size() ? cut[i] : wire.size();
            EXPECT_TRUE(h.Busy()) << "ended before byte " << from;
            h.DataAvail(std::span(wire).subspan(from, to - from));
            EXPECT_TRUE(h.Due());
            h.Continue();
            from = to;
        }
        EXPECT_FALSE(h.Busy());
        EXPECT_EQ(h.TakeResult(op), rlp::kRxOk);
        EXPECT_EQ(frame.State, rlp::kRxOk);
        EXPECT_EQ(frame.Dest, "TARNOVA");
        EXPECT_EQ(frame.Src, "ST1");
        EXPECT_EQ(frame.MsgNo, 0x0A0B0Cu);
        EXPECT_EQ(ToHex(frame.Body), ToHex(body));
        EXPECT_EQ(line.info.RxTotalMsgs, 1);
        EXPECT_EQ(line.Elapsed(), 0u);
    }
}

// Bytes a peer trickles between frames never hold a read past its time-out; the bytes of a
// frame do keep it open, each within the time-out (the frame time-out once it has begun).
TEST(RlpReadTask, ATrickleBetweenFramesNeverHoldsAReadButAFrameMovingOnDoes) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint32_t everyMs;
        std::int32_t frameTimeoutMs;
        std::uint32_t endsAt;
        std::uint8_t state;
    };
    const auto frame = Frame();
    const Case cases[] = {
        {"text_a_byte_a_second", Bytes("GET / HTTP/1.0\r\nHost: x\r\n\r\n"), 1000, 0, 5000, rlp::kRxTimeout},
        {"text_a_byte_every_four_seconds", Bytes("HELLO"), 4000, 0, 5000, rlp::kRxTimeout},
        {"noise_a_byte_a_second", {0x80, 0xFF, 0x00, 0x03, 0x10, 0x55, 0x7F, 0x06, 0x17}, 1000, 0, 5000,
         rlp::kRxTimeout},
        {"frame_a_byte_a_second", frame, 1000, 0, 1000 * static_cast<std::uint32_t>(frame.size()), rlp::kRxOk},
        {"frame_within_its_frame_timeout", frame, 1000, 1500, 1000 * static_cast<std::uint32_t>(frame.size()),
         rlp::kRxOk},
        // DLE at 2 s, SOH at 4 s starts the frame; the next byte would come at 6 s.
        {"frame_slower_than_its_frame_timeout", frame, 2000, 1500, 5500, rlp::kRxTimeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TComSetup setup = Record(kPortDirect, "NONE");
        setup.FrameTimeout = c.frameTimeoutMs;
        Line line(setup);
        TRLPHlr& h = *line.hlr;
        TReceivedFrame got;
        const std::uint32_t op = h.Begin(AsOperation(h.ReadTask(5000, got)));
        std::size_t next = 0;
        // One millisecond at a time, for a minute: the peer never stops.
        for (std::uint32_t t = 1; t <= 60000 && h.Busy(); ++t) {
            line.clock.Advance(std::chrono::milliseconds(1));
            if (t % c.everyMs == 0 && next < c.bytes.size()) h.DataAvail(std::span(c.bytes).subspan(next++, 1));
            h.Continue();
        }
        EXPECT_FALSE(h.Busy());
        EXPECT_EQ(h.TakeResult(op), c.state);
        EXPECT_EQ(line.Elapsed(), c.endsAt);
    }
}

// A port without a number reads nothing, even with bytes held for it: its time-out ends the
// read, and until then the read stays suspended rather than looking again and again.
TEST(RlpReadTask, APortWithoutANumberWaitsOutItsTimeoutWhateverIsHeld) {
    TComSetup setup = Record(kPortDirect, "NONE");
    setup.Name = "NET1";
    Line line(setup);
    TRLPHlr& h = *line.hlr;
    h.DataAvail(rlp::BuildFrame("TARNOVA", "ST1", 1, {}));
    TReceivedFrame got;
    const std::uint32_t op = h.Begin(AsOperation(h.ReadTask(500, got)));
    EXPECT_EQ(RunThroughWaits(line), Waits({{500}}));
    EXPECT_EQ(h.TakeResult(op), rlp::kRxTimeout);
}

// The rest of an ALERT report that has begun gets AlertByteWaitMs; after that the report is
// refused, and bytes that come later do not complete it.
TEST(RlpReadTask, AnAlertReportCutShortIsRefusedAfterItsGrace) {
    struct Case {
        const char* name;
        std::uint32_t restAt;   // when the last two bytes arrive
        std::uint8_t state;
        std::uint32_t endsAt;
    };
    const Case cases[] = {
        {"rest_within_the_grace", 99, rlp::kRxOk, 99},
        {"rest_after_the_grace", 150, rlp::kRxTimeout, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Line line(Record(kPortDirect, "NONE"));
        TRLPHlr& h = *line.hlr;
        const std::uint8_t first[] = {0x45, 0x46};
        h.DataAvail(first);
        TReceivedFrame got;
        const std::uint32_t op = h.Begin(AsOperation(h.ReadTask(1000, got)));
        ASSERT_TRUE(h.Busy());
        EXPECT_EQ(*h.Waiting().Until, line.clock.TickCount() + h.AlertByteWaitMs);
        for (std::uint32_t t = 1; t <= 2000 && h.Busy(); ++t) {
            line.clock.Advance(std::chrono::milliseconds(1));
            if (t == c.restAt) {
                const std::uint8_t rest[] = {0xC1, 0xC2};
                h.DataAvail(rest);
            }
            h.Continue();
        }
        EXPECT_EQ(h.TakeResult(op), c.state);
        EXPECT_EQ(line.Elapsed(), c.endsAt);
        EXPECT_EQ(got.Src, c.state == rlp::kRxOk ? "4485" : "");
        EXPECT_EQ(line.info.RxTotalMsgs, c.state == rlp::kRxOk ? 1 : 0);
    }
}

} // namespace
} // namespace zk
