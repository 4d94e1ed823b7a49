#include "tasker/tasker.hpp"
#include "framework/ended_threads.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include "framework/clock.hpp"
#include "framework/db.hpp"
#include "framework/ids.hpp"
#include "framework/log.hpp"

namespace tasker {

namespace orm = framework::orm;
namespace db = framework::db;
using framework::Fail;
using framework::Result;
using framework::Status;

namespace {

// The statements of the consume step. Every value is bound with "?".
// Rows whose handler still runs in this process (a JSON array of ids) are
// neither reset nor claimed.
constexpr std::string_view kResetDeadRows =
    "UPDATE task SET status=?, worker_id=0 WHERE topic=? AND status=?\n"
    "\t\tAND (SELECT CAST((JulianDay('now') - JulianDay(updated)) * 24 * 60 * 60 * 1000 As Integer))"
    "-timeout>timeout AND id NOT IN (SELECT value FROM json_each(?))";
// The claim also stores the claim time, so that a row that waited long before
// its claim is not taken for dead while its run is under way.
constexpr std::string_view kClaimRows =
    "UPDATE task SET status=?, worker_id=?, updated=? WHERE\n"
    "\t\ttopic=? AND worker_id=0 AND status IN (?,?) AND id IN (SELECT id FROM task WHERE topic=? "
    "AND worker_id=0 AND status IN (?,?) AND id NOT IN (SELECT value FROM json_each(?)) LIMIT ?)";
constexpr std::string_view kHandBack = "UPDATE task SET status=?, worker_id=0 WHERE id=? AND worker_id=?";
constexpr std::string_view kLoadClaimed = "SELECT * FROM task WHERE `topic`=? AND `status`=? AND `worker_id`=?";

constexpr int kStoreTries = 3;

framework::WorkerIdGenerator& WorkerIds() {
    static auto* ids = new framework::WorkerIdGenerator();
    return *ids;
}

std::string Describe(const Task& t) {
    return "{Id:" + std::to_string(t.Id) + " Topic:" + t.Topic + " Status:" + t.Status +
           " Timeout:" + std::to_string(t.Timeout) + " Retry:" + std::to_string(t.Retry) + " Input:" + t.Input +
           " WorkerId:" + std::to_string(static_cast<uint64_t>(t.WorkerId)) + " Created:" + t.Created +
           " Updated:" + t.Updated + " Log:" + t.Log + "}";
}

Result<std::string> Encode(const MsgQ& task) {
    try {
        return task.ToJson().dump();
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}

Status PublishRow(const MsgQ& task, int64_t timeoutMs, int64_t retries) {
    auto input = Encode(task);
    if (!input) return Fail(input.error());
    Task row;
    row.Topic = task.Topic();
    row.Status = std::string(kStatusPending);
    row.Timeout = timeoutMs;
    row.Retry = retries;
    row.Input = std::move(*input);
    row.WorkerId = 0;
    return row.Publish();
}

// The longest wait for a handler: a row may hold any 64-bit time-out, but a
// wait is measured on the steady clock in nanoseconds, which a longer one
// would overflow. No run lasts a century: a longer time-out waits that long.
constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24 * 365 * 100);

// Waits at most the row's time-out for its handler's result. A late handler
// keeps running; its result is dropped.
Status AwaitRow(const Task& task, std::future<Status>& done) {
    if (task.Timeout <= 0) return Fail(std::string(kTimeoutError));
    const auto wait = std::min(std::chrono::milliseconds(task.Timeout), kLongestWait);
    if (done.wait_for(wait) != std::future_status::ready) return Fail(std::string(kTimeoutError));
    return done.get();
}

// Stores the outcome of one run of a claimed row; true when it succeeded.
bool StoreOutcome(Task task, const Status& run) {
    if (!run) {
        task.Log += run.error().text + "\n";
        task.Retry -= 1;
        task.Status = std::string(task.Retry > 0 ? kStatusRetry : kStatusFailed);
    } else {
        task.Status = std::string(kStatusSuccess);
    }
    task.WorkerId = 0;
    for (int attempt = 0; attempt < kStoreTries; ++attempt) {
        auto stored = orm::Update(task);
        if (stored) break;
        logs::Error("set task state failed: err=" + stored.error().text + ", task=" + Describe(task));
    }
    return run.has_value();
}

void RunRemoval(std::string_view sql, const db::Params& params) {
    logs::Info(sql);
    if (auto ran = db::Exec(sql, params); !ran) logs::Error(ran.error().text);
}

// Resets the topic's rows whose run died (not those in `busy`, a JSON array
// of the rows whose handler runs in this process), then claims up to `max`
// waiting rows for the worker; the rows it claimed.
Result<std::vector<Task>> ClaimRows(const std::string& topic, int64_t max, const std::string& busy, int64_t workerId) {
    if (auto reset = db::Exec(kResetDeadRows, {kStatusPending, topic, kStatusRunning, busy}); !reset)
        logs::Error("update dead running task to waiting failed: " + reset.error().text);

    // The claim time stamps the row as the data layer's stamps do: by the
    // database's clock.
    std::string now;
    {
        auto h = db::Open();
        if (!h) return Fail(h.error());
        now = framework::FormatRfc3339Utc(h->Clock().Now());
    }
    auto claimed = db::Exec(kClaimRows, {kStatusRunning, workerId, now, topic, kStatusPending, kStatusRetry, topic,
                                         kStatusPending, kStatusRetry, busy, max});
    if (!claimed) return Fail(claimed.error());
    if (*claimed == 0) return std::vector<Task>{};
    return orm::QueryRecords<Task>(kLoadClaimed, {topic, kStatusRunning, workerId});
}

}  // namespace

const orm::Schema<Task>& Task::Meta() {
    static const orm::Schema<Task> schema{
        "task",
        {
            ORM_FIELD(Task, Id, "id", "id", orm::Pk),
            ORM_FIELD(Task, Topic, "topic", "topic", orm::Size(255)),
            ORM_FIELD(Task, Status, "status", "status", orm::Size(255)),
            ORM_FIELD(Task, Timeout, "timeout", "timeout"),
            ORM_FIELD(Task, Retry, "retry", "retry"),
            ORM_FIELD(Task, Input, "input", "input"),
            ORM_FIELD(Task, WorkerId, "worker_id", "worker_id"),
            ORM_FIELD(Task, Created, "created", "created", orm::AutoNowAdd),
            ORM_FIELD(Task, Updated, "updated", "updated", orm::AutoNow),
            ORM_FIELD(Task, Log, "log", "log"),
        },
        {{"Topic", "Status"}},
    };
    return schema;
}

Status Task::Publish() {
    auto id = orm::Insert(*this);
    if (!id) return Fail(id.error());
    return {};
}

void RegisterTaskModel() { orm::RegisterModel<Task>(); }

Status MsgQPublish(const MsgQ& task) { return PublishRow(task, 5000, 3); }

Status MsgQPublishWithRetry(const MsgQ& task, std::chrono::nanoseconds timeout, int64_t retries) {
    return PublishRow(task, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count(), retries);
}

void MsgQInitTask(TaskRunner& runner, std::shared_ptr<const MsgQ> task) {
    std::string topic = task->Topic();
    // The runner owns the scheduler, so it outlives every run of the job.
    auto added =
        runner.Scheduler().Add(topic, task->TaskSchedule(), [&runner, task] { (void)MsgQConsume(runner, *task); });
    if (!added) logs::Error("task " + topic + " not scheduled: " + added.error().text);
}

Status MsgQConsume(TaskRunner& runner, const MsgQ& task) {
    // The handler may outlive this call (a run past its time-out), so it keeps
    // a value of its own to make fresh values from.
    std::shared_ptr<const MsgQ> prototype = task.New();
    ConsumeFn handler = [prototype](const std::string& input, uint64_t workerId) -> Status {
        std::shared_ptr<MsgQ> value = prototype->New();
        try {
            value->FromJson(nlohmann::json::parse(input));
        } catch (const std::exception& e) {
            return Fail(e.what());
        }
        return value->Exec(workerId);
    };
    auto count = runner.Consume(task.Topic(), handler, task.Concurency());
    char line[64];
    std::snprintf(line, sizeof line, "%d", count ? *count : 0);
    logs::Info("consume for " + task.Topic() + " exec tasks=" + line +
               ", err=" + (count ? std::string("<nil>") : count.error().text));
    if (!count) return Fail(count.error());
    return {};
}

TaskRunner::TaskRunner(std::shared_ptr<const framework::Clock> clock)
    : scheduler_([clock = std::move(clock)] { return clock->Now(); }) {}

std::vector<int64_t> TaskRunner::RunningRows() const {
    std::lock_guard lock(mutex_);
    std::vector<int64_t> rows;
    for (const auto& run : runs_)
        if (!run.done) rows.push_back(run.row);
    return rows;
}

bool TaskRunner::RunsLeft() const {
    if (steps_ > 0) return true;
    for (const auto& run : runs_)
        if (!run.done) return true;
    return false;
}

std::vector<std::thread> TaskRunner::TakeEnded() { return framework::TakeEndedThreads(runs_); }

TaskRunner::Started TaskRunner::StartHandler(const Task& row, const ConsumeFn& handler) {
    auto result = std::make_shared<std::promise<Status>>();
    auto done = result->get_future();
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return Stopped{};
        for (const auto& run : runs_)
            if (run.row == row.Id && !run.done) return Busy{};
        // A handler thread marks its run done under the lock as its last
        // step: the threads taken out here are joined at once.
        ended = TakeEnded();
        auto run = runs_.emplace(runs_.end());
        run->row = row.Id;
        try {
            run->thread = std::thread(
                [this, run, result, handler, input = row.Input, worker = static_cast<uint64_t>(row.WorkerId)] {
                    Status outcome;
                    try {
                        outcome = handler(input, worker);
                    } catch (const std::exception& e) {
                        outcome = Fail(e.what());
                    } catch (...) {
                        outcome = Fail("task handler failed");
                    }
                    result->set_value(std::move(outcome));
                    std::lock_guard lock(mutex_);
                    run->done = true;
                    changed_.notify_all();
                });
        } catch (const std::system_error& e) {
            runs_.erase(run);
            result->set_value(Fail(std::string("no thread for the task handler: ") + e.what()));
        }
    }
    for (auto& t : ended) t.join();
    return done;
}

