#pragma once
// A throw-away mosquitto broker for tests and benchmarks: a generated configuration in a
// temporary folder, one listener on a free loopback port, anonymous clients allowed, no
// persistence. Stop and Start again keep the port, so clients see the broker go away and
// come back. Without the mosquitto program Available() is false and Why() says so.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/free_tcp_port.h"

extern char** environ;

namespace zk::test {

class TempMosquitto {
public:
    // `extraConfig`: further configuration lines (a second listener, an ACL file, ...).
    explicit TempMosquitto(std::string extraConfig = {}) {
        namespace fs = std::filesystem;
        for (const char* candidate : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"})
            if (fs::exists(candidate)) program_ = candidate;
        if (program_.empty()) {
            why_ = "the mosquitto broker is not installed (scripts/setup installs it)";
            return;
        }
        char pattern[] = "/tmp/zk-mqtt-XXXXXX";
        if (!::mkdtemp(pattern)) {
            why_ = "cannot make a temporary folder";
            return;
        }
        dir_ = pattern;
        ::chmod(dir_.c_str(), 01777);   // the broker may drop root to its own user and write its log here
        port_ = FreeLoopbackPort();
        if (port_ == 0) {
            why_ = "no free loopback port";
            return;
        }
        config_ = (dir_ / "mosquitto.conf").string();
        std::ofstream conf(config_);
        conf << "listener " << port_ << " 127.0.0.1\n"
             << "allow_anonymous true\n"
             << "persistence false\n"
             << "log_dest file " << (dir_ / "broker.log").string() << "\n"
             << "max_queued_messages 1000000\n"
             << extraConfig << "\n";
        conf.close();
        ::chmod(config_.c_str(), 0644);
        Start();
    }
    ~TempMosquitto() {
        Stop();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    TempMosquitto(const TempMosquitto&) = delete;
    TempMosquitto& operator=(const TempMosquitto&) = delete;

    bool Available() const { return why_.empty(); }
    const std::string& Why() const { return why_; }
    int Port() const { return port_; }
    const std::filesystem::path& Folder() const { return dir_; }

    // Starts the broker (again) and waits until it takes connections.
    bool Start() {
        if (pid_ > 0) return true;
        std::string program = program_, dash = "-c", conf = config_;
        char* argv[] = {program.data(), dash.data(), conf.data(), nullptr};
        if (::posix_spawn(&pid_, program_.c_str(), nullptr, nullptr, argv, environ) != 0) {
            pid_ = 0;
            why_ = "cannot start " + program_;
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (Accepts()) return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                why_ = "mosquitto ended at once (see " + (dir_ / "broker.log").string() + ")";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        why_ = "mosquitto did not take connections within 10 s";
        return false;
    }

    // Stops the broker without ending it (SIGSTOP) and lets it go on (SIGCONT): a broker
    // that hangs with its connections open.
    void Freeze(bool on) {
        if (pid_ > 0) ::kill(pid_, on ? SIGSTOP : SIGCONT);
    }

    // Ends the broker and waits until it has gone.
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }

private:
    bool Accepts() const {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port_));
        const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        return ok;
    }

    std::string program_;
    std::filesystem::path dir_;
    std::string config_;
    std::string why_;
    int port_ = 0;
    pid_t pid_ = 0;
};

} // namespace zk::test
