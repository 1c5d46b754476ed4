#pragma once
// A serial port that records what a handler does to it, each step stamped with the fake time
// it happened at: modem lines, writes, purges. A pty has no modem lines and no driver queue
// worth the name, so the keying and line tests run against this instead. Written bytes stay
// queued in the "driver" for `lineMs` after each write, as they would on a slow line.
#include "platform/clock.h"
#include "platform/serial_port.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zk::test {

class RecordingPort final : public ISerialPort {
public:
    explicit RecordingPort(FakeClock& clock) : clock_(clock) {}

    void SetComNumber(int n) override { com_ = n; }
    int ComNumber() const override { return com_; }
    std::string Device() const override { return "/dev/recorded"; }
    bool Open() override { return open_ = true; }
    void Close() override { open_ = false; }
    bool IsOpen() const override { return open_; }
    bool SetBaud(std::uint32_t baud) override {
        baud_ = baud;
        return true;
    }
    std::uint32_t Baud() const override { return baud_; }
    void SetFlowControl(FlowControl) override {}
    void SetDtr(bool on) override { Log(on ? "DTR on" : "DTR off"); }
    void SetRts(bool on) override { Log(on ? "RTS on" : "RTS off"); }
    ModemLines Lines() override { return lines; }
    FlowHold Hold() override { return {}; }
    std::size_t Write(std::span<const std::uint8_t> bytes, std::uint32_t) override {
        Log("write " + std::to_string(bytes.size()));
        written.insert(written.end(), bytes.begin(), bytes.end());
        leavesAt_ = clock_.TickCount() + lineMs;
        return bytes.size();
    }
    bool OutputPending() override { return static_cast<std::int32_t>(leavesAt_ - clock_.TickCount()) > 0; }
    std::size_t OutputFree() override { return kSerialOutputBuffer; }
    int LastLineError() override { return std::exchange(lineError, 0); }
    void FlushInput() override { Log("flush in"); }
    void FlushOutput() override { Log("flush out"); }
    void SetDataHandler(DataHandler) override {}
    void SetErrorHandler(ErrorHandler) override {}

    // Each entry carries the fake time it happened at, counted from tick 1000.
    void Log(const std::string& what) { events.push_back(std::to_string(clock_.TickCount() - 1000) + " " + what); }

    ModemLines lines;
    int lineError = 0;
    std::uint32_t lineMs = 0;
    std::vector<std::string> events;
    std::vector<std::uint8_t> written;

private:
    FakeClock& clock_;
    int com_ = 0;
    bool open_ = false;
    std::uint32_t baud_ = 0;
    std::uint32_t leavesAt_ = 0;
};

} // namespace zk::test
