// The modem lines of a pty through the simulator's socket: what the port sends and reads.
#include "platform/line_channel.h"
#include "platform/serial_port.h"

#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zk {
namespace {

// The simulator's end of the line socket: a Unix stream socket bound at the path, taking one peer.
// The destructor closes both and unlinks the path.
class Listener {
public:
    explicit Listener(const std::string& path) : path_(path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // addr is zeroed, so the path is terminated only if it is shorter than sun_path.
        std::memcpy(addr.sun_path, path.data(), path.size());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 1), 0);
    }
    ~Listener() {
        if (peer_ >= 0) ::close(peer_);
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    // Blocks until a peer connects. It is called after the channel's Connect, whose connection
    // waits in the queue.
    void Accept() { peer_ = ::accept(fd_, nullptr, nullptr); }
    void Send(const std::string& text) { ASSERT_EQ(::send(peer_, text.data(), text.size(), 0), static_cast<ssize_t>(text.size())); }
    std::string Receive() {
        char buf[256];
        pollfd p{peer_, POLLIN, 0};
        // Waits at most 2 s. On time-out, error or a closed peer it gives an empty string, so a
        // missing line fails the comparison rather than hanging.
        if (::poll(&p, 1, 2000) <= 0) return {};
        const ssize_t n = ::recv(peer_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
    void ClosePeer() {
        ::close(peer_);
        peer_ = -1;
    }

private:
    std::string path_;
    int fd_ = -1;
    int peer_ = -1;
};

TEST(LineChannel, OutputsGoOutAndInputsComeBackUntilThePeerGoes) {
    // mkdtemp fills in the X characters in place, so tmpl names the directory removed at the end.
    char tmpl[] = "/tmp/zklinesXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string path = LineChannelPath(std::string(tmpl) + "/com2");
    // Connect gives nullptr while the socket path has no listener.
    EXPECT_EQ(LineChannel::Connect(path), nullptr) << "nobody listens yet";
    {
        Listener modem(path);
        auto channel = LineChannel::Connect(path);
        ASSERT_NE(channel, nullptr);
        modem.Accept();

        channel->SetOutput("DTR", true);
        // An output goes out as its name, a space, 1 or 0 and a newline.
        EXPECT_EQ(modem.Receive(), "DTR 1\n");

        modem.Send("DCD 1\nRI 1\nDSR");   // the last line is not complete yet
        ModemLines lines;
        // Read adds what has arrived to lines. It is retried with 1 ms pauses, up to 100 times.
        for (int i = 0; i < 100 && !lines.Ri; ++i) {
            channel->Read(lines);
            if (!lines.Ri) ::usleep(1000);
        }
        EXPECT_TRUE(lines.Dcd);
        EXPECT_TRUE(lines.Ri);
        EXPECT_FALSE(lines.Dsr);
        // This completes "DSR 1" and drops RI. The meaningless line is ignored, and the two BRK
        // lines count as two breaks.
        modem.Send(" 1\nRI 0\nnoise without meaning\nBRK\nBRK\n");
        for (int i = 0; i < 100 && lines.Breaks < 2; ++i) {
            channel->Read(lines);
            if (lines.Breaks < 2) ::usleep(1000);
        }
        EXPECT_TRUE(lines.Dsr);
        EXPECT_FALSE(lines.Ri);
        EXPECT_EQ(lines.Breaks, 2u) << "each break on the line counts once";

        // The simulator ends: its carrier with it.
        modem.ClosePeer();
        // Once the peer has closed, Read clears both DCD and DSR.
        for (int i = 0; i < 100 && lines.Dcd; ++i) {
            channel->Read(lines);
            if (lines.Dcd) ::usleep(1000);
        }
        EXPECT_FALSE(lines.Dcd);
        EXPECT_FALSE(lines.Dsr);
        channel->SetOutput("DTR", false);   // nobody to tell: nothing happens
    }
    ::rmdir(tmpl);
}

} // namespace
} // namespace zk
