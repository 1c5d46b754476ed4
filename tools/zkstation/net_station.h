#pragma once
// The simulator on the network. Three ways to meet the server:
//   - TCP client: every station of the configuration opens a connection of its own to the
//     server's virtual port, makes itself known with its current values, and answers what
//     the server sends on it; a closed connection is opened again after a pause.
//   - TCP server: listens for the connections the server opens to send a request; any
//     station of the configuration answers on any of them (the frame's address decides).
//   - UDP: one socket; replies go to whoever sent the request.
// One thread runs all connections (a thousand stations are one process), each TCP client
// connection with an engine of its own. Faults of the line have network kin here: a
// connection dropped halfway through a frame, a half-open connection that is neither read
// nor written, and a slow sender that dribbles its frames out a byte at a time.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tools/zkstation/sim_config.h"
#include "tools/zkstation/station_engine.h"

namespace zk::sim {

enum class TNetMode { TcpClient, TcpServer, Udp };

struct TNetOptions {
    TNetMode Mode = TNetMode::TcpClient;
    std::string Host = "127.0.0.1";   // client: the server to connect to
    std::uint16_t Port = 0;           // client: the server's port; server and UDP: our own (0: any)
    bool Hello = true;                // client: send current values once connected
    int ReconnectMs = 1000;           // client: pause before connecting again
    int DropMidFrameEvery = 0;        // close the connection halfway through every Nth frame sent
    bool HalfOpen = false;            // once connected, read nothing and send nothing more
    int SlowSendMs = 0;               // one byte of every frame per this many ms
    int TickMs = 50;                  // how often the engines look at their schedules
};

class TNetStations {
public:
    TNetStations(TSimConfig cfg, TNetOptions options, const IClock& clock, TStationEngine::LogLine log = {});
    ~TNetStations();
    TNetStations(const TNetStations&) = delete;
    TNetStations& operator=(const TNetStations&) = delete;

    // Binds or prepares; false with a reason. Clients connect from Run.
    bool Open(std::string& error);
    // The port listened or bound on (server and UDP modes).
    std::uint16_t LocalPort() const { return localPort_; }
    // Runs until Stop() or until stopFd (when given) becomes readable.
    void Run(int stopFd = -1);
    void Stop();

    // Observation: connections up now, connections made in all, frames received in all.
    int Connected() const { return connected_.load(); }
    int Connects() const { return connects_.load(); }
    int FramesReceived() const;

private:
    struct TConn;
    void Loop(int stopFd);
    void ConnectClient(TConn& c);
    void CloseConn(TConn& c, const std::string& why);
    void Output(TConn& c, ByteSpan bytes);
    void Flush(TConn& c, std::uint32_t now);
    void Log(const std::string& line);

    TSimConfig cfg_;
    TNetOptions opt_;
    const IClock& clock_;
    TStationEngine::LogLine log_;
    int listenFd_ = -1;
    int udpFd_ = -1;
    int wakeRead_ = -1, wakeWrite_ = -1;
    std::uint16_t localPort_ = 0;
    std::vector<std::unique_ptr<TConn>> conns_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connected_{0};
    std::atomic<int> connects_{0};
    int framesSent_ = 0;
};

// Command-line options of the network modes. Returns 0 when argv[i] is none of them, 1 when
// it was taken (i moved past its value), -1 with `error` for a bad value.
//   --tcp-connect HOST:PORT   --tcp-listen PORT   --udp PORT
//   --drop-mid-frame N        --half-open         --slow-ms N
int ParseNetOption(int argc, char** argv, int& i, TNetOptions& options, bool& enabled, std::string& error);
extern const char* kNetUsage;

// A configuration with only the named station of `cfg` (its faults and master kept).
TSimConfig OneStation(const TSimConfig& cfg, std::size_t index);

} // namespace zk::sim
