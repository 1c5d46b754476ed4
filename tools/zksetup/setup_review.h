#pragma once
// What zksetup tells a reviewer before a setup is stored: the setup's problems with the
// lines they sit on (check), and what an import would change in the store (diff).
#include "core/setup_check.h"
#include "tools/zksetup/setup_file.h"
#include "tools/zksetup/setup_store.h"

#include <ostream>
#include <string>
#include <vector>

namespace zk {

// The records of a setup as the checker takes them; records that do not decode are left out.
TSetupUnderCheck SetupForCheck(const SetupContent& content);

struct SetupCheckCount {
    int Errors = 0;
    int Warnings = 0;
};

// Writes one line per problem, in the order of the lines they sit on: "FILE:LINE: error: [Station ST3] is routed to port COM9, which
// is not defined", the line being the field's when the file gives it, else the section's.
// Without places (a stored setup) the line is left out: "FILE: error: ...".
SetupCheckCount ReportSetupProblems(const std::vector<TSetupProblem>& problems, const std::string& fileName,
                                    const std::vector<SetupFilePlace>* places, std::ostream& out);

// 0 clean, 1 warnings only (2 with `strict`), 2 errors.
int SetupCheckExitCode(const SetupCheckCount& count, bool strict);

// What replacing `stored` by `incoming` changes, one line each, in the order of `incoming`
// then the removed records: "+ [Station ST3]", "- [Port COM4]", "~ [Port COM1] Baud: 9600 -> 19200",
// named values and the user likewise. Empty when nothing changes. Stamps that the file leaves
// to their default ("now") are no change.
std::string DiffSetups(const SetupContent& stored, const SetupContent& incoming,
                       const std::vector<SetupFilePlace>& places);

} // namespace zk
