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
// Also: the same round over five TCP ports of that many stations each (a zkstation
// process per port), and the polls per second one TCP port carries for a few stations
// polled without pause, alone and while 100 hostile connections trickle a byte every 3 s
// (text, an HTTP request line, random bytes).
//
//   build/bench/runtime/bench_net_stations                  1,000 stations (a port)
//   ZK_NET_STATIONS=200 build/bench/runtime/bench_net_stations
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <random>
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

std::string StationsText(int first, int last) {
    std::string text = "[simulator]\nmaster = ZKRTU\n";
    for (int i = first; i <= last; ++i) {
        const std::string s = Name(i);
        text += "[station " + s + "]\naddress = " + s + "\nsite_type = M520\n";
        text += "[sensor " + s + ".STAGE]\ngenerator = sine\nmean = 240\namplitude = 30\nperiod = 3600\n";
    }
    return text;
}

std::string PortName(int p) { return "NET" + std::to_string(p + 1); }

// `perPort` stations on each of `ports` VIRTUAL ports; station i (from 1, over all ports) is
// on port (i - 1) / perPort. Each port has a zkstation process of its own for its stations.
class NetSite {
public:
    NetSite(bool tcp, int perPort, int ports = 1, std::size_t extraClients = 10)
        : data(nullptr, catalogue), control(nullptr, catalogue), perPort_(perPort), n_(perPort * ports) {
        rlimit r{};
        getrlimit(RLIMIT_NOFILE, &r);
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
        data.SetAutoCreate(true, "");
        std::string list;
        for (int i = 1; i <= n_; ++i) {
            TStationSetup st;
            st.Name = st.RtuName = st.Addresses = Name(i);
            st.Ports = PortName(PortOf(i));
            st.SiteType = 3;
            st.IpAddress = "127.0.0.1";
            setup_.stations[st.Name] = st;
            list += (i > 1 ? "," : "") + st.Name;
        }

        rssBefore_ = RssKiB();
        ports_.resize(static_cast<std::size_t>(ports));
        for (int p = 0; p < ports; ++p) {
            Port& at = ports_[static_cast<std::size_t>(p)];
            if (!tcp) StartStations(at, p, false, 0);

            TComSetup port;
            port.Name = PortName(p);
            port.PortType = kPortVirtual;
            port.Protocol = tcp ? "tcp" : "udp";
            port.LocalPort = "0";
            port.RemotePort = tcp ? "600" : std::to_string(at.udpPort);
            port.AckDelay = 10000;
            port.ResponseTimeout = 10000;
            port.Retries = 1;
            // UDP: one port handler carries every exchange, so several at once.
            port.AllowConcurrent = true;
            port.MaxDialogues = 64;
            setup_.ports[port.Name] = port;

            TMonInfoConfig c;
            c.PortName = port.Name;
            c.Setup = &setup_;
            c.Server.MasterID = "ZKRTU";
            c.General.Stations = list;
            c.Data = &data;
            c.Control = &control;
            c.SocketLimits.MaxClients = static_cast<std::size_t>(perPort) + extraClients;
            at.mon = std::make_unique<TMonInfo>(std::move(c));
            if (!at.mon->HasHandler()) throw std::runtime_error("no handler");
            at.mon->Start();
        }
        if (tcp) {
            rssBefore_ = RssKiB();
            for (int p = 0; p < ports; ++p)
                StartStations(ports_[static_cast<std::size_t>(p)], p, true, Mon(p).Sockets()->ListenPort());
        }
    }
    ~NetSite() {
        for (Port& p : ports_) {
            if (p.child > 0) {
                ::kill(p.child, SIGTERM);
                int status = 0;
                ::waitpid(p.child, &status, 0);
            }
            if (!p.configPath.empty()) std::remove(p.configPath.c_str());
        }
        for (Port& p : ports_) p.mon->Stop();
        ports_.clear();
    }

    int Stations() const { return n_; }
    TMonInfo& Mon(int port = 0) { return *ports_[static_cast<std::size_t>(port)].mon; }

