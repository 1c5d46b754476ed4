/*
 * Formats status lines with a local time stamp, ranks them by wording for journald, and writes
 * them through a mutex-guarded sink. Each line first goes to the start-up copy while it has room.
 * It then passes the flood limit (when on), which may put summary lines ahead of it or hold it
 * back. Admitted lines go to stderr and are appended to the current log file, which is
 * size-rotated before each write. Until SetFolder names a usable folder, only stderr and the
 * in-memory start-up lines get output.
 */
#include "app/status_log.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <system_error>

#include "platform/clock.h"

namespace zk {

std::string FormatStatusLine(const std::string& text, std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    // The stamp is always 19 characters; WriteLine relies on that width plus four spaces to find
    // the text at offset 23.
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line(stamp);
    line += "    ";
    line += text;
    line += '.';
    return line;
}

int StatusLinePriority(const std::string& text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto has = [&](const char* word) { return lower.find(word) != std::string::npos; };
    // Failure words are checked before warning words, so "retry failed" ranks 3, not 4.
    for (const char* word : {"error", "cannot", "can't", "failed", "failure", "refused", "unable"})
        if (has(word)) return 3;
    for (const char* word : {"warning", "not executed", "not answering", "no answer", "timed out", "time-out", "lost", "retry"})
        if (has(word)) return 4;
    return 6;
}

bool StderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    // Unset or empty means stderr is not the journal.
    if (!stream || !*stream) return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat st {};
    if (::fstat(2, &st) != 0) return false;
    // Both the device and the inode must match descriptor 2; a stderr pointing elsewhere fails the
    // match.
    return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

StatusLogFile::StatusLogFile() : StatusLogFile(Options{}) {}

StatusLogFile::StatusLogFile(Options options) : options_(std::move(options)) {}

void StatusLogFile::SetFolder(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    // Cleared first, so a folder that cannot be made leaves the file copy off instead of keeping
    // the old folder.
    folder_.clear();
    if (folder.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!std::filesystem::is_directory(folder, ec)) return;
    folder_ = folder;
    // The start-up lines so far go with the log to its new folder.
    std::ofstream start(folder_ / (options_.name + "-start.log"), std::ios::trunc);
    for (const std::string& line : startLines_) start << line << '\n';
}

std::filesystem::path StatusLogFile::StartFilePath() const {
    std::lock_guard lock(mutex_);
    if (folder_.empty()) return {};
    return folder_ / (options_.name + "-start.log");
}

std::uint64_t StatusLogFile::LeftOut() const {
    std::lock_guard lock(mutex_);
    return flood_.LeftOut();
}

std::filesystem::path StatusLogFile::FilePath() const {
    std::lock_guard lock(mutex_);
    if (folder_.empty()) return {};
    return folder_ / (options_.name + ".log");
}

void StatusLogFile::PostStatus(const std::string& text) {
    WriteLine(FormatStatusLine(text, std::chrono::system_clock::now()));
}

void StatusLogFile::WriteLine(const std::string& line) {
    std::lock_guard lock(mutex_);
    AppendStartLocked(line);
    if (!options_.floodLimit) {
        WriteLocked(line);
        return;
    }
    // The text after the time stamp decides the kind.
    const bool stamped = line.size() > 23 && line.compare(19, 4, "    ") == 0;
    const IClock& clock = options_.clock ? *options_.clock : SystemClock::Instance();
    std::string text = stamped ? line.substr(23) : line;
    if (stamped && !text.empty() && text.back() == '.') text.pop_back();   // the full stop FormatStatusLine added
    // Summary lines the limiter hands back go out before the line itself, stamped with the clock's
    // current wall time.
    const LogFloodLimit::Verdict verdict = flood_.Admit(text, clock.TickCount());
    for (const std::string& summary : verdict.before) WriteLocked(FormatStatusLine(summary, clock.WallNow()));
    if (verdict.write) WriteLocked(line);
}

void StatusLogFile::AppendStartLocked(const std::string& line) {
    // Once startLines lines are held, later lines skip both the vector and the file. Lines are
    // held even with no folder, so SetFolder can write them out.
    if (startLines_.size() >= options_.startLines) return;
    startLines_.push_back(line);
    if (folder_.empty()) return;
    std::ofstream start(folder_ / (options_.name + "-start.log"), std::ios::app);
    if (start) start << line << '\n';
}

void StatusLogFile::WriteLocked(const std::string& line) {
    if (options_.toStderr) {
        if (options_.journalPrefix)
            std::fprintf(stderr, "<%d>%s\n", StatusLinePriority(line), line.c_str());
        else
            std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }
    if (folder_.empty()) return;
    // Rotation is checked before every append, so the file passes maxBytes by at most one line.
    RotateLocked();
    std::ofstream out(folder_ / (options_.name + ".log"), std::ios::app);
    if (out) out << line << '\n';
}

void StatusLogFile::RotateLocked() {
    const auto current = folder_ / (options_.name + ".log");
    std::error_code ec;
    const auto size = std::filesystem::file_size(current, ec);
    // A missing file reports an error and is not rotated.
    if (ec || size < options_.maxBytes) return;
    auto numbered = [&](int n) { return folder_ / (options_.name + ".log." + std::to_string(n)); };
    std::filesystem::remove(numbered(options_.keep), ec);
    // Runs from the top down so no rename lands on a file not yet moved. With keep 5, .log.5 is
    // removed, .log.4 becomes .log.5, and so on down, and finally .log becomes .log.1.
    for (int n = options_.keep - 1; n >= 1; --n) std::filesystem::rename(numbered(n), numbered(n + 1), ec);
    std::filesystem::rename(current, numbered(1), ec);
}

} // namespace zk
