#pragma once
// The real-time value file (RTUDATA.DAT): the DATA items kept over a restart.
//
// The file is an INI header ("Settings": ItemCount, Version) with a companion F + ".STR"
// holding four Base64 lines per item (name, value, changed "1"/"0", is template "1"/"0").
// Version 0 files keep each item in an INI section "Item<n>" instead and are still read.
//
// What a value carries beside its text (when it was measured, its quality) is kept in the
// header's section "Stamps", one key per item in companion order:
//   <n>=<source time>,<quality name>,<FNV-1a of the name, 8 hex digits>
// Readers that do not know the section skip it, and files without it load as before. The
// name's hash ties the line to its item, so a damaged companion cannot give an item the time
// of its neighbour.
//
// The two files are replaced one after the other, so a crash in between leaves a new
// companion beside an old header. The companion therefore ends with its own count,
// "#ItemCount=<n>", which older readers never reach (they stop after ItemCount items), and
// the loader checks it against the header.
//
// A file that does not load cleanly is never written over: the loader moves it (and its
// companion) aside as F.bad-<time> and F.bad-<time>.STR, so the pair can still be loaded
// from there by hand, and reports what it found.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zk {

struct ValueRecord {
    std::string name;
    std::string value;
    bool changed = false;
    bool isTemplate = false;
    // From the "Stamps" section; none in files written before it existed.
    double sourceTime = 0.0;
    std::optional<std::string> quality;   // its name (QualityName)
};

enum class ValueFileState {
    Loaded,      // read completely
    Missing,     // no file: nothing to load
    Damaged,     // read in part: the sound items were loaded
    NotRegular,  // a FIFO, device or folder stands in the file's place
    Unreadable,  // the file exists but could not be read
};
const char* ValueFileStateName(ValueFileState state);

struct ValueFileLoad {
    ValueFileState state = ValueFileState::Missing;
    std::size_t items = 0;          // items handed to the caller
    std::string problem;            // what was wrong; empty when Loaded or Missing
    std::filesystem::path keptAs;   // where the file was moved aside; empty when it was not
    std::string keepError;          // why it could not be moved aside

    // Whether the file could be read at all (completely or in part).
    explicit operator bool() const {
        return state == ValueFileState::Loaded || state == ValueFileState::Damaged;
    }
    // The line for the Status window; empty when there is nothing to tell.
    std::string StatusText(const std::filesystem::path& file) const;
};

// Collects the items of a save and writes the pair: the companion first, then the header,
// each through a temporary file renamed into place.
class ValueFileWriter {
public:
    void Add(std::string_view name, std::string_view value, bool changed, bool isTemplate);
    // The same with the stamp line of the item.
    void Add(std::string_view name, std::string_view value, bool changed, bool isTemplate, double sourceTime,
             std::string_view quality);
    std::size_t Count() const { return count_; }
    bool Commit(const std::filesystem::path& file, std::string* error = nullptr) const;

private:
    std::string lines_;
    std::string stamps_;
    std::size_t count_ = 0;
};

// Reads the file (either version) and hands every sound item to `insert`, in file order.
// `now` names the moved-aside copy of a damaged file.
ValueFileLoad LoadValueFile(const std::filesystem::path& file,
                            const std::function<void(ValueRecord&&)>& insert,
                            std::chrono::system_clock::time_point now);

} // namespace zk
