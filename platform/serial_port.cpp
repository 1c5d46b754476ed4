#include "platform/serial_port.h"

#include "platform/io_thread.h"

#include <asio.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace zk {

namespace {

struct BaudEntry {
    std::uint32_t rate;
    speed_t code;
};

constexpr BaudEntry kBauds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000},
};

std::optional<speed_t> BaudCode(std::uint32_t rate) {
    for (const auto& e : kBauds)
        if (e.rate == rate) return e.code;
    return std::nullopt;
}

// Closes an fd unless ownership was handed on.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::string OpenErrorText(int err) {
    switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return "device not found";
    case EBUSY:
    case EWOULDBLOCK: return "in use by another program";
    case EACCES:
    case EPERM: return "permission denied";
    default: return std::strerror(err);
    }
}

// Errors after which the descriptor is of no more use: the device has gone away.
bool DeviceGone(int err) { return err == EIO || err == ENXIO || err == ENODEV || err == EPIPE || err == EBADF; }

// The errno value of a failed read. A tty in raw mode never reads end-of-file while its
// device is there: it is the hang-up of a pty whose other end closed.
int ReadErrno(const asio::error_code& ec) {
    if (ec.category() == asio::system_category() && ec.value() != 0) return ec.value();
    return EIO;
}

bool ReadICount(int fd, int out[5]) {
    serial_icounter_struct ic{};
    if (::ioctl(fd, TIOCGICOUNT, &ic) != 0) return false;
    out[0] = ic.buf_overrun;
    out[1] = ic.overrun;
    out[2] = ic.parity;
    out[3] = ic.frame;
    out[4] = ic.brk;
    return true;
}

} // namespace

// Owns the descriptor while the port is open. Lives on as long as a read is in flight, so a
// completion that arrives after Close finds `closed` set and touches nothing else.
struct SerialPort::Reader : std::enable_shared_from_this<SerialPort::Reader> {
    Reader(asio::io_context& ctx, int fd) : descriptor(ctx, fd) {}

    asio::posix::stream_descriptor descriptor;
    std::array<std::uint8_t, 8192> buffer{};
    SerialPort* owner = nullptr;
    bool closed = false;

    void Start() {
        auto self = shared_from_this();
        descriptor.async_read_some(asio::buffer(buffer), [self](const asio::error_code& ec, std::size_t n) {
            if (self->closed) return;
            if (!ec) {
                if (n > 0 && self->owner->onData_) self->owner->onData_({self->buffer.data(), n});
                self->Start();
                return;
            }
            if (ec == asio::error::operation_aborted) return;
            // EOF or EIO (a pty whose other end went away, an unplugged adapter): stop reading
            // instead of spinning and let go of the dead descriptor.
            self->owner->Lose(self, ReadErrno(ec));
        });
    }
};

// Samples the input lines on the I/O thread and reports changes.
struct SerialPort::LineWatch : std::enable_shared_from_this<SerialPort::LineWatch> {
    explicit LineWatch(asio::io_context& ctx) : timer(ctx) {}

    asio::steady_timer timer;
    SerialPort* owner = nullptr;
    LineHandler handler;
    ModemLines last;
    bool first = true;
    bool stopped = false;

    void Sample() {
        const ModemLines now = owner->Lines();
        const bool changed = now.Cts != last.Cts || now.Dsr != last.Dsr || now.Ri != last.Ri || now.Dcd != last.Dcd ||
                             now.Breaks != last.Breaks;
        last = now;
        if ((changed || first) && handler) handler(now);
        first = false;
    }
    void Start() {
        if (stopped) return;
        Sample();
        timer.expires_after(std::chrono::milliseconds(LineWatchMs));
        auto self = shared_from_this();
        timer.async_wait([self](const asio::error_code& ec) {
            if (ec || self->stopped) return;
            self->Start();
        });
    }
};

SerialPort::SerialPort(IoThread& io, ComPortMap map, std::function<void(const std::string&)> status)
    : io_(io), map_(std::move(map)), status_(std::move(status)) {}

SerialPort::~SerialPort() {
    SetLineHandler(nullptr);
    Close();
    io_.RunSync([this] {
        onData_ = nullptr;
        onError_ = nullptr;
    });
}

void SerialPort::SetComNumber(int comNumber) {
    std::lock_guard lock(mutex_);
    comNumber_ = comNumber;
}

int SerialPort::ComNumber() const {
    std::lock_guard lock(mutex_);
    return comNumber_;
}

std::string SerialPort::Device() const {
    std::lock_guard lock(mutex_);
    return map_.DeviceFor(comNumber_);
}

bool SerialPort::Open() { return OpenDevice(true); }