Result<int> TaskRunner::Consume(const std::string& topic, const ConsumeFn& handler, std::optional<int> limit) {
    nlohmann::json running = nlohmann::json::array();
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return Fail("the task runner is stopped", framework::ErrorKind::Unavailable);
        ++steps_;
        for (const auto& run : runs_)
            if (!run.done) running.push_back(run.row);
    }
    struct StepEnd {
        TaskRunner& runner;
        ~StepEnd() {
            std::lock_guard lock(runner.mutex_);
            --runner.steps_;
            runner.changed_.notify_all();
        }
    } stepEnd{*this};

    auto worker = WorkerIds().NextId();
    if (!worker) return Fail(worker.error());
    const auto workerId = static_cast<int64_t>(*worker);
    auto rows = ClaimRows(topic, limit.value_or(1), running.dump(), workerId);
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return 0;
    return RunClaimedRows(std::move(*rows), handler, workerId);
}

int TaskRunner::RunClaimedRows(std::vector<Task> rows, const ConsumeFn& handler, int64_t workerId) {
    // The handlers start together; each row's outcome is stored as soon as
    // it is known, each on a thread of its own that this step joins.
    struct Outcome {
        int64_t row = 0;
        bool succeeded = false;
        bool inTime = false;  // the handler's result came: its thread ends now
    };
    std::vector<std::future<Outcome>> runs;
    runs.reserve(rows.size());
    for (auto& row : rows) {
        auto started = StartHandler(row, handler);
        if (std::holds_alternative<Stopped>(started)) break;  // the rows left stay claimed
        if (std::holds_alternative<Busy>(started)) {
            // Its handler of an earlier step timed out (its row went back
            // to "retry") and still runs: the row goes back unrun.
            if (auto back = db::Exec(kHandBack, {kStatusRetry, row.Id, workerId}); !back)
                logs::Error("hand back of a busy task failed: " + back.error().text);
            continue;
        }
        runs.push_back(
            std::async(std::launch::async,
                       [row = std::move(row), done = std::move(std::get<std::future<Status>>(started))]() mutable {
                           Status run = AwaitRow(row, done);
                           Outcome outcome{row.Id, false, !done.valid()};
                           outcome.succeeded = StoreOutcome(std::move(row), run);
                           return outcome;
                       }));
    }
    int succeeded = 0;
    std::vector<int64_t> inTime;
    for (auto& run : runs) {
        auto outcome = run.get();
        succeeded += outcome.succeeded ? 1 : 0;
        if (outcome.inTime) inTime.push_back(outcome.row);
    }
    JoinEnded(inTime);
    return succeeded;
}

