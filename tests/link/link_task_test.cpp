// Link operations as tasks: they suspend where they would wait, go on only when their time
// has come, bytes have arrived or the port aborts, and hand results and failures up.
#include "platform/clock.h"
#include "tests/support/null_port.h"
#include "tests/support/run_task.h"
#include "transport/com_hlr.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zk {
namespace {

// A handler whose operations are written the way link operations are: steps and waits.
class StepHlr final : public TComHlr {
public:
    // Both pointer arguments are null and only the fake clock is given, so the tests drive the
    // handler entirely through Rx pushes, clock advances and Continue.
    StepHlr(const TComSetup& setup, FakeClock& clock)
        : TComHlr(nullptr, setup, "COM1", nullptr, HlrTime{&clock}) {}
    ~StepHlr() override { DetachPort(); }

    std::vector<std::string> steps;

    TLinkTask<std::int32_t> PauseTwice(std::uint32_t ms) {
        steps.push_back("start");
        co_await Pause(ms);
        steps.push_back("after first");
        co_await Pause(ms);
        steps.push_back("after second");
        co_return 7;
    }
    TLinkTask<bool> ByteWithin(std::uint32_t ms) {
        co_await InputWithin(ms);
        co_return DataWaiting();
    }
    // Reads up to three digits, one per wait, building a decimal number. A wait that ends without
    // a byte stops the loop with what was read so far.
    TLinkTask<std::int32_t> NestedBytes(std::uint32_t ms) {
        std::int32_t got = 0;
        for (int i = 0; i < 3; ++i) {
            const bool byte = co_await ByteWithin(ms);
            if (!byte) break;
            std::uint8_t c = 0;
            ReadPort(&c, 1);
            got = got * 10 + (c - '0');
        }
        co_return got;
    }
    TLinkTask<std::int32_t> Throws() {
        co_await Pause(5);
        throw std::runtime_error("line gone");
    }
    // Never completes; it shows that a new Begin displaces an operation that is still running.
    TLinkTask<std::int32_t> Forever() {
        for (;;) co_await Pause(1000);
    }
};

TComSetup Record() {
    TComSetup s;
    s.PortType = kPortRadio;
    s.Baud = 9600;
    return s;
}

struct LinkTasks : ::testing::Test {
    // The clock is declared before the handler, so it exists when the handler takes its reference
    // and outlives the handler on teardown.
    FakeClock clock;
    StepHlr hlr{Record(), clock};
};

TEST_F(LinkTasks, APauseEndsExactlyWhenItsTimeHasComeAndNotBefore) {
    const std::uint32_t op = hlr.Begin(hlr.PauseTwice(500));
    EXPECT_TRUE(hlr.Busy());
    EXPECT_EQ(hlr.steps, (std::vector<std::string>{"start"}));
    // At 499 ms the first pause is not yet due, so Continue leaves the steps untouched; one more
    // millisecond ends it.
    clock.Advance(std::chrono::milliseconds(499));
    hlr.Continue();
    EXPECT_EQ(hlr.steps.size(), 1u);
    clock.Advance(std::chrono::milliseconds(1));
    hlr.Continue();
    EXPECT_EQ(hlr.steps.back(), "after first");
    // While the operation is still running, its number yields no result.
    EXPECT_FALSE(hlr.TakeResult(op));
    clock.Advance(std::chrono::milliseconds(500));
    hlr.Continue();
    EXPECT_FALSE(hlr.Busy());
    EXPECT_EQ(hlr.TakeResult(op), 7);
    EXPECT_FALSE(hlr.TakeResult(op)) << "a result is given once";
}

TEST_F(LinkTasks, BytesEndAnInputWaitAtOnceAndANestedTaskHandsItsAnswerUp) {
    const std::uint32_t op = hlr.Begin(hlr.NestedBytes(1000));
    const std::uint8_t one[] = {'4'};
    // A pushed byte makes the handler due at once, without the clock moving.
    hlr.Rx.Push(one);
    EXPECT_TRUE(hlr.Due());
    hlr.Continue();
    EXPECT_TRUE(hlr.Busy());
    const std::uint8_t two[] = {'2', '9'};
    // Both remaining digits are waiting, so one Continue reads them and ends the task: 0 becomes
    // 4, then 42, then 429.
    hlr.Rx.Push(two);
    hlr.Continue();
    EXPECT_FALSE(hlr.Busy());
    EXPECT_EQ(hlr.TakeResult(op), 429);
}

TEST_F(LinkTasks, AnInputWaitThatRunsOutEndsWithoutBytes) {
    const std::uint32_t op = hlr.Begin(hlr.NestedBytes(300));
    // The first wait ends with no byte after 300 ms, the loop breaks and the result is the
    // starting 0.
    clock.Advance(std::chrono::milliseconds(300));
    hlr.Continue();
    EXPECT_EQ(hlr.TakeResult(op), 0);
}

TEST_F(LinkTasks, AnAbortEndsEveryWaitAtOnce) {
    const std::uint32_t op = hlr.Begin(hlr.PauseTwice(60000));
    // With both pauses set to a minute, nothing is due until the abort.
    EXPECT_FALSE(hlr.Due());
    hlr.SetAbort(true);
    EXPECT_TRUE(hlr.Due());
    hlr.Continue();
    // Both pauses are over at once: the abort ends the second before it begins.
    EXPECT_EQ(hlr.TakeResult(op), 7);
}

TEST_F(LinkTasks, AnExceptionEndsTheOperationWithAPortExceptionLineAndNoCrash) {
    struct Lines : TRLPInfo {
        std::vector<std::string> lines;
        void Trace(const std::string& t) override { lines.push_back(t); }
    } info;
    // The trace goes to a local object, so the pointer is cleared at the end before the fixture's
    // handler outlives it.
    hlr.SetInfo(&info);
    const std::uint32_t op = hlr.Begin(hlr.Throws());
    clock.Advance(std::chrono::milliseconds(5));
    hlr.Continue();
    // The thrown exception becomes the result -1 and a trace line instead of escaping from
    // Continue.
    EXPECT_EQ(hlr.TakeResult(op), -1);
    ASSERT_FALSE(info.lines.empty());
    EXPECT_EQ(info.lines.back(), "Port exception : line gone");
    hlr.SetInfo(nullptr);
}

TEST_F(LinkTasks, ANewOperationReplacesOneThatNeverEndsAndTheOldNumberGetsNothing) {
    const std::uint32_t first = hlr.Begin(hlr.Forever());
    // PauseTwice(0) finishes here without any Continue, since its result is taken straight after
    // Begin.
    const std::uint32_t second = hlr.Begin(hlr.PauseTwice(0));
    EXPECT_FALSE(hlr.TakeResult(first));
    EXPECT_EQ(hlr.TakeResult(second), 7);
}

// The tests' driver passes exactly the time the waits ask for, and a wait for bytes that
// never come ends at its time.
TEST_F(LinkTasks, RunToEndPassesTheTimeTheWaitsAskFor) {
    const std::uint32_t start = clock.TickCount();
    // Two 250 ms pauses move the clock by 500. The byte wait then runs out after its 100 ms,
    // ending at 600 with the result 0.
    EXPECT_EQ(test::RunToEnd(hlr, hlr.PauseTwice(250), test::OnClock(clock)), 7);
    EXPECT_EQ(clock.TickCount() - start, 500u);
    EXPECT_EQ(test::RunToEnd(hlr, hlr.NestedBytes(100), test::OnClock(clock)), 0);
    EXPECT_EQ(clock.TickCount() - start, 600u);
}

TEST_F(LinkTasks, AnyResultRunsAsAnOperation) {
    // AsOperation adapts a bool task to an operation result, so true comes back as 1.
    const std::uint32_t op = hlr.Begin(AsOperation(hlr.ByteWithin(100)));
    const std::uint8_t one[] = {'1'};
    hlr.Rx.Push(one);
    hlr.Continue();
    EXPECT_EQ(hlr.TakeResult(op), 1);
}

} // namespace
} // namespace zk
