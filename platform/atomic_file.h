#pragma once
// Writes a file so that readers, and the next start after a crash or power cut, see either
// the old contents or the new ones, never a mixture or a truncated file.
//
//   AtomicFile out("/srv/zk/RTUDATA.DAT");
//   if (!out.Write(text) || !out.Commit()) log(out.Error());   // the old file is untouched
//
// The data goes to "<target>.tmp" in the same folder (a rename cannot cross file systems),
// is flushed to the disk, renamed over the target and the folder entry is flushed too. An
// AtomicFile dropped before Commit removes its temporary file.
#include <filesystem>
#include <string>
#include <string_view>

namespace zk {

class AtomicFile {
public:
    // `mode`: the file's permissions (0600 for secrets, readable by the owner only).
    explicit AtomicFile(std::filesystem::path target, unsigned mode = 0644);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // False once any step failed; Error() says which.
    bool Ok() const { return fd_ >= 0 || committed_; }
    bool Write(std::string_view data);
    // Flushes, renames over the target and flushes the folder. False (target untouched)
    // when any write or this step failed.
    bool Commit();
    const std::string& Error() const { return error_; }
    const std::filesystem::path& Target() const { return target_; }

private:
    void Fail(const std::string& what);
    void Abandon();

    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
    bool committed_ = false;
    std::string error_;
};

// One-shot form of AtomicFile; on failure `error` (when given) says why.
bool WriteFileAtomically(const std::filesystem::path& target, std::string_view data,
                         std::string* error = nullptr, unsigned mode = 0644);

// Flushes the folder entry of `path` to the disk, so a rename or removal survives a power cut.
void SyncFolderOf(const std::filesystem::path& path);

} // namespace zk
