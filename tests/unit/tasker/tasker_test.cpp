/*
 * Checks the task queue against a real temporary database: rows are published, claimed by a step,
 * run by a handler and left in a final or retry state. Most steps go straight to the fixture's
 * runner with a lambda as handler; the others go through ProbeTask, which adds the encoding and
 * decoding of the input. A step returns how many runs succeeded, and the tests compare that number
 * with the rows it leaves behind. Handlers may outlive their step after a time-out, so a test must
 * wait for the runner to be idle before it reads late effects or drops what a handler uses.
 */
#include "tasker/tasker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "framework/clock.hpp"
#include "framework/db.hpp"
#include "test_support.hpp"

namespace db = framework::db;
using namespace std::chrono_literals;

namespace {

// A task type whose Exec calls the test's probe with the decoded value.
struct ProbeTask final : tasker::MsgQ {
    std::string Name;
    int64_t Count = 0;
    // Static because the runner decodes into fresh objects made by New, which a test never gets to
    // hold. A probe usually captures the test's locals, so it must be cleared before the next
    // test.
    static inline std::function<framework::Status(const ProbeTask&, uint64_t)> probe;

    int Concurency() const override { return 2; }
    // Without a probe a run simply succeeds.
    framework::Status Exec(uint64_t workerId) override { return probe ? probe(*this, workerId) : framework::Status{}; }
    std::unique_ptr<tasker::MsgQ> New() const override { return std::make_unique<ProbeTask>(); }
    std::string TaskSchedule() const override { return "* * * * * *"; }
    std::string Topic() const override { return "ProbeTask"; }
    nlohmann::ordered_json ToJson() const override { return {{"Name", Name}, {"Count", Count}}; }
    // Absent members keep their defaults, so "{}" decodes to an empty name and a count of 0. A
    // member of the wrong kind makes get throw.
    void FromJson(const nlohmann::json& j) override {
        // Needed because contains is false for anything but an object: without it "[1,2]" would
        // pass as an empty value.
        if (!j.is_object()) throw nlohmann::json::type_error::create(302, "type must be object", &j);
        if (j.contains("Name")) Name = j.at("Name").get<std::string>();
        if (j.contains("Count")) Count = j.at("Count").get<int64_t>();
    }
};

class TaskerTest : public ::testing::Test {
protected:
    void SetUp() override {
        tasker::RegisterTaskModel();
        ASSERT_TRUE(testing_support::OpenTempDatabase(dir_.path()));
    }
    void TearDown() override {
        // Late handlers end and their threads are joined before the next test.
        runner_.WaitIdle();
        // Only after the wait above, since a late handler may still call the probe; the database
        // goes last because such a handler may also read it.
        ProbeTask::probe = nullptr;
        db::UnregisterDatabase("default");
    }

    // The condition is pasted into the SQL as it stands, so pass only literal text. The default
    // "1=1" selects every row, and the order by id puts the oldest row first.
    std::vector<tasker::Task> Rows(const std::string& where = "1=1") {
        auto rows = framework::orm::QueryRecords<tasker::Task>("SELECT * FROM task WHERE " + where + " ORDER BY id");
        EXPECT_TRUE(rows) << rows.error().text;
        return rows ? *rows : std::vector<tasker::Task>{};
    }
    tasker::Task Row(int64_t id) {
        auto rows = Rows("id = " + std::to_string(id));
        EXPECT_EQ(rows.size(), 1u);
        return rows.empty() ? tasker::Task{} : rows.front();
    }
    // Takes any status, so a test can start a row in the middle of its life, for example as
    // running. The time-out is in milliseconds, and retry is the number of runs left.
    int64_t Insert(std::string topic, std::string status, int64_t timeout = 1000, int64_t retry = 3,
                   std::string input = "{}") {
        tasker::Task t;
        t.Topic = std::move(topic);
        t.Status = std::move(status);
        t.Timeout = timeout;
        t.Retry = retry;
        t.Input = std::move(input);
        EXPECT_TRUE(t.Publish());
        return t.Id;
    }
    static tasker::ConsumeFn Ok() {
        return [](const std::string&, uint64_t) { return framework::Status{}; };
    }