void TaskRunner::JoinEnded(const std::vector<int64_t>& rows) {
    std::vector<std::thread> ended;
    {
        std::unique_lock lock(mutex_);
        // A handler whose result came marks its run done as its last step.
        changed_.wait(lock, [&] {
            return std::none_of(runs_.begin(), runs_.end(), [&](const HandlerRun& run) {
                return !run.done && std::find(rows.begin(), rows.end(), run.row) != rows.end();
            });
        });
        ended = TakeEnded();
    }
    for (auto& t : ended) t.join();
}

void TaskRunner::WaitIdle() {
    std::vector<std::thread> ended;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !RunsLeft(); });
        ended = TakeEnded();
    }
    for (auto& t : ended) t.join();
}

TaskRunner::~TaskRunner() { Stop(); }

void TaskRunner::Stop() {
    scheduler_.Stop();
    {
        std::unique_lock lock(mutex_);
        stopped_ = true;
        changed_.wait(lock, [&] { return !RunsLeft(); });
    }
    scheduler_.WaitIdle();
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mutex_);
        ended = TakeEnded();
    }
    for (auto& t : ended) t.join();
}

bool TaskRunner::Stop(std::chrono::milliseconds bound) {
    scheduler_.Stop();
    std::vector<std::thread> ended;
    bool allDone = false;
    const auto start = std::chrono::steady_clock::now();
    {
        std::unique_lock lock(mutex_);
        stopped_ = true;
        allDone = changed_.wait_for(lock, bound, [&] { return !RunsLeft(); });
        ended = TakeEnded();
    }
    for (auto& t : ended) t.join();
    // The steps the scheduler started have ended once no step is left; their
    // threads are joined within what is left of the bound.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const auto left = bound > spent ? bound - spent : std::chrono::milliseconds(0);
    return scheduler_.WaitIdleFor(left) && allDone;
}

void RemoveAllPendingBackgroundTasks() { RunRemoval("DELETE FROM task WHERE status = ?", {kStatusPending}); }

void RemoveSpecificBackgroundTasks(const std::string& topic) {
    RunRemoval("DELETE FROM task WHERE topic = ?", {topic});
}

void RemoveAllBackgroundTasks() { RunRemoval("DELETE FROM task", {}); }

}  // namespace tasker
