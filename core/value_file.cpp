/*
 * Saves and loads the real-time value file: an INI header plus a companion, the file name with
 * ".STR" added, holding four Base64 lines per item. ValueFileWriter collects items and optional
 * stamps, and Commit writes the companion with a trailing item count before the header.
 * LoadValueFile reads the header. Version 0 keeps items in numbered Item sections, while version 1
 * or an unreadable header sends the loader to the companion. There groups are shape-checked and
 * stamps are reattached by ordinal and name hash. Findings accumulate in a ValueFileLoad, and any
 * outcome other than Loaded or Missing renames the file and its companion aside before returning.
 */
#include "core/value_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/base64.h"
#include "core/list_helpers.h"
#include "platform/atomic_file.h"

namespace zk {
namespace {

// The last non-blank companion line, "#ItemCount=<n>", written by Commit after all groups.
constexpr std::string_view kTrailer = "#ItemCount=";
// The two flag lines an item always has: Base64 of "1" and of "0".
constexpr std::string_view kFlagOn = "MQ==";
constexpr std::string_view kFlagOff = "MA==";

// Missing is only ENOENT from open; every other open failure is Unreadable.
enum class ReadOutcome { Ok, Missing, NotRegular, Unreadable };

struct FileText {
    ReadOutcome outcome = ReadOutcome::Missing;
    std::string text;
    std::string error;
};

// Reads a whole regular file. A FIFO or device in its place is refused without blocking:
// open() on a FIFO with no writer would otherwise hang the thread that loads at start-up.
FileText ReadRegularFile(const std::filesystem::path& path) {
    FileText out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        out.outcome = errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Unreadable;
        out.error = std::strerror(errno);
        return out;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        out.outcome = ReadOutcome::NotRegular;
        out.error = "not a regular file";
        return out;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // Cleared only after the file is known to be regular, so the reads below wait normally.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    out.outcome = ReadOutcome::Ok;
    // The size is only a reservation; the loop reads until read returns 0.
    if (st.st_size > 0) out.text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // An interrupted read is retried; any other error ends the loop with Unreadable and a
        // partial text.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.outcome = ReadOutcome::Unreadable;
            out.error = std::strerror(errno);
            break;
        }
        if (n == 0) break;
        out.text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Lines of a text, without their CR/LF ends.
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // A final "\n" adds no empty line; "a\r\n\r\nb" gives "a", "" and "b".
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Only spaces and tabs; CR is removed by SplitLines.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A whole non-negative count; nothing for signs, junk or values beyond 64 bits.
std::optional<std::int64_t> ParseCount(std::string_view text) {
    text = Trim(text);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars accepts a minus sign but not a plus, so " 12 " gives 12 while "-3", "+3", "12x"
    // and out-of-range values give nothing.
    if (text.empty() || ec != std::errc{} || p != text.data() + text.size() || v < 0) return std::nullopt;
    return v;
}

// An INI file held in memory: section and key names are case-insensitive, the first
// occurrence of a key wins.
class IniText {
public:
    explicit IniText(std::string_view text) {
        Section* current = nullptr;
        for (std::string_view line : SplitLines(text)) {
            line = Trim(line);
            // Lines starting with ';' are comments; key lines before any section are dropped
            // below.
            if (line.empty() || line.front() == ';') continue;
            if (line.front() == '[') {
                auto close = line.find(']');
                // Without "]" the rest of the line is the name, so "[Item3" is section ITEM3.
                std::string name(Trim(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1)));
                // A repeated section header continues the first one. The pointer stays valid as
                // sections are added because unordered_map does not move its elements.
                current = &sections_.try_emplace(UpperCase(name)).first->second;
                continue;
            }
            auto eq = line.find('=');
            if (!current || eq == std::string_view::npos) continue;
            // Only the whole line was trimmed, so "Key= abc" stores " abc"; a later duplicate key
            // is ignored.
            current->try_emplace(UpperCase(Trim(line.substr(0, eq))), std::string(line.substr(eq + 1)));
        }
    }

