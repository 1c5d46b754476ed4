#pragma once
// TAnalyzerFeed: the protocol analyzer of one port between its handler and the analyzer
// window. The handler shows it every block of bytes it reads (I/O thread) or writes (worker
// thread) and the modem lines it samples; the bytes wait in a bounded queue, in the order
// they passed the port, until the window takes them on its own thread. Neither thread ever
// waits for the window.
//
// The feed lives as long as the port's handler; the handler holds it only while an analyzer
// window is open. After Close returns the feed never calls the window's notification again.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "dialogue/bounded_queue.h"
#include "transport/com_hlr.h"

namespace zk {

// Bytes handed over in one direction.
struct TMsgItem {
    std::chrono::system_clock::time_point Time;
    bool Sent = false;
    std::vector<std::uint8_t> Bytes;
};

// What the lights show: the modem lines as last sampled, and traffic since the last look.
struct TAnalyzerLights {
    bool Cts = false, Dsr = false, Dcd = false, Ring = false;
    bool Tx = false, Rx = false;
    bool Err = false;   // a damaged frame since the last look
    bool Brk = false;   // a break on the line since the last look
};

class TAnalyzerFeed final : public IPortAnalyzer {
public:
    // Items kept for a window that falls behind; consecutive blocks in one direction share an
    // item up to kMergeBytes, so a byte flood does not make items of one byte each. At most
    // 256 KiB wait: about 20 s of a 115,200 baud line, and no more than the window's
    // scroll-back can show anyway.
    static constexpr std::size_t kBacklog = 256;
    static constexpr std::size_t kMergeBytes = 1024;

    explicit TAnalyzerFeed(std::size_t backlog = kBacklog) : items_(backlog) {}

    // Handler side.
    void Received(std::span<const std::uint8_t> bytes) override { Add(bytes, false); }
    void Sent(std::span<const std::uint8_t> bytes) override { Add(bytes, true); }
    void LinesSampled(const ModemLines& lines) override;
    void ReceiveError() override;

    // Window side. `bytesWaiting` is called (from the port's threads) when bytes arrive in an
    // empty queue; it must return at once.
    void Open(std::function<void()> bytesWaiting);
    void Close();
    bool IsOpen() const { return open_; }
    // Paused: new bytes are dropped.
    void SetPaused(bool on) { paused_ = on; }
    bool Paused() const { return paused_; }
    TBoundedQueue<TMsgItem>::Taken TakeItems() { return items_.TakeAll(); }
    // The lights; the traffic lights are cleared by looking.
    TAnalyzerLights TakeLights();

private:
    void Add(std::span<const std::uint8_t> bytes, bool sent);

    TBoundedQueue<TMsgItem> items_;
    std::atomic<bool> open_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> cts_{false}, dsr_{false}, dcd_{false}, ring_{false};
    std::atomic<bool> txSeen_{false}, rxSeen_{false}, errSeen_{false}, brkSeen_{false};
    // The line's break count when last sampled; the first sample after opening only learns it.
    std::atomic<std::int64_t> breaks_{-1};
    std::mutex notifyMutex_;
    std::function<void()> notify_;
};

} // namespace zk
