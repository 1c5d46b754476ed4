#pragma once
// The command language's view of the port runtimes the main window opened: each runtime is
// registered under its port name while its monitor window lives. The protocol analyzer and
// decoder are windows, so their switches go to the window side through IPortWindows.
#include "frontends/port_router.h"

#include <map>
#include <string>

namespace zk {

class TMonInfo;

// The analyzer and decoder windows of a port (the main window implements it).
class IPortWindows {
public:
    virtual ~IPortWindows() = default;
    virtual bool IsOpen(const std::string& port, TPortSwitch which) = 0;
    // Opens the window, or closes the one titled "Protocol Analyzer - "/"RLP Decoder - " + port.
    virtual void Show(const std::string& port, TPortSwitch which, bool on) = 0;
};

class TMonitorPortRouter final : public IPortRouter {
public:
    explicit TMonitorPortRouter(IPortWindows* windows = nullptr) : windows_(windows) {}

    void Add(TMonInfo& runtime);
    void Remove(TMonInfo& runtime);

    IRequestPort* FindMonitor(const std::string& port) override;
    bool Cancel(const std::string& port, const std::string& command) override;
    std::optional<bool> GetSwitch(const std::string& port, TPortSwitch which) override;
    void SetSwitch(const std::string& port, TPortSwitch which, bool on) override;
    std::string GetPortInfo(const std::string& port, const std::string& key) override;
    void ResetStatistics(const std::string& port) override;

private:
    TMonInfo* Find(const std::string& port) const;

    IPortWindows* windows_;
    std::map<std::string, TMonInfo*> runtimes_; // by upper-cased port name
};

} // namespace zk
