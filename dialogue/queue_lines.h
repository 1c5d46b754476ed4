#pragma once
// The request queue's display lines, as the monitor window's queue page and COMINFO's
// MESSAGE page show them. The queue changes them under its own lock, so a client that reads
// them right after a poke sees the request it poked.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dialogue/rtu_msg_que.h"

namespace zk {

// The queue's display lines, changed under the queue lock on any thread and read on any.
class TQueueLines final : public IQueueDisplay {
public:
    void InsertLine(int index, const std::string& text) override;
    void DeleteLine(int index) override;
    void ResetLines(const std::vector<std::string>& lines) override;
    // The lines when they changed since the last call.
    std::optional<std::vector<std::string>> TakeChanged();
    std::vector<std::string> Lines() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    bool changed_ = true;
};

// The lines joined as a page text, one "\r\n" after each.
std::string JoinPageLines(const std::vector<std::string>& lines);

} // namespace zk
