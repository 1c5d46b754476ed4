#include "platform/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zk {
namespace {

TEST(RunProgram, SplitsCommandLines) {
    EXPECT_EQ(SplitCommandLine(R"(  prog  "a b" c""d "say ""hi""" )"),
              (std::vector<std::string>{"prog", "a b", "cd", "say \"hi\""}));
    EXPECT_TRUE(SplitCommandLine("   ").empty());
}

TEST(RunProgram, ReportsWhetherTheProgramStarted) {
    EXPECT_TRUE(RunProgram("true"));
    EXPECT_FALSE(RunProgram("/nonexistent/zk-no-such-program --flag"));
    EXPECT_FALSE(RunProgram(""));
    // Nothing is left for this process to reap: no child at all remains.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// Reads what a started program wrote to `path`, waiting for the file to be complete (the
// program writes it under another name and renames it).
std::string ReadWhenWritten(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
        std::ifstream in(path);
        if (in) {
            std::stringstream s;
            s << in.rdbuf();
            return s.str();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

TEST(RunProgram, StartsInItsOwnSessionHoldingOnlyTheStandardStreams) {
    char dir[] = "/tmp/zk-process-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/out";
    // Descriptors of ours without close-on-exec: the program must not get them either.
    std::vector<int> leaky;
    for (int i = 0; i < 3; ++i) leaky.push_back(::open("/dev/null", O_RDONLY));
    ASSERT_EQ(std::count(leaky.begin(), leaky.end(), -1), 0);
    // The started shell reports its session id and the descriptors it holds (its own
    // directory listing aside).
    const std::string cmd = "/bin/sh -c \"read a b c d e sid rest < /proc/self/stat; "
                            "echo $sid $(ls /proc/$$/fd) > " + out + ".tmp; mv " + out + ".tmp " + out + "\"";
    ASSERT_TRUE(RunProgram(cmd));
    for (const int fd : leaky) ::close(fd);
    const std::string text = ReadWhenWritten(out);
    std::filesystem::remove_all(dir);
    std::istringstream words(text);
    long sid = 0;
    ASSERT_TRUE(words >> sid) << text;
    EXPECT_NE(sid, static_cast<long>(::getsid(0)));
    std::vector<int> held;
    for (int fd; words >> fd;) held.push_back(fd);
    // 0-2 and the pipe the shell opened itself for $(ls).
    ASSERT_GE(held.size(), 3U) << text;
    EXPECT_EQ(std::vector<int>(held.begin(), held.begin() + 3), (std::vector<int>{0, 1, 2})) << text;
    EXPECT_LE(held.size(), 4U) << text;
}

} // namespace
} // namespace zk
