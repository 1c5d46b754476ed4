/*
 * Keeps a port's requests in a vector sorted by CompareRtuMsg, with per-priority counts, a change
 * counter and an optional display mirrored line for line. This collection is wrapped in a
 * bounded-wait recursive lock. Add looks for an equal waiting request at each priority that has
 * items; a match is removed, merged into the newcomer and reinserted at its sorted place. Every
 * TRtuMsgQue operation except SetLockLimit takes the lock through Hold, retrying in slices and
 * running the pump until the lock limit passes, then gives up with an empty result.
 */
#include "dialogue/rtu_msg_que.h"

#include "core/status_sink.h"
#include "dialogue/route_list.h"

#include <algorithm>
#include <utility>

namespace zk {

int CompareRtuMsg(const TRtuMsg& item, const TRtuMsg& key) {
    if (item.Priority == key.Priority) {
        // An Override item compares less than any Override key, so a new Override request sorts
        // after all waiting ones and never matches.
        if (item.Priority == priOverride) return -1;
        if (const int c = route_list::CompareText(item.Station, key.Station); c != 0) return c;
    } else {
        return item.Priority < key.Priority ? -1 : 1;
    }
    if (item.MsgType != key.MsgType) return item.MsgType < key.MsgType ? -1 : 1;
    return route_list::CompareText(item.Command, key.Command);
}

// ---------------------------------------------------------------------------------------
// TRtuMsgQueImpl

TRtuMsgQueImpl::TRtuMsgQueImpl() { items_.reserve(25); }

TRtuMsg* TRtuMsgQueImpl::At(int index) const {
    if (index < 0 || index >= Count()) return nullptr;
    return items_[static_cast<std::size_t>(index)].get();
}

bool TRtuMsgQueImpl::Search(const TRtuMsg& key, int& index) const {
    const auto it = std::partition_point(items_.begin(), items_.end(),
                                         [&](const auto& item) { return CompareRtuMsg(*item, key) < 0; });
    index = static_cast<int>(it - items_.begin());
    return it != items_.end() && CompareRtuMsg(**it, key) == 0;
}

void TRtuMsgQueImpl::Insert(int index, std::unique_ptr<TRtuMsg> request) {
    // The text is taken before the pointer moves into the vector; the reference stays valid
    // because moving the unique_ptr does not move the request.
    const std::string& line = request->GetDisplayText();
    items_.insert(items_.begin() + index, std::move(request));
    if (display_) display_->InsertLine(index, line);
}

// A limit below the current count removes nothing; it only refuses later requests that do not
// merge.
void TRtuMsgQueImpl::SetMaxRequests(int limit) { maxRequests_ = std::clamp(limit, 0, kDefaultMaxRequests); }

int TRtuMsgQueImpl::FindEqual(TRtuMsg& request) const {
    // Override requests never merge: they keep their arrival order.
    if (request.Priority == priOverride) return -1;
    // Only the key's priority changes between the searches.
    const std::uint8_t ownPriority = request.Priority;
    int found = -1;
    int index = 0;
    // The most urgent priority is tried first and the search stops at the first match; empty
    // priorities are skipped.
    for (int p = 0; p < kPriorityCount && found < 0; ++p) {
        if (counters_[static_cast<std::size_t>(p)] == 0) continue;
        request.Priority = static_cast<std::uint8_t>(p);
        if (Search(request, index)) found = index;
    }
    request.Priority = ownPriority;
    return found;
}

int TRtuMsgQueImpl::Add(std::unique_ptr<TRtuMsg>&& request) {
    if (!request) return -1;
    const int found = FindEqual(*request);
    // A merge does not grow the queue, so only a request with no equal counts against the limit;
    // Override requests never merge.
    if (found < 0 && Count() >= maxRequests_) return kQueueFull;
    int index = 0;
    ++changes_;
    if (request->Priority == priOverride) {
        ++counters_[priOverride];
        Search(*request, index);
        Insert(index, std::move(request));
        return index;
    }

    if (found >= 0) {
        std::unique_ptr<TRtuMsg> waiting = Remove(found);
        // The more urgent priority wins: a Low newcomer (4) matching a waiting High (2) request is
        // queued as High.
        request->Priority = std::min(request->Priority, waiting->Priority);
        if (waiting->Created > request->Created) {
            // The waiting request is the younger: the newcomer keeps its own age and routes
            // but carries the fresher payload.
            std::swap(request->Data, waiting->Data);
        } else {
            // The newcomer continues where the waiting one stood on its routes and keeps
            // its age. The connect list moves with the other four so the connect string
            // stays paired with its port.
            std::swap(request->PortList, waiting->PortList);
            std::swap(request->AddressList, waiting->AddressList);
            std::swap(request->AckDelayList, waiting->AckDelayList);
            std::swap(request->ResponseTimeoutList, waiting->ResponseTimeoutList);
            std::swap(request->ConnectList, waiting->ConnectList);
            request->Created = waiting->Created;
            request->ParseRoute();
        }
        // The cached line may show the old priority or time; clearing it makes Insert build a
        // fresh one.
        request->InvalidateDisplayText();
    }

    // Counted at the merged priority; Remove above has already uncounted the waiting request.
    ++counters_[request->Priority];
    Search(*request, index);
    Insert(index, std::move(request));
    return index;
}

std::unique_ptr<TRtuMsg> TRtuMsgQueImpl::Remove(int index) {
    if (index < 0 || index >= Count()) return nullptr;
    auto it = items_.begin() + index;
    std::unique_ptr<TRtuMsg> out = std::move(*it);
    items_.erase(it);
    --counters_[out->Priority];
    ++changes_;
    if (display_) display_->DeleteLine(index);
    return out;
}

void TRtuMsgQueImpl::SetDisplay(IQueueDisplay* display) {
    display_ = display;
    if (!display_) return;
    std::vector<std::string> lines;
    lines.reserve(items_.size());
    for (const auto& item : items_) lines.push_back(item->GetDisplayText());
    display_->ResetLines(lines);
}

// ---------------------------------------------------------------------------------------
// TSliceLock

bool TSliceLock::TryLockFor(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    const auto me = std::this_thread::get_id();
    // Re-entry by the holding thread only deepens the count, so work run under the lock can call
    // the queue again.
    if (depth_ > 0 && owner_ == me) {
        ++depth_;
        return true;
    }
    // The predicate is rechecked after each wake, so a wake that finds the lock taken again
    // returns to waiting until the time runs out.
    if (!released_.wait_for(lock, wait, [&] { return depth_ == 0; })) return false;
    owner_ = me;
    depth_ = 1;
    return true;
}

void TSliceLock::Unlock() {
    std::lock_guard lock(mutex_);
    if (depth_ == 0) return;
    if (--depth_ == 0) {
        owner_ = std::thread::id();
        released_.notify_one();
    }
}

// ---------------------------------------------------------------------------------------
// TRtuMsgQue

class TRtuMsgQue::Hold {
public:
    explicit Hold(TRtuMsgQue& q) : q_(q), owned_(q.Acquire()) {}
    ~Hold() {
        // Only a successful Acquire is undone, so a Hold that timed out releases nothing.
        if (owned_) q_.lock_.Unlock();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    explicit operator bool() const { return owned_; }

private:
    TRtuMsgQue& q_;
    bool owned_;
};

TRtuMsgQue::TRtuMsgQue(std::function<void()> pumpBetweenSlices, IStatusSink* status)
    : pump_(std::move(pumpBetweenSlices)), status_(status) {}

TRtuMsgQue::~TRtuMsgQue() = default;

bool TRtuMsgQue::Acquire() {
    const auto deadline = Clock::now() + lockLimit_;
    // With the default 30 s limit and 10 ms slices, a blocked caller makes about 3000 attempts
    // before reporting and giving up.
    while (!lock_.TryLockFor(kLockSlice)) {
        if (Clock::now() >= deadline) {
            if (status_) status_->PostStatus("Request queue is locked, operation abandoned");
            return false;
        }
        if (pump_) pump_();
    }
    return true;
}

int TRtuMsgQue::Add(std::unique_ptr<TRtuMsg>&& request) {
    Hold hold(*this);
    if (!hold || !request) return -1;
    return impl_.Add(std::move(request));
}

void TRtuMsgQue::SetMaxRequests(int limit) {
    Hold hold(*this);
    if (hold) impl_.SetMaxRequests(limit);
}

std::unique_ptr<TRtuMsg> TRtuMsgQue::Remove(int index) {
    Hold hold(*this);
    return hold ? impl_.Remove(index) : nullptr;
}

int TRtuMsgQue::Count() {
    Hold hold(*this);
    return hold ? impl_.Count() : 0;
}

TRtuMsg* TRtuMsgQue::At(int index) {
    Hold hold(*this);
    return hold ? impl_.At(index) : nullptr;
}

bool TRtuMsgQue::Search(const TRtuMsg& key, int& index) {
    Hold hold(*this);
    // Set first so the index is defined even when the lock times out.
    index = 0;
    return hold && impl_.Search(key, index);
}

TRtuMsgCounters TRtuMsgQue::GetCounters() {
    Hold hold(*this);
    return hold ? impl_.Counters() : TRtuMsgCounters{};
}

void TRtuMsgQue::ForEach(const std::function<void(TRtuMsg&)>& routine) {
    Hold hold(*this);
    if (!hold) return;
    // Count is re-read on every step while the routine runs under the lock.
    for (int i = 0; i < impl_.Count(); ++i) routine(*impl_.At(i));
}

void TRtuMsgQue::SetDisplay(IQueueDisplay* display) {
    Hold hold(*this);
    if (hold) impl_.SetDisplay(display);
}

bool TRtuMsgQue::Locked(const std::function<void(TRtuMsgQueImpl&)>& work) {
    Hold hold(*this);
    if (!hold) return false;
    work(impl_);
    return true;
}

std::vector<std::unique_ptr<TRtuMsg>> TRtuMsgQue::RemoveCommand(const std::string& command) {
    std::vector<std::unique_ptr<TRtuMsg>> out;
    Locked([&](TRtuMsgQueImpl& q) {
        // Walking from the end keeps unvisited indices valid as matches are removed; the reverse
        // restores queue order.
        for (int i = q.Count() - 1; i >= 0; --i)
            if (route_list::SameText(q.At(i)->Command, command)) out.push_back(q.Remove(i));
        std::reverse(out.begin(), out.end());
    });
    return out;
}

std::vector<std::unique_ptr<TRtuMsg>> TRtuMsgQue::TakeAll() {
    std::vector<std::unique_ptr<TRtuMsg>> out;
    Locked([&](TRtuMsgQueImpl& q) {
        while (q.Count() > 0) out.push_back(q.Remove(0));
    });
    return out;
}

} // namespace zk
