// The seams an unattended site relies on: the bus a program chooses (--system, ZKRTU_BUS) and
// the journal priorities of status lines when stderr is the journal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "app/status_log.h"
#include "platform/qt/bus_choice.h"

namespace zk {
namespace {

// Sets or clears an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    // Only the pointer to the name is kept, so the name must outlive the guard; every use here
    // passes a string literal. An absent value unsets the variable rather than setting it to an
    // empty string.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    // If the variable did not exist before, old_ stays empty and the variable is removed again
    // rather than left holding a test's value.
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(BusChoice, OptionThenEnvironmentThenSession) {
    struct Case {
        QStringList args;
        std::optional<std::string> env;
        BusKind expected;
    };
    // The table fixes the precedence: a command-line option beats ZKRTU_BUS, which beats the
    // session default. The environment value is matched after trimming and regardless of case.
    // When both options are given, System results even against a session environment.
    const Case cases[] = {
        {{}, std::nullopt, BusKind::Session},
        {{"--headless"}, std::nullopt, BusKind::Session},
        {{"--system"}, std::nullopt, BusKind::System},
        {{}, "system", BusKind::System},
        {{}, " SYSTEM ", BusKind::System},
        {{}, "session", BusKind::Session},
        {{}, "nonsense", BusKind::Session},    // an unknown value counts as unset
        {{"--session"}, "system", BusKind::Session},
        {{"--system", "--session"}, "session", BusKind::System},
    };
    // A fresh guard per case restores the variable before the next case sets its own.
    for (const Case& c : cases) {
        ScopedEnv env("ZKRTU_BUS", c.env);
        EXPECT_EQ(ChooseBus(c.args), c.expected) << c.args.join(' ').toStdString() << " / " << c.env.value_or("(unset)");
    }
}

TEST(BusChoice, AProgramsOwnOptionWinsOverTheEnvironment) {
    ScopedEnv env("ZKRTU_BUS", "system");
    // The overload taking an optional bus uses a present value as is and falls back to ZKRTU_BUS
    // only when it is empty.
    EXPECT_EQ(ChooseBus(std::optional(BusKind::Session)), BusKind::Session);
    EXPECT_EQ(ChooseBus(std::nullopt), BusKind::System);
}

TEST(BusChoice, ArgvSkipsTheProgramName) {
    ScopedEnv env("ZKRTU_BUS", std::nullopt);
    char program[] = "--system";    // a program path is never taken for an option
    char headless[] = "--headless";
    char* argv[] = {program, headless};
    // Only entries after argv[0] are scanned, so the flag is ignored in the program slot and
    // counts in the next one.
    EXPECT_EQ(ChooseBus(2, argv), BusKind::Session);
    char system[] = "--system";
    char* argv2[] = {program, system};
    EXPECT_EQ(ChooseBus(2, argv2), BusKind::System);
}

TEST(JournalPriority, ByTheWordingOfTheLine) {
    // The numbers are syslog priorities: 3 for error wording ("Cannot open", "error", "failed")
    // and 4 for warning wording ("not answering", "not executed", "Warning"). The rest of these
    // lines get 6, the empty one included.
    const std::pair<const char*, int> cases[] = {
        {"Running headless: no windows are shown", 6},
        {"COM1 opened at 9600 baud", 6},
        {"Cannot open COM2: Permission denied", 3},
        {"Setup server error: no answer", 3},
        {"Import failed", 3},
        {"Station ST1 not answering", 4},
        {"Command ST1 not executed: action code \"POLL\" is not 10, 11 or 12", 4},
        {"Warning: the clock was not set", 4},
        {"", 6},
    };
    for (const auto& [text, priority] : cases) EXPECT_EQ(StatusLinePriority(text), priority) << text;
}

// Points stderr at a file for the test's lifetime.
class StderrToFile {
public:
    explicit StderrToFile(const std::string& path) {
        // Buffered stderr output is flushed first so it goes to the old destination, and fd 2 is
        // duplicated so the destructor can put it back.
        std::fflush(stderr);
        saved_ = ::dup(2);
        std::FILE* f = std::freopen(path.c_str(), "w", stderr);
        EXPECT_NE(f, nullptr);
    }
    ~StderrToFile() {
        // Flushing before dup2 sends what the test wrote into the file, not to the restored
        // stream.
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }

private:
    int saved_ = -1;
};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(JournalPriority, StderrIsTheJournalOnlyWhenJournalStreamNamesIt) {
    const std::string path = ::testing::TempDir() + "zk-journal-stderr.txt";
    StderrToFile redirect(path);
    struct stat st {};
    // After the redirect, fd 2 is the temp file, so its device and inode form the only value
    // JOURNAL_STREAM may carry to match.
    ASSERT_EQ(::fstat(2, &st), 0);
    const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    {
        ScopedEnv env("JOURNAL_STREAM", std::nullopt);
        EXPECT_FALSE(StderrIsJournal());
    }
    {
        // Inherited from a parent whose stderr was the journal, while ours goes elsewhere.
        ScopedEnv env("JOURNAL_STREAM", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1));
        EXPECT_FALSE(StderrIsJournal());
    }
    {
        ScopedEnv env("JOURNAL_STREAM", "garbage");
        EXPECT_FALSE(StderrIsJournal());
    }
    // Declared after the redirect, this guard is destroyed first, so the environment is restored
    // before stderr is.
    ScopedEnv env("JOURNAL_STREAM", mine);
    EXPECT_TRUE(StderrIsJournal());
}

TEST(JournalPriority, JournalLinesCarryThePrefixAndTheFileStaysPlain) {
    const std::string err = ::testing::TempDir() + "zk-journal-lines.txt";
    const std::string folder = ::testing::TempDir() + "zk-journal-log";
    // The folder is removed so that the log file holds only this test's two lines.
    std::filesystem::remove_all(folder);
    {
        // The block ends before anything is read, so the log and the redirect are destroyed first
        // and their output reaches both files.
        StderrToFile redirect(err);
        StatusLogFile::Options options;
        options.journalPrefix = true;
        StatusLogFile log(options);
        log.SetFolder(folder);
        log.WriteLine("2026-12-13 05:00:00    Cannot open COM2.");
        log.WriteLine("2026-12-13 05:00:01    COM1 opened.");
    }
    // On stderr each line carries its priority in angle brackets, taken from its wording; the file
    // copy has none.
    EXPECT_EQ(ReadAll(err), "<3>2026-12-13 05:00:00    Cannot open COM2.\n<6>2026-12-13 05:00:01    COM1 opened.\n");
    EXPECT_EQ(ReadAll(folder + "/zkrtu.log"), "2026-12-13 05:00:00    Cannot open COM2.\n2026-12-13 05:00:01    COM1 opened.\n");
}

} // namespace
} // namespace zk
