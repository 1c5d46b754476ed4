/*
 * Limits log lines per kind and in total within fixed one-minute windows. Admit opens a new window
 * only when a line arrives after the old one ends. CloseWindow turns that window's left-out counts
 * into summary lines, which come back with that verdict.
 */
#include "app/log_flood_limit.h"

#include <cctype>

namespace zk {

namespace {
constexpr std::size_t kKindWords = 3;
constexpr std::size_t kSampleBytes = 160;
const char* const kOtherKind = "\x01other";
} // namespace

std::string LogFloodLimit::KindOf(const std::string& text) {
    std::string kind;
    std::size_t words = 0;
    bool inDigits = false;
    for (char c : text) {
        if (c == ' ') {
            if (kind.empty() || kind.back() == ' ') continue;
            if (++words == kKindWords) break;
            kind += ' ';
            inDigits = false;
            continue;
        }
        if (std::isdigit(static_cast<unsigned char>(c))) {
            if (!inDigits) kind += '#';
            inDigits = true;
            continue;
        }
        inDigits = false;
        kind += c;
        if (kind.size() >= 64) break;
    }
    return kind;
}

std::vector<std::string> LogFloodLimit::CloseWindow() {
    std::vector<std::string> out;
    for (const auto& [key, kind] : kinds_) {
        if (kind.leftOut == 0) continue;
        std::string sample = kind.sample.size() > kSampleBytes ? kind.sample.substr(0, kSampleBytes) + "..." : kind.sample;
        out.push_back("Log: " + std::to_string(kind.leftOut) + (kind.leftOut == 1 ? " line" : " lines") +
                      " like \"" + sample + "\" left out in the last minute (too many of the kind)");
    }
    kinds_.clear();
    written_ = 0;
    return out;
}

LogFloodLimit::Verdict LogFloodLimit::Admit(const std::string& text, std::uint32_t nowTicks) {
    Verdict verdict;
    // Unsigned subtraction keeps the window test right across tick wraparound. Summaries of a
    // finished window wait until the next line arrives.
    if (!started_ || nowTicks - windowStart_ >= kWindowMs) {
        if (started_) verdict.before = CloseWindow();
        started_ = true;
        windowStart_ = nowTicks;
    }
    std::string key = KindOf(text);
    if (!kinds_.count(key) && kinds_.size() >= kMaxKinds) key = kOtherKind;
    Kind& kind = kinds_[key];
    if (kind.written < kLinesPerKind && written_ < kLinesInAll) {
        ++kind.written;
        ++written_;
        return verdict;
    }
    // Only the first left-out line of a kind is kept as its sample. leftOut_ keeps counting across
    // windows and is never cleared here.
    if (kind.leftOut++ == 0) kind.sample = text;
    ++leftOut_;
    verdict.write = false;
    return verdict;
}

} // namespace zk