bool SerialPort::Reopen() { return OpenDevice(false); }

bool SerialPort::OpenDevice(bool report) {
    std::unique_lock lock(mutex_);
    if (fd_ >= 0) return true;
    const std::string name = "COM" + std::to_string(comNumber_);
    const std::string device = map_.DeviceFor(comNumber_);
    auto fail = [&](int err) {
        const std::string text = "Cannot open port " + name + " on " + (device.empty() ? "(no device)" : device) +
                                 ": " + OpenErrorText(err);
        lock.unlock();
        if (status_ && report) status_(text);
        return false;
    };
    if (device.empty()) return fail(ENODEV);

    UniqueFd fd(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return fail(errno);
    if (!::isatty(fd.get())) return fail(ENOTTY);
    // Another program holding the device (advisory lock, as terminal programs take it).
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail(errno == EWOULDBLOCK ? EBUSY : errno);
    ::ioctl(fd.get(), TIOCEXCL);

    fd_ = fd.get();
    if (!ApplySettings()) {
        const int err = errno;
        fd_ = -1;
        return fail(err);
    }
    int lineBits = 0;
    if (::ioctl(fd_, TIOCMGET, &lineBits) != 0) channel_ = LineChannel::Connect(LineChannelPath(device));
    ApplyModemOutputs();
    ReadICount(fd_, icountBase_);

    std::shared_ptr<Reader> reader;
    try {
        reader = std::make_shared<Reader>(io_.Context(), fd.get());
    } catch (const std::exception&) {
        fd_ = -1;
        return fail(EIO);
    }
    fd.release();
    reader->owner = this;
    reader_ = reader;
    lock.unlock();
    io_.RunSync([reader] { reader->Start(); });
    return true;
}

void SerialPort::Lose(const std::shared_ptr<Reader>& reader, int err) {
    if (reader->closed) return;
    reader->closed = true;
    {
        std::lock_guard lock(mutex_);
        if (reader_ == reader) {
            reader_.reset();
            fd_ = -1;
            channel_.reset();
        }
    }
    // Keeping the descriptor would keep the device node: an unplugged USB adapter would come
    // back under another name.
    asio::error_code ignored;
    reader->descriptor.close(ignored);
    if (onError_) onError_(err, std::strerror(err));
}

void SerialPort::Close() {
    std::shared_ptr<Reader> reader;
    {
        std::lock_guard lock(mutex_);
        reader = std::move(reader_);
        fd_ = -1;
        channel_.reset();
    }
    if (!reader) return;
    io_.RunSync([reader] {
        reader->closed = true;
        asio::error_code ignored;
        reader->descriptor.close(ignored);   // closes the fd and releases the lock on it
    });
}

bool SerialPort::IsOpen() const {
    std::lock_guard lock(mutex_);
    return fd_ >= 0;
}

bool SerialPort::SupportedBaud(std::uint32_t baud) { return BaudCode(baud).has_value(); }

bool SerialPort::SetBaud(std::uint32_t baud) {
    if (!SupportedBaud(baud)) return false;
    std::lock_guard lock(mutex_);
    baud_ = baud;
    return fd_ < 0 || ApplySettings();
}

std::uint32_t SerialPort::Baud() const {
    std::lock_guard lock(mutex_);
    return baud_;
}

void SerialPort::SetFlowControl(FlowControl flow) {
    std::lock_guard lock(mutex_);
    flow_ = flow;
    if (fd_ >= 0) ApplySettings();
}

void SerialPort::SetDtr(bool on) {
    std::lock_guard lock(mutex_);
    dtr_ = on;
    if (fd_ >= 0) ApplyModemOutputs();
}

void SerialPort::SetRts(bool on) {
    std::lock_guard lock(mutex_);
    rts_ = on;
    if (fd_ >= 0) ApplyModemOutputs();
}

bool SerialPort::ApplySettings() {
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0) return false;
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // DTR/DSR flow has no termios switch: DTR is driven by hand and DSR shows up in Hold().
    if (flow_ == FlowControl::RtsCts) tio.c_cflag |= CRTSCTS;
    else tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    const speed_t code = BaudCode(baud_).value_or(B9600);
    ::cfsetispeed(&tio, code);
    ::cfsetospeed(&tio, code);
    return ::tcsetattr(fd_, TCSANOW, &tio) == 0;
}

