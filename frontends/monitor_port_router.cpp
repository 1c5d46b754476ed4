/*
 * Keeps a map from upper-cased port name to the runtime registered under it and routes each port
 * request of the command language to that runtime, so lookups ignore case. Analyzer and decoder
 * switches go to the windows object when one was given. A port with no runtime gets a neutral
 * answer: nullopt, an empty text, true for Cancel, or nothing done.
 */
#include "frontends/monitor_port_router.h"

#include "core/list_helpers.h"
#include "dialogue/mon_info.h"

namespace zk {

// A second runtime under the same port name replaces the first entry.
void TMonitorPortRouter::Add(TMonInfo& runtime) { runtimes_[UpperCase(runtime.PortName())] = &runtime; }

void TMonitorPortRouter::Remove(TMonInfo& runtime) {
    auto i = runtimes_.find(UpperCase(runtime.PortName()));
    // Erases only while the entry still points at this runtime, so removing a runtime that was
    // replaced leaves its successor registered.
    if (i != runtimes_.end() && i->second == &runtime) runtimes_.erase(i);
}

TMonInfo* TMonitorPortRouter::Find(const std::string& port) const {
    auto i = runtimes_.find(UpperCase(port));
    return i == runtimes_.end() ? nullptr : i->second;
}

IRequestPort* TMonitorPortRouter::FindMonitor(const std::string& port) { return Find(port); }

bool TMonitorPortRouter::Cancel(const std::string& port, const std::string& command) {
    TMonInfo* m = Find(port);
    // An unknown port counts as success, so cancelling on a port without a runtime is not reported
    // as a failure.
    return m ? m->CancelCommand(command) : true;
}

std::optional<bool> TMonitorPortRouter::GetSwitch(const std::string& port, TPortSwitch which) {
    TMonInfo* m = Find(port);
    if (!m) return std::nullopt;
    switch (which) {
    case TPortSwitch::Abort: return m->AbortState();
    case TPortSwitch::Cancel: return m->AutoAbortState();
    // Any other switch is a window; without a windows object it reads as off, while an unknown
    // port gave nullopt above.
    default: return windows_ ? windows_->IsOpen(m->PortName(), which) : false;
    }
}

void TMonitorPortRouter::SetSwitch(const std::string& port, TPortSwitch which, bool on) {
    TMonInfo* m = Find(port);
    if (!m) return;
    switch (which) {
    case TPortSwitch::Abort: m->SetAbort(on); break;
    case TPortSwitch::Cancel: m->SetAutoAbort(on); break;
    default:
        if (windows_) windows_->Show(m->PortName(), which, on);
        break;
    }
}

std::string TMonitorPortRouter::GetPortInfo(const std::string& port, const std::string& key) {
    TMonInfo* m = Find(port);
    return m ? m->GetPortInfo(key) : std::string();
}

void TMonitorPortRouter::ResetStatistics(const std::string& port) {
    if (TMonInfo* m = Find(port)) m->Status().ResetCounters();
}

} // namespace zk
