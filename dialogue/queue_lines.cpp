/*
 * Keeps the display lines under a mutex, with a changed flag that every edit sets and TakeChanged
 * clears, so a reader copies the lines only after an edit.
 */
#include "dialogue/queue_lines.h"

namespace zk {

void TQueueLines::InsertLine(int index, const std::string& text) {
    std::lock_guard lock(mutex_);
    // An index that is negative or past the end appends the line.
    if (index < 0 || index > static_cast<int>(lines_.size())) index = static_cast<int>(lines_.size());
    lines_.insert(lines_.begin() + index, text);
    changed_ = true;
}

void TQueueLines::DeleteLine(int index) {
    std::lock_guard lock(mutex_);
    if (index < 0 || index >= static_cast<int>(lines_.size())) return;
    lines_.erase(lines_.begin() + index);
    changed_ = true;
}

void TQueueLines::ResetLines(const std::vector<std::string>& lines) {
    std::lock_guard lock(mutex_);
    lines_ = lines;
    changed_ = true;
}

std::optional<std::vector<std::string>> TQueueLines::TakeChanged() {
    std::lock_guard lock(mutex_);
    // The flag starts set, so the first call returns the lines even when there are none.
    if (!changed_) return std::nullopt;
    changed_ = false;
    return lines_;
}

std::vector<std::string> TQueueLines::Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string JoinPageLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

} // namespace zk
