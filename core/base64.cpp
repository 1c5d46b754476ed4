#include "core/base64.h"

namespace zk {
std::string Base64Encode(std::string_view) { return {}; }
std::optional<std::string> Base64Decode(std::string_view) { return std::nullopt; }
} // namespace zk
