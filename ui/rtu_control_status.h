#pragma once
// The station status word of the RTU control window: which of its bits the operator sees,
// and how the window's command follower names the command status values it logs.
#include <string>
#include <vector>

namespace zk {

// The texts of the set bits of `statusText` for a station of `siteType` ("M500" has its own
// table), the recording or KPL state first. A text that is no number gives {"(none)"}.
std::vector<std::string> DecodeStationStatus(const std::string& statusText, const std::string& siteType);

// " - OK", " - FAILED", ... for the command status values the log shows; empty for others.
std::string CommandStatusSuffix(int status);

} // namespace zk
