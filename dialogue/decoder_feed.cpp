/*
 * Carries decoded message lines from the handler's worker thread to the decoder window.
 * ShowDecoded decodes only while a window is open, and the decoder hands each line back through
 * AddLine. AddLine queues the line and calls the window's notification under notifyMutex_, which
 * lets Close cut that call off.
 */
#include "dialogue/decoder_feed.h"

namespace zk {

TDecoderFeed::TDecoderFeed(const std::string& portName, TZKDataBase* data, std::size_t backlog)
    : decoder_(*this, portName, data), lines_(backlog) {}

void TDecoderFeed::ShowDecoded(const std::string& from, const std::string& to, const std::string& status,
                               std::uint32_t msgNo, std::span<const std::uint8_t> body) {
    if (!open_) return;
    decoder_.Decode(from, to, status, msgNo, body);
}

std::string TDecoderFeed::StationFilter() const {
    std::lock_guard lock(filterMutex_);
    return filter_;
}

void TDecoderFeed::SetStationFilter(const std::string& station) {
    std::lock_guard lock(filterMutex_);
    filter_ = station;
}

void TDecoderFeed::AddLine(std::string line) {
    if (paused_ || line.empty()) return;
    // The window is told only when Push returns true; the header ties this to lines arriving in an
    // empty queue.
    if (!lines_.Push(std::move(line))) return;
    std::lock_guard lock(notifyMutex_);
    if (notify_) notify_();
}

void TDecoderFeed::Open(std::function<void()> linesWaiting) {
    {
        std::lock_guard lock(notifyMutex_);
        notify_ = std::move(linesWaiting);
    }
    lines_.Clear();
    paused_ = false;
    allStations_ = true;
    SetStationFilter({});
    open_ = true;
}

void TDecoderFeed::Close() {
    open_ = false;
    // Taking notifyMutex_ here waits until any AddLine still inside the old notification has left
    // it, so the notification is never called after Close returns.
    std::lock_guard lock(notifyMutex_);
    notify_ = nullptr;
}

} // namespace zk
