// A thousand stations on one VIRTUAL port over loopback. TCP: every station has a
// connection of its own to the port (zkstation's TCP client mode, one thread for all of them)
// and makes itself known with its current values; UDP: the stations answer on one socket.
// Then one round of polls for every station, queued at once as a poll group's due time
// queues them. Reports the wall time until every poll ended, the server's CPU share over
// that time (process CPU less the driving thread), p50/p99 of the
// time from queueing a poll to its final status, polls that failed, and for TCP the
// resident memory per idle connection (RSS after all connected less RSS before, divided
// by the connections).
//
//   build/bench/runtime/bench_net_stations                  1,000 stations
//   ZK_NET_STATIONS=200 build/bench/runtime/bench_net_stations
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/tag_database.h"
#include "dialogue/mon_info.h"
#include "platform/clock.h"
#include "tests/support/memory_setup_server.h"

extern char** environ;

namespace zk {
namespace {

double CpuSeconds(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Resident set in KiB (VmRSS).
double RssKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6);
    return 0;
}

int StationCount() {
    const char* n = std::getenv("ZK_NET_STATIONS");
    return n ? std::max(1, std::atoi(n)) : 1000;
}

std::string Name(int i) {
    char b[16];
    std::snprintf(b, sizeof b, "S%04d", i);
    return b;
}

std::string StationsText(int n) {
    std::string text = "[simulator]\nmaster = ZKRTU\n";
    for (int i = 1; i <= n; ++i) {
        const std::string s = Name(i);
        text += "[station " + s + "]\naddress = " + s + "\nsite_type = M520\n";
        text += "[sensor " + s + ".STAGE]\ngenerator = sine\nmean = 240\namplitude = 30\nperiod = 3600\n";
    }
    return text;
}

class NetSite {
public:
    NetSite(bool tcp, int n) : data(nullptr, catalogue), control(nullptr, catalogue), n_(n) {
        rlimit r{};
        getrlimit(RLIMIT_NOFILE, &r);
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
        data.SetAutoCreate(true, "");
        std::string list;
        for (int i = 1; i <= n; ++i) {
            TStationSetup st;
            st.Name = st.RtuName = st.Addresses = Name(i);
            st.Ports = "NET1";
            st.SiteType = 3;
            st.IpAddress = "127.0.0.1";
            setup_.stations[st.Name] = st;
            list += (i > 1 ? "," : "") + st.Name;
        }

        rssBefore_ = RssKiB();
        if (!tcp) StartStations(false, 0);

        TComSetup port;
        port.Name = "NET1";
        port.PortType = kPortVirtual;
        port.Protocol = tcp ? "tcp" : "udp";
        port.LocalPort = "0";
        port.RemotePort = tcp ? "600" : std::to_string(udpPort_);
        port.AckDelay = 10000;
        port.ResponseTimeout = 10000;
        port.Retries = 1;
        // UDP: one port handler carries every exchange, so several at once.
        port.AllowConcurrent = true;
        port.MaxDialogues = 64;
        setup_.ports["NET1"] = port;

        TMonInfoConfig c;
        c.PortName = "NET1";
        c.Setup = &setup_;
        c.Server.MasterID = "ZKRTU";
        c.General.Stations = list;
        c.Data = &data;
        c.Control = &control;
        c.SocketLimits.MaxClients = static_cast<std::size_t>(n) + 10;
        mon = std::make_unique<TMonInfo>(std::move(c));
        if (!mon->HasHandler()) throw std::runtime_error("no handler");
        mon->Start();
        if (tcp) {
            rssBefore_ = RssKiB();
            StartStations(true, mon->Sockets()->ListenPort());
        }
    }
    ~NetSite() {
        if (child_ > 0) {
            ::kill(child_, SIGTERM);
            int status = 0;
            ::waitpid(child_, &status, 0);
        }
        if (!configPath_.empty()) std::remove(configPath_.c_str());
        mon->Stop();
        mon.reset();
    }

