#pragma once
// The station side of an RLP link: takes the raw bytes the server sends, answers wake-up
// DC1s, reads frames through the same receive state machine as the server, lets the
// addressed simulated station answer, and puts the replies on the wire in order, one
// outstanding acknowledged message at a time, with retries. Unsolicited alarms, ALERT
// reports and mail go out on their schedules. Faults (dropped frames, spoiled CRCs, delays,
// Naks, silence) are injected here.
//
// Time comes only from the IClock, so a test drives schedules and time-outs with FakeClock
// by calling Tick(). The engine is thread-safe: a port thread may feed it while a test
// changes its faults.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "protocol/rlp_frame.h"
#include "protocol/rlp_msg.h"
#include "tools/zkstation/sim_config.h"
#include "tools/zkstation/sim_station.h"

namespace zk::sim {

class TStationEngine {
public:
    using Output = std::function<void(ByteSpan)>;
    using LogLine = std::function<void(const std::string&)>;

    TStationEngine(TSimConfig cfg, const IClock& clock, Output output, LogLine log);

    // Bytes from the line, in the order they arrived.
    void OnBytes(ByteSpan bytes);
    // Sends what is due, repeats unacknowledged messages, runs the schedules, and gives up
    // on a frame that stopped arriving halfway.
    void Tick();

    void SetFaults(const TFaultSettings& f);
    TFaultSettings Faults() const;

    // Unsolicited traffic on demand (the schedules call these too). False for an unknown
    // station.
    bool SendAlarm(const std::string& station);
    bool SendAlert(const std::string& station);
    bool SendMail(const std::string& station);
    // The station's current values, unasked: how a station that connects to the server
    // over the network makes itself known on its connection.
    bool SendCurrent(const std::string& station);

    // Observation for tests and the status line.
    struct TCounters {
        int FramesReceived = 0; // complete frames with a good CRC
        int BadFrames = 0;      // frames that ended in an error state
        int FramesSent = 0;
        int Retransmissions = 0;
        int Dropped = 0;
        rlp::ProbeCounters Probes;
    };
    TCounters Counters() const;
    // A copy of a station's state (mailbox, stored values, clock).
    std::optional<TSimStation> StationSnapshot(const std::string& name) const;
    // Nothing left to send and nothing waiting for an acknowledgement.
    bool Idle() const;

    // Log text of one frame: "RX to=ST1 from=ZKRTU no=1 OK CurdataReq | 10 01 ...".
    static std::string FrameLine(const char* dir, const rlp::RlpFrame& f, std::string_view state, ByteSpan wire);

private:
    struct TPending {
        std::string Dest;
        Bytes Body;
        std::uint32_t MsgNo = 0;
        bool AwaitAck = false;
        std::uint32_t DueTick = 0;
        bool Sent = false;
        std::uint32_t SentTick = 0;
        int Tries = 0;
    };
    struct TStationSlot {
        TSimStation Station;
        std::deque<TPending> Queue;
        std::uint32_t NextAlarm = 0, NextAlert = 0, NextMail = 0;
    };

    void HandleFrame(const rlp::RlpFrame& frame);
    void Answer(TStationSlot& slot, const rlp::RlpFrame& frame, const std::vector<TRLPBlock>& blocks);
    void Enqueue(TStationSlot& slot, const std::string& dest, Bytes body, bool awaitAck, bool delayed = true);
    void Pump();
    void SendFrame(TStationSlot& slot, TPending& p);
    void WriteRaw(ByteSpan bytes);
    void Log(const std::string& text);
    TStationSlot* Find(const std::string& address);
    std::int64_t ProgramNow() const;
    bool Answering() const;

    mutable std::mutex mutex_;
    TSimConfig cfg_;
    const IClock& clock_;
    Output output_;
    LogLine log_;
    std::vector<std::unique_ptr<TStationSlot>> slots_;
    rlp::FrameReceiver rx_;
    Bytes raw_;
    std::uint32_t lastByteTick_ = 0;
    std::uint32_t nextMsgNo_ = 1;
    int rxForStations_ = 0;
    int answered_ = 0;
    int sentFrames_ = 0;
    bool stopped_ = false;
    std::string master_;
    TCounters counters_;
};

} // namespace zk::sim
