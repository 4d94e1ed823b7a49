// The background pool and the thread group: delayed work runs when the pool's
// clock says so (a FakeClock moved by the test), never more tasks at once than
// the bound, workers beyond the kept ones end after the idle span, and a stop
// drops what has not begun, waits for what runs and joins every thread.
#include "framework/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::WaitFor;

// What the tasks of one test did, in order.
struct PoolTrace {
    std::mutex mutex;
    std::vector<std::string> done;
    void Add(std::string what) {
        std::lock_guard lock(mutex);
        done.push_back(std::move(what));
    }
    std::vector<std::string> Done() {
        std::lock_guard lock(mutex);
        return done;
    }
};

// A gate the tasks wait at until the test opens it.
struct PoolGate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
    void Wait() {
        std::unique_lock lock(mutex);
        ++waiting;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        --waiting;
    }
    void Open() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    int Waiting() {
        std::lock_guard lock(mutex);
        return waiting;
    }
};

TEST(WorkerPool, DelayedTasksRunWhenThePoolsClockReachesTheirTime) {
    auto clock = std::make_shared<framework::FakeClock>(1'700'000'000);
    // One worker, so that tasks due together end in the order they ran.
    framework::WorkerPool pool(clock, 1);
    PoolTrace trace;
    struct Row {
        const char* name;
        std::chrono::seconds delay;
    };
    const Row rows[] = {
        {"mail fetch after a send", 15s},
        {"Sent re-read after a delivery", 5s},
        {"contact re-import after a change", 20s},
        {"at once", 0s},
    };
    for (const auto& row : rows) ASSERT_TRUE(pool.RunAfter(row.delay, [&trace, name = row.name] { trace.Add(name); }));
    pool.WaitIdle();
    EXPECT_EQ(trace.Done(), std::vector<std::string>{"at once"});
    EXPECT_EQ(pool.Delayed(), 3u);

    struct Step {
        const char* name;
        std::chrono::seconds advance;
        std::vector<std::string> done;
    };
    const Step steps[] = {
        {"one second short of the first", 4s, {"at once"}},
        {"the first is due", 1s, {"at once", "Sent re-read after a delivery"}},
        {"past two at once, in the order of their time",
         20s,
         {"at once", "Sent re-read after a delivery", "mail fetch after a send", "contact re-import after a change"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        clock->Advance(step.advance);
        pool.WaitIdle();
        EXPECT_EQ(trace.Done(), step.done);
    }
    EXPECT_EQ(pool.Delayed(), 0u);
}

TEST(WorkerPool, NeverRunsMoreTasksAtOnceThanItsBound) {
    framework::WorkerPool pool(std::make_shared<framework::FakeClock>(), 3);
    PoolGate gate;
    std::atomic<int> running{0}, most{0};
    for (int i = 0; i < 10; ++i) {
        pool.Run([&] {
            int now = ++running;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            gate.Wait();
            --running;
        });
    }
    ASSERT_TRUE(WaitFor([&] { return gate.Waiting() == 3; }));
    gate.Open();
    pool.WaitIdle();
    EXPECT_EQ(most.load(), 3);
    EXPECT_EQ(running.load(), 0);
}

TEST(WorkerPool, TaskThatThrowsEndsOnlyItself) {
    framework::WorkerPool pool(nullptr, 1);
    PoolTrace trace;
    pool.Run([] { throw std::runtime_error("boom"); });
    pool.Run([&] { trace.Add("after"); });
    pool.WaitIdle();
    EXPECT_EQ(trace.Done(), std::vector<std::string>{"after"});
}

TEST(WorkerPool, StopDropsWhatHasNotBegunAndWaitsForWhatRuns) {
    auto clock = std::make_shared<framework::FakeClock>();
    framework::WorkerPool pool(clock, 1);
    PoolTrace trace;
    std::atomic<bool> sawStop{false};
    PoolGate started;
    pool.Run([&] {
        trace.Add("running");
        // Holds the only worker until the stop comes.
        started.Open();
        while (!pool.StopToken().stop_requested()) clock->SleepFor(1h, pool.StopToken());
        sawStop = true;
        trace.Add("ended after the stop");
    });
    pool.Run([&] { trace.Add("queued"); });
    pool.RunAfter(5s, [&] { trace.Add("delayed"); });
    started.Wait();
    pool.Stop();
    EXPECT_TRUE(sawStop);
    EXPECT_EQ(trace.Done(), (std::vector<std::string>{"running", "ended after the stop"}));
    EXPECT_FALSE(pool.Run([&] { trace.Add("after the stop"); }));
    EXPECT_FALSE(pool.RunAfter(1s, [&] { trace.Add("after the stop"); }));
    clock->Advance(1h);
    pool.Stop();
    EXPECT_EQ(trace.Done().size(), 2u);
}

// The HTTP server's pool: a worker is made only when none is free, and after
// a burst the workers beyond the kept ones end once they have waited the idle
// span on the pool's clock without a task.
TEST(WorkerPool, WorkersBeyondTheKeptOnesEndAfterTheIdleSpan) {
    auto clock = std::make_shared<framework::FakeClock>(1'700'000'000);
    framework::WorkerPool pool(clock, framework::WorkerPool::Limits{4, 1, 10s});
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pool.Run([] {}));
        pool.WaitIdle();
    }
    EXPECT_EQ(pool.Threads(), 1u) << "one free worker takes one task after another";

    PoolGate gate;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Run([&] { gate.Wait(); }));
    ASSERT_TRUE(WaitFor([&] { return gate.Waiting() == 4; }));
    EXPECT_EQ(pool.Threads(), 4u);
    gate.Open();
    pool.WaitIdle();
    ASSERT_TRUE(WaitFor([&] { return clock->Sleepers() == 4; })) << "every idle worker waits on the pool's clock";

    clock->Advance(9s);
    EXPECT_EQ(pool.Threads(), 4u);
    clock->Advance(1s);
    // The kept worker may still be leaving its wait on the clock when the
    // others have ended.
    ASSERT_TRUE(WaitFor([&] { return pool.Threads() == 1u && clock->Sleepers() == 0u; }))
        << "the kept worker waits for work alone, not for the clock";

    PoolTrace trace;
    ASSERT_TRUE(pool.Run([&] { trace.Add("after the burst"); }));
    pool.WaitIdle();
    EXPECT_EQ(trace.Done(), std::vector<std::string>{"after the burst"});
    EXPECT_EQ(pool.Threads(), 1u);
    pool.Stop();
    EXPECT_EQ(pool.Threads(), 0u);
}

TEST(ThreadGroup, StopRaisesTheTokenAndJoinsEveryThread) {
    framework::ThreadGroup group;
    PoolTrace trace;
    for (const char* name : {"hub", "request worker"}) {
        ASSERT_TRUE(group.Spawn([&trace, name](std::stop_token stop) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            cv.wait(lock, stop, [] { return false; });
            trace.Add(name);
        }));
    }
    // A thread that ends on its own is joined by the next spawn.
    ASSERT_TRUE(group.Spawn([](std::stop_token) {}));
    ASSERT_TRUE(WaitFor([&] { return group.Running() == 2; }));
    EXPECT_TRUE(trace.Done().empty());

    group.Stop();
    EXPECT_EQ(group.Running(), 0u);
    EXPECT_EQ(trace.Done().size(), 2u);
    EXPECT_FALSE(group.Spawn([&](std::stop_token) { trace.Add("late"); }));
    EXPECT_EQ(trace.Done().size(), 2u);
}

}  // namespace
