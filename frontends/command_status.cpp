/*
 * Turns a command status item's value into the word a front end answers with.
 */
#include "frontends/command_status.h"

namespace zk {

const char* CommandStatusWord(const std::string& status) {
    if (status == "10") return "queued";
    if (status == "8") return "sending";
    if (status == "9") return "connecting";
    if (status == "3") return "disconnecting";
    if (status == "1") return "done";
    if (status == "2") return "failed";
    // Matching is exact, so a text such as " 10" or "010" gives null.
    return nullptr;
}

} // namespace zk
