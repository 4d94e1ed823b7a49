#pragma once
// A bounded pool of worker threads: the engine's short background work (a
// push event built off the request thread, a passphrase remembered, a folder
// downloaded after a sync, a mail fetch queued a few seconds after a send) and
// the HTTP server's request handlers.
//
// A task runs at once (Run) or once a delay has passed on the pool's clock
// (RunAfter). A delayed task holds no thread while it waits: one timer thread
// watches the earliest due time and hands due tasks to the workers, so a test
// that gives the pool a FakeClock moves the time and the task runs, without
// sleeping. At most `threads` tasks run at once; the workers are made as work
// arrives, when no worker is free. The first `kept` workers live until Stop;
// a worker beyond them ends once it has waited `idleEnd` on the pool's clock
// without a task, so a pool that served a burst gives its threads back. Tasks
// run in the order they became due. When no worker runs and none can be made
// (the system refuses a thread), Run drops the task and returns false.
//
// Stop ends the pool: from its call on nothing new is accepted (Run and
// RunAfter return false and drop the task), tasks that wait for a worker or
// for their time are dropped, the stop token is raised, and Stop returns once
// the tasks under way have ended and every worker has been joined. A long
// task looks at StopToken() and ends early; a task that only takes a moment
// simply finishes.
//
// Work that lasts as long as the program (a request worker, an IDLE watch, the
// hub) never runs here: it would hold a worker for good. Such loops are
// threads of their own (ThreadGroup below).
//
// Thread-safety: every member may be called from any thread, also from a
// task; Stop and the destructor must not be called from a task of the pool.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "framework/clock.hpp"

namespace framework {

class WorkerPool {
public:
    using Task = std::function<void()>;

    // How many workers the pool may have, and how long the ones beyond
    // `kept` wait for a task before they end.
    struct Limits {
        std::size_t threads = 8;
        std::size_t kept = std::numeric_limits<std::size_t>::max();
        Clock::Duration idleEnd = std::chrono::seconds(10);
    };

    // `clock` drives RunAfter and the idle end (the system clock when null).
    // A pool of no threads runs nothing by itself: its tasks wait until
    // RunQueued runs them on the calling thread (a test that decides when
    // background work happens). With a count of threads alone every worker
    // lives until Stop.
    explicit WorkerPool(std::shared_ptr<const Clock> clock, std::size_t threads = 8);
    WorkerPool(std::shared_ptr<const Clock> clock, Limits limits);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues the task for the next free worker; false (the task dropped) once
    // Stop was called, or when no worker runs and none can be made.
    bool Run(Task task);
    // Queues the task once `delay` has passed on the pool's clock (at once for
    // a delay of zero or less); false once Stop was called.
    bool RunAfter(Clock::Duration delay, Task task);

    // Raised by Stop; a long task polls it, or waits on it with
    // Clock::SleepFor(span, token).
    std::stop_token StopToken() const { return stop_.get_token(); }
    bool Stopping() const { return stop_.stop_requested(); }

    // Ends the pool as described above. Idempotent.
    void Stop();

    // Waits until no task runs, none waits for a worker and none is due on the
    // clock (a delayed task whose time has not come does not count); a pool
    // of no threads waits only for tasks under way. For
    // tests: after moving a FakeClock, this returns once what became due has
    // run, and whatever that work queued in turn.
    void WaitIdle();
    // How many delayed tasks wait for their time.
    std::size_t Delayed() const;
    // How many tasks wait for a worker (those whose time has come included).
    std::size_t Queued() const;
    // Runs the tasks that wait for a worker, and those they queue, on the
    // calling thread; returns how many ran. For a pool of no threads.
    std::size_t RunQueued();
    // Worker threads that have not ended.
    std::size_t Threads() const;

private:
    struct Worker {
        std::thread thread;
        bool done = false;  // set under mutex_ as the thread's last step
    };

    void StartWorkersLocked();
    void WorkerLoop(std::list<Worker>::iterator self);
    // Waits for a task or stop; false when this worker is to end for want
    // of work. Lock held on entry and return.
    bool AwaitTaskLocked(std::unique_lock<std::mutex>& lock);
    // The threads of workers that ended, for joining once mutex_ is
    // released; lock held.
    std::vector<std::thread> TakeEndedLocked();
    void TimerLoop();
    // Moves the delayed tasks that are due into the queue; lock held.
    void ReleaseDueLocked();
    // Runs the front task with the lock released (held on entry and return).
    void RunFrontLocked(std::unique_lock<std::mutex>& lock);
    bool IdleLocked() const;

    std::shared_ptr<const Clock> clock_;
    const Limits limits_;
    std::stop_source stop_;

    mutable std::mutex mutex_;
    std::condition_variable work_;   // a task was queued, or stop
    std::condition_variable timer_;  // the earliest due time changed, or stop
    std::condition_variable idle_;   // a task ended or was handed on
    bool stopping_ = false;
    std::list<Task> queue_;
    // Delayed tasks by due time; equal times keep their order.
    std::multimap<Clock::TimePoint, Task> delayed_;
    std::size_t running_ = 0;
    std::size_t idleWorkers_ = 0;
    std::size_t liveWorkers_ = 0;   // workers_ not done
    std::size_t endedWorkers_ = 0;  // workers_ done, not yet joined
    std::list<Worker> workers_;
    std::thread timer_thread_;
};

// Threads for work that lasts as long as the program or a sign-in: each gets
// the group's stop token, and Stop raises it and joins every thread. A thread
// that ends on its own is joined by the next Spawn (or by Stop), so a group
// never keeps more than the threads that run.
//
// Thread-safety: Spawn may be called from any thread, also from a thread of
// the group; Stop must not be called from one.
class ThreadGroup {
public:
    ThreadGroup() = default;
    ~ThreadGroup();
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    // Starts a thread running `body` with the group's stop token; false (not
    // started) once Stop was called.
    bool Spawn(std::function<void(std::stop_token)> body);
    std::stop_token StopToken() const { return stop_.get_token(); }
    // Raises the stop token and refuses new threads; returns at once.
    void RequestStop();
    // RequestStop, then joins every thread. Idempotent.
    void Stop();
    // Threads that have not ended yet.
    std::size_t Running() const;
    // Waits until every thread started so far has ended (tests).
    void WaitAll();

private:
    void ReapLocked(std::vector<std::thread>& out);

    std::stop_source stop_;
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    bool stopping_ = false;
    uint64_t next_ = 0;
    std::map<uint64_t, std::thread> threads_;
    std::vector<uint64_t> finished_;
};

}  // namespace framework
