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
        if (IPortMonitor* monitor = Monitor.load()) monitor->DataArrived();
    }
}

bool TModemHlr::SetStation(const TStationSetup& station, const std::string& address, std::int32_t timeoutMs,
                           const std::string& connectString) {
    TDirectHlr::SetStation(station, address, timeoutMs, connectString);
    dialString_ = connectString;
    return true;
}

TLinkTask<bool> TModemHlr::DisConnectTask() {
    const bool result = co_await TDirectHlr::DisConnectTask();
    // The modem takes calls again; the line watch stays armed for the next ring.
    RaiseDTR();
    ringSeen_ = false;
    // The hang-up of a failed call was the last part of its dial sequence.
    deadline_.reset();
    co_return result;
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

TLinkTask<bool> TModemHlr::PauseWithin(std::uint32_t ms) {
    if (PastDeadline()) co_return false;
    co_await Pause(Within(ms));
    co_return true;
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

TLinkTask<bool> TModemHlr::HayesCommandTask(std::string command) {
    const THayesAnswer answer = co_await HayesTimeoutTask(std::move(command), 3, kCommandAnswerMs);
    co_return answer.Ok;
}

TLinkTask<TModemHlr::TVerdictRead> TModemHlr::ReadVerdictTask(std::uint32_t ms) {
    THayesReplyReader reader;
    const std::uint32_t limit = Within(ms);
    SetTimeout(static_cast<std::int32_t>(limit), false, false);
    const std::uint32_t deadline = Now() + limit;
    TVerdictRead read;
    while (!read.Verdict) {
        if (Abort) {
            read.Aborted = true;
            break;
        }
        // Looked at before every byte: a modem that streams noise must not hold the wait.
        if (IsTimedOut() || DeviceGone()) break;
        if (DataWaiting()) {
            std::uint8_t c = 0;
            if (!ReadPort(&c, 1)) break;
            read.Verdict = reader.Feed(c);
            continue;
        }
        // The modem's answer ends the wait, whatever its carrier does. Without a limit only
        // the answer or an abort ends it; the task looks again now and then all the same.
        co_await InputWithin(limit == 0 ? kUnlimitedLookMs : std::max<std::uint32_t>(LeftUntil(deadline), 1));
    }
    SetTimeout(0, false, false);
    co_return read;
}

TLinkTask<bool> TModemHlr::CallOffDialTask(std::string command) {
    // A modem that is dialling stops at the next character and says so; its answer is read
    // here, so that the next command (the redial's reset) is not taken as failed by it.
    WriteText("\r");
    co_await ReadVerdictTask(kCommandAnswerMs);
    TraceIf("--> Dial called off - " + command);
    co_return true;
}

TLinkTask<TModemHlr::THayesAnswer> TModemHlr::HayesTimeoutTask(std::string command, int tries, std::uint32_t ms) {
    // Only a dial is given this long.
    const THayesAnswer answer = co_await HayesWaitTask(std::move(command), tries, ms, ms > 10000);
    co_return answer;
}

TLinkTask<TModemHlr::THayesAnswer> TModemHlr::HayesWaitTask(std::string command, int tries, std::uint32_t ms,
                                                            bool dial) {
    TraceIf("--> Entering HayesTimeout - " + command);
    THayesAnswer answer;
    for (int attempt = 0; attempt < tries; ++attempt) {
        // Once the dial sequence's time is up no answer could be waited for.
        if (PastDeadline()) break;
        WriteText(command + "\r");
        const TVerdictRead read = co_await ReadVerdictTask(ms);
        if (read.Aborted) {
            // A modem that is dialling stops at the next character.
            if (dial) WriteText("\r");
            TraceIf("--> Aborting HayesTimeout - " + command);
            co_return answer;
        }
        if (!read.Verdict) {
            // No answer in time: the next try. A dial still under way would make the modem
            // deaf to it, and to the reset of a redial.
            if (dial) {
                co_await CallOffDialTask(command);
            }
            continue;
        }
        const HayesVerdict& verdict = *read.Verdict;
        bool stop = true;
        switch (verdict.Result) {
        case HayesResult::Ok:
            answer.Rate = verdict.Rate;
            answer.Ok = true;
            break;
        case HayesResult::Busy:
            Info().Trace("Modem return BUSY code");
            stop = false;
            break;
        case HayesResult::NoDialtone: Info().Trace("Modem return NO DIAL TONE code"); break;
        case HayesResult::NoCarrier: Info().Trace("Modem return NO CARRIER code"); break;
        case HayesResult::BadConnect: Info().Trace("Modem return bad CONNECT rate: " + verdict.Line); break;
        }
        if (stop) break;
    }
    TraceIf("--> Exiting HayesTimeout - " + command);
    co_return answer;
}

TLinkTask<bool> TModemHlr::PrepareTask() {
    // A port that could not be opened has no modem to talk to: nothing would answer, and each
    // pass would sit out the reset's waits. It is prepared once the device is there.
    if (modemReady_ || Abort) co_return prepareOk_;
    if (!IsOpen()) {
        prepareOk_ = false;
        co_return false;
    }
    if (LineUp()) {
        co_await HangupTask();
    }
    const bool reset = co_await HayesCommandTask("ATH0");
    prepareOk_ = reset;
    std::string init = "ATS0=" + std::to_string(Setup.RingCount) + " " + Setup.ModemInit;
    if (StationSet() && !Station().ModemInit.empty()) {
        init += Station().ModemInit;
        if (!prepareOk_) Info().Trace("Station Modem Init String failed.");
    }
    if (Abort) co_return prepareOk_;
    const THayesAnswer initAnswer = co_await HayesTimeoutTask(init, 1, 4000);
    Info().Trace(initAnswer.Ok ? "Initialization of Modem...OK" : "Initialization of Modem...Failed");
    // What follows the last result code (its LF, a late echo) is not a station's message: left
    // in the buffer it would make the port look busy to the next connect.
    PurgeInput();
    modemReady_ = true;
    co_return prepareOk_;
}

TLinkTask<bool> TModemHlr::DialTask() {
    TraceIf("--> Entering ModemHlr.DialRTU");
    std::string number = dialString_;
    bool callable = true;
    if (!number.empty() && number.front() == '"') {
        if (number.size() < 2 || number.back() != '"') callable = false;
        else number = number.substr(1, number.size() - 2);
    }
    // A number goes out as an AT command: a CR or LF in it would end the command early and
    // send the rest as a command of its own.
    if (number.empty() || number.find_first_of("\r\n") != std::string::npos) callable = false;
    if (!callable) {
        TraceIf("--> Exiting ModemHlr.DialRTU");
        co_return false;
    }
    // One deadline for the whole sequence, so that a modem that answers nothing cannot hold
    // the port for every wait of every attempt in turn (DialBudgetMs says how it is made up).
    const std::optional<std::uint32_t> budget = DialBudgetMs();
    deadline_.reset();
    if (budget) deadline_ = Now() + *budget - HangupGuardMs();
    int failed = 0;
    for (;;) {
        modemReady_ = false;
        carrierLost_ = false;
        co_await PrepareTask();
        if (prepareOk_ && !Abort && !PastDeadline()) {
            Info().Trace("Dialing Station: " + Station().Name + ", " + number);
            WriteText(Setup.ToneDial ? "ATDT" : "ATD");
            const THayesAnswer answer =
                co_await HayesWaitTask(number, 1, static_cast<std::uint32_t>(std::max(0, Setup.ConnectTimeout)), true);
            if (answer.Ok && answer.Rate != 0) {
                if (Setup.AdoptBaud) SetBaud(answer.Rate);
                carrierLost_ = false;
                deadline_.reset();
                co_return true;
            }
        }
        ++failed;
        if (failed > Setup.Redials || Abort || PastDeadline()) {
            // The hang-up that follows the failed call has its guard time on top.
            if (deadline_) *deadline_ += HangupGuardMs();
            TraceIf("--> Exiting ModemHlr.DialRTU");
            co_return false;
        }
    }
}

TLinkTask<bool> TModemHlr::LoginTask() {
    const bool dialled = co_await DialTask();
    if (!dialled) co_return false;
    const bool loggedIn = co_await TDirectHlr::LoginTask();
    co_return loggedIn;
}

TLinkTask<bool> TModemHlr::LogoutTask() {
    co_await TDirectHlr::LogoutTask();
    co_await HangupTask();
    co_return true;
}

TLinkTask<bool> TModemHlr::HangupTask() {
    std::string command = "ATH0" + Setup.ModemHangup;
    if (StationSet()) command += Station().ModemHangup;
    TraceIf("--> Entering ModemHlr.Hangup");
    static constexpr std::string_view kEscape = "+++";
    // Without an open port there is no modem to hang up: the attempts would only wait out
    // their pauses and time-outs on the port's worker.
    // Within a dial sequence every pause is cut at its deadline as well.
    for (int attempt = 0; attempt < 3 && !Abort && IsOpen() && !PastDeadline(); ++attempt) {
        DropDTR();
        co_await PauseWithin(DtrDropMs);
        RaiseDTR();
        co_await PauseWithin(DtrRaiseMs);
        WriteText(kEscape);
        co_await PauseWithin(EscapeGuardMs);
        WriteText(kEscape);
        co_await HayesTimeoutTask("ATH0", 1, kCommandAnswerMs);
        const THayesAnswer hungUp = co_await HayesTimeoutTask(command, 1, kCommandAnswerMs);
        if (hungUp.Ok) break;
    }
    const std::int32_t steps = std::max(0, Setup.HangupDelay) / 200 + 1;
    for (std::int32_t i = 0; i < steps && !Abort && !PastDeadline(); ++i) {
        co_await PauseWithin(200);
    }
    TraceIf("--> Exiting ModemHlr.Hangup");
    co_return true;
}

} // namespace zk
