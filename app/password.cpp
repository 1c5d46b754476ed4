#include "app/password.h"

#include <crypt.h>

#include <memory>

#include "app/access_level.h"

namespace zk {

namespace {
constexpr std::size_t kMaxEnciphered = 29;  // 30 deciphered, one of them the ':' end mark
}

PasswordForm StoredPasswordForm(std::string_view stored) {
    return !stored.empty() && stored.front() == '$' ? PasswordForm::Hash : PasswordForm::Enciphered;
}

bool VerifyPassword(std::string_view stored, std::string_view typed) {
    if (typed.find('\0') != std::string_view::npos) return false;
    if (StoredPasswordForm(stored) == PasswordForm::Enciphered)
        return ConstantTimeEquals(DecipherStoredValue(stored), typed);
    if (stored.find('\0') != std::string_view::npos) return false;
    // crypt_data is large (tens of kilobytes): on the heap, not the main thread's stack.
    auto data = std::make_unique<crypt_data>();
    const std::string phrase(typed);
    const std::string setting(stored);
    const char* hashed = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
    // A damaged or unknown hash makes crypt fail (null, or a "*" failure token): no match.
    if (!hashed || hashed[0] == '*') return false;
    return ConstantTimeEquals(hashed, stored);
}

std::optional<std::string> HashPassword(std::string_view password) {
    if (password.find('\0') != std::string_view::npos) return std::nullopt;
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes given: libcrypt takes them from the system's random source.
    if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt)) return std::nullopt;
    auto data = std::make_unique<crypt_data>();
    const std::string phrase(password);
    const char* hashed = crypt_rn(phrase.c_str(), salt, data.get(), sizeof(crypt_data));
    if (!hashed || hashed[0] == '*') return std::nullopt;
    return std::string(hashed);
}

std::optional<std::string> EncipherPassword(std::string_view password) {
    if (password.size() > kMaxEnciphered || password.find(':') != std::string_view::npos ||
        password.find('\0') != std::string_view::npos)
        return std::nullopt;
    return EncipherText(password);
}

} // namespace zk
