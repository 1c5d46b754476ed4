#pragma once
// The demo stations on a thread of their own behind a real pty, as the zkstation program
// runs them, and what a monitor window's worker needs around them: tag databases, the setup
// in memory with the port's record. The windows run real threads, so time is the system's.
#include "tests/runtime/port_station.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>
#include <string>
#include <thread>

namespace zk::test {

class StationThread {
public:
    explicit StationThread(const IClock& clock)
        : engine_(DemoStations(), clock,
                  [this](ByteSpan b) { WriteAll(pty_.master(), Bytes(b.begin(), b.end())); },
                  [](const std::string&) {}),
          thread_([this] { Run(); }) {}
    ~StationThread() {
        stop_ = true;
        thread_.join();
    }
    std::string SlavePath() const { return pty_.SlavePath(); }
    // Bytes on the line as if a station had sent them.
    void Inject(const Bytes& bytes) { WriteAll(pty_.master(), bytes); }

private:
    void Run() {
        while (!stop_) {
            pollfd p{pty_.master(), POLLIN, 0};
            if (::poll(&p, 1, 2) > 0) {
                std::uint8_t buf[2048];
                const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
                if (n > 0) engine_.OnBytes(ByteSpan(buf, static_cast<std::size_t>(n)));
            }
            engine_.Tick();
        }
    }
    PtyPair pty_;
    sim::TStationEngine engine_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A direct port `port` (device number `com`) with `stations` on it, all answered by the
// station thread.
struct ThreadedStationSite {
    ThreadedStationSite(const std::string& portName, int comNumber, std::initializer_list<const char*> stationNames)
        : port(portName), com(comNumber) {
        data.SetAutoCreate(true, "");
        control.SetAutoCreate(true, "0");
        for (const char* s : stationNames) setup.stations[s] = StationOn(s, port);
        TComSetup record;
        record.Name = port;
        record.PortType = kPortDirect;
        record.Baud = 115200;
        record.Handshake = false;
        setup.ports[port] = record;
    }
    TMonInfoConfig Config() {
        TMonInfoConfig c;
        c.PortName = port;
        c.Setup = &setup;
        c.Defaults.Now = SecondsNow();
        c.Server.MasterID = kServer;
        c.Data = &data;
        c.Control = &control;
        c.Devices.Set(com, stations.SlavePath());
        return c;
    }
    std::string Control(const std::string& item) { return ValueOf(control, item); }
    std::string Data(const std::string& item) { return ValueOf(data, item); }
    // Queues a poll of the station's current values, its command marked queued ("8").
    void Enqueue(TMonInfo& mon, const std::string& station) {
        const std::string command = "POLL," + station + ",CURRENT";
        control.WriteValue(command, "8");
        mon.Enqueue(std::make_unique<TRtuMsg>(mtPollCurrent, priHigh, station, command, "", station, port, station,
                                              "", "", ""));
    }

    const std::string port;
    const int com;
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data{nullptr, catalogue};
    TZKRtuControlDatabase control{nullptr, catalogue};
    MemorySetup setup;
    StationThread stations{SystemClock::Instance()};
};

} // namespace zk::test
