#include "app/status_log.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>

namespace zk {

std::string FormatStatusLine(const std::string& text, std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line(stamp);
    line += "    ";
    line += text;
    line += '.';
    return line;
}

StatusLogFile::StatusLogFile() : StatusLogFile(Options{}) {}

StatusLogFile::StatusLogFile(Options options) : options_(std::move(options)) {}

void StatusLogFile::SetFolder(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    folder_.clear();
    if (folder.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (std::filesystem::is_directory(folder, ec)) folder_ = folder;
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
    if (options_.toStderr) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }
    if (folder_.empty()) return;
    RotateLocked();
    std::ofstream out(folder_ / (options_.name + ".log"), std::ios::app);
    if (out) out << line << '\n';
}

void StatusLogFile::RotateLocked() {
    const auto current = folder_ / (options_.name + ".log");
    std::error_code ec;
    const auto size = std::filesystem::file_size(current, ec);
    if (ec || size < options_.maxBytes) return;
    auto numbered = [&](int n) { return folder_ / (options_.name + ".log." + std::to_string(n)); };
    std::filesystem::remove(numbered(options_.keep), ec);
    for (int n = options_.keep - 1; n >= 1; --n) std::filesystem::rename(numbered(n), numbered(n + 1), ec);
    std::filesystem::rename(current, numbered(1), ec);
}

} // namespace zk
