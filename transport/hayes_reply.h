#pragma once
// The result lines of a Hayes modem, read byte by byte. A line begins only after a LF (so
// the command the modem echoes before its "\r\n" answer never forms one) and ends at CR;
// at most kMaxLine characters of it are kept, so a line of noise without CR costs nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zk {

enum class HayesResult : std::uint8_t {
    Ok,          // "OK", or a CONNECT with a rate
    Busy,        // "BUSY" or "ERROR": this try is over, the next may follow
    NoDialtone,  // "NO DIALTONE"
    NoCarrier,   // "NO CARRIER"
    BadConnect,  // "CONNECT " followed by no number ("CONNECT FAST")
};

std::string_view HayesResultName(HayesResult r);

struct HayesVerdict {
    HayesResult Result = HayesResult::Ok;
    std::uint32_t Rate = 0;   // the CONNECT rate; 300 for a bare CONNECT; 0 otherwise
    std::string Line;
    bool operator==(const HayesVerdict&) const = default;
};

// Judges one complete result line; nothing for a line that is no result (RING, echo, noise).
std::optional<HayesVerdict> JudgeHayesLine(std::string_view line);

class THayesReplyReader {
public:
    static constexpr std::size_t kMaxLine = 32;

    // Forgets any line begun; the next line needs a LF again.
    void Reset();
    // Feeds one received byte (bit 7 is dropped). A verdict when it completes a result line.
    std::optional<HayesVerdict> Feed(std::uint8_t byte);

private:
    std::string line_;
    bool afterLf_ = false;
    bool inLine_ = false;
};

} // namespace zk
