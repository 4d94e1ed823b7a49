#pragma once
// The persistent task queue.
//
// A task type implements MsgQ. Publishing a value of a task type stores it,
// encoded as JSON, in a new row of table "task" under the type's topic. A
// scheduler job per topic (named after the topic) runs the topic's consume
// step at the times of the type's schedule (a cron expression): the step claims waiting rows under
// a fresh worker id, runs the handler of each claimed row on a thread of its
// own, waits at most the row's time-out for it and stores the outcome: success,
// another try later ("retry"), or "failed" once the row's tries are used up. A
// handler that outlasts its time-out is left to finish; its late result is
// dropped, and its row is not claimed again (no retry runs beside it) until
// it has ended.
//
// Rows a process left "running" become claimable again once more than twice
// their time-out has passed since their last stored update (the claim stores
// the claim time). Times are stored as UTC text that SQLite's julianday()
// reads.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/clock.hpp"
#include "framework/cron.hpp"
#include "framework/error.hpp"
#include "framework/orm.hpp"

namespace tasker {

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusRetry = "retry";
inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusFailed = "failed";

inline constexpr std::string_view kTimeoutError = "execute task timeout";

// One row of table "task".
struct Task {
    int64_t Id = 0;
    std::string Topic;
    std::string Status;
    int64_t Timeout = 0;   // milliseconds of one run
    int64_t Retry = 0;     // runs still allowed
    std::string Input;     // JSON of the task value
    int64_t WorkerId = 0;  // the claiming step's 64-bit worker id (below 2^63); 0 unclaimed
    std::string Created;
    std::string Updated;
    std::string Log;  // error texts of failed runs, one per line

    static const framework::orm::Schema<Task>& Meta();
    // Inserts the row; Created and Updated become the current time.
    framework::Status Publish();
};

// Registers Task with the data layer (start-up, after the database).
void RegisterTaskModel();

// The interface of a task type. The first five operations are the type's
// contract with the queue; the last two encode and decode the task value as a
// JSON object keyed by its field names (e.g. {"Name":"Contacts Task"}).
class MsgQ {
public:
    virtual ~MsgQ() = default;
    // The most rows one consume step of the topic claims.
    virtual int Concurency() const = 0;
    // Performs the task; no error means success.
    virtual framework::Status Exec(uint64_t workerId) = 0;
    // A fresh zero value of the same type.
    virtual std::unique_ptr<MsgQ> New() const = 0;
    // The six-field cron expression of the topic's schedule.
    virtual std::string TaskSchedule() const = 0;
    // The topic; also the name of the topic's scheduler job.
    virtual std::string Topic() const = 0;

    virtual nlohmann::ordered_json ToJson() const = 0;
    // Reads the fields present in j (an object; absent keys stay as they are).
    // Throws nlohmann::json exceptions on values of the wrong kind.
    virtual void FromJson(const nlohmann::json& j) = 0;
};

// The handler of one claimed row: its input and the worker id.
using ConsumeFn = std::function<framework::Status(const std::string& input, uint64_t workerId)>;

// Stores a new "pending" row with a time-out of 5000 ms and 3 runs.
framework::Status MsgQPublish(const MsgQ& task);
// The same with the given time-out (whole milliseconds) and runs.
framework::Status MsgQPublishWithRetry(const MsgQ& task, std::chrono::nanoseconds timeout, int64_t retries);

// The owner of the queue's threads: the scheduler that runs the topics'
// consume steps, and the thread of every handler those steps start. Every
// thread it starts is joined.
class TaskRunner {
public:
    // The scheduler reads the time of `clock` (see cron::Scheduler).
    explicit TaskRunner(std::shared_ptr<const framework::Clock> clock);
    // Stops and waits, without a bound, for every handler and step.
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    framework::cron::Scheduler& Scheduler() { return scheduler_; }

    // One consume step of the topic on this runner's threads: returns the
    // number of claimed rows whose run succeeded. Without a limit at most 1
    // row is claimed. A row whose handler still runs (past its time-out) is
    // not claimed. After Stop it claims nothing and fails with kind
    // Unavailable.
    framework::Result<int> Consume(const std::string& topic, const ConsumeFn& handler,
                                   std::optional<int> limit = std::nullopt);

    // The rows whose handler runs now, also past its time-out (tests and
    // diagnostics).
    std::vector<int64_t> RunningRows() const;

    // Waits, without stopping anything, until no handler and no step runs,
    // and joins their threads (tests: a late handler is otherwise joined by
    // a later step).
    void WaitIdle();

    // Stops the queue: the scheduler starts no further step, a step under way
    // starts no further handler (a row it claimed but did not start stays
    // "running" and is taken again after twice its time-out, as a row of a
    // process that ended), and a new step fails. Then waits up to `bound`
    // for the handlers and steps under way, joining their threads; true when
    // none was left. Safe to call again (it waits again for what is left).
    bool Stop(std::chrono::milliseconds bound);
    // The same, waiting without a bound until every handler and step under
    // way has ended and their threads are joined.
    void Stop();

private:
    struct HandlerRun {
        int64_t row = 0;
        std::thread thread;
        bool done = false;
    };
    struct Stopped {};
    struct Busy {};
    using Started = std::variant<std::future<framework::Status>, Stopped, Busy>;
    // Starts the handler of a claimed row on a thread of its own; its result
    // comes through the future. Stopped once the runner is stopped; Busy
    // while a handler of the same row (past its time-out) still runs.
    Started StartHandler(const Task& row, const ConsumeFn& handler);
    // Runs the handlers of the rows a step claimed; how many succeeded.
    int RunClaimedRows(std::vector<Task> rows, const ConsumeFn& handler, int64_t workerId);
    // Waits for the handlers of `rows`, whose results came, to end, and joins
    // every handler thread that ended.
    void JoinEnded(const std::vector<int64_t>& rows);
    // The threads of handlers that ended (mutex_ held).
    std::vector<std::thread> TakeEnded();
    bool RunsLeft() const;  // mutex_ held

    framework::cron::Scheduler scheduler_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::list<HandlerRun> runs_;
    int steps_ = 0;  // consume steps under way
    bool stopped_ = false;
};

// Adds (or replaces) the job of the runner's scheduler named by the task's
// topic, running MsgQConsume of the task at the times of its schedule.
void MsgQInitTask(TaskRunner& runner, std::shared_ptr<const MsgQ> task);

// One consume step of the task's topic with its Concurency as the limit, each
// row's input decoded into a fresh value whose Exec runs. Writes the info
// record "consume for <topic> exec tasks=<n>, err=<error or <nil>>".
framework::Status MsgQConsume(TaskRunner& runner, const MsgQ& task);

// Removal of rows; each logs its statement first and a failure after.
void RemoveAllPendingBackgroundTasks();
void RemoveSpecificBackgroundTasks(const std::string& topic);
void RemoveAllBackgroundTasks();

}  // namespace tasker