    testing_support::TempDir dir_;
    tasker::TaskRunner runner_{std::make_shared<framework::SystemClock>()};
};

TEST_F(TaskerTest, RowLifeCycleFromPublishToSuccess) {
    testing_support::LogCapture log;
    // The claim's time comes from the database's clock: pinned, it is known
    // exactly.
    auto clock = std::make_shared<framework::FakeClock>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // Opens the database again in the same directory, this time on the pinned clock. That clock
    // holds whole seconds, so the comparison with NowUnix below loses no fraction.
    ASSERT_TRUE(testing_support::OpenTempDatabase(dir_.path(), clock));
    ProbeTask task;
    task.Name = "Probe";
    task.Count = 7;
    ASSERT_TRUE(tasker::MsgQPublish(task));
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    const auto published = rows.front();
    EXPECT_EQ(published.Topic, "ProbeTask");
    EXPECT_EQ(published.Status, "pending");
    EXPECT_EQ(published.Timeout, 5000);
    EXPECT_EQ(published.Retry, 3);
    EXPECT_EQ(published.Input, R"({"Name":"Probe","Count":7})");
    EXPECT_EQ(published.WorkerId, 0);
    EXPECT_FALSE(published.Created.empty());
    EXPECT_FALSE(published.Updated.empty());

    // Make the row look old: the claim must store its own time.
    ASSERT_TRUE(db::Exec("UPDATE task SET updated = '2020-01-01T00:00:00Z'"));

    std::atomic<uint64_t> seenWorker{0};
    tasker::Task during;
    ProbeTask::probe = [&](const ProbeTask& value, uint64_t worker) {
        EXPECT_EQ(value.Name, "Probe");
        EXPECT_EQ(value.Count, 7);
        seenWorker = worker;
        // The row is read from inside the handler because only then is it running and carries a
        // worker id; after the step the id is back to 0.
        during = Row(published.Id);
        return framework::Status{};
    };
    ASSERT_TRUE(tasker::MsgQConsume(runner_, task));
    EXPECT_NE(seenWorker, 0u);
    EXPECT_EQ(during.Status, "running");
    EXPECT_EQ(static_cast<uint64_t>(during.WorkerId), seenWorker.load());
    EXPECT_EQ(during.Updated, framework::FormatRfc3339Utc(clock->Now())) << "the claim stores the claim time";
    // Has SQLite read the stored text independently: 2440587.5 is the Julian day of the Unix
    // epoch, and 86400 turns days into seconds, so day 2440588.5 gives 86400. The rounding takes
    // away the floating-point error.
    auto unix = db::Scalar("SELECT CAST(round((julianday(?) - 2440587.5) * 86400) AS INTEGER)", {during.Updated});
    ASSERT_TRUE(unix);
    EXPECT_EQ(unix->AsInt(), clock->NowUnix()) << "stored time reads as UTC: " << during.Updated;

    auto done = Row(published.Id);
    EXPECT_EQ(done.Status, "success");
    EXPECT_EQ(done.WorkerId, 0);
    EXPECT_EQ(done.Retry, 3);
    EXPECT_EQ(done.Log, "");

    // Nothing claimable: no change, count 0.
    seenWorker = 0;
    ASSERT_TRUE(tasker::MsgQConsume(runner_, task));
    EXPECT_EQ(seenWorker, 0u);
    std::vector<std::string> records;
    for (const auto& line : log.Lines())
        if (line.find("consume for") != std::string::npos) records.push_back(line);
    // Two steps give two records: a step that finds nothing is logged too, with tasks=0.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].ends_with("[I] consume for ProbeTask exec tasks=1, err=<nil> ")) << records[0];
    EXPECT_TRUE(records[1].ends_with("[I] consume for ProbeTask exec tasks=0, err=<nil> ")) << records[1];

    // A value that cannot be encoded is not stored.
    ProbeTask bad;
    // These bytes are not valid UTF-8, which JSON text has to be, so the encoding fails before a
    // row is written.
    bad.Name = "\xff\xfe";
    EXPECT_FALSE(tasker::MsgQPublish(bad));
    EXPECT_EQ(Rows().size(), 1u);

    // Publishing with a time-out and runs of its own; fractions of a ms drop.
    ASSERT_TRUE(tasker::MsgQPublishWithRetry(task, std::chrono::microseconds(2'500'900), 5));
    // The first row is already success, so the filter leaves just the new one. Its 2500900
    // microseconds are 2500.9 ms, stored as 2500.
    auto custom = Rows("status = 'pending'");
    ASSERT_EQ(custom.size(), 1u);
    EXPECT_EQ(custom[0].Timeout, 2500);
    EXPECT_EQ(custom[0].Retry, 5);
}

TEST_F(TaskerTest, StepClaimsAtMostItsLimitAndOnlyItsTopic) {
    // Even i gives pending and odd i retry: three and two rows, all five claimable. The three rows
    // after them must never be touched by a step for "A".
    for (int i = 0; i < 5; ++i) Insert("A", i % 2 ? "retry" : "pending");
    Insert("B", "pending");
    Insert("A", "success");
    Insert("A", "failed");
    auto ran = runner_.Consume("A", Ok(), 2);
    ASSERT_TRUE(ran);
    EXPECT_EQ(*ran, 2);
    // Two rows that just ran and the one inserted as success.
    EXPECT_EQ(Rows("topic = 'A' AND status = 'success'").size(), 3u);
    EXPECT_EQ(*runner_.Consume("A", Ok()), 1) << "without a limit one row";
    // Of five claimable rows 2 and then 1 are done, so 2 remain although the limit is 10.
    EXPECT_EQ(*runner_.Consume("A", Ok(), 10), 2);
    EXPECT_EQ(*runner_.Consume("A", Ok(), 10), 0);
    EXPECT_EQ(Rows("topic = 'A' AND status = 'success'").size(), 6u);
    EXPECT_EQ(Rows("topic = 'A' AND status = 'failed'").size(), 1u);
    EXPECT_EQ(Rows("topic = 'B' AND status = 'pending'").size(), 1u);
}

TEST_F(TaskerTest, SlowHandlerTimesOutAndStillFinishes) {
    std::atomic<int> finished{0};
    std::mutex gate;
    // Held from the start, so the handler blocks on the mutex until hold.unlock() and is sure to
    // pass its 20 ms.
    std::unique_lock hold(gate);
    auto slow = [&](const std::string&, uint64_t) {
        std::lock_guard wait(gate);
        ++finished;
        return framework::Status{};
    };
    int64_t id = Insert("Slow", "pending", 20, 2);
    auto ran = runner_.Consume("Slow", slow);
    ASSERT_TRUE(ran);
    EXPECT_EQ(*ran, 0);
    auto row = Row(id);
    EXPECT_EQ(row.Status, "retry");
    // The time-out uses up one of the two runs; with one left the status is retry and not failed.
    EXPECT_EQ(row.Retry, 1);
    EXPECT_EQ(row.Log, "execute task timeout\n");
    EXPECT_EQ(finished, 0);
    hold.unlock();
    // The handler's own count is raised before its run has ended: the row is
    // read once the runner holds no handler any more, late result included.
    runner_.WaitIdle();
    EXPECT_EQ(finished, 1) << "the late handler runs to its end";
    EXPECT_EQ(Row(id).Status, "retry") << "its late result is dropped";

    // A time-out of 0 fails at once, while the handler still runs.
    int64_t zero = Insert("Zero", "pending", 0, 1);
    std::atomic<int> zeroRuns{0};
    EXPECT_EQ(*runner_.Consume("Zero",
                               [&](const std::string&, uint64_t) {
                                   ++zeroRuns;
                                   return framework::Status{};
                               }),
              0);
    EXPECT_EQ(Row(zero).Status, "failed");
    EXPECT_EQ(Row(zero).Log, "execute task timeout\n");
    runner_.WaitIdle();
    EXPECT_EQ(zeroRuns, 1);
    EXPECT_EQ(Row(zero).Status, "failed") << "its late result is dropped";
}

// A row may hold any 64-bit time-out (an interval of years): its run is
// waited for, not taken for timed out at once.
TEST_F(TaskerTest, TheLongestTimeOutWaitsForItsRun) {
    // Both values lie at the edge of 64-bit nanoseconds. The first is 9223372020 s, about 17 s
    // below the largest count, so adding it to a clock reading can overflow; the second overflows
    // in the conversion from milliseconds itself. A wrapped deadline would lie in the past and
    // time the run out at once.
    for (int64_t timeout : {int64_t{153722867} * 60000, std::numeric_limits<int64_t>::max()}) {
        SCOPED_TRACE(timeout);
        // A topic for each time-out keeps the row of one round out of the step of the next.
        const std::string topic = "Far" + std::to_string(timeout);
        const int64_t id = Insert(topic, "pending", timeout, 1);
        testing_support::Gate gate;
        // The step blocks until its handler ends, and the handler waits for this thread to open
        // the gate, so the two need separate threads.
        auto step = std::async(std::launch::async, [&] {
            return runner_.Consume(topic, [&](const std::string&, uint64_t) {
                gate.Pass();
                return framework::Status{};
            });
        });
        ASSERT_TRUE(gate.WaitArrived(1));
        gate.Open();
        auto ran = step.get();
        ASSERT_TRUE(ran);
        EXPECT_EQ(*ran, 1);
        EXPECT_EQ(Row(id).Status, "success");
        EXPECT_EQ(Row(id).Log, "");
    }
}

TEST_F(TaskerTest, ThreeFailingRunsThenFailedWithThreeLogLines) {
    ProbeTask task;
    ASSERT_TRUE(tasker::MsgQPublish(task));
    int runs = 0;
    ProbeTask::probe = [&](const ProbeTask&, uint64_t) -> framework::Status {
        ++runs;
        return framework::Fail("server unreachable");
    };
    std::vector<std::string> statuses;
    // One step more than the row has runs: the retries left go 3, 2, 1, 0, and the fourth step
    // finds nothing to claim, so runs stays at 3 and the status at failed.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(tasker::MsgQConsume(runner_, task));
        statuses.push_back(Rows().front().Status);
    }
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(statuses, (std::vector<std::string>{"retry", "retry", "failed", "failed"}));
    auto row = Rows().front();
    EXPECT_EQ(row.Retry, 0);
    // Each failed run appends its error and a line break, so the log keeps the whole history and
    // not just the last error.
    EXPECT_EQ(row.Log, "server unreachable\nserver unreachable\nserver unreachable\n");
}

