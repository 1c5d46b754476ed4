#pragma once
// TDecoderFeed: the RLP decoder of one port between its handler and the decoder window.
// The handler hands it every message it sends or reads (worker thread); while a window is
// open the message is decoded (TDCDRLP) and its lines wait in a bounded queue that the
// window empties on its own thread. The window's switches ("All Stations", the station,
// Pause) are kept here so the worker reads them without touching the window.
//
// The feed lives as long as the port's handler; windows come and go. After Close returns the
// feed never calls the window's notification again.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>

#include "dialogue/bounded_queue.h"
#include "protocol/rlp_decoder.h"
#include "transport/rlp_hlr.h"

namespace zk {

class TZKDataBase;

class TDecoderFeed final : public IRlpDecoderSink, public IDecoderWindow {
public:
    // Lines kept for a window that falls behind: several times what it shows (640 lines).
    static constexpr std::size_t kBacklog = 4096;

    // `data` (may be null) takes the lines while the window is paused (PORT.$DECODE).
    TDecoderFeed(const std::string& portName, TZKDataBase* data, std::size_t backlog = kBacklog);

    // Handler side (worker thread).
    void ShowDecoded(const std::string& from, const std::string& to, const std::string& status,
                     std::uint32_t msgNo, std::span<const std::uint8_t> body) override;

    // IDecoderWindow: read by the decoder on the worker thread.
    bool AllStations() const override { return allStations_; }
    std::string StationFilter() const override;
    bool Paused() const override { return paused_; }
    void AddLine(std::string line) override;

    // Window side. `linesWaiting` is called (from the worker) when lines arrive in an empty
    // queue; it must return at once.
    void Open(std::function<void()> linesWaiting);
    void Close();
    bool IsOpen() const { return open_; }
    void SetAllStations(bool on) { allStations_ = on; }
    void SetStationFilter(const std::string& station);
    void SetPaused(bool on) { paused_ = on; }
    TBoundedQueue<std::string>::Taken TakeLines() { return lines_.TakeAll(); }

    const TDCDRLP& Decoder() const { return decoder_; }

private:
    TDCDRLP decoder_;
    TBoundedQueue<std::string> lines_;
    std::atomic<bool> open_{false};
    std::atomic<bool> allStations_{true};
    std::atomic<bool> paused_{false};
    mutable std::mutex filterMutex_;
    std::string filter_;
    std::mutex notifyMutex_;
    std::function<void()> notify_;
};

} // namespace zk
