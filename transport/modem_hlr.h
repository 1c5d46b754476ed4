#pragma once
// TModemHlr: a Hayes-compatible dial-up modem in front of a login-dialogue station. Its
// connect initializes the modem, dials the station's number (with the port's redials), then
// runs the station's login; its disconnect logs out, hangs up and leaves DTR up so the modem
// can take calls. Ring and carrier come from the port's line watch: a ring raises DTR (the modem
// answers by its S0 register), a lost carrier ends the waits of a connection at once and
// lets the port runtime drop it on its next pass.
//
// Every command, dial, redial and hang-up is a step of a link task (DialTask, HangupTask,
// HayesWaitTask): each pause and each wait for the modem's answer suspends the task, and the
// port's passes take it on when its time or the modem's answer comes.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transport/direct_hlr.h"
#include "transport/hayes_reply.h"

namespace zk {

class TModemHlr : public TDirectHlr {
public:
    // Status trigger handles of the line watch.
    enum Trigger : int { kRingTrigger = 1, kCarrierTrigger = 2 };

    using TDirectHlr::TDirectHlr;
    ~TModemHlr() override;

    bool Initialize() override;
    bool SetStation(const TStationSetup& station, const std::string& address, std::int32_t timeoutMs,
                    const std::string& connectString) override;
    TLinkTask<bool> DisConnectTask() override;
    // The modem reset (ATH0) and init that ready it for calls, once until the next dial.
    TLinkTask<bool> PrepareTask() override;
    // Runs on the I/O thread (line watch).
    void StatusTrigger(int handle) override;

    TLinkTask<bool> LoginTask() override;
    TLinkTask<bool> LogoutTask() override;
    virtual TLinkTask<bool> DialTask();
    virtual TLinkTask<bool> HangupTask();

    // What the modem said to a command: Ok on OK or CONNECT (Rate set then).
    struct THayesAnswer {
        bool Ok = false;
        std::uint32_t Rate = 0;
    };
    // Sends `command` + CR up to `tries` times and reads the modem's result lines for up to
    // `ms` each; true on OK or CONNECT (rate set), false on NO CARRIER, NO DIALTONE, after
    // the last BUSY/ERROR, time-out or abort.
    TLinkTask<THayesAnswer> HayesTimeoutTask(std::string command, int tries, std::uint32_t ms);
    TLinkTask<bool> HayesCommandTask(std::string command);
    void RaiseDTR();
    void DropDTR();

    bool ModemReady() const { return modemReady_; }
    const std::string& DialString() const { return dialString_; }
    // Result of the last PrepareTask (the ATH0 reset).
    bool LastPrepareOk() const { return prepareOk_; }
    bool IncomingCallSeen() const { return ringSeen_.load(); }

    // Hang-up pauses: DTR low, DTR high again, the escape guard time.
    std::uint32_t DtrDropMs = 2000;
    std::uint32_t DtrRaiseMs = 2000;
    std::uint32_t EscapeGuardMs = 1000;
    // How long the modem may take to answer a command.
    static constexpr std::uint32_t kCommandAnswerMs = 5000;

    // The time one dial-up connect may hold the port, from the first command of the first
    // attempt to the end of the hang-up that follows a failed call: every attempt (reset,
    // init and dial) shares ConnectTimeout per attempt, so (Redials + 1) x ConnectTimeout,
    // and one hang-up's fixed pauses come on top (HangupGuardMs), so that a modem that is
    // still dialling when the time is up is hung up before the port moves on. Without a
    // ConnectTimeout there is no deadline: the dial waits for the modem's answer or an abort.
    std::optional<std::uint32_t> DialBudgetMs() const;
    // One hang-up attempt: DTR low and high again, the escape guard, the answers to the two
    // hang-up commands, and the hang-up delay's 200 ms steps.
    std::uint32_t HangupGuardMs() const;
    // Ticks of the handler's clock at which the dial sequence under way gives up; empty
    // when no dial is under way.
    std::optional<std::uint32_t> DialDeadline() const { return deadline_; }

protected:
    // The trigger may not have come yet (the lines are sampled): the line itself is asked too.
    bool LineLost() override { return carrierLost_.load() || !LineUp(); }

private:
    void OnLines(const ModemLines& lines);
    // `ms` cut to what is left of the dial deadline (all of it without one).
    std::uint32_t Within(std::uint32_t ms) const;
    bool PastDeadline() const;
    // A pause of `ms` cut at the dial deadline; none once the deadline has passed.
    TLinkTask<bool> PauseWithin(std::uint32_t ms);
    struct TVerdictRead {
        std::optional<HayesVerdict> Verdict;
        bool Aborted = false;
    };
    // The modem's result lines until one gives a verdict, `ms` (cut at the dial deadline; 0:
    // no limit) pass, the device goes, or an abort comes (Aborted set).
    TLinkTask<TVerdictRead> ReadVerdictTask(std::uint32_t ms);
    TLinkTask<bool> CallOffDialTask(std::string command);
    // HayesTimeout, told whether the command is a dial (the modem is still at it when the
    // wait ends without an answer, and is called off then).
    TLinkTask<THayesAnswer> HayesWaitTask(std::string command, int tries, std::uint32_t ms, bool dial);

    // How often a wait for an answer without a time limit is looked at again.
    static constexpr std::uint32_t kUnlimitedLookMs = 60000;
    std::optional<std::uint32_t> deadline_;

    bool modemReady_ = false;
    bool prepareOk_ = false;
    std::string dialString_;
    std::atomic<bool> carrierLost_{false};
    std::atomic<bool> ringSeen_{false};
    bool watching_ = false;
    // I/O thread only.
    bool lastRi_ = false;
    bool lastDcd_ = false;
};

} // namespace zk
