#pragma once

#include <ext/stdio_filebuf.h>

#include <memory>
#include <ostream>
#include <string>

namespace zk {

// An output file stream whose descriptor is close-on-exec. std::ofstream opens without
// O_CLOEXEC, so a log kept open for hours would be inherited by every program the server
// starts; this stream is used where a file stays open.
class CloexecOfstream : public std::ostream {
public:
    CloexecOfstream() : std::ostream(nullptr) {}
    ~CloexecOfstream() override { close(); }
    CloexecOfstream(const CloexecOfstream&) = delete;
    CloexecOfstream& operator=(const CloexecOfstream&) = delete;

    // mode: std::ios::app appends; std::ios::trunc empties an existing file. Returns is_open().
    bool open(const std::string& path, std::ios::openmode mode = std::ios::app);
    bool is_open() const { return buf_ != nullptr; }
    void close();

private:
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buf_;
};

} // namespace zk
