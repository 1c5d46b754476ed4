/*
 * Follows the bytes of one HTTP connection through the phases Idle, Head, Body and back to Idle,
 * or from Head to Upgraded. It judges each arrival before the HTTP library keeps it. Feed collects
 * the head up to its blank line and reads its Content-Length, Transfer-Encoding and Upgrade
 * headers in HeadComplete, then counts the declared body down without keeping it. Check compares
 * tick counts with the request and idle limits. A refusal stores its reason, which Reason returns.
 */
#include "frontends/web/web_limits.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/clock.h"

namespace zk {

namespace {

std::string Lower(std::string_view text) {
    std::string s(text);
    // The char goes through unsigned char so bytes above 0x7F are valid arguments to tolower.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

} // namespace

const char* RequestVerdictName(RequestVerdict verdict) {
    switch (verdict) {
    case RequestVerdict::Ok: return "Ok";
    case RequestVerdict::TooLarge: return "TooLarge";
    case RequestVerdict::Malformed: return "Malformed";
    case RequestVerdict::TooSlow: return "TooSlow";
    case RequestVerdict::Idle: return "Idle";
    case RequestVerdict::Upgraded: return "Upgraded";
    case RequestVerdict::HeadMethod: return "HeadMethod";
    }
    // For a verdict outside the enum.
    return "?";
}

RequestVerdict TRequestWatch::Refuse(RequestVerdict verdict, std::string reason) {
    reason_ = std::move(reason);
    return verdict;
}

RequestVerdict TRequestWatch::Feed(std::string_view bytes, std::uint32_t now) {
    // One arrival may hold the end of one request and the start of the next, so each pass hands
    // the rest to the current phase until no bytes are left.
    while (!bytes.empty()) {
        switch (phase_) {
        case Phase::Upgraded: return RequestVerdict::Upgraded;
        case Phase::Idle:
            // Blank lines between requests are allowed before a request line.
            if (bytes.front() == '\r' || bytes.front() == '\n') {
                bytes.remove_prefix(1);
                continue;
            }
            phase_ = Phase::Head;
            // The request's time limit runs from its first byte that is not a blank line.
            requestStart_ = now;
            head_.clear();
            break;
        case Phase::Head: {
            const std::size_t before = head_.size();
            // head_ never grows past maxHeaderBytes + 4, room for a full head and its blank line.
            // With a limit of 16'384 and 16'000 bytes kept, at most 388 more are copied.
            const std::size_t take = std::min(bytes.size(), limits_.maxHeaderBytes + 4 - std::min(before, limits_.maxHeaderBytes + 4));
            head_.append(bytes.substr(0, take));
            // The end may straddle two arrivals: look a little before the new bytes.
            const std::size_t from = before >= 3 ? before - 3 : 0;
            const std::size_t end = head_.find("\r\n\r\n", from);
            if (end == std::string::npos) {
                if (head_.size() > limits_.maxHeaderBytes)
                    return Refuse(RequestVerdict::TooLarge, "The request's headers are larger than " +
                                                                std::to_string(limits_.maxHeaderBytes) + " bytes");
                bytes.remove_prefix(take);
                continue;
            }
            // A head of exactly maxHeaderBytes, blank line included, is accepted. One byte more is
            // refused.
            if (end + 4 > limits_.maxHeaderBytes)
                return Refuse(RequestVerdict::TooLarge,
                              "The request's headers are larger than " + std::to_string(limits_.maxHeaderBytes) + " bytes");
            // Only the new bytes up to the blank line are consumed. What follows belongs to the
            // body or the next request and is cut from head_.
            bytes.remove_prefix(end + 4 - before);
            head_.resize(end + 4);
            if (const RequestVerdict v = HeadComplete(now); v != RequestVerdict::Ok) return v;
            break;
        }
        case Phase::Body: {
            const std::size_t take = std::min(bytes.size(), bodyLeft_);
            // Body bytes are only counted, never kept.
            bodyLeft_ -= take;
            bytes.remove_prefix(take);
            if (bodyLeft_ == 0) {
                phase_ = Phase::Idle;
                idleSince_ = now;
            }
            break;
        }
        }
    }
    return phase_ == Phase::Upgraded ? RequestVerdict::Upgraded : RequestVerdict::Ok;
}

RequestVerdict TRequestWatch::HeadComplete(std::uint32_t now) {
    // Checked on the request line alone, before any header is read.
    if (head_.rfind("HEAD ", 0) == 0) return Refuse(RequestVerdict::HeadMethod, "HEAD is not served; use GET");
    std::size_t length = 0;
    bool sawLength = false, upgrade = false;
    std::size_t pos = head_.find("\r\n");
    // Walks the header lines after the request line. The loop ends at the last CRLF, which ends
    // the head.
    while (pos != std::string::npos && pos + 2 < head_.size()) {
        const std::size_t next = head_.find("\r\n", pos + 2);
        const std::string_view line(head_.data() + pos + 2, (next == std::string::npos ? head_.size() : next) - pos - 2);
        pos = next;
        const std::size_t colon = line.find(':');
        // A line without a colon is skipped, not refused.
        if (colon == std::string_view::npos) continue;
        const std::string name = Lower(Trim(line.substr(0, colon)));
        const std::string_view value = Trim(line.substr(colon + 1));
        if (name == "content-length") {
            std::size_t n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // An empty, signed or partly numeric value such as "12abc" is refused, and so is one
            // too large for size_t. A repeated Content-Length is refused only when its number
            // differs.
            if (ec != std::errc() || end != value.data() + value.size() || (sawLength && n != length))
                return Refuse(RequestVerdict::Malformed, "The request's Content-Length is not a number");
            length = n;
            sawLength = true;
        } else if (name == "transfer-encoding") {
            // A chunked body has no size to check before it is kept.
            return Refuse(RequestVerdict::Malformed, "Request bodies must be sent with a Content-Length");
        } else if (name == "upgrade" && Lower(value) == "websocket") {
            upgrade = true;
        }
    }
    // The declared size is refused before a byte of the body arrives. An upgrade request is
    // checked too.
    if (length > limits_.maxBodyBytes)
        return Refuse(RequestVerdict::TooLarge,
                      "The request's body is larger than " + std::to_string(limits_.maxBodyBytes) + " bytes");
    if (upgrade) {
        phase_ = Phase::Upgraded;
        return RequestVerdict::Upgraded;
    }
    // A finished head is released, since idle connections may stay open a long time.
    head_.clear();
    head_.shrink_to_fit();
    bodyLeft_ = length;
    // A request without a body returns to Idle at once and starts the idle clock.
    if (length == 0) {
        phase_ = Phase::Idle;
        idleSince_ = now;
    } else {
        phase_ = Phase::Body;
    }
    return RequestVerdict::Ok;
}

RequestVerdict TRequestWatch::Check(std::uint32_t now) const {
    switch (phase_) {
    case Phase::Upgraded: return RequestVerdict::Upgraded;
    // Idle time counts from construction or from the end of the last request.
    case Phase::Idle: return TicksSince(idleSince_, now) >= limits_.idleTimeoutMs ? RequestVerdict::Idle : RequestVerdict::Ok;
    case Phase::Head:
    case Phase::Body:
        return TicksSince(requestStart_, now) >= limits_.requestTimeoutMs ? RequestVerdict::TooSlow : RequestVerdict::Ok;
    }
    return RequestVerdict::Ok;
}

} // namespace zk
