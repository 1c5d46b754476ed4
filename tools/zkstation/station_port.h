#pragma once
// The simulator's end of a line: a serial device, the slave side of a pty made by someone
// else, or a pty pair of its own. TStationPort moves bytes between the descriptor and a
// TStationEngine; TStationRunner runs that on a thread of its own for in-process tests.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tools/zkstation/station_engine.h"

namespace zk::sim {

// Owns one file descriptor.
class TFd {
public:
    TFd() = default;
    explicit TFd(int fd) : fd_(fd) {}
    TFd(TFd&& o) noexcept : fd_(o.Release()) {}
    TFd& operator=(TFd&& o) noexcept;
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    ~TFd();
    int Get() const { return fd_; }
    int Release();
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A pseudo-terminal pair in raw mode (no echo, no line editing, 8 bits).
struct TPtyPair {
    TFd Master;
    TFd Slave;
    std::string SlavePath;
    static std::optional<TPtyPair> Open(std::string& error);
};

// Raw 8N1 without flow control at the given baud rate (ignored for ptys).
bool MakeRaw(int fd, int baud, std::string& error);

// Writes everything to a non-blocking line, or gives up after a second of a full line (a real
// port drops too) or on an error.
void WriteToLine(int fd, ByteSpan bytes);

class TStationPort {
public:
    // Opens a device path (serial port or pty slave). Nothing, with a reason, on failure.
    static std::unique_ptr<TStationPort> OpenDevice(const std::string& path, int baud, std::string& error);
    // Takes over an open descriptor; `keepOpen` (e.g. a pty's slave) lives as long as the port.
    explicit TStationPort(TFd fd, TFd keepOpen = TFd());
    ~TStationPort();

    // Writes everything or gives up after a second of a full line (a real port drops too).
    void Write(ByteSpan bytes);
    // Feeds the engine until Stop() or until stopFd (when given) becomes readable. Ticks the
    // engine every 10 ms.
    void Run(TStationEngine& engine, int stopFd = -1);
    // Thread-safe; Run returns soon after.
    void Stop();

private:
    TFd fd_;
    TFd keepOpen_;
    TFd wakeRead_, wakeWrite_;
    std::atomic<bool> stop_{false};
};

// Port, engine and a thread that runs them, stopped and joined on destruction.
class TStationRunner {
public:
    TStationRunner(TSimConfig cfg, std::unique_ptr<TStationPort> port, const IClock& clock,
                   TStationEngine::LogLine log = {});
    ~TStationRunner();
    TStationEngine& Engine() { return *engine_; }

private:
    std::unique_ptr<TStationPort> port_;
    std::unique_ptr<TStationEngine> engine_;
    std::thread thread_;
};

} // namespace zk::sim
