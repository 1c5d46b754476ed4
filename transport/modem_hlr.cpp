#include "transport/modem_hlr.h"

#include "core/list_helpers.h"

#include <algorithm>
#include <limits>

namespace zk {

TModemHlr::~TModemHlr() {
    if (watching_ && Port) Port->SetLineHandler(nullptr);
    DetachPort();
}

bool TModemHlr::Initialize() {
    const bool ok = TDirectHlr::Initialize();
    if (Port && ComNumber >= 1 && !watching_) {
        Port->SetLineHandler([this](const ModemLines& lines) { OnLines(lines); });
        watching_ = true;
    }
    return ok;
}

void TModemHlr::OnLines(const ModemLines& lines) {
    if (lines.Ri && !lastRi_) StatusTrigger(kRingTrigger);
    if (!lines.Dcd && lastDcd_) StatusTrigger(kCarrierTrigger);
    lastRi_ = lines.Ri;
    lastDcd_ = lines.Dcd;
}

void TModemHlr::StatusTrigger(int handle) {
    if (handle == kRingTrigger) {
        Info().Trace("Incoming call detected");
        ringSeen_ = true;
        // DTR must be up for the modem to answer. Only the port is touched here (it has its
        // own lock); the worker's view of DTR is set again by its next RaiseDTR/DropDTR.
        if (Port) {
            Port->SetDtr(true);
            if (!Setup.RtsCtsFlow) Port->SetRts(true);
        }
    } else if (handle == kCarrierTrigger) {
        // Disconnecting belongs to the port's worker: it sees the line down on its next pass
        // (LineUp) and drops the connection; waits of a connection under way end now.
        carrierLost_ = true;
        Rx.Wake();
        if (IPortMonitor* monitor = Monitor.load()) monitor->DataArrived();
    }
}

bool TModemHlr::SetStation(const TStationSetup& station, const std::string& address, std::int32_t timeoutMs,
                           const std::string& connectString) {
    TDirectHlr::SetStation(station, address, timeoutMs, connectString);
    dialString_ = connectString;
    return true;
}

bool TModemHlr::DisConnect() {
    const bool result = TDirectHlr::DisConnect();
    // The modem takes calls again; the line watch stays armed for the next ring.
    RaiseDTR();
    ringSeen_ = false;
    // The hang-up of a failed call was the last part of its dial sequence.
    deadline_.reset();
    return result;
}

std::optional<std::uint32_t> TModemHlr::DialBudgetMs() const {
    if (Setup.ConnectTimeout <= 0) return std::nullopt;
    const std::uint64_t attempts = static_cast<std::uint64_t>(Setup.Redials) + 1;
    const std::uint64_t budget = attempts * static_cast<std::uint64_t>(Setup.ConnectTimeout) + HangupGuardMs();
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(budget, std::numeric_limits<std::int32_t>::max()));
}

std::uint32_t TModemHlr::HangupGuardMs() const {
    const std::uint32_t steps = static_cast<std::uint32_t>(std::max(0, Setup.HangupDelay) / 200 + 1);
    return DtrDropMs + DtrRaiseMs + EscapeGuardMs + 2 * kCommandAnswerMs + steps * 200;
}

std::uint32_t TModemHlr::Within(std::uint32_t ms) const {
    if (!deadline_) return ms;
    const std::int32_t left = static_cast<std::int32_t>(*deadline_ - Now());   // wraps like the ticks
    // Never 0 while time is left: a wait of 0 ms would be a wait without end.
    const std::uint32_t rest = static_cast<std::uint32_t>(std::max<std::int32_t>(left, 1));
    return ms == 0 ? rest : std::min(ms, rest);
}

bool TModemHlr::PastDeadline() const { return deadline_ && static_cast<std::int32_t>(*deadline_ - Now()) <= 0; }

void TModemHlr::PauseWithin(std::uint32_t ms) {
    if (!PastDeadline()) Sleep(Within(ms));
}

