#pragma once
// A serial port that takes every write at once, and an RLP handler over one: what the
// decoder and analyzer feeds are fed by in tests and benchmarks, with no line in the way.
#include "platform/clock.h"
#include "platform/serial_port.h"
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
// frame) with no modem line; its waits move `clock` on. `adjust` changes the port record
// before the handler is made.
class NullPortHandler {
public:
    explicit NullPortHandler(FakeClock& clock, const std::function<void(TComSetup&)>& adjust = {},
                             ModemLines lines = {})
        : port_(lines), setup_(Record(adjust)),
          hlr_(nullptr, setup_, "COM1", &port_,
               HlrTime{&clock, [&clock](std::uint32_t ms) { clock.Advance(std::chrono::milliseconds(ms)); }}) {
        hlr_.Initialize();
    }
    NullPortHandler(const NullPortHandler&) = delete;
    NullPortHandler& operator=(const NullPortHandler&) = delete;

    TRLPHlr& Hlr() { return hlr_; }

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

    NullPort port_;
    TComSetup setup_;
    TRLPHlr hlr_;
};

} // namespace zk::test
