/*
 * Carries out each automation member as plain C++: every client-facing member runs its body inside
 * Guarded, so any exception becomes a kComErrorFailed result rather than escaping to the bus
 * thread. Client texts are size-checked by CheckText, and the database's refusal checks run before
 * any write. Item links live in links_, keyed by upper-case item name under linksMutex_; linked_
 * mirrors whether any exist. Port workers call the topic overload of SetItemChange, which looks up
 * the link and fires OnItemChange with the server's own application ID. The server's own events
 * swallow exceptions.
 */
#include "frontends/automation_com.h"

#include "core/list_helpers.h"
#include "core/program_time.h"
#include "core/status_sink.h"
#include "platform/clock.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace zk {
namespace {

// An item name as status lines and error texts quote it: a client's megabyte-long name is
// not echoed back.
std::string Shown(const std::string& text) {
    // The limit counts bytes, not characters. A 100-byte name is quoted as its first 80 bytes plus
    // "...", 83 bytes in all; an 80-byte name is quoted whole.
    constexpr std::size_t kMax = 80;
    return text.size() <= kMax ? text : text.substr(0, kMax) + "...";
}

// Runs a member; whatever escapes it becomes an error answer, never an exception on the
// bus thread.
template <typename F>
TComResult Guarded(const char* member, F&& f) {
    // The member name prefixes the error text, so a put that throws answers "put failed: "
    // followed by the exception's own text.
    try {
        return f();
    } catch (const std::exception& e) {
        return TComResult::Error(kComErrorFailed, std::string(member) + " failed: " + e.what());
    } catch (...) {
        return TComResult::Error(kComErrorFailed, std::string(member) + " failed");
    }
}

} // namespace

const std::vector<TComProperty>& ComProperties() {
    // Built once, on first use. Names match exactly and case-sensitively, so "current" is not a
    // property; IsPolling is the only read-only entry.
    static const std::vector<TComProperty> properties{
        {"CURRENT", "$CURRENT", true},       {"REALTIME", "$REALTIME", true},
        {"ALARM", "$LASTALARM", true},       {"TIMETAG", "$TIMETAG", true},
        {"LASTUPDATE", "$LASTUPDATE", true}, {"QUALITY", "$QUALITY", true},
        {"IsPolling", "$ISPOLLING", false},
    };
    return properties;
}

const TComProperty* FindComProperty(std::string_view name) {
    // A linear search over the fixed table; nullptr becomes an UnknownProperty error in the
    // callers.
    for (const TComProperty& p : ComProperties())
        if (name == p.name) return &p;
    return nullptr;
}

TZKRtuCOM::TZKRtuCOM(std::string appId, TZKDataBase& data, IStatusSink& status, const IClock& clock,
                     IZKRtuDataCOMEvents& events, TComHooks hooks)
    : appId_(std::move(appId)), data_(data), status_(status), clock_(clock), events_(events),
      hooks_(std::move(hooks)) {}

TComResult TZKRtuCOM::CheckText(const char* what, const std::string& text, std::size_t limit) const {
    // The limit is inclusive: a text of exactly `limit` bytes passes. An empty result means
    // success.
    if (text.size() <= limit) return {};
    return TComResult::Error(kComErrorRefused, std::string(what) + " may be at most " + std::to_string(limit) +
                                                   " bytes long (this one has " + std::to_string(text.size()) + ")");
}

TComResult TZKRtuCOM::GetProperty(std::string_view name) {
    return Guarded("get", [&] {
        const TComProperty* p = FindComProperty(name);
        if (!p) return TComResult::Error(kDBusErrorUnknownProperty, "no property " + Shown(std::string(name)));
        std::string value;
        // The result of ReadValue is not checked; the answer is whatever text it leaves in
        // `value`.
        data_.ReadValue(p->item, value);
        return TComResult::Value(std::move(value));
    });
}