    std::optional<std::string> Find(std::string_view section, std::string_view key) const {
        auto s = sections_.find(UpperCase(section));
        if (s == sections_.end()) return std::nullopt;
        auto v = s->second.find(UpperCase(key));
        if (v == s->second.end()) return std::nullopt;
        return v->second;
    }
    std::string Read(std::string_view section, std::string_view key) const {
        return Find(section, key).value_or(std::string());
    }
    bool ReadBool(std::string_view section, std::string_view key) const {
        return IntDef(Read(section, key), 0) != 0;
    }

    // Numbers n in 1..limit for which a section "<prefix>n" exists, ascending.
    std::vector<std::int64_t> NumberedSections(std::string_view prefix, std::int64_t limit) const {
        std::vector<std::int64_t> numbers;
        const std::string upper = UpperCase(prefix);
        for (auto& [key, section] : sections_) {
            // With prefix "Item" and limit 3, sections ITEM1, ITEM3, ITEM03 and ITEM7 give [1, 3].
            // The leading zero and the number above the limit are skipped.
            if (key.size() <= upper.size() || key.compare(0, upper.size(), upper) != 0) continue;
            std::string_view digits = std::string_view(key).substr(upper.size());
            // At most 18 digits, so ParseCount never sees a value past 64 bits.
            if (digits.size() > 18 || digits.front() == '0') continue;
            if (auto n = ParseCount(digits); n && *n >= 1 && *n <= limit) numbers.push_back(*n);
        }
        // unordered_map order is arbitrary; sorting hands items out in number order.
        std::sort(numbers.begin(), numbers.end());
        return numbers;
    }

private:
    using Section = std::unordered_map<std::string, std::string>;
    std::unordered_map<std::string, Section> sections_;
};

// What the header says, when it can be believed.
struct Header {
    std::int64_t version = -1;      // -1: the header cannot be read
    std::int64_t itemCount = 0;
};

// A missing or unreadable ItemCount, or one above the int32 range, gives version -1. A missing
// Version counts as 0, and any Version above 1 gives -1.
Header ReadHeader(const IniText& ini) {
    Header h;
    const auto count = ini.Find("Settings", "ItemCount");
    if (!count) return h;
    const auto n = ParseCount(*count);
    if (!n || *n > std::numeric_limits<std::int32_t>::max()) return h;
    const auto version = ini.Find("Settings", "Version");
    const auto v = version ? ParseCount(*version) : std::optional<std::int64_t>(0);
    if (!v || *v > 1) return h;
    h.version = *v;
    h.itemCount = *n;
    return h;
}

// 32-bit FNV-1a over the name's bytes; Hex8 writes it as eight lower-case hex digits that tie a
// stamp line to its item.
std::uint32_t NameHash(std::string_view name) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : name) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

