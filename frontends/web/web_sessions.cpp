/*
 * Makes random hex secrets with the kernel's getrandom, compares secrets in constant time, and
 * keeps sessions in a map keyed by cookie token that forget a session once idleMs_ ticks pass
 * without use. Open first forgets expired sessions, then drops the one used longest ago if the map
 * is full. Find notes each use, and CsrfMatches goes through Find, so a CSRF check also counts as
 * use.
 */
#include "frontends/web/web_sessions.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "platform/clock.h"

namespace zk {

std::string RandomHex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    std::size_t got = 0;
    // getrandom may hand back fewer bytes than asked, so this loops until all arrive, retries on
    // EINTR and returns empty on any other error so that Open can refuse.
    while (got < bytes) {
        const ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {};
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes * 2);
    for (unsigned char b : raw) {
        // Each byte becomes two digits, high nibble first: 0xA7 gives "a7", so 16 bytes give 32
        // characters.
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text;
}

bool SameSecret(const std::string& a, const std::string& b) {
    // Texts of unequal length return at once, and two empty texts never match.
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char diff = 0;
    // The OR of the XORs stays zero only if every byte pair is equal, and the loop always runs the
    // full length.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

const char* WebRightsName(WebRights rights) { return rights == WebRights::Operator ? "operator" : "read-only"; }

bool TWebSessions::Expired(const TWebSession& s, std::uint32_t now) const { return TicksSince(s.lastUsed, now) >= idleMs_; }

std::optional<TWebSession> TWebSessions::Open(const std::string& user, WebRights rights) {
    TWebSession s;
    s.token = RandomHex(16);
    s.csrf = RandomHex(16);
    if (s.token.empty() || s.csrf.empty()) return std::nullopt;
    s.user = user;
    s.rights = rights;
    s.lastUsed = clock_.TickCount();
    Expire();
    // Runs after Expire, so only live sessions count toward the cap; the entry with the largest
    // TicksSince from the new session's tick is the one used longest ago.
    if (sessions_.size() >= kMaxSessions) {
        auto oldest = sessions_.begin();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
            if (TicksSince(it->second.lastUsed, s.lastUsed) > TicksSince(oldest->second.lastUsed, s.lastUsed)) oldest = it;
        sessions_.erase(oldest);
    }
    sessions_[s.token] = s;
    return s;
}

std::optional<TWebSession> TWebSessions::Find(const std::string& token) {
    if (token.empty()) return std::nullopt;
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return std::nullopt;
    const std::uint32_t now = clock_.TickCount();
    // An expired session is erased here on lookup as well as in Expire.
    if (Expired(it->second, now)) {
        sessions_.erase(it);
        return std::nullopt;
    }
    it->second.lastUsed = now;
    return it->second;
}

bool TWebSessions::CsrfMatches(const std::string& token, const std::string& csrf) {
    const std::optional<TWebSession> s = Find(token);
    return s && SameSecret(s->csrf, csrf);
}

void TWebSessions::Close(const std::string& token) { sessions_.erase(token); }

void TWebSessions::Expire() {
    const std::uint32_t now = clock_.TickCount();
    std::erase_if(sessions_, [&](const auto& s) { return Expired(s.second, now); });
}

} // namespace zk
