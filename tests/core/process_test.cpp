#include "platform/process.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

TEST(RunProgram, StartsInItsOwnSession) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The started shell reports its session id through the inherited pipe.
    const std::string cmd = "/bin/sh -c \"read a b c d e sid rest < /proc/self/stat; echo $sid >&" +
                            std::to_string(fds[1]) + "\"";
    ASSERT_TRUE(RunProgram(cmd));
    ::close(fds[1]);
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ASSERT_FALSE(out.empty());
    EXPECT_NE(std::stol(out), static_cast<long>(::getsid(0)));
}

} // namespace
} // namespace zk
