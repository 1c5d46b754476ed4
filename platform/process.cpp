#include "platform/process.h"

namespace zk {
std::vector<std::string> SplitCommandLine(std::string_view) { return {}; }
bool RunProgram(std::string_view, ShowState) { return false; }
} // namespace zk
