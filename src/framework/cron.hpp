#pragma once
// A cron-style scheduler with named jobs.
//
// Expressions have six fields, seconds first: second minute hour day-of-month month
// day-of-week. Each field is "*" (or "?"), a value, a range "a-b", a step
// "*/n", "a/n" or "a-b/n", or a comma-separated list of these. A step n is 1
// or more, of any size: one that spans the field names only the first value
// of its range ("*/3000000000" in the minute field: minute 0). Months and days
// of the week also take their English three-letter names (JAN, SUN); Sunday is
// 0 or 7. When both day fields are restricted a day matches either of them,
// otherwise both. Times are local times.
//
// The scheduler runs one thread that waits for the next due time; every due
// job runs on a thread of its own, so a slow job never delays another. Jobs are
// added (replacing one of the same name) and removed while it runs; the change
// counts at once. Start and stop may be repeated; a start computes every job's
// next time from that moment. Stopping does not wait for runs under way;
// WaitIdle (and the destructor) waits for them and joins their threads.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/error.hpp"

namespace framework::cron {

using TimePoint = std::chrono::system_clock::time_point;
using TimeSource = std::function<TimePoint()>;

// A parsed expression: one bit per allowed value of each field.
struct Schedule {
    uint64_t second = 0;  // bits 0-59
    uint64_t minute = 0;  // bits 0-59
    uint64_t hour = 0;    // bits 0-23
    uint64_t dom = 0;     // bits 1-31
    uint64_t month = 0;   // bits 1-12
    uint64_t dow = 0;     // bits 0-6
    bool domAny = false;  // the day-of-month field was "*" or "?"
    bool dowAny = false;

    // The first whole second strictly after `after` that the schedule names;
    // none when no such time lies within the next five years.
    std::optional<TimePoint> Next(TimePoint after) const;
};

Result<Schedule> Parse(std::string_view expression);

class Scheduler {
public:
    // `now` is the time the schedules are read against (the owner's clock).
    // With a driven clock, call Wake() after moving it so the scheduler looks
    // at the time again.
    explicit Scheduler(TimeSource now);
    // Stops the scheduler and waits for runs under way.
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Adds the job, replacing one of the same name. An expression that does not parse
    // is an error and leaves the job list unchanged.
    Status Add(const std::string& name, const std::string& expression, std::function<void()> job);
    // Removes the job of that name; nothing happens when there is none.
    void Remove(const std::string& name);
    bool Has(const std::string& name) const;
    // Names of the jobs, sorted.
    std::vector<std::string> Names() const;

    // Nothing happens when it already runs / is already stopped. Stop must not
    // be called from the scheduler's own thread (jobs run on other threads).
    void Start();
    void Stop();
    bool Running() const;

    // Makes the scheduler read its time source again.
    void Wake();
    // As Wake, then waits until the scheduler has looked at the time and
    // started every run then due (returns at once when it is stopped). With
    // WaitIdle after it, a test knows every run the time called for is done.
    void WakeAndWait();
    // Waits until no job run is under way and joins the threads of the runs
    // (tests and shutdown).
    void WaitIdle();
    // As WaitIdle, for at most `bound`; true when no run was left. The
    // threads of runs that ended are joined either way.
    bool WaitIdleFor(std::chrono::milliseconds bound);

private:
    struct Job {
        std::string expression;
        Schedule schedule;
        std::function<void()> body;
        std::optional<TimePoint> next;
    };
    // A job run's thread; `done` once its body returned.
    struct Run {
        std::thread thread;
        bool done = false;
    };
    void Loop();
    void Launch(std::function<void()> body);
    // Takes the threads of ended runs out of runs_ (mutex_ held).
    std::vector<std::thread> TakeEnded();
    TimePoint Now() const;

    TimeSource now_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable idle_;
    std::condition_variable passed_;
    uint64_t passes_ = 0;  // passes of the loop completed
    std::map<std::string, Job> jobs_;
    bool running_ = false;
    bool poked_ = false;
    int inFlight_ = 0;
    std::list<Run> runs_;
    std::thread loop_;
    std::mutex startStop_;  // serialises Start and Stop with each other
};

}  // namespace framework::cron
