#pragma once
// TComStatusRLP: the status object of a port. The handler and the dialogues report trace
// lines, error lines and traffic counts to it on the worker (and I/O) thread; the monitor
// window takes the pending lines and reads the counters on its own thread.
//
// Lines never wait for the window: they go into a bounded pending list and the window is
// told through a callback that must not block. The window shows at most 640 lines, so the
// pending list keeps the newest kMaxPending; the port's log file (when open) gets every line.
// Lines that fell off are counted, and the next take starts with a line that says how many.
#include "transport/com_hlr.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include "platform/cloexec_ofstream.h"
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zk {

class IClock;
class ISetupServer;
class TZKDataBase;

// A thread-safe list of lines waiting for the window.
class TThreadSafeStrings {
public:
    static constexpr std::size_t kMaxPending = 640;
    void Add(std::string line);
    std::vector<std::string> TakeAll();
    std::size_t Dropped() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    std::size_t dropped_ = 0;
    std::size_t droppedSinceTake_ = 0;
};

// Counters of a port as the window and GetPortInfo read them.
struct TPortCounters {
    bool TxLight = false, RxLight = false;
    std::uint32_t RxCount = 0, RxTotal = 0, RxBad = 0, TxCount = 0, TxBad = 0, TxRepeat = 0;
};

class TComStatusRLP final : public TRLPInfo {
public:
    // data/setup may be null: station items are then not counted.
    TComStatusRLP(TZKDataBase* data, ISetupServer* setup, const IClock& clock);

    void Trace(const std::string& text) override;
    void Log(const std::string& text) override;
    void RxTotal(const std::string& station) override;
    void RxBad(const std::string& station) override;
    void RxCount(const std::string& station) override;
    void TxCount(const std::string& station) override;
    void TxBad(const std::string& station) override;
    void TxRepeat(const std::string& a, const std::string& b) override;
    void PriTxCount(const std::string& station) override;
    void PriTxBad(const std::string& station) override;
    void SetTxActive(bool on) override;
    void SetRxActive(bool on) override;
    void ResetCounters() override;

    // Called (from any thread) after lines were added; must return at once.
    void SetLinesWaiting(std::function<void()> notify);
    // Sees every status and error line as it is added, on the adding thread, paused or not
    // (the station health learns why a poll failed from them). Set before the port starts;
    // must return at once.
    void SetLineWatch(std::function<void(const std::string& line, bool error)> watch) { watch_ = std::move(watch); }
    std::vector<std::string> TakeStatusLines() { return status_.TakeAll(); }
    std::vector<std::string> TakeErrorLines() { return errors_.TakeAll(); }
    void SetPaused(bool on) { paused_ = on; }
    bool Paused() const { return paused_; }

    // The port's log file: every status and error line with its time stamp.
    bool OpenLogFile(const std::string& path);
    void CloseLogFile();

    TPortCounters Counters() const;

    // The station whose items count a unit's traffic; nothing leaves the count on the port
    // (a sender outside the setup). Set before the port starts. Unset: the "UNITS" value.
    using StationResolver = std::function<std::optional<std::string>(const std::string& unit)>;
    void SetStationResolver(StationResolver resolver) { resolver_ = std::move(resolver); }

private:
    void Add(TThreadSafeStrings& list, const std::string& text, bool error);
    void IncrementItem(const std::string& station, const char* item);

    TZKDataBase* data_;
    ISetupServer* setup_;
    const IClock& clock_;
    TThreadSafeStrings status_;
    TThreadSafeStrings errors_;
    std::atomic<bool> paused_{false};
    std::mutex notifyMutex_;
    std::function<void()> notify_;
    std::function<void(const std::string&, bool)> watch_;
    std::mutex logMutex_;
    CloexecOfstream logFile_;
    std::atomic<bool> txLight_{false}, rxLight_{false};
    std::atomic<std::uint32_t> rxCount_{0}, rxTotal_{0}, rxBad_{0}, txCount_{0}, txBad_{0}, txRepeat_{0};
    StationResolver resolver_;
};

} // namespace zk