TComResult TZKRtuCOM::PutProperty(std::string_view name, const std::string& value) {
    return Guarded("put", [&] {
        const TComProperty* p = FindComProperty(name);
        if (!p) return TComResult::Error(kDBusErrorUnknownProperty, "no property " + Shown(std::string(name)));
        if (!p->writable) return TComResult::Error(kDBusErrorReadOnly, std::string(p->name) + " is read-only");
        // The checks run in a fixed order, and the first to fail decides the error name: unknown
        // name, read-only, refusal by the database, then a failed write.
        if (std::string why = data_.ClientWriteRefusal(p->item, value.size()); !why.empty())
            return TComResult::Error(kComErrorRefused, std::string(p->name) + " not stored: " + why);
        if (!data_.WriteValue(p->item, value))
            return TComResult::Error(kComErrorFailed, std::string("the item ") + p->item + " could not be stored");
        // Notify comes only after a successful store, so advise and automation links never hear of
        // a value that was not kept.
        data_.Notify(p->item);
        return TComResult{};
    });
}

TComResult TZKRtuCOM::GetSingleItem(const std::string& item) {
    return Guarded("GetSingleItem", [&] {
        // A peek: reading an item that does not exist must not create it.
        std::string value;
        // A missing item is still a successful answer, with the text "ERROR" as its value, not an
        // error reply.
        if (!data_.PeekValue(item, value)) value = "ERROR";
        return TComResult::Value(std::move(value));
    });
}

TComResult TZKRtuCOM::PutSingleItem(const std::string& item, const std::string& value) {
    return Guarded("SetSingleItem", [&] {
        if (item.empty()) return TComResult::Error(kComErrorRefused, "an item name may not be empty");
        if (TComResult r = CheckText("a value", value, kMaxTextBytes); !r.Ok()) return r;
        // A creation refusal is checked first; the write refusal is asked only when creation is
        // allowed, so only one reason reaches the client.
        std::string why = data_.ClientCreateRefusal(item);
        if (why.empty()) why = data_.ClientWriteRefusal(item, value.size());
        if (!why.empty()) return TComResult::Error(kComErrorRefused, "item " + Shown(item) + " not stored: " + why);
        // The value is stored with a zero time and UncertainManualWrite quality. Unlike
        // PutProperty, nothing is notified, so linked clients hear nothing of it.
        if (data_.WriteValue(item, value, TValueStamp{0.0, Quality::UncertainManualWrite}) ==
            TZKDataBase::WriteResult::Failed)
            return TComResult::Error(kComErrorFailed, "item " + Shown(item) + " could not be stored");
        return TComResult{};
    });
}

TComResult TZKRtuCOM::ResetParams() {
    return Guarded("ResetParams", [&] {
        // An unwired hook counts as a failure with a fixed reason; a hook returning empty text is
        // success.
        const std::string why = hooks_.reinitialize ? hooks_.reinitialize() : "reinitialization is not available";
        if (!why.empty()) return TComResult::Error(kComErrorNotReady, "ZK Rtu cannot reinitialize: " + why);
        return TComResult{};
    });
}

TComResult TZKRtuCOM::ResetAllParams() { return ResetParams(); }

TComResult TZKRtuCOM::SetItemLink(const std::string& appId, const std::string& item) {
    return Guarded("SetItemLink", [&] {
        if (TComResult r = CheckText("an AppID", appId, kMaxAppIdBytes); !r.Ok()) return r;
        std::string why;
        // Each check runs only while `why` is still empty, so the first reason wins.
        if (item.empty()) why = "an item name may not be empty";
        else why = data_.ClientCreateRefusal(item);
        if (why.empty() && !data_.EnsureItem(item)) why = "the item does not exist and could not be created";
        if (why.empty()) {
            std::lock_guard lock(linksMutex_);
            const std::string key = UpperCase(item);
            auto found = links_.find(key);
            // The cap applies only to new keys. On a known item, a duplicate appId, or a 65th one
            // once 64 are kept, is silently not added, and the call still succeeds.
            if (found == links_.end() && links_.size() >= kMaxLinkedItems)
                why = "more than " + std::to_string(kMaxLinkedItems) + " items are linked";
            else if (found == links_.end())
                links_.emplace(key, std::vector<std::string>{appId});
            else if (found->second.size() < kMaxLinksPerItem &&
                     std::find(found->second.begin(), found->second.end(), appId) == found->second.end())
                found->second.push_back(appId);
            // Set under the lock, so HasLinks can read the flag without taking the mutex.
            linked_ = !links_.empty();
        }
        if (!why.empty()) {
            // The same line goes to the status sink and into the error text, with the reason
            // appended only to the latter.
            const std::string line = "Error 303: COM Data request for Item link failed - " + Shown(item);
            status_.PostStatus(line);
            return TComResult::Error(kComErrorItemLink, line + " (" + why + ")");
        }
        status_.PostStatus("COM Data request for Item link for " + Shown(item));
        return TComResult{};
    });
}