TEST_F(TaskerTest, RunningRowOfADeadProcessIsReclaimedAfterTwiceItsTimeout) {
    // The dead-row test reads SQLite's own clock, so the rows lie a minute
    // inside and a minute outside the bound: no pause of the machine between
    // the update and the step moves a row across it.
    auto ago = [](std::chrono::seconds s) { return framework::FormatRfc3339Utc(std::chrono::system_clock::now() - s); };
    // A time-out of 60000 ms puts the bound at 120 s: an age of 60 s is still taken for alive, one
    // of 180 s for dead.
    int64_t id = Insert("Dead", "running", 60000);
    // Worker 77 belongs to no handler of this runner, as if another process had claimed the row
    // and ended.
    ASSERT_TRUE(db::Exec("UPDATE task SET worker_id = 77, updated = ? WHERE id = ?", {ago(60s), id}));
    EXPECT_EQ(*runner_.Consume("Dead", Ok()), 0);
    EXPECT_EQ(Row(id).Status, "running") << "less than twice the time-out has passed";
    EXPECT_EQ(Row(id).WorkerId, 77);

    ASSERT_TRUE(db::Exec("UPDATE task SET updated = ? WHERE id = ?", {ago(180s), id}));
    EXPECT_EQ(*runner_.Consume("Dead", Ok()), 1);
    EXPECT_EQ(Row(id).Status, "success");
}

