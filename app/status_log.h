#pragma once
// Status lines for an unattended server: every line the status window shows also goes to
// stderr and to a size-rotated file in the log folder, so a server without a desktop can be
// followed with tail -f.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/log_flood_limit.h"
#include "core/status_sink.h"

namespace zk {

class IClock;

// "yyyy-mm-dd hh:mm:ss    text." in local time: the form of every status line.
std::string FormatStatusLine(const std::string& text, std::chrono::system_clock::time_point when);

// The syslog priority journald should give a status line: 3 (err) for a failure, 4 (warning)
// for a line that reports something not working as it should, 6 (info) otherwise. Status
// lines carry no kind of their own; their wording tells ("cannot", "failed", "error", ...).
int StatusLinePriority(const std::string& text);

// True when stderr is the journal's stream ($JOURNAL_STREAM names stderr's device and inode,
// as systemd sets it for a unit with StandardError=journal).
bool StderrIsJournal();

// Appends formatted status lines to stderr (optional) and to <folder>/<name>.log. When the file
// grows beyond the size limit it becomes <name>.log.1 (older ones shift up, the oldest of
// `keep` is dropped). Thread-safe. A file that cannot be opened only loses the file copy.
//
// A flood cannot take the log: lines are held to LogFloodLimit (stderr and file alike; the
// status window still shows every line), and the first `startLines` lines of the run are
// also kept in <folder>/<name>-start.log, which no rotation touches, so the start-up lines
// stay however much is written after them.
class StatusLogFile final : public IStatusSink {
public:
    struct Options {
        std::string name = "zkrtu";
        std::uintmax_t maxBytes = 1024 * 1024;
        int keep = 5;
        bool toStderr = true;
        // Each stderr line starts with the "<N>" priority prefix journald reads; the file
        // copy stays plain. Default: when stderr is the journal.
        bool journalPrefix = StderrIsJournal();
        std::size_t startLines = 300;
        bool floodLimit = true;
        // The flood limit's minute; null: the system clock.
        const IClock* clock = nullptr;
    };
    StatusLogFile();
    explicit StatusLogFile(Options options);

    // Starts writing into `folder` (created when missing); empty stops the file copy.
    void SetFolder(const std::filesystem::path& folder);
    std::filesystem::path FilePath() const;

    // Takes the text of a status line (without time stamp) and writes the formatted line.
    void PostStatus(const std::string& text) override;
    // Writes an already formatted line.
    void WriteLine(const std::string& line);
    std::filesystem::path StartFilePath() const;
    // Lines the flood limit left out so far.
    std::uint64_t LeftOut() const;

private:
    void RotateLocked();
    void WriteLocked(const std::string& line);
    void AppendStartLocked(const std::string& line);

    Options options_;
    mutable std::mutex mutex_;
    std::filesystem::path folder_;
    LogFloodLimit flood_;
    std::vector<std::string> startLines_;
};

} // namespace zk
