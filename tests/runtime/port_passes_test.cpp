// The port's passes: one at a time, wake-ups that count once, the processing lock, and a
// port on its own executor carrying out a poll against the station simulator.
#include "tests/runtime/port_station.h"

#include "dialogue/port_passes.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

namespace zk::test {
namespace {

using namespace std::chrono_literals;

// Waits (in real time) for work another thread is known to be doing.
template <typename P> bool Eventually(P done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class Gate {
public:
    void Open() {
        std::lock_guard l(m_);
        open_ = true;
        cv_.notify_all();
    }
    void Wait() {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

TEST(PortPasses, APassCalledWhileOneRunsDoesNotRunAlongside) {
    Gate inside, release;
    std::atomic<int> calls{0};
    RecordingSink trace;
    TPortPasses passes(
        [&] {
            if (++calls == 1) {
                inside.Open();
                release.Wait();
            }
        },
        &trace, [] { return true; });
    std::thread first([&] { passes.CheckMessageandProcess(); });
    inside.Wait();
    EXPECT_FALSE(passes.CheckMessageandProcess());
    EXPECT_TRUE(trace.Has("--> Exiting CheckMessageandProcess - Already True"));
    release.Open();
    first.join();
    EXPECT_EQ(passes.Passes(), 1u);
    EXPECT_TRUE(passes.CheckMessageandProcess());
    EXPECT_EQ(calls.load(), 2);
}

TEST(PortPasses, AFailingPassDoesNotEndThePasses) {
    std::atomic<int> calls{0};
    TPortPasses passes([&] {
        if (++calls == 1) throw std::runtime_error("broken pass");
    });
    passes.CheckMessageandProcess();
    passes.CheckMessageandProcess();
    EXPECT_EQ(passes.Passes(), 2u);
    EXPECT_EQ(calls.load(), 2);
}

// Wake-ups before the pass runs count once: the port's executor gets one pass to run.
TEST(PortPasses, WakeUpsBeforeThePassRunsCountOnce) {
    ManualExecutor executor;
    PortWithStations port(executor.Fake(), "COM7", 7, DemoStations(), {}, {}, &executor);
    port.mon->Start();
    executor.RunPending();
    const std::uint64_t before = port.mon->Worker().Passes();
    port.mon->WakeWorker();
    port.mon->WakeWorker();
    port.mon->WakeWorker();
    executor.RunPending();
    EXPECT_EQ(port.mon->Worker().Passes(), before + 1);
    port.mon->Stop();
}

TEST(SmartCriticalSection, RecursiveOwnerAndTimedOutWaiter) {
    TSmartCriticalSection lock;
    ASSERT_TRUE(lock.TryAcquire(0));
    ASSERT_TRUE(lock.TryAcquire(0)) << "the owner enters again";
    auto other = std::async(std::launch::async, [&] { return lock.TryAcquire(20); });
    EXPECT_FALSE(other.get());
    lock.Release();
    auto still = std::async(std::launch::async, [&] { return lock.TryAcquire(20); });
    EXPECT_FALSE(still.get()) << "one release of two entries keeps the lock";
    lock.Release();
    auto now = std::async(std::launch::async, [&] {
        const bool got = lock.TryAcquire(1000);
        if (got) lock.Release();
        return got;
    });
    EXPECT_TRUE(now.get());
}

TEST(SmartCriticalSection, AWaiterGetsTheLockBeforeTheOwnerTakesItBack) {
    TSmartCriticalSection lock;
    lock.Acquire();
    std::atomic<bool> waiting{false}, got{false};
    std::thread t([&] {
        waiting = true;
        lock.Acquire();
        got = true;
        lock.Release();
    });
    ASSERT_TRUE(Eventually([&] { return waiting.load() && lock.HasNextOwner(); }));
    lock.Release();
    // The old owner asks again at once: the registered waiter goes first.
    lock.Acquire();
    EXPECT_TRUE(got.load());
    lock.Release();
    t.join();
}

// A port whose passes run on its own executor thread, with the station side on another, as
// zkstation would be. Stops both in order when the test ends.
class WorkingPort {
public:
    explicit WorkingPort(FakeClock& clock) : port(clock), station_([this] {
        while (!stop_) {
            port.Pump();
            std::this_thread::sleep_for(1ms);
        }
    }) {
        port.mon->Start();
    }
    ~WorkingPort() {
        port.mon->Stop();
        stop_ = true;
        station_.join();
    }

    PortWithStations port;

private:
    std::atomic<bool> stop_{false};
    std::thread station_;
};

// The port's own executor carries out a queued poll: Enqueue wakes it, the data-arrived
// notice of the handler wakes it again, and the timer's wake-ups drive the time-outs.
TEST(PortWorker, EnqueueWakesTheWorkerWhichCarriesOutThePoll) {
    FakeClock clock;
    WorkingPort working(clock);
    PortWithStations& port = working.port;
    port.Enqueue(mtPollCurrent, "ST1", "POLL,ST1,CURRENT");
    EXPECT_TRUE(Eventually([&] {
        port.mon->WakeWorker();   // the monitor's timer
        return port.Control("POLL,ST1,CURRENT") == "1";
    }));
    EXPECT_NE(port.Data("ST1.STAGE"), "<none>");
    EXPECT_EQ(port.mon->GetPortInfo("RXCOUNT"), "1");
}

// Requests queued one behind the other follow each other without waiting for the monitor's
// one-second timer: a finished dialogue wakes the worker for the next request of the station
// it holds, and dropping a held station wakes it for the next station. Here the test thread
// is the timer, and it ticks exactly once: when the hold of the first station has run out.
TEST(PortWorker, QueuedRequestsFollowEachOtherWithoutWaitingForTheTimer) {
    FakeClock clock;
    WorkingPort working(clock);
    PortWithStations& port = working.port;
    port.Enqueue(mtPollCurrent, "ST1", "POLL,ST1,CURRENT");
    port.Enqueue(mtPollCurrent, "ST2", "POLL,ST2,CURRENT");
    port.Enqueue(mtPollCurrent, "ST1", "POLL,ST1,CURRENT,AGAIN");
    EXPECT_TRUE(Eventually([&] {
        return port.Control("POLL,ST1,CURRENT") == "1" && port.Control("POLL,ST1,CURRENT,AGAIN") == "1";
    }));
    // ST1 stays connected for the port's hold time; ST2 waits for it.
    EXPECT_EQ(port.Control("POLL,ST2,CURRENT"), "8");
    clock.Advance(std::chrono::milliseconds(port.mon->PortSetup.AutoConnectHold + 1));
    port.mon->WakeWorker();
    EXPECT_TRUE(Eventually([&] { return port.Control("POLL,ST2,CURRENT") == "1"; }))
        << port.Control("POLL,ST2,CURRENT");
}

} // namespace
} // namespace zk::test