    // TCP: until every station has logged in on its connection.
    bool WaitAllConnected(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int in = 0;
            for (int i = 1; i <= n_; ++i) in += mon->Sockets()->StationOnClient(Name(i)) ? 1 : 0;
            if (in == n_) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    double RssBefore() const { return rssBefore_; }
    // CPU time of the stations' process so far.
    double StationCpu() {
        std::ifstream f("/proc/" + std::to_string(child_) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::atof(field.c_str());
            if (i == 15) stime = std::atof(field.c_str());
        }
        return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    void PollAll() {
        for (int i = 1; i <= n_; ++i) {
            const std::string command = "POLL," + Name(i) + ",CURRENT";
            control.AddItem(command);
            control.WriteValue(command, "8");
            mon->Enqueue(std::make_unique<TRtuMsg>(mtPollCurrent, priHigh, Name(i), command, "", Name(i), "NET1",
                                                   Name(i), "", "", ""));
        }
    }
    std::string Status(int i) {
        std::string v;
        control.PeekValue("POLL," + Name(i) + ",CURRENT", v);
        return v;
    }

    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data;
    TZKRtuControlDatabase control;
    std::unique_ptr<TMonInfo> mon;

private:
    // The stations run in a zkstation process of their own, so that this process's CPU and
    // memory are the server's.
    void StartStations(bool tcp, std::uint16_t serverPort) {
        configPath_ = "/tmp/bench_net_stations_" + std::to_string(::getpid()) + ".ini";
        {
            std::ofstream f(configPath_);
            f << StationsText(n_);
        }
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const std::string exe = ZK_BINARY_DIR "/tools/zkstation/zkstation";
        const std::string where = tcp ? "127.0.0.1:" + std::to_string(serverPort) : "0";
        std::vector<std::string> args = {exe, "--config", configPath_, tcp ? "--tcp-connect" : "--udp", where, "--quiet"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        if (posix_spawn(&child_, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start " + exe);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (!tcp) {
            // zkstation prints the UDP port it took.
            std::string line;
            char c;
            while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
            udpPort_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
        }
        ::close(out[0]);
    }

    int n_;
    test::MemorySetupServer setup_;
    pid_t child_ = -1;
    std::string configPath_;
    std::uint16_t udpPort_ = 0;
    double rssBefore_ = 0;
};

void Round(benchmark::State& state, bool tcp) {
    const int n = StationCount();
    for (auto _ : state) {
        NetSite site(tcp, n);
        if (tcp) {
            if (!site.WaitAllConnected(std::chrono::seconds(120))) {
                state.SkipWithError("not every station connected");
                return;
            }
            // Let the first frames' acknowledgements settle, then take the idle figure.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            state.counters["kib_per_idle_connection"] = (RssKiB() - site.RssBefore()) / n;
        }
        const double process0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const double station0 = site.StationCpu();
        const double main0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const auto t0 = std::chrono::steady_clock::now();
        site.PollAll();
        std::vector<double> latency(static_cast<std::size_t>(n), -1);
        int left = n, failed = 0;
        while (left > 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const double at = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            for (int i = 1; i <= n; ++i) {
                if (latency[i - 1] >= 0) continue;
                const std::string s = site.Status(i);
                if (s != "1" && s != "2") continue;
                latency[i - 1] = at;
                --left;
                if (s == "2") ++failed;
            }
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double mainCpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - main0;
        const double stations = site.StationCpu() - station0;
        const double server = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0 - mainCpu;
        std::sort(latency.begin(), latency.end());
        auto pct = [&](double p) { return latency[static_cast<std::size_t>(p * (latency.size() - 1))]; };
        state.counters["stations"] = n;
        state.counters["wall_s_all_polled"] = wall;
        state.counters["polls_failed"] = failed + left;
        state.counters["p50_ms"] = pct(0.50);
        state.counters["p99_ms"] = pct(0.99);
        state.counters["server_cpu_%_of_one_core"] = server / wall * 100;
        state.counters["server_cpu_ms_per_round"] = server * 1000;
        // A poll group that polls every station once a minute: the server's share of a core.
        state.counters["server_cpu_%_polled_each_minute"] = server / 60 * 100;
        state.counters["stations_cpu_%"] = stations / wall * 100;
        if (std::getenv("ZK_BENCH_LINES")) {
            for (const auto& l : site.mon->Status().TakeErrorLines()) std::fprintf(stderr, "E %s\n", l.c_str());
            for (const auto& l : site.mon->Status().TakeStatusLines()) std::fprintf(stderr, "S %s\n", l.c_str());
        }
    }
}

void BM_TcpStationsOneRound(benchmark::State& state) { Round(state, true); }
void BM_UdpStationsOneRound(benchmark::State& state) { Round(state, false); }

BENCHMARK(BM_TcpStationsOneRound)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_UdpStationsOneRound)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
} // namespace zk
