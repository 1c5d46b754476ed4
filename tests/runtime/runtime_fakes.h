#pragma once
// The runtime tests' setup server: the shared in-memory one, station records writable.
#include "tests/support/memory_setup_server.h"

namespace zk::test {

using MemorySetup = MemorySetupServer;

} // namespace zk::test
