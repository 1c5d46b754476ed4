#pragma once
// A port runtime on a real pty whose other end is the station simulator's engine with the
// demo stations. The test thread runs the worker's passes itself (CheckQue) and moves the
// fake clock between them, so time-outs and retries cost no real time; it only waits for
// bytes known to be in flight.
#include "tests/dialogue/engine_pump.h"
#include "tests/dialogue/pty_station.h"
#include "tests/runtime/runtime_fakes.h"

#include "core/tag_database.h"
#include "dialogue/mon_info.h"
#include "platform/clock.h"
#include "platform/executor.h"
#include "tools/zkstation/sim_config.h"
#include "tools/zkstation/station_engine.h"

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

namespace zk::test {

inline constexpr const char* kServer = "ZKRTU";

inline sim::TSimConfig DemoStations() {
    std::string error;
    auto cfg = sim::LoadConfig(std::string(ZK_SOURCE_DIR) + "/examples/demo-stations.ini", error);
    if (!cfg) throw std::runtime_error(error);
    return *cfg;
}

// An item's value, "<none>" when the database does not hold it.
inline std::string ValueOf(TZKDataBase& db, const std::string& item) {
    std::string v;
    return db.ItemExists(item) && db.ReadValue(item, v) ? v : "<none>";
}

inline TStationSetup StationOn(const std::string& name, const std::string& port) {
    TStationSetup st;
    st.Name = st.RtuName = st.Addresses = name;
    st.Ports = port;
    st.SiteType = 3;
    st.SetupFile = name + ".SET";
    return st;
}

class PortWithStations {
public:
    // `adjust` changes the port record before the port is made (a radio port, say); `front`
    // puts something between the port and `setup` (a cache, a counter).
    using SetupFront = std::function<ISetupServer*(ISetupServer&)>;
    // The handler's connects, sends and reads wait between passes, as in the server: each
    // Pass moves the clock on and gives the stations their turn. With `executor` (whose
    // clock is `clock`) the port's timers and posted passes run on it.
    explicit PortWithStations(FakeClock& clock, const std::string& port = "COM7", int com = 7,
                              sim::TSimConfig cfg = DemoStations(),
                              const std::function<void(TComSetup&)>& adjust = {}, const SetupFront& front = {},
                              ManualExecutor* executor = nullptr)
        : clock_(clock),
          data(nullptr, catalogue, &clock),
          control(nullptr, catalogue, &clock),
          engine_(std::move(cfg), clock,
                  [this](ByteSpan b) { pump_.Answer(b); },
                  [](const std::string&) {}) {
        data.SetAutoCreate(true, "");
        control.SetAutoCreate(true, "0");
        for (const char* s : {"ST1", "ST2", "ST9"}) setup.stations[s] = StationOn(s, port);
        TComSetup portSetup;
        portSetup.Name = port;
        portSetup.PortType = kPortDirect;
        portSetup.Baud = 115200;
        portSetup.Handshake = false;
        portSetup.Retries = 2;
        if (adjust) adjust(portSetup);
        setup.ports[port] = portSetup;

        TMonInfoConfig c;
        c.PortName = port;
        c.Setup = front ? front(setup) : &setup;
        c.Defaults.Now = SecondsNow(clock);
        c.Server.MasterID = kServer;
        c.Data = &data;
        c.Control = &control;
        c.Clock = &clock;
        c.Devices.Set(com, pty_.SlavePath());
        if (executor) c.Executor = executor;
        c.Time = HlrTime{&clock};
        mon = std::make_unique<TMonInfo>(std::move(c));
        if (!mon->HasHandler()) throw std::runtime_error("no handler for the pty port");
    }

    // Everything the server wrote reaches the stations, their answers reach the server.
    void Pump() { pump_.Pump(engine_, *mon->Hlr()); }

    // One worker pass after `advanceMs` of fake time.
    void Pass(int advanceMs) {
        clock_.Advance(std::chrono::milliseconds(advanceMs));
        Pump();
        mon->RunPass();
    }

    void Enqueue(int type, const std::string& station, const std::string& command, const std::string& data = {}) {
        control.WriteValue(command, "8");
        mon->Enqueue(std::make_unique<TRtuMsg>(type, priHigh, station, command, data, station, mon->PortName(),
                                               station, "", "", "", SecondsNow(clock_)));
    }

    std::string Control(const std::string& item) { return ValueOf(control, item); }
    std::string Data(const std::string& item) { return ValueOf(data, item); }

    // Passes until the command has its final status and the port is idle, its held connection
    // dropped too; the fake time it took in `elapsedMs`.
    std::string Run(const std::string& command, int stepMs = 250, int maxPasses = 2000,
                    std::int64_t* elapsedMs = nullptr) {
        const std::uint32_t start = clock_.TickCount();
        for (int i = 0; i < maxPasses; ++i) {
            Pass(i == 0 ? 0 : stepMs);
            const std::string s = Control(command);
            if ((s == "1" || s == "2") && mon->Idle() && mon->CurrentStation.Name.empty()) {
                if (elapsedMs) *elapsedMs = clock_.TickCount() - start;
                return s;
            }
        }
        return "never finished (" + Control(command) + ")";
    }

    sim::TStationEngine& Engine() { return engine_; }
    EnginePump& Line() { return pump_; }

    FakeClock& clock_;
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data;
    TZKRtuControlDatabase control;
    MemorySetup setup;
    PtyPair pty_;
    EnginePump pump_{pty_.master()};
    sim::TStationEngine engine_;
    std::unique_ptr<TMonInfo> mon;
};

} // namespace zk::test
