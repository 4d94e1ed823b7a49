// The task runner's threads: a row whose handler outlasted its time-out is
// not run again beside it, and the stop waits (within its bound) for the
// handlers under way, joins them and starts nothing after.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/db.hpp"
#include "tasker/tasker.hpp"
#include "test_support.hpp"

namespace {

namespace db = framework::db;
using namespace std::chrono_literals;
using testing_support::Gate;

// Each test opens a temporary database as "default" and closes it afterwards, while the runner is
// local to the test that stops it.
class TaskRunnerStopTest : public ::testing::Test {
protected:
    void SetUp() override {
        tasker::RegisterTaskModel();
        ASSERT_TRUE(testing_support::OpenTempDatabase(home_.path()));
    }
    void TearDown() override { db::UnregisterDatabase("default"); }

    int64_t InsertRow(const std::string& topic, int64_t timeoutMs, int64_t retries) {
        tasker::Task t;
        t.Topic = topic;
        t.Status = "pending";
        t.Timeout = timeoutMs;
        t.Retry = retries;
        t.Input = "{}";
        EXPECT_TRUE(t.Publish());
        // The id exists only once Publish has stored the row.
        return t.Id;
    }
    std::string StatusOf(int64_t id) {
        // A failed query and a missing row both give "", which equals no real status.
        auto status = db::Scalar("SELECT status FROM task WHERE id = ?", {id});
        return status ? status->AsText() : "";
    }

    testing_support::TempHome home_;
};

TEST_F(TaskRunnerStopTest, ARowIsNotRunAgainWhileItsLateHandlerStillRuns) {
    tasker::TaskRunner runner(std::make_shared<framework::SystemClock>());
    Gate gate;
    auto handler = [&](const std::string&, uint64_t) {
        gate.Pass();
        return framework::Status{};
    };
    // The handler cannot end before the gate opens, so its time-out passes.
    const int64_t id = InsertRow("Late", 20, 3);
    // The step gives up after 20 ms with the handler still held at the gate, so it counts 0
    // successes and the row goes to retry.
    auto first = runner.Consume("Late", handler, 1);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 0);
    EXPECT_EQ(StatusOf(id), "retry");
    // The list follows the handler and not the row's status, which already reads retry here.
    EXPECT_EQ(runner.RunningRows(), std::vector<int64_t>{id});

    // A limit of 10 leaves room for the row, so the 0 can only come from the handler still
    // running.
    auto beside = runner.Consume("Late", handler, 10);
    ASSERT_TRUE(beside);
    EXPECT_EQ(*beside, 0) << "the retry waits for the late handler";
    EXPECT_EQ(gate.Arrived(), 1);
    EXPECT_EQ(StatusOf(id), "retry");

    gate.Open();
    // An open gate does not yet mean an ended handler; the row can be claimed only once the runner
    // has let go of it.
    ASSERT_TRUE(testing_support::WaitFor([&] { return runner.RunningRows().empty(); }));
    auto after = runner.Consume("Late", handler, 10);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, 1) << "once it ended the row runs again";
    EXPECT_EQ(gate.Arrived(), 2);
    EXPECT_EQ(StatusOf(id), "success");
}

TEST_F(TaskRunnerStopTest, StopWaitsForTheHandlersWithinItsBoundAndStartsNothingAfter) {
    tasker::TaskRunner runner(std::make_shared<framework::SystemClock>());
    Gate gate;
    std::atomic<int> handlers{0};
    auto handler = [&](const std::string&, uint64_t) {
        ++handlers;
        gate.Pass();
        return framework::Status{};
    };
    // The job is due only at midnight on 1 January; it gives the scheduler something to hold, so
    // that the stop has a running scheduler to end.
    ASSERT_TRUE(runner.Scheduler().Add("Idle", "0 0 0 1 1 *", [] {}));
    runner.Scheduler().Start();
    const int64_t id = InsertRow("Stop", 60000, 3);
    InsertRow("Stop", 60000, 3);
    framework::Result<int> step = 0;
    // Consume blocks until its handler ends, so it needs a thread of its own; step may be read
    // only after the join.
    std::thread stepThread([&] { step = runner.Consume("Stop", handler, 1); });
    // Without this wait the stop could come before the claim and find no handler under way.
    ASSERT_TRUE(gate.WaitArrived(1));

    EXPECT_FALSE(runner.Stop(0ms)) << "a handler is still under way at the bound";
    EXPECT_FALSE(runner.Scheduler().Running());
    // After a stop the step returns an error and not a count of 0, so a caller can tell a stopped
    // runner from an empty queue.
    auto refused = runner.Consume("Stop", handler, 10);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, framework::ErrorKind::Unavailable);

    gate.Open();
    // The 20 s are an upper bound: the call returns as soon as the held handler has ended.
    EXPECT_TRUE(runner.Stop(20s));
    stepThread.join();
    ASSERT_TRUE(step);
    EXPECT_EQ(*step, 1);
    EXPECT_EQ(StatusOf(id), "success") << "the handler under way finished and its outcome was stored";
    EXPECT_TRUE(runner.RunningRows().empty());
    EXPECT_TRUE(runner.Stop(0ms));
    EXPECT_EQ(handlers, 1) << "the second row was never started";
}

}  // namespace
