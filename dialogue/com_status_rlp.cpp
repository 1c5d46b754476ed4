/*
 * Gathers what an RLP port reports. Each status or error line goes to an optional watch callback,
 * then (unless paused) to an append-mode log file with a local timestamp, and to a bounded list
 * that the window takes. Each count override first calls TRLPInfo, then, where it has one, raises
 * a port counter that Counters reads. Most overrides also add one to a database item named
 * "<owner>.$<COUNTER>". Separate mutexes guard the log file and the notification callback.
 */
#include "dialogue/com_status_rlp.h"

#include "core/program_time.h"
#include "core/setup_server.h"
#include "core/tag_database.h"
#include "core/text_format.h"
#include "platform/clock.h"
#include "protocol/rlp_msg.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace zk {

namespace {
// Formats the injected clock's wall time as local time, so tests can fix the time in log lines.
std::string StampText(const IClock& clock) {
    const std::time_t t = std::chrono::system_clock::to_time_t(clock.WallNow());
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}
} // namespace

// At most kMaxPending lines wait, and the oldest go first. dropped_ is a total over the whole run,
// while droppedSinceTake_ is shown to the reader and then reset.
void TThreadSafeStrings::Add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    while (lines_.size() > kMaxPending) {
        lines_.pop_front();
        ++dropped_;
        ++droppedSinceTake_;
    }
}

// The extra reserved slot is for the notice. With 3 lines dropped, the first line reads "3 lines
// left out here: ...".
std::vector<std::string> TThreadSafeStrings::TakeAll() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(lines_.size() + 1);
    // What fell off the front is not lost without a word: the reader learns how much.
    if (droppedSinceTake_ > 0)
        out.push_back(std::to_string(droppedSinceTake_) + (droppedSinceTake_ == 1 ? " line" : " lines") +
                      " left out here: written faster than they were taken");
    droppedSinceTake_ = 0;
    out.insert(out.end(), std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
    lines_.clear();
    return out;
}

// The total over the whole run; TakeAll does not reset it.
std::size_t TThreadSafeStrings::Dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

TComStatusRLP::TComStatusRLP(TZKDataBase* data, ISetupServer* setup, const IClock& clock)
    : data_(data), setup_(setup), clock_(clock) {}

void TComStatusRLP::SetLinesWaiting(std::function<void()> notify) {
    std::lock_guard lock(notifyMutex_);
    notify_ = std::move(notify);
}

// The watch callback comes before the pause check, so it sees every line even while paused. A
// paused line is neither written to the file, nor listed, nor announced.
void TComStatusRLP::Add(TThreadSafeStrings& list, const std::string& text, bool error) {
    if (watch_) watch_(text, error);
    if (paused_) return;
    {
        std::lock_guard lock(logMutex_);
        if (logFile_.is_open()) {
            logFile_ << StampText(clock_) << "    " << (error ? "ERROR: " : "")
                     << text << '\n';
            logFile_.flush();
        }
    }
    // Only the file gets the "ERROR: " prefix; errors are told apart on screen by going to errors_
    // instead of status_.
    list.Add(text);
    // The window is notified for each line, not only when the list was empty.
    std::lock_guard lock(notifyMutex_);
    if (notify_) notify_();
}

void TComStatusRLP::Trace(const std::string& text) { Add(status_, text, false); }
void TComStatusRLP::Log(const std::string& text) { Add(errors_, text, true); }

// Any log file already open is closed first. If the new one fails to open, nothing more is written
// to a file until the next call succeeds.
bool TComStatusRLP::OpenLogFile(const std::string& path) {
    std::lock_guard lock(logMutex_);
    if (logFile_.is_open()) logFile_.close();
    logFile_.open(path, std::ios::app);
    return logFile_.is_open();
}

void TComStatusRLP::CloseLogFile() {
    std::lock_guard lock(logMutex_);
    if (logFile_.is_open()) logFile_.close();
}

