#pragma once
// A throw-away PostgreSQL server for tests and benchmarks: initdb in a temporary folder and
// pg_ctl start on a Unix socket in that folder, no TCP port. The server binaries are looked
// for in /usr/lib/postgresql/*/bin; without them Available() is false and Why() says so.
// PostgreSQL refuses to run as root, so as root the server runs as the user "postgres".
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <pwd.h>

namespace zk::test {

class TempPostgres {
public:
    // `durable`: the server syncs its writes as a real installation does (benchmarks); tests
    // leave it off for speed.
    explicit TempPostgres(bool durable = false) {
        namespace fs = std::filesystem;
        std::error_code ec;
        for (const auto& version : fs::directory_iterator("/usr/lib/postgresql", ec)) {
            const fs::path bin = version.path() / "bin";
            if (fs::exists(bin / "initdb") && fs::exists(bin / "pg_ctl")) bin_ = bin;
        }
        if (bin_.empty()) {
            why_ = "PostgreSQL server binaries not found in /usr/lib/postgresql/*/bin (scripts/setup installs them)";
            return;
        }
        char pattern[] = "/tmp/zk-pg-XXXXXX";
        if (!::mkdtemp(pattern)) {
            why_ = "cannot make a temporary folder";
            return;
        }
        dir_ = pattern;
        std::string as;
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam("postgres");
            if (!pw) {
                why_ = "running as root and there is no user postgres to run the server as";
                return;
            }
            if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
                why_ = "cannot hand the temporary folder to the user postgres";
                return;
            }
            as = "runuser -u postgres -- ";
        }
        const std::string data = (dir_ / "data").string();
        const std::string log = (dir_ / "server.log").string();
        const std::string init = as + "'" + (bin_ / "initdb").string() + "' -D '" + data +
                                 "' -A trust -U postgres --no-sync >'" + (dir_ / "initdb.log").string() + "' 2>&1";
        if (std::system(init.c_str()) != 0) {
            why_ = "initdb failed (see " + (dir_ / "initdb.log").string() + ")";
            return;
        }
        stop_ = as + "'" + (bin_ / "pg_ctl").string() + "' -D '" + data + "' -m immediate stop >/dev/null 2>&1";
        start_ = as + "'" + (bin_ / "pg_ctl").string() + "' -D '" + data + "' -l '" + log + "' -w -o \"-k " +
                 dir_.string() + " -c listen_addresses=''" + (durable ? "" : " -c fsync=off") +
                 "\" start >/dev/null 2>&1";
        if (std::system(start_.c_str()) != 0) {
            why_ = "pg_ctl start failed (see " + log + ")";
            stop_.clear();
            return;
        }
        uri_ = "postgresql://postgres@/postgres?host=" + dir_.string();
    }
    ~TempPostgres() {
        if (!stop_.empty()) [[maybe_unused]] int rc = std::system(stop_.c_str());
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    TempPostgres(const TempPostgres&) = delete;
    TempPostgres& operator=(const TempPostgres&) = delete;

    bool Available() const { return !uri_.empty(); }
    const std::string& Why() const { return why_; }
    const std::string& Uri() const { return uri_; }
    // Stops the server at once, as a crash or a lost network would, and starts it again on
    // the same data: tests of what survives an outage. Start returns once it accepts connections.
    bool Stop() { return Available() && std::system(stop_.c_str()) == 0; }
    bool Start() { return Available() && std::system(start_.c_str()) == 0; }

private:
    std::filesystem::path bin_;
    std::filesystem::path dir_;
    std::string why_;
    std::string stop_;
    std::string start_;
    std::string uri_;
};

} // namespace zk::test
