#pragma once
// The status and error pages of one port: its stamped lines, newest first, kept once for
// everybody who reads them (COMINFO's STATUS and ERROR, the monitor window). Bounded as the
// window's memos always were: at kTrimAt lines the oldest go until fewer than kKeepBelow
// remain, so a port that talks for years holds a few hundred lines per page.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace zk {

enum class TPortPage { Status = 0, Error = 1 };

class TPortPages final {
public:
    static constexpr std::size_t kTrimAt = 640;
    static constexpr std::size_t kKeepBelow = 512;

    // `lines` oldest first, already stamped; any thread.
    void Add(TPortPage page, const std::vector<std::string>& lines);
    // Newest first.
    std::vector<std::string> Lines(TPortPage page) const;
    // The page as COMINFO gives it: every line followed by "\r\n".
    std::string Text(TPortPage page) const;

private:
    mutable std::mutex mutex_;
    std::deque<std::string> pages_[2];
};

} // namespace zk
