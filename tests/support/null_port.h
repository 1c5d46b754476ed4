#pragma once
// A serial port that takes every write at once, and an RLP handler over one: what the
// decoder and analyzer feeds are fed by in tests and benchmarks, with no line in the way.
#include "platform/clock.h"
#include "platform/serial_port.h"
#include "tests/support/run_task.h"
#include "transport/rlp_hlr.h"

#include <chrono>
#include <functional>
#include <string>

namespace zk::test {

class NullPort final : public ISerialPort {
public:
    explicit NullPort(ModemLines lines = {}) : lines_(lines) {}
    void SetComNumber(int n) override { com_ = n; }
    int ComNumber() const override { return com_; }
    std::string Device() const override { return "/dev/null-port"; }
    bool Open() override { return open_ = true; }
    void Close() override { open_ = false; }
    bool IsOpen() const override { return open_; }
    bool SetBaud(std::uint32_t) override { return true; }
    std::uint32_t Baud() const override { return 115200; }
    void SetFlowControl(FlowControl) override {}
    void SetDtr(bool) override {}
    void SetRts(bool) override {}
    ModemLines Lines() override { return lines_; }
    FlowHold Hold() override { return {}; }
    std::size_t Write(std::span<const std::uint8_t> bytes, std::uint32_t) override { return bytes.size(); }
    std::size_t OutputFree() override { return kSerialOutputBuffer; }
    int LastLineError() override { return 0; }
    void FlushInput() override {}
    void FlushOutput() override {}
    void SetDataHandler(DataHandler) override {}
    void SetErrorHandler(ErrorHandler) override {}

private:
    ModemLines lines_;
    int com_ = 0;
    bool open_ = false;
};

// An initialized handler on COM1 over a NullPort, a radio port (no DTR pulses around each
// frame) with no modem line, on `clock` (run its tasks with RunToEnd and OnClock). `adjust`
// changes the port record before the handler is made.
class NullPortHandler {
public:
    explicit NullPortHandler(FakeClock& clock, const std::function<void(TComSetup&)>& adjust = {},
                             ModemLines lines = {})
        : clock_(clock), port_(lines), setup_(Record(adjust)),
          hlr_(nullptr, setup_, "COM1", &port_, HlrTime{&clock}) {
        hlr_.Initialize();
    }
    NullPortHandler(const NullPortHandler&) = delete;
    NullPortHandler& operator=(const NullPortHandler&) = delete;

    TRLPHlr& Hlr() { return hlr_; }
    // One message out, as the port's send makes it; the final send state.
    std::uint8_t Send(const std::string& dest, const std::string& src, std::span<const std::uint8_t> body,
                      std::uint32_t msgNo) {
        return RunToEnd(hlr_, hlr_.SendTask(dest, src, std::vector<std::uint8_t>(body.begin(), body.end()), msgNo, false, false),
                        OnClock(clock_));
    }
    // The next message off the line, as the port's read takes it.
    TReceivedFrame Read(std::int32_t timeoutMs = 1000) {
        TReceivedFrame frame;
        RunToEnd(hlr_, hlr_.ReadTask(timeoutMs, frame), OnClock(clock_));
        return frame;
    }

private:
    static TComSetup Record(const std::function<void(TComSetup&)>& adjust) {
        TComSetup setup;
        setup.Name = "COM1";
        setup.PortType = kPortRadio;
        setup.ModemLine = "NONE";
        setup.Baud = 115200;
        if (adjust) adjust(setup);
        return setup;
    }

    FakeClock& clock_;
    NullPort port_;
    TComSetup setup_;
    TRLPHlr hlr_;
};

} // namespace zk::test
