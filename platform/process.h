#pragma once
// Starting helper programs (the setup server, the data store) without waiting for them.
#include <string>
#include <string_view>
#include <vector>

namespace zk {

// Initial window state asked of the started program; every caller asks for Minimized.
// Programs on this platform have no window state to set, so it is advisory.
enum class ShowState { Normal, Minimized, Hidden };

// Splits a command line into arguments: blanks separate, double quotes group ("" inside
// quotes is one quote).
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// Starts the program detached: in its own session and process group, not waited for, and
// never left behind as a zombie of this process. Returns whether the program was started
// (false when it cannot be found or executed).
bool RunProgram(std::string_view commandLine, ShowState show = ShowState::Minimized);

} // namespace zk