TEST_F(TaskerTest, InputThatDoesNotDecodeFailsWithoutExec) {
    // The error is a part of the JSON exception's text, which must reach the row's log.
    struct Case {
        const char* name;
        const char* input;
        const char* error;
    };
    const Case cases[] = {
        {"not JSON", "not json", "parse_error"},
        {"wrong value kind", R"({"Name":5})", "type_error"},
        {"not an object", "[1,2]", "type_error"},
    };
    int execs = 0;
    ProbeTask::probe = [&](const ProbeTask&, uint64_t) {
        ++execs;
        return framework::Status{};
    };
    // Serves only as the prototype that names the topic and creates the objects; its own members
    // play no part.
    ProbeTask task;
    for (const auto& c : cases) {
        // One allowed run turns the first decoding error into failed, which shows that such an
        // error uses up a run like any other.
        int64_t id = Insert("ProbeTask", "pending", 1000, 1, c.input);
        ASSERT_TRUE(tasker::MsgQConsume(runner_, task)) << c.name;
        auto row = Row(id);
        EXPECT_EQ(row.Status, "failed") << c.name;
        EXPECT_NE(row.Log.find(c.error), std::string::npos) << c.name << ": " << row.Log;
    }
    EXPECT_EQ(execs, 0);
}

TEST_F(TaskerTest, RemovalOperations) {
    testing_support::LogCapture log;
    // Five states for two topics make 10 rows. Removing pending takes one of each topic and leaves
    // 8; removing topic "A" takes its other 4, whatever their state.
    for (const char* status : {"pending", "running", "retry", "success", "failed"}) {
        Insert("A", status);
        Insert("B", status);
    }
    tasker::RemoveAllPendingBackgroundTasks();
    EXPECT_EQ(Rows().size(), 8u);
    EXPECT_TRUE(Rows("status = 'pending'").empty());

    tasker::RemoveSpecificBackgroundTasks("A");
    auto left = Rows();
    ASSERT_EQ(left.size(), 4u);
    for (const auto& r : left) EXPECT_EQ(r.Topic, "B");

    tasker::RemoveAllBackgroundTasks();
    EXPECT_TRUE(Rows().empty());

    auto lines = log.Lines();
    auto has = [&](const std::string& text) {
        // Compares the end of the line, since what stands before the level varies. It also keeps
        // the bare "DELETE FROM task" from matching the two longer statements.
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.ends_with("[I] " + text + " "); });
    };
    EXPECT_TRUE(has("DELETE FROM task WHERE status = ?"));
    EXPECT_TRUE(has("DELETE FROM task WHERE topic = ?"));
    EXPECT_TRUE(has("DELETE FROM task"));

    // A failing statement is logged as an error.
    ASSERT_TRUE(db::Exec("DROP TABLE task"));
    tasker::RemoveAllBackgroundTasks();
    lines = log.Lines();
    EXPECT_NE(lines.back().find("[E] no such table: task"), std::string::npos) << lines.back();
}

