#pragma once
// The web console's logged-in sessions: a random token in the cookie, a second random token
// the page must send with every POST (a page of another site cannot read it, so it cannot
// forge a command), and an end after a time without use. Tokens come from the kernel's
// random source; they are compared in constant time.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace zk {

class IClock;

// `bytes` random bytes as lower-case hex; empty when the kernel gave none.
std::string RandomHex(std::size_t bytes);
// Compares without leaking where two texts first differ.
bool SameSecret(const std::string& a, const std::string& b);

enum class WebRights { ReadOnly, Operator };
const char* WebRightsName(WebRights rights);   // "read-only", "operator"

struct TWebSession {
    std::string token;   // the cookie
    std::string csrf;
    std::string user;
    WebRights rights = WebRights::ReadOnly;
    std::uint32_t lastUsed = 0;
};

class TWebSessions {
public:
    static constexpr std::uint32_t kDefaultIdleMs = 30 * 60 * 1000;
    // Past this the session used longest ago ends first, so logins cannot grow memory.
    static constexpr std::size_t kMaxSessions = 1000;

    explicit TWebSessions(const IClock& clock, std::uint32_t idleMs = kDefaultIdleMs) : clock_(clock), idleMs_(idleMs) {}

    // None when no random bytes could be had.
    std::optional<TWebSession> Open(const std::string& user, WebRights rights);
    // The session of a cookie token, its use noted; none when unknown or expired.
    std::optional<TWebSession> Find(const std::string& token);
    // Whether `csrf` is the token of the session of `token`.
    bool CsrfMatches(const std::string& token, const std::string& csrf);
    void Close(const std::string& token);
    // Forgets the expired sessions.
    void Expire();
    std::size_t Count() const { return sessions_.size(); }

private:
    bool Expired(const TWebSession& s, std::uint32_t now) const;

    const IClock& clock_;
    std::uint32_t idleMs_;
    std::map<std::string, TWebSession> sessions_;   // by token
};

} // namespace zk
