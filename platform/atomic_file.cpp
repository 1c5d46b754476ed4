/*
 * Replaces a file by writing into a sibling "<target>.tmp" descriptor opened in the constructor;
 * Commit then fsyncs, closes and renames it over the target, and flushes the folder. The
 * descriptor fd_ is the shared state: each failure sets it to -1 and records a message in error_,
 * so later Write and Commit calls return false at once. The destructor and Fail both go through
 * Abandon, which unlinks the temporary file only while fd_ is still open; Commit unlinks it itself
 * once it has taken fd_. WriteFileAtomically runs the constructor, Write and Commit in that order
 * on one object.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zk {

AtomicFile::AtomicFile(std::filesystem::path target, unsigned mode) : target_(std::move(target)) {
    temp_ = target_;
    temp_ += ".tmp";
    // O_NONBLOCK: a FIFO left at the temporary name must not hang the writer in open();
    // O_NOFOLLOW: a planted symlink must not redirect the data elsewhere.
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                 static_cast<mode_t>(mode));
    if (fd_ < 0) {
        error_ = "cannot create " + temp_.string() + ": " + std::strerror(errno);
        return;
    }
    struct stat st {};
    // A descriptor that opened but is not a regular file, such as a FIFO or a device, is closed
    // and rejected before any data goes to it.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        error_ = "cannot create " + temp_.string() + ": not a regular file";
        return;
    }
    // A temporary file left by an earlier try keeps its own mode; a secret must not.
    if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) {
        ::close(fd_);
        fd_ = -1;
        error_ = "cannot set the mode of " + temp_.string() + ": " + std::strerror(errno);
        return;
    }
    // Clearing O_NONBLOCK makes later writes block instead of failing with EAGAIN, which Write
    // would treat as an error; if F_GETFL fails, the flag stays set.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
}

AtomicFile::~AtomicFile() {
    if (!committed_) Abandon();
}

void AtomicFile::Abandon() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(temp_.c_str());
}

void AtomicFile::Fail(const std::string& what) {
    // Only the first message is kept, so an error_ set by an earlier step is not overwritten;
    // errno must still hold the failing call's value when this runs.
    if (error_.empty()) error_ = what + " " + temp_.string() + ": " + std::strerror(errno);
    Abandon();
}

bool AtomicFile::Write(std::string_view data) {
    if (fd_ < 0) return false;
    while (!data.empty()) {
        const ssize_t n = ::write(fd_, data.data(), data.size());
        // A write interrupted by a signal is retried. A short write leaves the rest in data for
        // the next pass: 10 bytes with 4 written leave 6.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // write() returning 0 sets no errno, so EIO is set to give the message a reason.
            if (n == 0) errno = EIO;
            Fail("cannot write");
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool AtomicFile::Commit() {
    if (committed_) return true;
    if (fd_ < 0) return false;
    if (::fsync(fd_) != 0) {
        Fail("cannot flush");
        return false;
    }
    // fd_ is cleared before close, so neither the destructor nor Abandon closes the descriptor a
    // second time, even when close fails; for the same reason the temporary file must be unlinked
    // here by hand.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        error_ = "cannot close " + temp_.string() + ": " + std::strerror(errno);
        ::unlink(temp_.c_str());
        return false;
    }
    // rename swaps the target in one step; on failure the target keeps its old contents and the
    // temporary file is removed.
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        error_ = "cannot replace " + target_.string() + ": " + std::strerror(errno);
        ::unlink(temp_.c_str());
        return false;
    }
    // committed_ is set before the folder sync, whose result is ignored: the replacement has
    // already taken place.
    committed_ = true;
    SyncFolderOf(target_);
    return true;
}

bool WriteFileAtomically(const std::filesystem::path& target, std::string_view data, std::string* error,
                         unsigned mode) {
    AtomicFile file(target, mode);
    if (file.Write(data) && file.Commit()) return true;
    if (error) *error = file.Error();
    return false;
}

void SyncFolderOf(const std::filesystem::path& path) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace zk
