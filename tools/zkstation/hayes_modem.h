#pragma once
// A Hayes modem as the server sees it on its serial line: AT commands and result codes in
// command mode, dialling into a simulated telephone network, the "+++" escape with its
// guard time, hang-up on DTR drop, and incoming calls (RING, answered after S0 rings while
// DTR is up). Online, bytes pass between the server and the remote side (the station).
//
// No I/O here: bytes and lines go out through callbacks, time comes from the IClock and
// moves on Tick(), so tests drive it deterministically.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "protocol/rlp_body.h"

namespace zk::sim {

enum class DialFault : std::uint8_t {
    None,
    Busy,        // "BUSY"
    NoAnswer,    // rings out: "NO CARRIER" after the answer time
    NoDialtone,  // "NO DIALTONE" at once
    Error,       // "ERROR"
    Mute,        // the modem never answers anything
};

struct TModemSettings {
    bool Echo = true;               // ATE1 after ATZ
    std::string ConnectRate = "9600";   // "CONNECT " + this; empty: a bare "CONNECT"
    std::uint32_t DialMs = 1500;    // from ATD to CONNECT (or BUSY)
    std::uint32_t NoAnswerMs = 30000;
    std::uint32_t GuardMs = 1000;   // escape guard time (S12)
    DialFault Fault = DialFault::None;
};

std::string_view DialFaultName(DialFault f);
// "busy", "no-answer", "no-dialtone", "error", "mute"; false for anything else.
bool ParseDialFault(std::string_view text, DialFault& out);

class THayesModem {
public:
    enum class State : std::uint8_t { Command, Dialling, Ringing, Online };

    struct Io {
        std::function<void(ByteSpan)> ToDte;             // towards the server
        std::function<void(std::string_view, bool)> Line; // "DCD"/"RI"/"DSR"/"CTS" changes
        std::function<void(bool incoming)> Connected;    // the call is up
        std::function<void(ByteSpan)> ToRemote;          // online data from the server
        std::function<void()> HungUp;                    // the call is over
        std::function<void(const std::string&)> Log;
    };

    THayesModem(TModemSettings settings, const IClock& clock, Io io);

    // From the server.
    void OnBytes(ByteSpan bytes);
    void SetDtr(bool on);
    // From the remote side while online.
    void FromRemote(ByteSpan bytes);
    // The remote side ends the call (NO CARRIER).
    void RemoteHangup();
    // A call comes in: RING until answered, at most `rings` times.
    void Ring(int rings = 10);
    void Tick();

    State CurrentState() const { return state_; }
    static std::string_view StateName(State s);
    bool Dtr() const { return dtr_; }
    int S0() const { return s0_; }
    const std::string& LastNumber() const { return lastNumber_; }
    int Dials() const { return dials_; }
    void SetFault(DialFault f) { settings_.Fault = f; }
    bool CallUp() const { return callUp_; }

    static constexpr std::size_t kMaxLine = 255;
    static constexpr std::uint32_t kRingCycleMs = 3000;
    static constexpr std::uint32_t kRingOnMs = 1000;

private:
    void Result(std::string_view text);
    void RunCommandLine(const std::string& line);
    void Connect(bool incoming);
    void HangUp(bool report);
    void SetState(State s);

    TModemSettings settings_;
    const IClock& clock_;
    Io io_;
    State state_ = State::Command;
    bool echo_ = true;
    bool dtr_ = false;
    bool callUp_ = false;     // a call is up (online, or in command mode after "+++")
    bool overflow_ = false;   // the command line grew past kMaxLine
    int s0_ = 0;
    std::string line_;
    std::string lastNumber_;
    int dials_ = 0;
    std::uint32_t dueTick_ = 0;       // dialling: when the far end answers; ringing: next RI change
    // Escape detection while online.
    std::uint32_t lastRxTick_ = 0;
    int pluses_ = 0;
    std::uint32_t plusTick_ = 0;
    // Incoming call.
    int ringsLeft_ = 0;
    int ringsHeard_ = 0;
    bool ri_ = false;
};

} // namespace zk::sim
