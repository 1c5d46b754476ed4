/*
 * Connects to a Unix stream socket and trades one text line per modem-line change: our outputs go
 * out as "NAME 1" or "NAME 0", and received lines update cached input states and a break count.
 * Connect builds the address, opens the socket and makes it non-blocking only after the connect
 * succeeds. SetOutput and Read share one mutex and the descriptor. Read drains whatever has
 * arrived, applies each complete line, and copies the cached states into the caller's ModemLines.
 * A closed or failed socket drops the descriptor and clears all four inputs.
 */
#include "platform/line_channel.h"

#include "platform/serial_port.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zk {

std::string LineChannelPath(const std::string& device) { return device + ".lines"; }

std::unique_ptr<LineChannel> LineChannel::Connect(const std::string& path) {
    sockaddr_un addr{};
    // The address is zero-filled, so a path must be shorter than sun_path to keep a terminating
    // zero. An empty path is refused.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return nullptr;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return std::unique_ptr<LineChannel>(new LineChannel(fd));
}

LineChannel::~LineChannel() {
    if (fd_ >= 0) ::close(fd_);
}

void LineChannel::SetOutput(std::string_view name, bool on) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    std::string line(name);
    line += on ? " 1\n" : " 0\n";
    // A few bytes on a local socket: a full buffer means the simulator is stuck, and a lost
    // line change is better than a blocked port.
    [[maybe_unused]] const ssize_t n = ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void LineChannel::Apply(std::string_view line) {
    if (line == "BRK") {
        ++breaks_;
        return;
    }
    // Shorter lines cannot hold a name, a space and a digit. Any last character other than '1'
    // counts as off. A line without a space, such as "DCD1", keeps its whole text as the name and
    // matches nothing.
    if (line.size() < 3) return;
    const bool on = line.back() == '1';
    const std::string_view name = line.substr(0, line.find(' '));
    if (name == "DCD") dcd_ = on;
    else if (name == "RI") ri_ = on;
    else if (name == "DSR") dsr_ = on;
    else if (name == "CTS") cts_ = on;
}

void LineChannel::Read(ModemLines& lines) {
    std::lock_guard lock(mutex_);
    char buf[256];
    while (fd_ >= 0) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            partial_.append(buf, static_cast<std::size_t>(n));
            // Lines are split only after draining, so the whole buffer is dropped once it passes
            // 4096 bytes in one Read, newlines or not.
            if (partial_.size() > 4096) partial_.clear();   // not our peer: ignore its talk
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 means the peer closed the socket. Any errno other than EAGAIN or
        // EWOULDBLOCK is a failure; both end the channel for good.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            // The simulator went away: its modem has no carrier any more.
            ::close(fd_);
            fd_ = -1;
            cts_ = dsr_ = ri_ = dcd_ = false;
        }
        break;
    }
    for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
        std::string_view line(partial_.data(), nl);
        // Accepts CRLF endings as well as LF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        Apply(line);
        partial_.erase(0, nl + 1);
    }
    lines.Cts = cts_;
    lines.Dsr = dsr_;
    lines.Ri = ri_;
    lines.Dcd = dcd_;
    // A running total that Read never resets.
    lines.Breaks = breaks_;
}

} // namespace zk
