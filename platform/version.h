#pragma once
// --version for every program: one version text, the project's version from CMake.
#include <cstdio>
#include <cstring>

#ifndef ZK_VERSION_TEXT
#define ZK_VERSION_TEXT "unknown"
#endif

namespace zk {

// Prints "<program> <version>" and answers true when the first argument is --version.
inline bool PrintVersionIfAsked(int argc, char** argv, const char* program) {
    if (argc < 2 || std::strcmp(argv[1], "--version") != 0) return false;
    std::printf("%s %s\n", program, ZK_VERSION_TEXT);
    return true;
}

} // namespace zk
