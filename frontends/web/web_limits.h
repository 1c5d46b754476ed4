#pragma once
// What the web console allows one connection, and the watch over a connection's bytes that
// enforces it before the HTTP library buffers them. The library reads a whole request into
// memory and knows no time limits, so every connection is watched here: the request line and
// headers are counted up to their end, a declared body larger than the limit is refused before
// a byte of it is kept, and a request that does not complete in time, or a kept-alive
// connection that stays silent, is ended. Plain logic on tick counts: the server feeds it the
// bytes as they arrive and asks it once a second.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zk {

struct TWebLimits {
    std::size_t maxHeaderBytes = 16 * 1024;       // request line and headers
    std::size_t maxBodyBytes = 64 * 1024;         // a POST's body (logins, commands)
    std::uint32_t requestTimeoutMs = 10'000;      // from a request's first byte to its last
    std::uint32_t idleTimeoutMs = 60'000;         // a kept-alive connection without a request
    int maxConnections = 200;
    std::size_t maxWebSocketMessageBytes = 64 * 1024;
    // A WebSocket client whose unsent bytes reach this gets nothing more until they drain.
    std::size_t webSocketBacklogBytes = 256 * 1024;
};

enum class RequestVerdict {
    Ok,          // carry on
    TooLarge,    // 413
    Malformed,   // 400: a framing the watch cannot follow (so neither may the library)
    TooSlow,     // 408
    Idle,        // close quietly
    Upgraded,    // a WebSocket took the connection over: no longer watched
    HeadMethod,  // 405 without a body: the library would answer HEAD with one, which a
                 // kept-alive client then reads as the start of the next answer
};
const char* RequestVerdictName(RequestVerdict verdict);

class TRequestWatch {
public:
    TRequestWatch(const TWebLimits& limits, std::uint32_t now) : limits_(limits), idleSince_(now) {}

    // Bytes that arrived on the connection, before the library sees them.
    RequestVerdict Feed(std::string_view bytes, std::uint32_t now);
    // The time limits.
    RequestVerdict Check(std::uint32_t now) const;
    // Why the last refusal, for the error answer.
    const std::string& Reason() const { return reason_; }
    bool InRequest() const { return phase_ != Phase::Idle; }

private:
    enum class Phase { Idle, Head, Body, Upgraded };
    RequestVerdict HeadComplete(std::uint32_t now);
    RequestVerdict Refuse(RequestVerdict verdict, std::string reason);

    const TWebLimits& limits_;
    Phase phase_ = Phase::Idle;
    std::string head_;               // the head so far (bounded by maxHeaderBytes)
    std::size_t bodyLeft_ = 0;
    std::uint32_t requestStart_ = 0;
    std::uint32_t idleSince_;
    std::string reason_;
};

} // namespace zk
