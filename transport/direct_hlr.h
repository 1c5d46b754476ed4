#pragma once
// TDirectHlr: a direct wire or radio link to a station that may present a login dialogue.
// Its connect logs in with the station's user and password and switches it into protocol
// mode; its disconnect ends protocol mode and logs out again. Stations without a dialogue (no login,
// no protocol switch) connect as a plain RLP line.
//
// The dialogue is written as link tasks (ConnectTask, LoginTask, WaitForTask...): each wait
// for a prompt suspends the task until bytes come or its time is up; the port's passes take
// it on from there.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/setup_records.h"
#include "protocol/rlp_body.h"
#include "transport/rlp_hlr.h"

namespace zk {

class TDirectHlr : public TRLPHlr {
public:
    TDirectHlr(IPortMonitor* monitor, const TComSetup& setup, std::string portName, ISerialPort* port,
               HlrTime time = {}, MessageNumbers* numbers = nullptr, std::string masterId = "TARNOVA");
    ~TDirectHlr() override;

    bool SetStation(const TStationSetup& station, const std::string& address, std::int32_t timeoutMs,
                    const std::string& connectString) override;
    TLinkTask<bool> ConnectTask() override;
    TLinkTask<bool> DisConnectTask() override;

    virtual TLinkTask<bool> LoginTask();
    virtual TLinkTask<bool> LogoutTask();

    // Reads until `text` has come (letter case and bit 7 ignored), `ms` have passed, the
    // operator aborts or the line is lost.
    TLinkTask<bool> WaitForTask(std::string text, std::uint32_t ms);

    const TStationSetup& Station() const { return station_; }
    const std::string& Address() const { return address_; }
    std::int32_t ReplyTimeoutMs() const { return replyTimeoutMs_; }
    const std::string& MasterID() const { return masterId_; }

    // The dialogue's waits; tests and slow stations may change them.
    std::uint32_t UserWaitMs = 5000;
    std::uint32_t PasswordWaitMs = 5000;
    std::uint32_t ChooseWaitMs = 16000;
    std::uint32_t NulWaitMs = 2000;

protected:
    bool StationSet() const { return !station_.Name.empty(); }
    bool WriteText(std::string_view text);
    // The line to the station has gone (a modem lost its carrier): waits end at once.
    virtual bool LineLost() { return false; }
    // How long a wait for bytes may last before the line is looked at again. A lost carrier
    // comes as a line change, not as bytes, so it cannot end a wait for bytes itself; a wire
    // without a line to lose waits its whole time.
    std::uint32_t LineLookMs(std::uint32_t ms) const { return Caps.DialUp ? std::min(ms, kLineLookMs) : ms; }
    static constexpr std::uint32_t kLineLookMs = 10;
    // What is left of a wait that ends at tick `deadline` (0 once it is over).
    std::uint32_t LeftUntil(std::uint32_t deadline) const;

private:
    TStationSetup station_;
    std::string address_;
    std::int32_t replyTimeoutMs_ = 60000;
    std::string masterId_;
    bool inProtocol_ = false;   // the station confirmed protocol mode since the last Login
};

} // namespace zk
