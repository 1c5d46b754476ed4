#pragma once
// Stored user passwords. The suite's tools keep them enciphered (DecipherText), and stores
// written by them must keep working; passwords set with zkusers are kept as salted crypt(3)
// hashes instead (yescrypt), which a copy of the registry file does not give away.
//
// The two forms are told apart by the first character: a hash starts with '$' ("$y$..."),
// which an enciphered password only does when its first typed character is the byte 0x98,
// not a character anybody types.
#include <optional>
#include <string>
#include <string_view>

namespace zk {

enum class PasswordForm { Enciphered, Hash };

PasswordForm StoredPasswordForm(std::string_view stored);

// Whether `typed` is the password `stored` keeps, in either form; compared in constant time.
bool VerifyPassword(std::string_view stored, std::string_view typed);

// A new yescrypt hash with a random salt; nullopt when the password cannot be hashed (it
// holds a NUL byte) or the system refuses.
std::optional<std::string> HashPassword(std::string_view password);

// The suite's enciphered form; nullopt for a password it cannot hold: one with ':' (the end
// of the secret part), a NUL byte, or more than 29 characters (only 30 are deciphered).
std::optional<std::string> EncipherPassword(std::string_view password);

} // namespace zk
