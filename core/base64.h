#pragma once
// Base64 with the standard alphabet and '=' padding, no line breaks (the .STR companion of
// the saved value file).
#include <optional>
#include <string>
#include <string_view>

namespace zk {

std::string Base64Encode(std::string_view data);
// Appends the encoding of `data` to `out`.
void Base64Append(std::string& out, std::string_view data);
// nullopt when the text is not valid Base64 (bad character, bad length or padding).
std::optional<std::string> Base64Decode(std::string_view text);

} // namespace zk
