#pragma once
// A network front end's port that could not be had (taken by another program, an address not
// yet up): tried again every few seconds on the parts' pulse, and the reason told once until
// it changes, so a port taken for days does not fill the status log.
#include <string>

namespace zk {

class ListenRetry {
public:
    static constexpr int kPulsesBetweenTries = 50;   // 10 s at 200 ms a pulse

    // After a failed try: the status line to post ("<what>: <why>; trying again every 10 s"),
    // or empty when it said so already.
    std::string Failed(const std::string& what, const std::string& why) {
        pulsesLeft_ = kPulsesBetweenTries;
        if (why == lastProblem_) return {};
        lastProblem_ = why;
        return what + ": " + why + "; trying again every " + std::to_string(kPulsesBetweenTries / 5) + " s";
    }
    void Succeeded() { lastProblem_.clear(); }
    // One pulse: whether the next try is due.
    bool Due() { return --pulsesLeft_ <= 0; }

private:
    int pulsesLeft_ = 0;
    std::string lastProblem_;
};

} // namespace zk
