/*
 * Gives the stream a descriptor opened with O_CLOEXEC, wrapped in a libstdc++ stdio_filebuf that
 * the ostream writes through; close flushes, detaches and destroys that buffer.
 */
#include "platform/cloexec_ofstream.h"

#include <fcntl.h>
#include <unistd.h>

namespace zk {

bool CloexecOfstream::open(const std::string& path, std::ios::openmode mode) {
    close();
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY;
    // Without std::ios::app the file is always truncated, whatever other bits mode holds.
    flags |= (mode & std::ios::app) ? O_APPEND : O_TRUNC;
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        setstate(std::ios::failbit);
        return false;
    }
    // The buffer owns the descriptor from here and closes it with itself.
    buf_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out | (mode & std::ios::app), BUFSIZ);
    // If the buffer did not open, the descriptor is closed here and the stream is marked failed.
    if (!buf_->is_open()) {
        buf_.reset();
        ::close(fd);
        setstate(std::ios::failbit);
        return false;
    }
    rdbuf(buf_.get());
    // clear() resets the failbit left by an earlier failed open, so the reopened stream accepts
    // output.
    clear();
    return true;
}

void CloexecOfstream::close() {
    if (!buf_) return;
    flush();
    rdbuf(nullptr);
    buf_.reset();
}

} // namespace zk
