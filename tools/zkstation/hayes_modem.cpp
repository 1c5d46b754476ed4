/*
 * Simulates a Hayes modem on the server's serial line as a state machine over Command, Dialling,
 * Ringing and Online. In Command or Ringing, OnBytes echoes the server's bytes and collects a
 * line, which RunCommandLine parses on CR. Online, it forwards bytes to the remote side and
 * watches for the "+++" escape. Tick moves timed events on from the clock: a dial finishing under
 * the configured fault, RI pulses with auto-answer, and the escape's trailing guard. Connect and
 * HangUp keep callUp_, DCD and the Connected/HungUp callbacks in step, and Result sends result
 * codes unless the Mute fault is set.
 */
#include "tools/zkstation/hayes_modem.h"

#include <cctype>
#include <utility>

namespace zk::sim {

std::string_view DialFaultName(DialFault f) {
    switch (f) {
    case DialFault::None: return "none";
    case DialFault::Busy: return "busy";
    case DialFault::NoAnswer: return "no-answer";
    case DialFault::NoDialtone: return "no-dialtone";
    case DialFault::Error: return "error";
    case DialFault::Mute: return "mute";
    }
    return "?";
}

// Matches text against the name DialFaultName gives each fault, so "none" is accepted too; out is
// left untouched when nothing matches.
bool ParseDialFault(std::string_view text, DialFault& out) {
    for (DialFault f : {DialFault::None, DialFault::Busy, DialFault::NoAnswer, DialFault::NoDialtone, DialFault::Error,
                        DialFault::Mute}) {
        if (text == DialFaultName(f)) {
            out = f;
            return true;
        }
    }
    return false;
}

std::string_view THayesModem::StateName(State s) {
    switch (s) {
    case State::Command: return "Command";
    case State::Dialling: return "Dialling";
    case State::Ringing: return "Ringing";
    case State::Online: return "Online";
    }
    return "?";
}

THayesModem::THayesModem(TModemSettings settings, const IClock& clock, Io io)
    : settings_(std::move(settings)), clock_(clock), io_(std::move(io)), echo_(settings_.Echo) {}

void THayesModem::SetState(State s) {
    if (s == state_) return;
    if (io_.Log) io_.Log("modem: " + std::string(StateName(state_)) + " -> " + std::string(StateName(s)));
    state_ = s;
}

void THayesModem::Result(std::string_view text) {
    // Mute suppresses every result code, OK and ERROR included; each code is framed by CR LF on
    // both sides, e.g. "\r\nOK\r\n".
    if (settings_.Fault == DialFault::Mute || !io_.ToDte) return;
    const std::string out = "\r\n" + std::string(text) + "\r\n";
    io_.ToDte({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()});
}

void THayesModem::Connect(bool incoming) {
    callUp_ = true;
    ringsLeft_ = 0;
    // RI is lowered only if a ring pulse left it raised, so an outgoing connect sends no needless
    // RI change.
    if (ri_ && io_.Line) io_.Line("RI", false);
    ri_ = false;
    // The carrier comes before the result code, as on a real modem: a port that has read
    // CONNECT finds DCD up.
    if (io_.Line) io_.Line("DCD", true);
    Result(settings_.ConnectRate.empty() ? std::string("CONNECT") : "CONNECT " + settings_.ConnectRate);
    SetState(State::Online);
    // Starting the escape clock at the connect means a "+++" sent within GuardMs of CONNECT lacks
    // its leading guard and passes as data.
    lastRxTick_ = clock_.TickCount();
    pluses_ = 0;
    if (io_.Connected) io_.Connected(incoming);
}

void THayesModem::HangUp(bool report) {
    // DCD falls and HungUp fires only when a call was up, so hanging up from Command or Dialling
    // just returns to Command.
    const bool wasUp = callUp_;
    callUp_ = false;
    SetState(State::Command);
    if (wasUp) {
        if (io_.Line) io_.Line("DCD", false);
        if (io_.HungUp) io_.HungUp();
    }
    if (report) Result("NO CARRIER");
}

void THayesModem::SetDtr(bool on) {
    if (on == dtr_) return;
    dtr_ = on;
    if (io_.Log) io_.Log(std::string("modem: DTR ") + (on ? "on" : "off"));
    // A DTR drop hangs up and ends a dial under way (&D2).
    if (!on && (callUp_ || state_ == State::Dialling)) HangUp(false);
}

void THayesModem::OnBytes(ByteSpan bytes) {
    for (std::uint8_t b : bytes) {
        const std::uint32_t now = clock_.TickCount();
        switch (state_) {
        case State::Online: {
            // The first "+" counts only after GuardMs of silence; the second and third count
            // without a check, and a fourth "+" or any other byte resets the count. With GuardMs
            // 1000: a second idle, "+++", then a second idle makes Tick return to Command with OK.
            const bool guardBefore = TicksSince(lastRxTick_, now) >= settings_.GuardMs;
            if (b == '+' && (pluses_ > 0 ? pluses_ < 3 : guardBefore)) {
                ++pluses_;
                plusTick_ = now;
            } else {
                pluses_ = 0;
            }
            lastRxTick_ = now;
            // The escape characters are forwarded as well, and the call stays up after the escape,
            // so ATO can return to it.
            if (io_.ToRemote) io_.ToRemote({&b, 1});
            break;
        }
        case State::Dialling:
            // Any character cancels a dial.
            if (io_.Log) io_.Log("modem: dial cancelled");
            SetState(State::Command);
            Result("NO CARRIER");
            break;
        case State::Ringing:
        case State::Command: {
            if (settings_.Fault == DialFault::Mute) break;
            if (echo_ && io_.ToDte) io_.ToDte({&b, 1});
            if (b == '\r') {
                std::string line;
                line.swap(line_);
                // A line that overflowed answers ERROR instead of running its truncated text, and
                // the flag is cleared for the next line.
                const bool overflow = std::exchange(overflow_, false);
                if (overflow) Result("ERROR");
                else RunCommandLine(line);
            } else if (b != '\n') {
                // The high bit is stripped, LF is ignored, and characters past kMaxLine (255) are
                // dropped until CR.
                if (line_.size() < kMaxLine) line_ += static_cast<char>(b & 0x7F);
                else overflow_ = true;
            }
            break;
        }
        }
    }
}

void THayesModem::RunCommandLine(const std::string& raw) {
    std::string line;
    // Upper-casing keeps the length, so indices into line also index raw, which D relies on to
    // keep the dial string's own case.
    for (char c : raw) line += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::size_t at = line.find("AT");
    if (at == std::string::npos) return;   // noise before a command: ignored like a real modem
    if (io_.Log) io_.Log("modem: " + raw.substr(at));
    std::size_t i = at + 2;
    // Reads a decimal run at i and moves past it, or returns fallback without moving. Accumulation
    // stops once n reaches 100000: in "ATS0=1234567", n stops at 123456, and the leftover 7 hits
    // the non-letter branch and gives ERROR.
    auto number = [&](int fallback) {
        if (i >= line.size() || !std::isdigit(static_cast<unsigned char>(line[i]))) return fallback;
        int n = 0;
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])) && n < 100000) n = n * 10 + (line[i++] - '0');
        return n;
    };
    while (i < line.size()) {
        const char c = line[i++];
        switch (c) {
        case ' ': break;
        case 'Z':
            number(0);
            if (callUp_) HangUp(false);
            echo_ = settings_.Echo;
            s0_ = 0;
            break;
        case 'E': echo_ = number(0) != 0; break;
        case 'H':
            number(0);
            if (callUp_) HangUp(false);
            break;
        // Only register 0, the ring count for auto-answer, is stored or reported; "S7=30" or "S7?"
        // parse but do nothing.
        case 'S': {
            const int reg = number(-1);
            if (i < line.size() && line[i] == '=') {
                ++i;
                const int v = number(0);
                if (reg == 0) s0_ = v;
            } else if (i < line.size() && line[i] == '?') {
                ++i;
                if (reg == 0) Result(std::to_string(s0_));
            }
            break;
        }
        case 'D': {
            // The rest of the line is the dial string, so no later command runs and no OK follows;
            // a leading T or P is dropped. An empty string, or a call already up, gives ERROR.
            std::string dial = raw.substr(i);
            if (!dial.empty() && (std::toupper(dial[0]) == 'T' || std::toupper(dial[0]) == 'P')) dial.erase(0, 1);
            while (!dial.empty() && dial.front() == ' ') dial.erase(0, 1);
            if (dial.empty() || callUp_) {
                Result("ERROR");
                return;
            }
            ++dials_;
            lastNumber_ = dial;
            if (io_.Log) io_.Log("modem: dialling " + dial + " (" + std::string(DialFaultName(settings_.Fault)) + ")");
            // NoDialtone and Error answer at once without entering Dialling, though the dial is
            // still counted and its number kept.
            if (settings_.Fault == DialFault::NoDialtone) return Result("NO DIALTONE");
            if (settings_.Fault == DialFault::Error) return Result("ERROR");
            ringsLeft_ = 0;
            SetState(State::Dialling);
            dueTick_ = clock_.TickCount() +
                       (settings_.Fault == DialFault::NoAnswer ? settings_.NoAnswerMs : settings_.DialMs);
            return;
        }
        case 'A':
            if (state_ == State::Ringing) return Connect(true);
            return Result("NO CARRIER");
        case 'O':
            // ATO goes back online to a call kept up after "+++"; Connect sends CONNECT again and
            // fires Connected(false).
            if (!callUp_) return Result("NO CARRIER");
            return Connect(false);
        case '&':
            if (i < line.size()) ++i;
            number(0);
            break;
        default:
            if (std::isalpha(static_cast<unsigned char>(c))) number(0);
            else return Result("ERROR");
            break;
        }
    }
    Result("OK");
}