    // TCP: until every station has logged in on its connection.
    bool WaitAllConnected(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int in = 0;
            for (int i = 1; i <= n_; ++i) in += Mon(PortOf(i)).Sockets()->StationOnClient(Name(i)) ? 1 : 0;
            if (in == n_) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    double RssBefore() const { return rssBefore_; }
    // CPU time of the stations' processes so far.
    double StationCpu() {
        double total = 0;
        for (const Port& p : ports_) total += ProcessCpu(p.child);
        return total;
    }

    void PollAll() {
        for (int i = 1; i <= n_; ++i) Poll(i);
    }
    void Poll(int i) {
        const std::string command = "POLL," + Name(i) + ",CURRENT";
        control.AddItem(command);
        control.WriteValue(command, "8");
        Mon(PortOf(i)).Enqueue(std::make_unique<TRtuMsg>(mtPollCurrent, priHigh, Name(i), command, "", Name(i),
                                                         PortName(PortOf(i)), Name(i), "", "", ""));
    }
    std::string Status(int i) {
        std::string v;
        control.PeekValue("POLL," + Name(i) + ",CURRENT", v);
        return v;
    }
    void PrintLines() {
        for (Port& p : ports_) {
            for (const auto& l : p.mon->Status().TakeErrorLines()) std::fprintf(stderr, "E %s\n", l.c_str());
            for (const auto& l : p.mon->Status().TakeStatusLines()) std::fprintf(stderr, "S %s\n", l.c_str());
        }
    }

    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data;
    TZKRtuControlDatabase control;

private:
    struct Port {
        std::unique_ptr<TMonInfo> mon;
        pid_t child = -1;
        std::string configPath;
        std::uint16_t udpPort = 0;
    };

    int PortOf(int station) const { return (station - 1) / perPort_; }

    static double ProcessCpu(pid_t pid) {
        if (pid <= 0) return 0;
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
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

    // The stations run in a zkstation process of their own, so that this process's CPU and
    // memory are the server's.
    void StartStations(Port& port, int p, bool tcp, std::uint16_t serverPort) {
        port.configPath = "/tmp/bench_net_stations_" + std::to_string(::getpid()) + "_" + std::to_string(p) + ".ini";
        {
            std::ofstream f(port.configPath);
            f << StationsText(p * perPort_ + 1, (p + 1) * perPort_);
        }
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const std::string exe = ZK_BINARY_DIR "/tools/zkstation/zkstation";
        const std::string where = tcp ? "127.0.0.1:" + std::to_string(serverPort) : "0";
        std::vector<std::string> args = {exe, "--config", port.configPath, tcp ? "--tcp-connect" : "--udp", where, "--quiet"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        if (posix_spawn(&port.child, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start " + exe);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (!tcp) {
            // zkstation prints the UDP port it took.
            std::string line;
            char c;
            while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
            port.udpPort = static_cast<std::uint16_t>(std::atoi(line.c_str()));
        }
        ::close(out[0]);
    }

    int perPort_;
    int n_;
    test::MemorySetupServer setup_;
    std::vector<Port> ports_;
    double rssBefore_ = 0;
};

void Round(benchmark::State& state, bool tcp, int ports) {
    const int n = StationCount() * ports;
    for (auto _ : state) {
        NetSite site(tcp, StationCount(), ports);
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
        // Every 2 ms per thousand stations: reading the command items must not take a core
        // from the ports.
        const auto look = std::chrono::milliseconds(2 * std::max(1, n / 1000));
        while (left > 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
            std::this_thread::sleep_for(look);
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
        state.counters["ports"] = ports;
        if (std::getenv("ZK_BENCH_LINES")) site.PrintLines();
    }
}

// Connections that never prove themselves as a station: each opens with a text greeting,
// an HTTP request line or random bytes, then gets one more byte every 3 s, round robin.
// One that the server closed is opened again at its next turn.
class Tricklers {
public:
    Tricklers(std::uint16_t port, int count) : port_(port) {
        for (int i = 0; i < count; ++i) fds_.push_back(Open(static_cast<std::size_t>(i)));
        thread_ = std::thread([this] { Run(); });
    }
    ~Tricklers() {
        Stop();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    // Ends the peers' thread; its CPU time, all of it.
    double Stop() {
        if (!stop_.exchange(true)) thread_.join();
        return cpu_.load();
    }
    int Reopened() const { return reopened_; }

private:
    int Open(std::size_t k) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        std::string opening;
        switch (k % 3) {
        case 0: opening = "HELLO"; break;
        case 1: opening = "GET / HTTP/1.0\r\n"; break;
        default:
            for (int i = 0; i < 4; ++i) opening += static_cast<char>(random_() & 0xFF);
        }
        if (::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL) < 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    void Run() {
        const auto pause = std::chrono::milliseconds(3000 / std::max<std::size_t>(1, fds_.size()));
        const double cpu0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        for (std::size_t turn = 0; !stop_; ++turn) {
            // The peers' own pace, not a measurement.
            std::this_thread::sleep_for(pause);
            const std::size_t k = turn % fds_.size();
            const std::uint8_t b = k % 3 == 2 ? static_cast<std::uint8_t>(random_() & 0xFF) : 'x';
            if (fds_[k] < 0 || ::send(fds_[k], &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
                if (fds_[k] >= 0) ::close(fds_[k]);
                fds_[k] = Open(k);
                ++reopened_;
            }
        }
        cpu_ = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    }

    std::uint16_t port_;
    std::vector<int> fds_;
    std::mt19937 random_{7};
    std::atomic<bool> stop_{false};
    std::atomic<int> reopened_{0};
    std::atomic<double> cpu_{0};
    std::thread thread_;
};

double EnvNumber(const char* name, double fallback, double least) {
    const char* s = std::getenv(name);
    return s ? std::max(least, std::atof(s)) : fallback;
}

struct RateWindow {
    double pollsPerSecond = 0;
    double p50 = 0, p99 = 0;
    double serverCpuShare = 0;
    int failed = 0;
};

// Polls per second one TCP port carries: a few stations, each polled again as soon as its
// poll has its final status. Windows of ZK_POLL_SECONDS (5 s) alone and with 100 tricklers
// beside take turns, ZK_POLL_ROUNDS (4) of each, so that both see the same load on a shared
// machine; the figures are the medians and the ratio of the medians.
void PollRate(benchmark::State& state) {
    constexpr int kStations = 20;
    constexpr int kHostile = 100;
    const double seconds = EnvNumber("ZK_POLL_SECONDS", 5, 1);
    const int rounds = static_cast<int>(EnvNumber("ZK_POLL_ROUNDS", 4, 1));
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        // Room for the peers of the window before, while the port still lets go of them.
        NetSite site(true, kStations, 1, 2 * kHostile + 10);
        if (!site.WaitAllConnected(std::chrono::seconds(60))) {
            state.SkipWithError("not every station connected");
            return;
        }
        // The first frames' acknowledgements settle.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::vector<Clock::time_point> queued(kStations + 1, Clock::now());
        for (int i = 1; i <= kStations; ++i) site.Poll(i);
        auto window = [&](Tricklers* tricklers) {
            RateWindow w;
            std::vector<double> latency;
            const double process0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
            const double main0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
            const auto t0 = Clock::now();
            const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
            int done = 0;
            while (Clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                for (int i = 1; i <= kStations; ++i) {
                    const std::string s = site.Status(i);
                    if (s != "1" && s != "2") continue;
                    const auto now = Clock::now();
                    latency.push_back(std::chrono::duration<double, std::milli>(now - queued[i]).count());
                    ++done;
                    if (s == "2") ++w.failed;
                    queued[i] = now;
                    site.Poll(i);
                }
            }
            const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
            double server = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0 - (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - main0);
            // The peers' thread ran a second before the window too: a little too much is taken off.
            if (tricklers) server -= tricklers->Stop();
            std::sort(latency.begin(), latency.end());
            auto pct = [&](double p) {
                return latency.empty() ? -1.0 : latency[static_cast<std::size_t>(p * (latency.size() - 1))];
            };
            w.pollsPerSecond = done / wall;
            w.p50 = pct(0.50);
            w.p99 = pct(0.99);
            w.serverCpuShare = server / wall * 100;
            return w;
        };
        std::vector<RateWindow> alone, beside;
        int reopened = 0;
        for (int r = 0; r < rounds; ++r) {
            for (int turn = 0; turn < 2; ++turn) {
                const bool hostile = (turn + r) % 2 == 1;   // the order alternates by round
                if (!hostile) {
                    alone.push_back(window(nullptr));
                    continue;
                }
                Tricklers tricklers(site.Mon().Sockets()->ListenPort(), kHostile);
                std::this_thread::sleep_for(std::chrono::seconds(1));   // their greetings arrive
                beside.push_back(window(&tricklers));
                reopened += tricklers.Reopened();
            }
        }
        auto median = [](std::vector<RateWindow> v, double RateWindow::*field) {
            std::sort(v.begin(), v.end(), [&](const RateWindow& a, const RateWindow& b) { return a.*field < b.*field; });
            return v[v.size() / 2].*field;
        };
        int failed = 0;
        for (const auto& w : alone) failed += w.failed;
        for (const auto& w : beside) failed += w.failed;
        const double rateAlone = median(alone, &RateWindow::pollsPerSecond);
        const double rateBeside = median(beside, &RateWindow::pollsPerSecond);
        state.counters["alone_polls_per_s"] = rateAlone;
        state.counters["beside_100_polls_per_s"] = rateBeside;
        state.counters["ratio"] = rateBeside / rateAlone;
        state.counters["alone_p50_ms"] = median(alone, &RateWindow::p50);
        state.counters["beside_p50_ms"] = median(beside, &RateWindow::p50);
        state.counters["alone_p99_ms"] = median(alone, &RateWindow::p99);
        state.counters["beside_p99_ms"] = median(beside, &RateWindow::p99);
        state.counters["alone_cpu_%"] = median(alone, &RateWindow::serverCpuShare);
        state.counters["beside_cpu_%"] = median(beside, &RateWindow::serverCpuShare);
        state.counters["polls_failed"] = failed;
        state.counters["hostile_reopened"] = reopened;
        if (std::getenv("ZK_BENCH_LINES")) site.PrintLines();
    }
}

void BM_TcpPollRateAloneAndBeside100Tricklers(benchmark::State& state) { PollRate(state); }

void BM_TcpStationsOneRound(benchmark::State& state) { Round(state, true, 1); }
void BM_UdpStationsOneRound(benchmark::State& state) { Round(state, false, 1); }
void BM_TcpStationsFivePortsOneRound(benchmark::State& state) { Round(state, true, 5); }

BENCHMARK(BM_TcpStationsOneRound)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_UdpStationsOneRound)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TcpStationsFivePortsOneRound)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TcpPollRateAloneAndBeside100Tricklers)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
} // namespace zk
