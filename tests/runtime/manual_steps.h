#pragma once
// Moving a port runtime whose passes run on a ManualExecutor until a command has ended.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/tag_database.h"
#include "dialogue/mon_info.h"
#include "platform/executor.h"

namespace zk::test {

// The runtime of `port` with its passes as tasks of `executor`, for server "ZKRTU".
inline TMonInfoConfig ManualPortConfig(const std::string& port, ISetupServer& setup, TZKDataBase& data,
                                       TZKDataBase& control, ManualExecutor& executor) {
    TMonInfoConfig c;
    c.PortName = port;
    c.Setup = &setup;
    c.Defaults.Now = SecondsNow(executor.Clock());
    c.Server.MasterID = "ZKRTU";
    c.Data = &data;
    c.Control = &control;
    c.Executor = &executor;
    return c;
}

// Advances in 10 ms steps until the command's item in `control` has its final status ("1"
// or "2"); the simulated time that took, in ms, or -1 when it had not ended by `limitMs`.
inline std::int64_t RunUntilDone(ManualExecutor& executor, TZKDataBase& control, const std::string& command,
                                 std::int64_t limitMs = 120'000) {
    const std::uint32_t start = executor.Clock().TickCount();
    for (std::int64_t t = 0; t < limitMs; t += 10) {
        executor.AdvanceTime(std::chrono::milliseconds(10));
        std::string s;
        if (control.ReadValue(command, s) && (s == "1" || s == "2")) return executor.Clock().TickCount() - start;
    }
    return -1;
}

} // namespace zk::test
