/*
 * Keeps each page as a deque behind one mutex shared by both pages; pushing an oldest-first batch
 * to the front one line at a time leaves the newest line first.
 */
#include "dialogue/port_pages.h"

namespace zk {

void TPortPages::Add(TPortPage page, const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    std::lock_guard lock(mutex_);
    auto& p = pages_[static_cast<int>(page)];
    for (const std::string& line : lines) p.push_front(line);
    // Checked once per batch: at 640 or more lines the oldest are cut, leaving 511, e.g. 639 lines
    // plus 3 added leaves 511.
    if (p.size() >= kTrimAt) p.resize(kKeepBelow - 1);
}

std::vector<std::string> TPortPages::Lines(TPortPage page) const {
    std::lock_guard lock(mutex_);
    const auto& p = pages_[static_cast<int>(page)];
    return {p.begin(), p.end()};
}

std::string TPortPages::Text(TPortPage page) const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const std::string& line : pages_[static_cast<int>(page)]) text += line + "\r\n";
    return text;
}

} // namespace zk
