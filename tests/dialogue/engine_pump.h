#pragma once
// The station side of a test line: the simulator's engine fed from the pty master. The test
// thread pumps it between the server's passes and waits only for bytes known to be in flight,
// so both ends can run on one fake clock.
#include "tests/dialogue/pty_station.h"

#include "tools/zkstation/station_engine.h"
#include "transport/com_hlr.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <utility>
#include <thread>

namespace zk::test {

class EnginePump {
public:
    explicit EnginePump(int master) : master_(master) {}

    // The engine's output callback: the answer goes onto the line.
    void Answer(ByteSpan b) {
        if (holdAfter_) {
            // A station on a slow line: only the first bytes are there yet.
            const std::size_t now = std::min(*holdAfter_, b.size());
            held_.assign(b.begin() + static_cast<std::ptrdiff_t>(now), b.end());
            b = b.first(now);
            holdAfter_.reset();
        }
        WriteAll(master_, Bytes(b.begin(), b.end()));
        written_ += b.size();
    }

    // The next answer goes onto the line with its first `count` bytes only; the rest waits
    // for SendHeld.
    void HoldBackAfter(std::size_t count) { holdAfter_ = count; }
    void SendHeld() {
        const Bytes rest = std::exchange(held_, {});
        WriteAll(master_, rest);
        written_ += rest.size();
    }

    // Everything the server wrote reaches the engine, the engine's schedules run, and its
    // answers are in the server's receive buffer.
    void Pump(sim::TStationEngine& engine, const TComHlr& server) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            const auto sent = static_cast<std::size_t>(server.TxBytes.load());
            pollfd p{master_, POLLIN, 0};
            const bool behind = read_ < sent;
            if (::poll(&p, 1, behind ? 50 : 0) > 0) {
                std::uint8_t buf[2048];
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n > 0) {
                    read_ += static_cast<std::size_t>(n);
                    engine.OnBytes(ByteSpan(buf, static_cast<std::size_t>(n)));
                    continue;
                }
            }
            if (!behind || std::chrono::steady_clock::now() > until) break;
        }
        engine.Tick();
        while (static_cast<std::size_t>(server.RxBytes.load()) < written_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    int master_;
    std::size_t read_ = 0;
    std::size_t written_ = 0;
    std::optional<std::size_t> holdAfter_;
    Bytes held_;
};

} // namespace zk::test
