/*
 * Keeps each registered port runtime and its window's controls under the upper-cased port name, so
 * every lookup ignores letter case. Register, the lookups and the switch calls go through that
 * key, while Unregister finds the entry by the runtime's address. A call for a port with no entry
 * falls back to null, nullopt, an empty string or true, or does nothing.
 */
#include "frontends/port_registry.h"

#include "dialogue/route_list.h"

namespace zk {

void TPortRegistry::Register(TMonInfo& runtime, Controls controls) {
    // A second runtime registered under the same name in any letter case, such as "com1" after
    // "COM1", replaces the first entry.
    ports_[route_list::UpperCase(runtime.PortName())] = Entry{&runtime, std::move(controls)};
}

void TPortRegistry::Unregister(const TMonInfo& runtime) {
    // Only the first entry holding this runtime is erased; returning right after the erase keeps
    // the loop from using the invalidated iterator.
    for (auto it = ports_.begin(); it != ports_.end(); ++it)
        if (it->second.Runtime == &runtime) {
            ports_.erase(it);
            return;
        }
}

TPortRegistry::Entry* TPortRegistry::Lookup(const std::string& port) {
    auto it = ports_.find(route_list::UpperCase(port));
    // The pointer into the map stays valid until that entry is erased.
    return it == ports_.end() ? nullptr : &it->second;
}

TMonInfo* TPortRegistry::Find(const std::string& port) {
    Entry* e = Lookup(port);
    return e ? e->Runtime : nullptr;
}

bool TPortRegistry::AllIdle() {
    for (auto& [name, e] : ports_)
        if (!e.Runtime->Idle()) return false;
    return true;
}

IRequestPort* TPortRegistry::FindMonitor(const std::string& port) {
    TMonInfo* r = Find(port);
    // A request given to a port whose device never opened would wait out every retry on a
    // dead line; the station's next route takes it at once instead.
    return r && !r->OpenFailed() ? r : nullptr;
}

bool TPortRegistry::Cancel(const std::string& port, const std::string& command) {
    TMonInfo* r = Find(port);
    // An unknown port has no dialogue to abort, so true tells the caller to mark the command
    // itself.
    return r ? r->CancelCommand(command) : true;
}

std::optional<bool> TPortRegistry::GetSwitch(const std::string& port, TPortSwitch which) {
    Entry* e = Lookup(port);
    if (!e) return std::nullopt;
    switch (which) {
    case TPortSwitch::Abort: return e->Runtime->AbortState();
    case TPortSwitch::Cancel: return e->Runtime->AutoAbortState();
    // A window without the query counts as closed.
    case TPortSwitch::ProtocolAnalyzer: return e->Window.AnalyzerOpen ? e->Window.AnalyzerOpen() : false;
    case TPortSwitch::Decoder: return e->Window.DecoderOpen ? e->Window.DecoderOpen() : false;
    }
    return std::nullopt;
}

void TPortRegistry::SetSwitch(const std::string& port, TPortSwitch which, bool on) {
    Entry* e = Lookup(port);
    if (!e) return;
    switch (which) {
    case TPortSwitch::Abort:
        // Through the window's box when there is one, so the box shows the state.
        if (e->Window.SetAbort) e->Window.SetAbort(on);
        else e->Runtime->SetAbort(on);
        break;
    case TPortSwitch::Cancel: e->Runtime->SetAutoAbort(on); break;
    case TPortSwitch::ProtocolAnalyzer:
        if (e->Window.ShowAnalyzer) e->Window.ShowAnalyzer(on);
        break;
    case TPortSwitch::Decoder:
        if (e->Window.ShowDecoder) e->Window.ShowDecoder(on);
        break;
    }
}

std::string TPortRegistry::GetPortInfo(const std::string& port, const std::string& key) {
    TMonInfo* r = Find(port);
    return r ? r->GetPortInfo(key) : std::string();
}

void TPortRegistry::ResetStatistics(const std::string& port) {
    if (TMonInfo* r = Find(port)) r->Status().ResetCounters();
}

} // namespace zk