void THayesModem::FromRemote(ByteSpan bytes) {
    if (state_ == State::Online && io_.ToDte) io_.ToDte(bytes);
}

void THayesModem::RemoteHangup() {
    if (!callUp_) return;
    if (io_.Log) io_.Log("modem: the far end dropped the call");
    HangUp(true);
}

void THayesModem::Ring(int rings) {
    // A ring during a call or a dial is ignored; setting dueTick_ to now makes the next Tick raise
    // RI at once.
    if (callUp_ || state_ == State::Dialling) return;
    ringsLeft_ = rings;
    ringsHeard_ = 0;
    SetState(State::Ringing);
    dueTick_ = clock_.TickCount();
}

void THayesModem::Tick() {
    const std::uint32_t now = clock_.TickCount();
    // Comparing against half the 32-bit range lets a deadline still ahead of now count as pending,
    // even across the counter's wrap.
    const bool due = TicksSince(dueTick_, now) < 0x80000000u;
    switch (state_) {
    case State::Dialling:
        if (!due) break;
        switch (settings_.Fault) {
        case DialFault::Busy:
            SetState(State::Command);
            Result("BUSY");
            break;
        case DialFault::NoAnswer:
            SetState(State::Command);
            Result("NO CARRIER");
            break;
        case DialFault::Mute: SetState(State::Command); break;
        default: Connect(false); break;
        }
        break;
    case State::Online:
        // The escape completes only after GuardMs with no byte since the third "+", because any
        // byte resets pluses_.
        if (pluses_ == 3 && TicksSince(plusTick_, now) >= settings_.GuardMs) {
            pluses_ = 0;
            SetState(State::Command);
            Result("OK");
        }
        break;
    case State::Ringing:
        if (!due) break;
        // Each ring is RI high for kRingOnMs, then low for the rest of kRingCycleMs: 1000 ms on,
        // 2000 ms off. With S0 at 2 and DTR up, rings rise at 0 and 3000 ms, and the call connects
        // when the second falls at 4000 ms.
        if (!ri_) {
            if (ringsLeft_ <= 0) {
                SetState(State::Command);
                break;
            }
            --ringsLeft_;
            ++ringsHeard_;
            ri_ = true;
            if (io_.Line) io_.Line("RI", true);
            Result("RING");
            dueTick_ = now + kRingOnMs;
        } else {
            ri_ = false;
            if (io_.Line) io_.Line("RI", false);
            if (dtr_ && s0_ > 0 && ringsHeard_ >= s0_) return Connect(true);
            dueTick_ = now + (kRingCycleMs - kRingOnMs);
        }
        break;
    case State::Command: break;
    }
}

} // namespace zk::sim
