#pragma once
// A station line with a dial-up modem and/or a login dialogue in front of the station
// engine: server <-> pty <-> THayesModem <-> TLoginDialogue <-> TStationEngine.
// The modem's lines (DTR from the server; DCD and RI to it) travel through a Unix socket
// beside the pty ("<link>.lines", see platform/line_channel.h), since a pty has none.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tools/zkstation/hayes_modem.h"
#include "tools/zkstation/login_dialogue.h"
#include "tools/zkstation/station_engine.h"
#include "tools/zkstation/station_port.h"

namespace zk::sim {

struct TModemLineOptions {
    bool Modem = false;                  // a Hayes modem answers on the line
    TModemSettings ModemSettings;
    bool Login = false;                  // the station presents its login dialogue
    TLoginSettings LoginSettings;
    int CallInAfterMs = -1;              // the station calls the server this long after start
    std::string CallInStation;           // ... and sends an alarm of this station once answered

    bool Active() const { return Modem || Login; }
};

// Parses one modem or login option of the command line (`next` gives its value). Nothing
// when `arg` is not one of them; false with `error` set when its value is bad.
std::optional<bool> ParseModemLineOption(const std::string& arg, const std::function<const char*()>& next,
                                         TModemLineOptions& options, std::string& error);
extern const char* kModemLineUsage;

class TModemLine {
public:
    // `linesPath`: where to listen for the server's line channel (empty: nowhere).
    TModemLine(TModemLineOptions options, TSimConfig cfg, const IClock& clock, TFd line, TFd keepOpen,
               std::string linesPath, TStationEngine::LogLine log = {});
    ~TModemLine();
    TModemLine(const TModemLine&) = delete;
    TModemLine& operator=(const TModemLine&) = delete;

    // Moves bytes until Stop() or until stopFd (when given) becomes readable.
    void Run(int stopFd = -1);
    void Stop();
    // Tests: returns once the loop has taken everything that had arrived when it was called
    // and has ticked (bounded by one real second).
    void Settle();

    // Thread-safe views and switches.
    THayesModem::State ModemState();
    TLoginDialogue::State LoginState();
    int Dials();
    int Logins();
    int Logouts();
    bool Dtr();
    void SetDialFault(DialFault f);
    void SetLoginFault(LoginFault f);
    void CallIn();
    void DropCarrier();   // the far end hangs up
    TStationEngine& Engine() { return *engine_; }

private:
    void WriteLine(ByteSpan bytes);
    void SendLine(std::string_view name, bool on);
    void AcceptPeer();
    void ReadPeer();

    TModemLineOptions options_;
    const IClock& clock_;
    TFd fd_, keepOpen_;
    std::string linesPath_;
    TFd listener_, peer_;
    std::string peerInput_;
    TFd wakeRead_, wakeWrite_;
    std::atomic<bool> stop_{false};
    TStationEngine::LogLine log_;

    std::mutex mutex_;   // one loop round; the switches above
    std::condition_variable settled_;
    std::uint64_t began_ = 0;      // rounds whose wait for input has ended
    std::uint64_t finished_ = 0;   // the last round completed
    std::unique_ptr<TStationEngine> engine_;
    std::unique_ptr<THayesModem> modem_;
    std::unique_ptr<TLoginDialogue> login_;
    bool dcd_ = false, ri_ = false;
    std::optional<std::uint32_t> callInTick_;
};

} // namespace zk::sim