// The owner comes from resolver_ when one is set, and from the setup otherwise. With no owner, or
// an empty one, no item is counted.
void TComStatusRLP::IncrementItem(const std::string& station, const char* item) {
    if (!data_ || station.empty()) return;
    const std::optional<std::string> owner = resolver_ ? resolver_(station) : GetUnits(setup_, station);
    if (!owner || owner->empty()) return;
    const std::string name = *owner + "." + item;
    std::string value;
    data_->ReadValue(name, value);
    char* end = nullptr;
    const long long n = std::strtoll(value.c_str(), &end, 10);
    // Only text that is wholly a decimal number counts: "41" becomes 42, while "", "abc" or "12x"
    // start again at 1.
    const long long current = (end && *end == '\0' && !value.empty()) ? n : 0;
    data_->WriteValue(name, FormatList("%l", {current + 1}));
    // Notify follows the write, so watchers of the item see the new count.
    data_->Notify(name);
}

void TComStatusRLP::RxTotal(const std::string& station) {
    TRLPInfo::RxTotal(station);
    ++rxTotal_;
    // The item is counted under SrcUnitOf(station), not under the station as given; RxCount and
    // the PriTx pair use the station directly.
    IncrementItem(SrcUnitOf(station), "$RXTOTAL");
}
void TComStatusRLP::RxBad(const std::string& station) {
    TRLPInfo::RxBad(station);
    ++rxBad_;
    // A damaged frame may still carry a sender this setup knows; an unknown or garbled one
    // resolves to nobody and is counted on the port only.
    IncrementItem(SrcUnitOf(station), "$RXBAD");
}
void TComStatusRLP::RxCount(const std::string& station) {
    TRLPInfo::RxCount(station);
    ++rxCount_;
    IncrementItem(station, "$RXCOUNT");
}
void TComStatusRLP::TxCount(const std::string& station) {
    TRLPInfo::TxCount(station);
    ++txCount_;
    IncrementItem(SrcUnitOf(station), "$TXCOUNT");
}
void TComStatusRLP::TxBad(const std::string& station) {
    TRLPInfo::TxBad(station);
    ++txBad_;
    IncrementItem(SrcUnitOf(station), "$TXBAD");
}
// Repeats are counted on the port only; no item is raised.
void TComStatusRLP::TxRepeat(const std::string& a, const std::string& b) {
    TRLPInfo::TxRepeat(a, b);
    ++txRepeat_;
}
// The PriTx counts raise items only; the port keeps no counter for them.
void TComStatusRLP::PriTxCount(const std::string& station) {
    TRLPInfo::PriTxCount(station);
    IncrementItem(station, "$PRITXCOUNT");
}
void TComStatusRLP::PriTxBad(const std::string& station) {
    TRLPInfo::PriTxBad(station);
    IncrementItem(station, "$PRITXBAD");
}
void TComStatusRLP::SetTxActive(bool on) {
    TRLPInfo::SetTxActive(on);
    txLight_ = on;
}
void TComStatusRLP::SetRxActive(bool on) {
    TRLPInfo::SetRxActive(on);
    rxLight_ = on;
}

// Only the port counters go back to zero; the database items keep their counts and the lights are
// left as they are.
void TComStatusRLP::ResetCounters() {
    TRLPInfo::ResetCounters();
    rxCount_ = rxTotal_ = rxBad_ = txCount_ = txBad_ = txRepeat_ = 0;
}

TPortCounters TComStatusRLP::Counters() const {
    TPortCounters c;
    c.TxLight = txLight_;
    c.RxLight = rxLight_;
    c.RxCount = rxCount_;
    c.RxTotal = rxTotal_;
    c.RxBad = rxBad_;
    c.TxCount = txCount_;
    c.TxBad = txBad_;
    c.TxRepeat = txRepeat_;
    return c;
}

} // namespace zk