TComResult TZKRtuCOM::SetItemChange(const std::string& appId, const std::string& item, const std::string& data) {
    return Guarded("SetItemChange", [&] {
        if (TComResult r = CheckText("an AppID", appId, kMaxAppIdBytes); !r.Ok()) return r;
        if (TComResult r = CheckText("an item name", item, kMaxTextBytes); !r.Ok()) return r;
        if (TComResult r = CheckText("a value", data, kMaxTextBytes); !r.Ok()) return r;
        // The event carries the caller's appId, unlike the topic overload below, which sends the
        // server's own.
        if (!events_.OnItemChange(appId, item, data))
            return TComResult::Error(kComErrorDelivery, "OnItemChange for " + Shown(item) + " could not be sent");
        return TComResult{};
    });
}

TComResult TZKRtuCOM::IsAlive() {
    return Guarded("IsAlive", [&] { return TComResult::Value(TimeString(clock_)); });
}

TComResult TZKRtuCOM::AppShutdown(const std::string& appId) {
    return Guarded("AppShutdown", [&] {
        // The caller's AppID only has to be a sane text: the announcement carries our own.
        if (TComResult r = CheckText("an AppID", appId, kMaxAppIdBytes); !r.Ok()) return r;
        // AnnounceShutdown posts its own status line when the event fails.
        if (!AnnounceShutdown())
            return TComResult::Error(kComErrorDelivery, "OnAppShutdown could not be sent");
        return TComResult{};
    });
}

TComResult TZKRtuCOM::ResetTables() {
    return Guarded("ResetTables", [&] {
        // A missing hook is still success here, unlike ResetParams and PauseDataStore.
        if (hooks_.clearTables) hooks_.clearTables();
        return TComResult{};
    });
}

TComResult TZKRtuCOM::PauseDataStore(bool pause) {
    return Guarded("PauseDataStore", [&] {
        // With no data store link wired in, the answer is a DataStore error carrying kNoDataStore.
        const std::string why = hooks_.pauseDataStore ? hooks_.pauseDataStore(pause) : kNoDataStore;
        if (!why.empty()) return TComResult::Error(kComErrorDataStore, why);
        return TComResult{};
    });
}

void TZKRtuCOM::RaiseHeartBeat() {
    try {
        // Both the return value and any exception are dropped, so a failed heartbeat never stops
        // the timer's caller.
        events_.OnHeartBeat(appId_, TimeString(clock_));
    } catch (...) {
    }
}

bool TZKRtuCOM::AnnounceShutdown() {
    bool sent = false;
    try {
        sent = events_.OnAppShutdown(appId_);
    } catch (...) {
        sent = false;
    }
    // Reached both when the event returns false and when it throws.
    if (!sent) status_.PostStatus("Error 306: COM Client not responding ZK Setup Shutdown..");
    return sent;
}

// An atomic read with no lock; every topic other than Data has no links.
bool TZKRtuCOM::HasLinks(AutomationTopic topic) const { return topic == AutomationTopic::Data && linked_.load(); }

std::size_t TZKRtuCOM::LinkCount(const std::string& item) const {
    std::lock_guard lock(linksMutex_);
    // Lookups upper-case the name, so links match case-insensitively.
    const auto found = links_.find(UpperCase(item));
    return found == links_.end() ? 0 : found->second.size();
}

bool TZKRtuCOM::SetItemChange(AutomationTopic topic, const std::string& item, const std::string& value) {
    // Nothing to send is not a failure, so other topics and unlinked items answer true.
    if (topic != AutomationTopic::Data) return true;
    {
        std::lock_guard lock(linksMutex_);
        if (!links_.count(UpperCase(item))) return true;
    }
    // The lock was released before the event is sent, so a slow send does not hold up SetItemLink
    // or LinkCount on other threads.
    try {
        return events_.OnItemChange(appId_, item, value);
    } catch (...) {
        return false;
    }
}

std::string TZKRtuCOM::TimeString(const IClock& clock) {
    const DateTimeFields t = DecodeSeconds(SecondsNow(clock));
    // Nineteen characters plus the terminator fit easily; snprintf would cut the text short rather
    // than overrun the buffer.
    char text[32];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

} // namespace zk