void SerialPort::ApplyModemOutputs() {
    // ptys have no modem lines; the calls fail there and that is fine.
    int bits = TIOCM_DTR;
    ::ioctl(fd_, dtr_ ? TIOCMBIS : TIOCMBIC, &bits);
    if (flow_ != FlowControl::RtsCts) {
        bits = TIOCM_RTS;
        ::ioctl(fd_, rts_ ? TIOCMBIS : TIOCMBIC, &bits);
    }
    if (channel_) {
        channel_->SetOutput("DTR", dtr_);
        if (flow_ != FlowControl::RtsCts) channel_->SetOutput("RTS", rts_);
    }
}

ModemLines SerialPort::Lines() {
    std::lock_guard lock(mutex_);
    ModemLines lines;
    int bits = 0;
    if (fd_ >= 0 && channel_) {
        channel_->Read(lines);
        return lines;
    }
    if (fd_ < 0 || ::ioctl(fd_, TIOCMGET, &bits) != 0) return lines;
    lines.Cts = bits & TIOCM_CTS;
    lines.Dsr = bits & TIOCM_DSR;
    lines.Ri = bits & TIOCM_RI;
    lines.Dcd = bits & TIOCM_CD;
    // Drivers without the interrupt counters (USB adapters, some UARTs) leave breaks unseen.
    if (serial_icounter_struct ic{}; ::ioctl(fd_, TIOCGICOUNT, &ic) == 0) lines.Breaks = static_cast<std::uint32_t>(ic.brk);
    return lines;
}

FlowHold SerialPort::Hold() {
    const ModemLines lines = Lines();
    std::lock_guard lock(mutex_);
    FlowHold hold;
    if (fd_ < 0) return hold;
    hold.Cts = flow_ == FlowControl::RtsCts && !lines.Cts;
    hold.Dsr = flow_ == FlowControl::DtrDsr && !lines.Dsr;
    return hold;
}

std::size_t SerialPort::Write(std::span<const std::uint8_t> bytes, std::uint32_t timeoutMs) {
    std::unique_lock lock(mutex_);
    if (fd_ < 0) return 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t done = 0;
    int gone = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            if (DeviceGone(errno)) gone = errno;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) break;
        // A hang-up ends the wait at once instead of after the whole time-out.
        if (ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            gone = EIO;
            break;
        }
    }
    if (gone != 0) {
        std::shared_ptr<Reader> reader = reader_;
        lock.unlock();
        // Reported on the I/O thread like a failed read, and before returning, so the caller
        // already knows why the bytes did not go.
        if (reader) io_.RunSync([&] { Lose(reader, gone); });
    }
    return done;
}

bool SerialPort::OutputPending() {
    std::lock_guard lock(mutex_);
    int queued = 0;
    // A queue that cannot be asked about is taken for empty: the caller would otherwise wait
    // for nothing.
    if (fd_ < 0 || ::ioctl(fd_, TIOCOUTQ, &queued) != 0) return false;
    return queued > 0;
}

std::size_t SerialPort::OutputFree() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return 0;
    int queued = 0;
    if (::ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued < 0) return kSerialOutputBuffer;
    return queued >= static_cast<int>(kSerialOutputBuffer) ? 0 : kSerialOutputBuffer - static_cast<std::size_t>(queued);
}

int SerialPort::LastLineError() {
    std::lock_guard lock(mutex_);
    int now[5];
    if (fd_ < 0 || !ReadICount(fd_, now)) return 0;
    static constexpr int kBits[5] = {kLineBufferOverrun, kLineOverrun, kLineParity, kLineFraming, kLineBreak};
    int err = 0;
    for (int i = 0; i < 5; ++i) {
        if (now[i] != icountBase_[i]) err |= kBits[i];
        icountBase_[i] = now[i];
    }
    return err;
}

void SerialPort::FlushInput() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::tcflush(fd_, TCIFLUSH);
}

void SerialPort::FlushOutput() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::tcflush(fd_, TCOFLUSH);
}

void SerialPort::SetDataHandler(DataHandler handler) {
    io_.RunSync([&] { onData_ = std::move(handler); });
}

void SerialPort::SetLineHandler(LineHandler handler) {
    std::shared_ptr<LineWatch> old;
    {
        std::lock_guard lock(mutex_);
        old = std::move(watch_);
    }
    if (old) {
        io_.RunSync([&] {
            old->stopped = true;
            old->handler = nullptr;
            old->timer.cancel();
        });
    }
    if (!handler) return;
    auto watch = std::make_shared<LineWatch>(io_.Context());
    watch->owner = this;
    watch->handler = std::move(handler);
    {
        std::lock_guard lock(mutex_);
        watch_ = watch;
    }
    io_.Post([watch] { watch->Start(); });
}

void SerialPort::SetErrorHandler(ErrorHandler handler) {
    io_.RunSync([&] { onError_ = std::move(handler); });
}

} // namespace zk