void TModemHlr::RaiseDTR() {
    TraceIf("--> Entering ModemHlr.RaiseDTR");
    if (ComNumber >= 1) SetDtrRts(true);
    TraceIf("--> Exiting ModmeHlr.RaiseDTR");
}

void TModemHlr::DropDTR() {
    TraceIf("--> Entering ModemHlr.DropDTR");
    if (ComNumber >= 1) SetDtrRts(false);
    Rx.Clear();
    TraceIf("--> Exiting ModmeHlr.DropDTR");
}

bool TModemHlr::HayesCommand(const std::string& command) {
    std::uint32_t rate = 0;
    return HayesTimeout(command, 3, rate, kCommandAnswerMs);
}

std::optional<HayesVerdict> TModemHlr::ReadVerdict(std::uint32_t ms, bool& aborted) {
    THayesReplyReader reader;
    SetTimeout(static_cast<std::int32_t>(Within(ms)), false, false);
    std::optional<HayesVerdict> verdict;
    while (!verdict) {
        if (Abort) {
            aborted = true;
            break;
        }
        // Looked at before every byte: a modem that streams noise must not hold the wait.
        if (IsTimedOut() || DeviceGone()) break;
        if (DataWaiting()) {
            std::uint8_t c = 0;
            if (!ReadPort(&c, 1)) break;
            verdict = reader.Feed(c);
            continue;
        }
        WaitData(10);
    }
    SetTimeout(0, false, false);
    return verdict;
}

void TModemHlr::CallOffDial(const std::string& command) {
    // A modem that is dialling stops at the next character and says so; its answer is read
    // here, so that the next command (the redial's reset) is not taken as failed by it.
    WriteText("\r");
    bool aborted = false;
    ReadVerdict(kCommandAnswerMs, aborted);
    TraceIf("--> Dial called off - " + command);
}

bool TModemHlr::HayesTimeout(const std::string& command, int tries, std::uint32_t& rate, std::uint32_t ms) {
    // Only a dial is given this long.
    return HayesWait(command, tries, rate, ms, ms > 10000);
}

bool TModemHlr::HayesWait(const std::string& command, int tries, std::uint32_t& rate, std::uint32_t ms, bool dial) {
    TraceIf("--> Entering HayesTimeout - " + command);
    rate = 0;
    bool success = false;
    for (int attempt = 0; attempt < tries; ++attempt) {
        // Once the dial sequence's time is up no answer could be waited for.
        if (PastDeadline()) break;
        WriteText(command + "\r");
        bool aborted = false;
        const std::optional<HayesVerdict> verdict = ReadVerdict(ms, aborted);
        if (aborted) {
            // A modem that is dialling stops at the next character.
            if (dial) WriteText("\r");
            TraceIf("--> Aborting HayesTimeout - " + command);
            return false;
        }
        if (!verdict) {
            // No answer in time: the next try. A dial still under way would make the modem
            // deaf to it, and to the reset of a redial.
            if (dial) CallOffDial(command);
            continue;
        }
        bool stop = true;
        switch (verdict->Result) {
        case HayesResult::Ok:
            rate = verdict->Rate;
            success = true;
            break;
        case HayesResult::Busy:
            Info().Trace("Modem return BUSY code");
            stop = false;
            break;
        case HayesResult::NoDialtone: Info().Trace("Modem return NO DIAL TONE code"); break;
        case HayesResult::NoCarrier: Info().Trace("Modem return NO CARRIER code"); break;
        case HayesResult::BadConnect: Info().Trace("Modem return bad CONNECT rate: " + verdict->Line); break;
        }
        if (stop) break;
    }
    TraceIf("--> Exiting HayesTimeout - " + command);
    return success;
}

