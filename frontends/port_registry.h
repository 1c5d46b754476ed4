#pragma once
// The open port runtimes by port name: what request producers and the command dispatcher
// reach. The monitor windows register their runtime when it starts and leave when it is
// closed; every call runs on the main thread.
#include "dialogue/mon_info.h"
#include "frontends/port_router.h"

#include <functional>
#include <map>
#include <string>

namespace zk {

class TPortRegistry final : public IPortRouter {
public:
    // What the window offers beyond its runtime (its check boxes, its decoder and analyzer).
    struct Controls {
        std::function<void(bool)> SetAbort;
        std::function<bool()> AnalyzerOpen, DecoderOpen;
        std::function<void(bool)> ShowAnalyzer, ShowDecoder;
    };

    void Register(TMonInfo& runtime, Controls controls = {});
    void Unregister(const TMonInfo& runtime);
    TMonInfo* Find(const std::string& port);
    std::size_t Count() const { return ports_.size(); }
    // No queued request and no running dialogue on any port.
    bool AllIdle();

    // IPortDirectory
    IRequestPort* FindMonitor(const std::string& port) override;
    // IPortRouter
    bool Cancel(const std::string& port, const std::string& command) override;
    std::optional<bool> GetSwitch(const std::string& port, TPortSwitch which) override;
    void SetSwitch(const std::string& port, TPortSwitch which, bool on) override;
    std::string GetPortInfo(const std::string& port, const std::string& key) override;
    void ResetStatistics(const std::string& port) override;

private:
    struct Entry {
        TMonInfo* Runtime = nullptr;
        Controls Window;
    };
    Entry* Lookup(const std::string& port);
    std::map<std::string, Entry> ports_;   // upper-case port name
};

} // namespace zk