TEST_F(TaskerTest, OverlappingStepsNeverRunOneRowTwice) {
    constexpr int kRows = 40;
    // Each input holds its own number, so the input text can serve as the key that counts the runs
    // of one row.
    for (int i = 0; i < kRows; ++i) Insert("Busy", "pending", 5000, 3, "{\"n\":" + std::to_string(i) + "}");
    std::mutex mutex;
    std::map<std::string, int> runs;
    auto handler = [&](const std::string& input, uint64_t) {
        // Keeps rows in the running state for a moment, so that the steps really overlap.
        std::this_thread::sleep_for(1ms);
        std::lock_guard lock(mutex);
        ++runs[input];
        return framework::Status{};
    };
    std::atomic<int> total{0};
    std::vector<std::thread> steps;
    // Six threads with ten rounds of up to 3 rows could take 180, far more than the 40 there are,
    // so the threads compete for rows and also meet an empty queue.
    for (int s = 0; s < 6; ++s)
        steps.emplace_back([&, this] {
            for (int round = 0; round < 10; ++round) {
                auto n = runner_.Consume("Busy", handler, 3);
                // In a thread's lambda a failed ASSERT leaves only that lambda; the other threads
                // go on and can still be joined.
                ASSERT_TRUE(n) << n.error().text;
                total += *n;
            }
        });
    for (auto& t : steps) t.join();
    // Takes what the threads left over. The loop also ends on an error, in which case the total
    // below falls short of 40.
    while (auto n = runner_.Consume("Busy", handler, 10)) {
        if (*n == 0) break;
        total += *n;
    }
    EXPECT_EQ(total, kRows);
    EXPECT_EQ(runs.size(), static_cast<size_t>(kRows));
    for (const auto& [input, count] : runs) EXPECT_EQ(count, 1) << input;
    EXPECT_EQ(Rows("status = 'success'").size(), static_cast<size_t>(kRows));
}

}  // namespace