void TModemHlr::PrepareLine() {
    // A port that could not be opened has no modem to talk to: nothing would answer, and each
    // pass would sit out the reset's waits. It is prepared once the device is there.
    if (modemReady_ || Abort) return;
    if (!IsOpen()) {
        prepareOk_ = false;
        return;
    }
    if (LineUp()) Hangup();
    prepareOk_ = HayesCommand("ATH0");
    std::string init = "ATS0=" + std::to_string(Setup.RingCount) + " " + Setup.ModemInit;
    if (StationSet() && !Station().ModemInit.empty()) {
        init += Station().ModemInit;
        if (!prepareOk_) Info().Trace("Station Modem Init String failed.");
    }
    if (Abort) return;
    std::uint32_t rate = 0;
    Info().Trace(HayesTimeout(init, 1, rate, 4000) ? "Initialization of Modem...OK" : "Initialization of Modem...Failed");
    // What follows the last result code (its LF, a late echo) is not a station's message: left
    // in the buffer it would make the port look busy to the next connect.
    PurgeInput();
    modemReady_ = true;
}

bool TModemHlr::DialRTU() {
    TraceIf("--> Entering ModemHlr.DialRTU");
    auto give_up = [this] {
        TraceIf("--> Exiting ModemHlr.DialRTU");
        return false;
    };
    std::string number = dialString_;
    if (!number.empty() && number.front() == '"') {
        if (number.size() < 2 || number.back() != '"') return give_up();
        number = number.substr(1, number.size() - 2);
    }
    // A number goes out as an AT command: a CR or LF in it would end the command early and
    // send the rest as a command of its own.
    if (number.empty() || number.find_first_of("\r\n") != std::string::npos) return give_up();
    // One deadline for the whole sequence, so that a modem that answers nothing cannot hold
    // the port for every wait of every attempt in turn (DialBudgetMs says how it is made up).
    const std::optional<std::uint32_t> budget = DialBudgetMs();
    deadline_.reset();
    if (budget) deadline_ = Now() + *budget - HangupGuardMs();
    int failed = 0;
    for (;;) {
        modemReady_ = false;
        carrierLost_ = false;
        PrepareLine();
        if (prepareOk_ && !Abort && !PastDeadline()) {
            Info().Trace("Dialing Station: " + Station().Name + ", " + number);
            WriteText(Setup.ToneDial ? "ATDT" : "ATD");
            std::uint32_t rate = 0;
            if (HayesWait(number, 1, rate, static_cast<std::uint32_t>(std::max(0, Setup.ConnectTimeout)), true) &&
                rate != 0) {
                if (Setup.AdoptBaud) SetBaud(rate);
                carrierLost_ = false;
                deadline_.reset();
                return true;
            }
        }
        ++failed;
        if (failed > Setup.Redials || Abort || PastDeadline()) {
            // The hang-up that follows the failed call has its guard time on top.
            if (deadline_) *deadline_ += HangupGuardMs();
            return give_up();
        }
    }
}

bool TModemHlr::Login() {
    if (!DialRTU()) return false;
    return TDirectHlr::Login();
}

bool TModemHlr::Logout() {
    TDirectHlr::Logout();
    Hangup();
    return true;
}

void TModemHlr::Hangup() {
    std::string command = "ATH0" + Setup.ModemHangup;
    if (StationSet()) command += Station().ModemHangup;
    TraceIf("--> Entering ModemHlr.Hangup");
    static constexpr std::string_view kEscape = "+++";
    // Without an open port there is no modem to hang up: the attempts would only wait out
    // their pauses and time-outs on the port's worker.
    // Within a dial sequence every pause is cut at its deadline as well.
    for (int attempt = 0; attempt < 3 && !Abort && IsOpen() && !PastDeadline(); ++attempt) {
        DropDTR();
        PauseWithin(DtrDropMs);
        RaiseDTR();
        PauseWithin(DtrRaiseMs);
        WriteText(kEscape);
        PauseWithin(EscapeGuardMs);
        WriteText(kEscape);
        std::uint32_t rate = 0;
        HayesTimeout("ATH0", 1, rate, kCommandAnswerMs);
        if (HayesTimeout(command, 1, rate, kCommandAnswerMs)) break;
    }
    const std::int32_t steps = std::max(0, Setup.HangupDelay) / 200 + 1;
    for (std::int32_t i = 0; i < steps && !Abort && !PastDeadline(); ++i) PauseWithin(200);
    TraceIf("--> Exiting ModemHlr.Hangup");
}

} // namespace zk
