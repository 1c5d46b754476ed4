#pragma once
// A link with no device behind it: what the server writes goes at once to a far end in
// memory (a station engine, a script), and what the far end answers arrives `Latency` later
// as a task of the port's executor, the way bytes from a line arrive on the I/O thread. It
// is a transport like any other: a link factory entry makes it (Entry), and what it can do
// it says by its own capabilities, so a port runtime needs nothing else to run over it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/executor.h"
#include "transport/link_factory.h"
#include "transport/rlp_hlr.h"

namespace zk::test {

class LoopbackHlr final : public TRLPHlr {
public:
    // Hears every byte the server writes; answers through Answer.
    using FarEnd = std::function<void(std::span<const std::uint8_t> written)>;

    LoopbackHlr(const TLinkContext& context, IExecutor& executor, const TLinkCapabilities& caps)
        : TRLPHlr(nullptr, context.Setup, context.PortName, nullptr, context.Time, context.Numbers),
          executor_(executor) {
        Caps = caps;
    }
    ~LoopbackHlr() override { DetachPort(); }

    // The maker of a factory entry for this link: `made` is told of each link it makes.
    static LinkMaker Entry(IExecutor& executor, TLinkCapabilities caps, std::function<void(LoopbackHlr&)> made) {
        return [&executor, caps, made = std::move(made)](const TLinkContext& context) {
            auto hlr = std::make_unique<LoopbackHlr>(context, executor, caps);
            if (made) made(*hlr);
            TLinkParts parts;
            parts.Hlr = std::move(hlr);
            return parts;
        };
    }

    void SetFarEnd(FarEnd farEnd) { farEnd_ = std::move(farEnd); }
    // The far end's bytes, delivered after the latency.
    void Answer(std::span<const std::uint8_t> bytes) {
        pending_.push_back(executor_.Schedule(Latency, [this, b = std::vector<std::uint8_t>(bytes.begin(), bytes.end())] {
            DataAvail(b);
            if (IPortMonitor* monitor = Monitor.load()) monitor->DataArrived();
        }));
    }

    bool Initialize() override {
        ComNumber = 1;   // a link that is there: reads and sends are not refused
        return TRLPHlr::Initialize();
    }
    bool IsOpen() override { return open_; }
    bool OpenPort() override { return open_ = true; }
    bool ClosePort() override {
        open_ = false;
        return true;
    }
    bool Connect() override {
        ++Connects;
        return open_;
    }
    bool DisConnect() override {
        ++Disconnects;
        Rx.Clear();
        return true;
    }
    bool LineUp() override { return open_; }
    bool WritePort(std::span<const std::uint8_t> bytes) override {
        if (!open_) return false;
        ShowSentBytes(bytes);
        TxBytes += static_cast<std::int32_t>(bytes.size());
        if (farEnd_) farEnd_(bytes);
        return true;
    }

    std::chrono::milliseconds Latency{20};
    int Connects = 0;
    int Disconnects = 0;

private:
    IExecutor& executor_;
    FarEnd farEnd_;
    bool open_ = false;
    std::vector<Timer> pending_;   // cancelled with the link
};

} // namespace zk::test
