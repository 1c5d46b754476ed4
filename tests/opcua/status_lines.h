/*
 * Collects every status line a server under test posts, under one mutex so posting threads and the
 * checking test thread can share it; lines stay in arrival order and are never removed.
 */
#pragma once
// The status lines a server under test posted, from any thread.
#include <mutex>
#include <string>
#include <vector>

#include "core/status_sink.h"

namespace zk::test {

class Lines final : public IStatusSink {
public:
    void PostStatus(const std::string& text) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(text);
    }
    bool Has(const std::string& part) const {
        std::lock_guard lock(mutex_);
        for (const std::string& l : lines_)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> All() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    // Mutable so the const readers Has and All can still lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace zk::test
