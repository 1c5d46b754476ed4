#pragma once
// Keeps a flood from taking the status log. A hostile peer can make the server write a line
// per frame, connection or command, megabytes a minute, and the rotated log then covers
// seconds and the lines that explain the start are gone. Lines of one kind (the first words,
// numbers folded, so "Remote 10.0.0.7 ..." and "Remote 10.0.0.9 ..." are one kind) are
// written up to a number per minute, all kinds together up to a larger one; what is left out
// is counted and said in one line per kind once the minute is over.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zk {

class LogFloodLimit {
public:
    static constexpr std::size_t kLinesPerKind = 60;
    static constexpr std::size_t kLinesInAll = 600;
    static constexpr std::uint32_t kWindowMs = 60'000;
    // Kinds remembered in one window; past it every new kind counts as one "other" kind, so
    // the limiter's own memory stays bounded too.
    static constexpr std::size_t kMaxKinds = 256;

    struct Verdict {
        std::vector<std::string> before;  // summaries of what the last window left out
        bool write = true;                // whether the line itself is written
    };
    Verdict Admit(const std::string& text, std::uint32_t nowTicks);

    // The kind a line counts under.
    static std::string KindOf(const std::string& text);
    std::uint64_t LeftOut() const { return leftOut_; }

private:
    struct Kind {
        std::size_t written = 0;
        std::size_t leftOut = 0;
        std::string sample;  // the first line left out
    };
    std::vector<std::string> CloseWindow();

    bool started_ = false;
    std::uint32_t windowStart_ = 0;
    std::size_t written_ = 0;
    std::map<std::string, Kind> kinds_;
    std::uint64_t leftOut_ = 0;
};

} // namespace zk
