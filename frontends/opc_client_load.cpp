/*
 * Tells each limit a client reaches once, naming the client and any name it gave.
 */
#include "frontends/opc_client_load.h"

namespace zk::opc {

void TOpcClientLoad::Reached(const std::string& what, std::size_t limit) {
    // Without a notice function nothing is told or remembered; a limit already told stays silent.
    if (!notice_ || !reported_.insert(what).second) return;
    std::string who = "OPC client " + (client_.empty() ? std::string("?") : client_);
    if (!name_.empty()) who += " (" + name_.substr(0, 64) + ")";
    notice_(who + " reached the limit of " + std::to_string(limit) + " " + what +
            "; what goes beyond it is refused with E_OUTOFMEMORY");
}

} // namespace zk::opc
