// What a hostile client can send on an OPC UA connection: the bytes go over loopback to a
// server started once in this process; the input ends with the connection's write side, so
// the server sees the end and closes. A crash or sanitizer report anywhere in the server's
// thread ends the run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/status_sink.h"
#include "core/tag_database.h"
#include "frontends/opcua_server.h"
#include "platform/executor.h"
#include "tests/support/free_tcp_port.h"

namespace {

class NoHost final : public zk::IOpcUaHost {
public:
    zk::TOpcUaLogin Login(const std::string&, const std::string&, const std::string&) override { return {}; }
    zk::TOpcUaCommandResult RunCommand(const std::string&, const std::string&) override { return {}; }
};

// Lives for the whole run; freed by the process's end.
struct Site {
    zk::TDataBaseCatalogue catalogue;
    zk::TZKRtuDataDatabase data{nullptr, catalogue};
    zk::TZKRtuControlDatabase control{nullptr, catalogue};
    zk::ManualExecutor main;
    NoHost host;
    zk::NullStatusSink status;
    std::unique_ptr<zk::TOpcUaServer> server;
    int port = 0;
};

Site* site = nullptr;

void Send(const std::uint8_t* data, std::size_t size) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(site->port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) break;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        // Until the server closes (it sees the end of input), at most half a second.
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 500) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
        }
    }
    ::close(fd);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    site = new Site;   // NOLINT: deliberately never freed, the server thread runs to the end
    site->data.SetAutoCreate(true, "");
    site->control.SetAutoCreate(true, "");
    site->data.Publish("ST1.STAGE", "2.40", zk::TValueStamp{});
    site->data.Publish("$ISPOLLING", "NO", zk::TValueStamp{});
    site->control.Publish("POLL,ST1,CURRENT", "1", zk::TValueStamp{});
    zk::TOpcUaOptions options;
    site->port = zk::test::FreeLoopbackPort();
    options.port = static_cast<std::uint16_t>(site->port);
    options.plainPasswords = true;
    site->server = std::make_unique<zk::TOpcUaServer>(options, std::vector<zk::TZKDataBase*>{&site->data, &site->control},
                                                      site->main, site->host, site->status);
    if (!site->server->Start().empty()) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Send(data, size);
    return 0;
}
