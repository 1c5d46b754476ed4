#pragma once
// Where status lines go. The main window's status window implements it; worker threads and
// headless tools use their own. PostStatus must be safe to call from any thread.
#include <string>

namespace zk {

class IStatusSink {
public:
    virtual ~IStatusSink() = default;
    virtual void PostStatus(const std::string& text) = 0;
};

// Drops every line: for code paths that have nobody to tell.
class NullStatusSink final : public IStatusSink {
public:
    void PostStatus(const std::string&) override {}
};

} // namespace zk
