/*
 * Passes a port's traffic to the analyzer window. Handler calls put bytes into the bounded queue
 * and set atomic flags, which the window reads and clears with TakeItems and TakeLights. The
 * window is notified only when a push finds the queue empty, and always under notifyMutex_, which
 * Close also takes.
 */
#include "dialogue/analyzer_feed.h"

namespace zk {

void TAnalyzerFeed::Add(std::span<const std::uint8_t> bytes, bool sent) {
    if (!open_ || bytes.empty()) return;
    (sent ? txSeen_ : rxSeen_) = true;
    // Even while paused, the Tx/Rx lights are set before the bytes are dropped, so the lights
    // still show traffic.
    if (paused_) return;
    // The block joins the newest item only when it goes the same way and the two fit in
    // kMergeBytes. A 1000-byte item plus a 30-byte block makes 1030, so the block starts a new
    // item. A merge needs no notification, because the window has not yet taken that item.
    const bool merged = items_.UpdateLast([&](TMsgItem& last) {
        if (last.Sent != sent || last.Bytes.size() + bytes.size() > kMergeBytes) return false;
        last.Bytes.insert(last.Bytes.end(), bytes.begin(), bytes.end());
        return true;
    });
    if (merged) return;
    TMsgItem item{std::chrono::system_clock::now(), sent, {bytes.begin(), bytes.end()}};
    // Push returns false when the queue already held items or drops, so the window has been told
    // once already.
    if (!items_.Push(std::move(item))) return;
    // The callback runs under the lock, so Close cannot return while a call is still running.
    std::lock_guard lock(notifyMutex_);
    if (notify_) notify_();
}

void TAnalyzerFeed::LinesSampled(const ModemLines& lines) {
    cts_ = lines.Cts;
    dsr_ = lines.Dsr;
    dcd_ = lines.Dcd;
    ring_ = lines.Ri;
    // After Open the stored count is -1, so the first sample only records the count. For example,
    // with a stored count of 3, a sample of 3 sets no flag and a sample of 4 sets brkSeen_.
    const std::int64_t before = breaks_.exchange(lines.Breaks);
    if (open_ && before >= 0 && before != static_cast<std::int64_t>(lines.Breaks)) brkSeen_ = true;
}

void TAnalyzerFeed::ReceiveError() {
    if (open_) errSeen_ = true;
}

// open_ is set last, so an Add that sees the feed open finds the queue already cleared and the
// break count reset.
void TAnalyzerFeed::Open(std::function<void()> bytesWaiting) {
    {
        std::lock_guard lock(notifyMutex_);
        notify_ = std::move(bytesWaiting);
    }
    items_.Clear();
    paused_ = false;
    breaks_ = -1;
    open_ = true;
}

void TAnalyzerFeed::Close() {
    open_ = false;
    std::lock_guard lock(notifyMutex_);
    notify_ = nullptr;
}

// The modem lines are copied as they are; each traffic flag is swapped to false, so it is reported
// only once.
TAnalyzerLights TAnalyzerFeed::TakeLights() {
    TAnalyzerLights l;
    l.Cts = cts_;
    l.Dsr = dsr_;
    l.Dcd = dcd_;
    l.Ring = ring_;
    l.Tx = txSeen_.exchange(false);
    l.Rx = rxSeen_.exchange(false);
    l.Err = errSeen_.exchange(false);
    l.Brk = brkSeen_.exchange(false);
    return l;
}

} // namespace zk
