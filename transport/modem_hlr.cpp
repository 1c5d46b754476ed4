#include "transport/modem_hlr.h"

#include "core/list_helpers.h"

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
    return result;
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
    return HayesTimeout(command, 3, rate, 5000);
}

bool TModemHlr::HayesTimeout(const std::string& command, int tries, std::uint32_t& rate, std::uint32_t ms) {
    TraceIf("--> Entering HayesTimeout - " + command);
    rate = 0;
    bool success = false;
    THayesReplyReader reader;
    for (int attempt = 0; attempt < tries; ++attempt) {
        WriteText(command + "\r");
        SetTimeout(static_cast<std::int32_t>(ms), false, false);
        reader.Reset();
        std::optional<HayesVerdict> verdict;
        while (!verdict) {
            if (Abort) {
                // A modem that is dialling stops at the next character.
                if (ms > 10000) WriteText("\r");
                SetTimeout(0, false, false);
                TraceIf("--> Aborting HayesTimeout - " + command);
                return false;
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
        if (!verdict) continue;   // no answer in time: the next try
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
    int failed = 0;
    for (;;) {
        modemReady_ = false;
        carrierLost_ = false;
        PrepareLine();
        if (prepareOk_ && !Abort) {
            Info().Trace("Dialing Station: " + Station().Name + ", " + number);
            WriteText(Setup.ToneDial ? "ATDT" : "ATD");
            std::uint32_t rate = 0;
            if (HayesTimeout(number, 1, rate, static_cast<std::uint32_t>(std::max(0, Setup.ConnectTimeout))) &&
                rate != 0) {
                if (Setup.AdoptBaud) SetBaud(rate);
                carrierLost_ = false;
                return true;
            }
        }
        ++failed;
        if (failed > Setup.Redials || Abort) return give_up();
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
    for (int attempt = 0; attempt < 3 && !Abort && IsOpen(); ++attempt) {
        DropDTR();
        Sleep(DtrDropMs);
        RaiseDTR();
        Sleep(DtrRaiseMs);
        WriteText(kEscape);
        Sleep(EscapeGuardMs);
        WriteText(kEscape);
        std::uint32_t rate = 0;
        HayesTimeout("ATH0", 1, rate, 5000);
        if (HayesTimeout(command, 1, rate, 5000)) break;
    }
    const std::int32_t steps = std::max(0, Setup.HangupDelay) / 200 + 1;
    for (std::int32_t i = 0; i < steps && !Abort; ++i) Sleep(200);
    TraceIf("--> Exiting ModemHlr.Hangup");
}

} // namespace zk
