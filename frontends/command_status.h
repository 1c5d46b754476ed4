#pragma once
// The words of a command status item's values, for the front ends that answer with them.
#include <string>

namespace zk {

// "10" queued, "8" sending, "9" connecting, "3" disconnecting, "1" done, "2" failed; null for
// any other text.
const char* CommandStatusWord(const std::string& status);

} // namespace zk