std::string Hex8(std::uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

// Puts the stamp of the item's "Stamps" line on the record, when the line is there, reads
// and belongs to this item.
void ApplyStamp(const IniText& ini, std::size_t ordinal, ValueRecord& r) {
    // A line "<time>,<quality>,<hash>" keyed by the item's 1-based ordinal; "12.5,Good,<hash of
    // the name>" sets sourceTime 12.5 and quality "Good".
    const auto line = ini.Find("Stamps", std::to_string(ordinal));
    if (!line) return;
    const std::string_view text = Trim(*line);
    const auto c1 = text.find(',');
    const auto c2 = c1 == std::string_view::npos ? c1 : text.find(',', c1 + 1);
    // The hash is everything after the second comma, so a quality containing a comma makes it
    // mismatch, and the stamp is dropped.
    if (c2 == std::string_view::npos || text.substr(c2 + 1) != Hex8(NameHash(r.name))) return;
    double t = 0.0;
    const std::string_view time = text.substr(0, c1);
    const auto [end, ec] = std::from_chars(time.data(), time.data() + time.size(), t);
    // !(t >= 0.0) rejects negative times and NaN.
    if (ec != std::errc{} || end != time.data() + time.size() || !(t >= 0.0)) return;
    r.sourceTime = t;
    r.quality = std::string(text.substr(c1 + 1, c2 - c1 - 1));
}

bool IsFlag(std::string_view line) { return line == kFlagOn || line == kFlagOff; }

// Reads the companion's four-line groups. A group is an item only when its shape holds: two
// Base64 lines (the first not a flag line) and then two flag lines. Anything else is damage:
// the reader steps one line on and looks for the next item's start, so a lost or broken line
// costs the item it belongs to and no more. Lines missing at the very end read as empty.
struct CompanionRead {
    std::size_t items = 0;
    std::size_t skippedLines = 0;
    bool moreAfterLimit = false;
    std::optional<std::int64_t> trailerCount;
    bool badTrailer = false;
};

CompanionRead ReadCompanion(std::string_view text, std::optional<std::int64_t> headerLimit,
                            const std::function<void(ValueRecord&&)>& insert) {
    CompanionRead r;
    std::vector<std::string_view> lines = SplitLines(text);
    while (!lines.empty() && Trim(lines.back()).empty()) lines.pop_back();
    if (!lines.empty() && Trim(lines.back()).starts_with(kTrailer)) {
        r.trailerCount = ParseCount(Trim(lines.back()).substr(kTrailer.size()));
        // "#ItemCount=x" sets badTrailer, and the limit then falls back to the header's count.
        r.badTrailer = !r.trailerCount;
        lines.pop_back();
    }
    // A companion that states its own count was written in one piece with it and is
    // authoritative; an older one is read no further than its header's count.
    const std::optional<std::int64_t> limit = r.trailerCount ? r.trailerCount : headerLimit;
    const std::size_t n = lines.size();
    auto line = [&](std::size_t i) { return i < n ? Trim(lines[i]) : std::string_view(); };
    std::size_t c = 0;
    while (c < n) {
        // Checked before each group, so limit 0 with any lines left sets moreAfterLimit.
        if (limit && static_cast<std::int64_t>(r.items) >= *limit) {
            r.moreAfterLimit = true;
            break;
        }
        std::optional<std::string> name, value;
        // With a group's value line lost, its flags shift up: c+3 holds the next name, the shape
        // fails, and the name and two flag lines are skipped one by one. The next name then starts
        // a group, giving three skipped lines and one lost item.
        bool shape = !IsFlag(line(c)) && (c + 2 >= n || IsFlag(line(c + 2))) && (c + 3 >= n || IsFlag(line(c + 3)));
        if (shape) name = Base64Decode(line(c));
        if (name) value = Base64Decode(line(c + 1));
        if (!value) {
            ++r.skippedLines;
            ++c;
            continue;
        }
        // Flags missing at the end read as empty and therefore false; the stamp fields stay empty
        // for the callback to fill.
        insert(ValueRecord{std::move(*name), std::move(*value), line(c + 2) == kFlagOn, line(c + 3) == kFlagOn, 0.0, std::nullopt});
        ++r.items;
        // A group cut short at the end still advances by four, which ends the loop.
        c += 4;
    }
    return r;
}

std::string TimeStamp(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    // Local time as "YYYYMMDD-HHMMSS" for the aside name.
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

std::filesystem::path Companion(const std::filesystem::path& file) {
    std::filesystem::path p = file;
    p += ".STR";
    return p;
}

// Moves the file and its companion out of the way of the next save.
void KeepAside(const std::filesystem::path& file, std::chrono::system_clock::time_point now, ValueFileLoad& load) {
    namespace fs = std::filesystem;
    const std::string stamp = TimeStamp(now);
    fs::path aside;
    std::error_code ec;
    // Tries ".bad-<stamp>", then "-1" to "-999". A name counts as taken if it or its companion
    // exists, symlinks included.
    for (int n = 0; n < 1000; ++n) {
        aside = file;
        aside += ".bad-" + stamp + (n ? "-" + std::to_string(n) : std::string());
        if (!fs::exists(fs::symlink_status(aside, ec)) && !fs::exists(fs::symlink_status(Companion(aside), ec))) break;
    }
    // If the file cannot be renamed, the companion is left in place as well.
    if (::rename(file.c_str(), aside.c_str()) != 0) {
        load.keepError = std::strerror(errno);
        return;
    }
    load.keptAs = aside;
    // The companion moves only when present; its failure is recorded, but keptAs stays set.
    if (fs::exists(fs::symlink_status(Companion(file), ec)) && ::rename(Companion(file).c_str(), Companion(aside).c_str()) != 0)
        load.keepError = std::string("companion: ") + std::strerror(errno);
    SyncFolderOf(file);
}

void Damage(ValueFileLoad& load, const std::string& what) {
    // Any call marks the load Damaged; problems are joined with "; ".
    load.state = ValueFileState::Damaged;
    if (!load.problem.empty()) load.problem += "; ";
    load.problem += what;
}

} // namespace

const char* ValueFileStateName(ValueFileState state) {
    switch (state) {
    case ValueFileState::Loaded: return "Loaded";
    case ValueFileState::Missing: return "Missing";
    case ValueFileState::Damaged: return "Damaged";
    case ValueFileState::NotRegular: return "NotRegular";
    case ValueFileState::Unreadable: return "Unreadable";
    }
    // Reached only for values outside the enumerators.
    return "?";
}

std::string ValueFileLoad::StatusText(const std::filesystem::path& file) const {
    // Loaded and Missing give no status text; the others name the file, and Damaged also reports
    // the items loaded.
    if (state == ValueFileState::Loaded || state == ValueFileState::Missing) return {};
    std::string text = "Real-time data file " + file.string();
    switch (state) {
    case ValueFileState::Damaged:
        text += " is damaged (" + problem + "): loaded " + std::to_string(items) + " items";
        break;
    case ValueFileState::NotRegular:
        text += " is not a regular file: not loaded";
        break;
    default:
        text += " cannot be read (" + problem + "): not loaded";
        break;
    }
    if (!keptAs.empty()) text += "; kept as " + keptAs.string();
    if (!keepError.empty()) text += "; could not be moved aside (" + keepError + ")";
    return text;
}

void ValueFileWriter::Add(std::string_view name, std::string_view value, bool changed, bool isTemplate) {
    // Flags are written as Base64 of "1" and "0", exactly the lines kFlagOn and kFlagOff that the
    // reader checks.
    for (std::string_view line : {name, value, std::string_view(changed ? "1" : "0"), std::string_view(isTemplate ? "1" : "0")}) {
        Base64Append(lines_, line);
        lines_ += "\r\n";
    }
    ++count_;
}

void ValueFileWriter::Add(std::string_view name, std::string_view value, bool changed, bool isTemplate,
                          double sourceTime, std::string_view quality) {
    // count_ is already incremented here, so the stamp key is this item's 1-based ordinal,
    // matching handed + 1 in the loader.
    Add(name, value, changed, isTemplate);
    char time[32];
    // If the conversion fails the time is written empty, which ApplyStamp rejects.
    const auto [end, ec] = std::to_chars(time, time + sizeof time, sourceTime);
    stamps_ += std::to_string(count_) + "=" + std::string(time, ec == std::errc{} ? end : time) + "," +
               std::string(quality) + "," + Hex8(NameHash(name)) + "\r\n";
}

bool ValueFileWriter::Commit(const std::filesystem::path& file, std::string* error) const {
    const std::string count = std::to_string(count_);
    // The companion goes first: a crash before the header is replaced leaves a companion
    // whose own count tells the loader what happened.
    AtomicFile companion(Companion(file));
    // On failure the header is not written, and error receives the companion's message.
    if (!companion.Write(lines_) || !companion.Write(std::string(kTrailer) + count + "\r\n") || !companion.Commit()) {
        if (error) *error = companion.Error();
        return false;
    }
    // If this write fails after the companion was committed, the loader sees a trailer differing
    // from the header count and trusts the trailer.
    std::string header = "[Settings]\r\nItemCount=" + count + "\r\nVersion=1\r\n";
    // The Stamps section appears only when some item was added with a stamp.
    if (!stamps_.empty()) header += "[Stamps]\r\n" + stamps_;
    return WriteFileAtomically(file, header, error);
}

ValueFileLoad LoadValueFile(const std::filesystem::path& file, const std::function<void(ValueRecord&&)>& insert,
                            std::chrono::system_clock::time_point now) {
    ValueFileLoad load;
    // Counts every record passed to insert, including ones before a later damage, and becomes
    // load.items.
    std::size_t handed = 0;
    auto counted = [&](ValueRecord&& r) {
        ++handed;
        insert(std::move(r));
    };
    try {
        const FileText header = ReadRegularFile(file);
        switch (header.outcome) {
        // Nothing is inserted and nothing is moved aside.
        case ReadOutcome::Missing: return load;
        case ReadOutcome::NotRegular:
            load.state = ValueFileState::NotRegular;
            load.problem = header.error;
            break;
        case ReadOutcome::Unreadable:
            load.state = ValueFileState::Unreadable;
            load.problem = header.error;
            break;
        case ReadOutcome::Ok: {
            load.state = ValueFileState::Loaded;
            const IniText ini(header.text);
            const Header h = ReadHeader(ini);
            // Version -1 is neither 0 nor 1 and continues to the companion with no header limit.
            if (h.version < 0) Damage(load, "unreadable header");

            if (h.version == 0) {
                // ItemCount 3 with sections Item1 and Item3 inserts two items and reports "2 of 3
                // items found"; a missing Key or Value reads as empty.
                const auto numbers = ini.NumberedSections("Item", h.itemCount);
                for (std::int64_t n : numbers) {
                    const std::string section = "Item" + std::to_string(n);
                    counted(ValueRecord{ini.Read(section, "Key"), ini.Read(section, "Value"),
                                        ini.ReadBool(section, "Changed"), ini.ReadBool(section, "IsTemplate"), 0.0, std::nullopt});
                }
                if (static_cast<std::int64_t>(numbers.size()) != h.itemCount)
                    Damage(load, std::to_string(numbers.size()) + " of " + std::to_string(h.itemCount) + " items found");
                break;
            }
            // Version 1, or a header that cannot be believed: the companion holds the data.
            const FileText str = ReadRegularFile(Companion(file));
            if (str.outcome != ReadOutcome::Ok) {
                Damage(load, "companion " + Companion(file).filename().string() + ": " +
                                 (str.outcome == ReadOutcome::Missing ? std::string("missing") : str.error));
                break;
            }
            // An unreadable header leaves the companion limited only by its own trailer.
            const auto headerLimit = h.version == 1 ? std::optional<std::int64_t>(h.itemCount) : std::nullopt;
            auto stamped = [&](ValueRecord&& r) {
                // counted increments handed only after this, so handed + 1 is the ordinal this
                // record takes.
                ApplyStamp(ini, handed + 1, r);
                counted(std::move(r));
            };
            const CompanionRead r = ReadCompanion(str.text, headerLimit, stamped);
            if (r.skippedLines) Damage(load, std::to_string(r.skippedLines) + " unreadable lines skipped");
            if (r.badTrailer) Damage(load, "unreadable item count at the end of the companion");
            if (h.version == 1) {
                if (r.trailerCount && *r.trailerCount != h.itemCount)
                    Damage(load, "header and companion are from different saves (" + std::to_string(h.itemCount) +
                                     " and " + std::to_string(*r.trailerCount) + " items)");
                // Header 5 and trailer 4 with four items read report different saves but no
                // shortfall, since the trailer's 4 is expected.
                const std::int64_t expected = r.trailerCount.value_or(h.itemCount);
                if (static_cast<std::int64_t>(r.items) < expected)
                    Damage(load, std::to_string(r.items) + " of " + std::to_string(expected) + " items found");
            }
            if (r.moreAfterLimit) Damage(load, "the companion holds more items than its count");
            break;
        }
        }
    } catch (const std::exception& e) {
        // Records already handed to insert stay inserted; the load is only marked Damaged.
        Damage(load, e.what());
    } catch (...) {
        Damage(load, "unexpected failure");
    }
    load.items = handed;
    // A partly loaded damaged file is moved aside too, so the next save cannot overwrite what
    // remains.
    if (load.state != ValueFileState::Loaded && load.state != ValueFileState::Missing) KeepAside(file, now, load);
    return load;
}

} // namespace zk
