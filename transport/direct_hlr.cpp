#include "transport/direct_hlr.h"

#include "core/list_helpers.h"
#include "protocol/rlp_msg.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace zk {

TDirectHlr::TDirectHlr(IPortMonitor* monitor, const TComSetup& setup, std::string portName, ISerialPort* port,
                       HlrTime time, MessageNumbers* numbers, std::string masterId)
    : TRLPHlr(monitor, setup, std::move(portName), port, std::move(time), numbers), masterId_(std::move(masterId)) {}

TDirectHlr::~TDirectHlr() { DetachPort(); }

bool TDirectHlr::SetStation(const TStationSetup& station, const std::string& address, std::int32_t timeoutMs,
                            const std::string&) {
    station_ = station;
    address_ = UpperCase(address);
    replyTimeoutMs_ = timeoutMs;
    return true;
}

TLinkTask<bool> TDirectHlr::ConnectTask() {
    if (!TRLPHlr::Connect()) co_return false;
    const bool loggedIn = co_await LoginTask();
    co_return loggedIn;
}

TLinkTask<bool> TDirectHlr::DisConnectTask() {
    const bool out = co_await LogoutTask();
    const bool down = TRLPHlr::DisConnect();
    station_ = TStationSetup{};
    address_.clear();
    replyTimeoutMs_ = 60000;
    co_return out && down;
}

std::uint32_t TDirectHlr::LeftUntil(std::uint32_t deadline) const {
    const std::int32_t left = static_cast<std::int32_t>(deadline - Now());   // wraps like the ticks
    return left > 0 ? static_cast<std::uint32_t>(left) : 0;
}

bool TDirectHlr::WriteText(std::string_view text) {
    return WritePort({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TLinkTask<bool> TDirectHlr::WaitForTask(std::string text, std::uint32_t ms) {
    SetTimeout(static_cast<std::int32_t>(ms), false, false);
    const std::uint32_t deadline = Now() + ms;
    std::size_t matched = 0;
    while (matched < text.size()) {
        if (Abort || LineLost() || DeviceGone()) break;
        // Looked at before every byte: a station that streams noise must not hold the wait.
        if (IsTimedOut()) break;
        if (DataWaiting()) {
            std::uint8_t c = 0;
            if (!ReadPort(&c, 1)) break;
            c &= 0x7F;
            if (std::toupper(static_cast<unsigned char>(text[matched])) == std::toupper(c)) ++matched;
            else matched = 0;
            continue;
        }
        co_await InputWithin(LineLookMs(std::max<std::uint32_t>(LeftUntil(deadline), 1)));
    }
    SetTimeout(0, false, false);
    co_return matched == text.size();
}

TLinkTask<bool> TDirectHlr::LoginTask() {
    TraceIf("--> Entering Login");
    if (Setup.LoginDelay > 0) co_await Pause(static_cast<std::uint32_t>(Setup.LoginDelay));
    if (!(Caps.StationConnection && StationSet())) {
        TraceIf("--> Exiting Login");
        co_return true;
    }
    const std::string name = station_.Name;
    bool talked = false;
    inProtocol_ = false;
    if (station_.LoginRequired) {
        talked = true;
        Info().Trace("Logging in to: " + name);
        if (!Port || Port->OutputFree() > 0) {
            const std::uint8_t wake = 0x7F;
            WritePort({&wake, 1});
        }
        // The user prompt may not come (the station may be at it already): the name goes out
        // either way.
        co_await WaitForTask("user: ", UserWaitMs);
        Info().Trace("Sending usename: " + name);
        WriteText(station_.LoginUser + (station_.UserSlashC ? "/C" : "") + "\r");
        const bool passwordAsked = co_await WaitForTask("word: ", PasswordWaitMs);
        if (!passwordAsked) Info().Trace("Error 718: Did not receive Password:  Unable to login to: " + name);
        Info().Trace("Sending password: " + name);
        WriteText(station_.LoginPassword + "\r");
    }
    if (!Abort && !station_.NoProtocolSwitch) {
        talked = true;
        Info().Trace("Switching to protocol mode: " + name);
        const std::string error719 = "Error 719: Unable to switch to protocol mode for: " + name;
        const bool menu = co_await WaitForTask("Choose: ", ChooseWaitMs);
        if (!menu) Info().Log(error719);
        WriteText("A");
        static constexpr std::string_view kNuls("\0\0\0", 3);
        const bool switched = co_await WaitForTask(std::string(kNuls), NulWaitMs);
        if (!switched) {
            WriteText("\r");
            const bool afterCr = co_await WaitForTask(std::string(kNuls), NulWaitMs);
            if (!afterCr) {
                ForceTimeout();
                Info().Log(error719);
                TraceIf("--> Exiting Login");
                co_return false;
            }
        }
        static constexpr std::uint8_t kSwitched[] = {0x05, 0x06};
        WritePort(kSwitched);
        inProtocol_ = true;
    }
    // A station that was talked to in text mode must now answer the wake-up handshake; a
    // plain wire does that with its first frame, and doing it here as well would only double
    // the wait for a station that is not there.
    bool result = !Abort;
    if (result && talked) {
        const bool clear = co_await ClearToSendTask();
        result = clear;
    }
    TraceIf("--> Exiting Login");
    co_return result;
}

TLinkTask<bool> TDirectHlr::LogoutTask() {
    if (!(Caps.StationConnection && StationSet())) co_return true;
    // Only a station that went into protocol mode can take the Logout message: sent to one
    // that never got there, it would cost the whole wake-up handshake and reply time-out.
    const bool wasInProtocol = std::exchange(inProtocol_, false);
    // Nor can one whose line is gone: the message would wait out the whole handshake.
    if (!station_.NoProtocolSwitch && wasInProtocol && !Abort && !LineLost()) {
        const Bytes body = BuildBlock(op::Logout, {});
        co_await SendTask(UpperCase(address_), UpperCase(masterId_), body, NextMessageNumber(), true, false);
        // The station's answer is read and let go: the logout is over either way.
        TReceivedFrame reply;
        co_await ReadTask(replyTimeoutMs_, reply);
        if (reply.State == rlp::kRxOk && SameText(reply.Src, station_.RtuName) && SameText(reply.Dest, masterId_))
            Info().RxCount(reply.Src);
    }
    if (!station_.LoginRequired && !station_.NoProtocolSwitch && wasInProtocol) WriteText("\rX");
    co_return true;
}

} // namespace zk
