#include "framework/worker_pool.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "framework/ended_threads.hpp"
#include "framework/log.hpp"

namespace framework {

namespace {

// A task that throws ends only itself: the worker logs it and goes on.
void RunGuarded(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        logs::Error("background task failed:", e.what());
    } catch (...) {
        logs::Error("background task failed");
    }
}

}  // namespace

// ---- WorkerPool ----------------------------------------------------------------

WorkerPool::WorkerPool(std::shared_ptr<const Clock> clock, std::size_t threads)
    : WorkerPool(std::move(clock), Limits{threads, threads, Clock::Duration::zero()}) {}

WorkerPool::WorkerPool(std::shared_ptr<const Clock> clock, Limits limits)
    : clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()), limits_(limits) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Run(Task task) {
    std::vector<std::thread> ended;
    bool taken = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        ended = TakeEndedLocked();
        queue_.push_back(std::move(task));
        StartWorkersLocked();
        // With no worker at all nobody would ever take it. The task goes
        // outside the lock: its captures may hold what takes other locks.
        taken = limits_.threads == 0 || liveWorkers_ > 0;
        if (!taken) {
            task = std::move(queue_.back());
            queue_.pop_back();
        }
    }
    if (taken) work_.notify_one();
    // Workers that ended for want of work are joined outside the lock: each
    // may still be leaving its function after it said so.
    for (auto& t : ended) t.join();
    return taken;
}

bool WorkerPool::RunAfter(Clock::Duration delay, Task task) {
    if (delay <= Clock::Duration::zero()) return Run(std::move(task));
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    delayed_.emplace(clock_->Now() + delay, std::move(task));
    if (!timer_thread_.joinable()) timer_thread_ = std::thread([this] { TimerLoop(); });
    timer_.notify_one();
    return true;
}

// A worker counts as idle from its start: the task that made it is its own.
void WorkerPool::StartWorkersLocked() {
    while (queue_.size() > idleWorkers_ && liveWorkers_ < limits_.threads) {
        auto worker = workers_.emplace(workers_.end());
        try {
            worker->thread = std::thread([this, worker] { WorkerLoop(worker); });
        } catch (const std::system_error& e) {
            workers_.erase(worker);
            logs::Error("no worker thread:", e.what());
            return;
        }
        ++idleWorkers_;
        ++liveWorkers_;
    }
}

void WorkerPool::WorkerLoop(std::list<Worker>::iterator self) {
    std::unique_lock lock(mutex_);
    while (AwaitTaskLocked(lock)) {
        --idleWorkers_;
        RunFrontLocked(lock);
        ++idleWorkers_;
    }
    --idleWorkers_;
    --liveWorkers_;
    if (stopping_) return;  // Stop joins every worker
    self->done = true;
    ++endedWorkers_;
}

bool WorkerPool::AwaitTaskLocked(std::unique_lock<std::mutex>& lock) {
    const auto ready = [&] { return stopping_ || !queue_.empty(); };
    if (liveWorkers_ <= limits_.kept) {
        work_.wait(lock, ready);
    } else {
        clock_->WaitFor(limits_.idleEnd, [&](Clock::Duration limit) { return work_.wait_for(lock, limit, ready); });
        // Still without a task: this worker ends, unless others have ended
        // meanwhile and it is among the kept ones now.
        if (!ready() && liveWorkers_ > limits_.kept) return false;
        if (!ready()) work_.wait(lock, ready);
    }
    return !stopping_;
}

std::vector<std::thread> WorkerPool::TakeEndedLocked() {
    if (endedWorkers_ == 0) return {};
    endedWorkers_ = 0;
    return TakeEndedThreads(workers_);
}

void WorkerPool::RunFrontLocked(std::unique_lock<std::mutex>& lock) {
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    RunGuarded(task);
    // The task's captures go before the pool counts it as ended: a test
    // that waits for the pool to be idle sees their destructors done.
    task = nullptr;
    lock.lock();
    --running_;
    idle_.notify_all();
}

void WorkerPool::ReleaseDueLocked() {
    const auto now = clock_->Now();
    bool released = false;
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
        queue_.push_back(std::move(delayed_.begin()->second));
        delayed_.erase(delayed_.begin());
        released = true;
    }
    if (!released) return;
    StartWorkersLocked();
    work_.notify_all();
}

void WorkerPool::TimerLoop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        ReleaseDueLocked();
        if (delayed_.empty()) {
            timer_.wait(lock, [&] { return stopping_ || !delayed_.empty(); });
            continue;
        }
        const auto due = delayed_.begin()->first;
        const auto span = due - clock_->Now();
        if (span <= Clock::Duration::zero()) continue;
        // Wakes for stop, for an earlier task, or when the clock reached the
        // earliest due time.
        bool changed = false;
        clock_->WaitFor(span, [&](Clock::Duration limit) {
            timer_.wait_for(lock, limit,
                            [&] { return stopping_ || delayed_.empty() || delayed_.begin()->first < due; });
            changed = stopping_ || delayed_.empty() || delayed_.begin()->first < due;
            return changed;
        });
    }
}

bool WorkerPool::IdleLocked() const {
    if (running_ > 0) return false;
    if (limits_.threads == 0) return true;
    if (!queue_.empty()) return false;
    return delayed_.empty() || delayed_.begin()->first > clock_->Now();
}

void WorkerPool::WaitIdle() {
    std::unique_lock lock(mutex_);
    // The clock may be moved without a word to the pool: look again now and
    // then, so that tasks that became due are seen as pending.
    while (!stopping_ && !IdleLocked()) {
        ReleaseDueLocked();
        idle_.wait_for(lock, std::chrono::milliseconds(5));
    }
}

std::size_t WorkerPool::Delayed() const {
    std::lock_guard lock(mutex_);
    return delayed_.size();
}

std::size_t WorkerPool::Queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::size_t WorkerPool::Threads() const {
    std::lock_guard lock(mutex_);
    return liveWorkers_;
}

std::size_t WorkerPool::RunQueued() {
    std::size_t ran = 0;
    std::unique_lock lock(mutex_);
    ReleaseDueLocked();
    while (!stopping_ && !queue_.empty()) {
        RunFrontLocked(lock);
        ++ran;
    }
    return ran;
}

void WorkerPool::Stop() {
    std::list<Worker> workers;
    std::thread timer;
    std::list<Task> dropped;
    std::multimap<Clock::TimePoint, Task> droppedDelayed;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && workers_.empty() && !timer_thread_.joinable()) return;
        stopping_ = true;
        stop_.request_stop();
        dropped.swap(queue_);
        droppedDelayed.swap(delayed_);
        workers.swap(workers_);
        endedWorkers_ = 0;
        timer = std::move(timer_thread_);
        work_.notify_all();
        timer_.notify_all();
        idle_.notify_all();
    }
    if (!dropped.empty() || !droppedDelayed.empty())
        logs::Info("background tasks dropped at stop:", dropped.size() + droppedDelayed.size());
    for (auto& w : workers) w.thread.join();
    if (timer.joinable()) timer.join();
}

// ---- ThreadGroup ---------------------------------------------------------------

ThreadGroup::~ThreadGroup() { Stop(); }

void ThreadGroup::ReapLocked(std::vector<std::thread>& out) {
    for (uint64_t id : finished_) {
        auto it = threads_.find(id);
        if (it == threads_.end()) continue;
        out.push_back(std::move(it->second));
        threads_.erase(it);
    }
    finished_.clear();
}

bool ThreadGroup::Spawn(std::function<void(std::stop_token)> body) {
    std::vector<std::thread> ended;
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        ReapLocked(ended);
        if (!stopping_) {
            const uint64_t id = ++next_;
            threads_.emplace(id, std::thread([this, id, body = std::move(body), token = stop_.get_token()]() mutable {
                                 try {
                                     body(token);
                                 } catch (const std::exception& e) {
                                     logs::Error("thread failed:", e.what());
                                 } catch (...) {
                                     logs::Error("thread failed");
                                 }
                                 body = nullptr;
                                 std::lock_guard done(mutex_);
                                 // After Stop the thread is no longer listed: Stop joins it.
                                 if (threads_.contains(id)) finished_.push_back(id);
                                 ended_.notify_all();
                             }));
            started = true;
        }
    }
    // Threads that ended are joined outside the lock: each may still be
    // leaving its function after it said so.
    for (auto& t : ended) t.join();
    return started;
}

std::size_t ThreadGroup::Running() const {
    std::lock_guard lock(mutex_);
    return threads_.size() - finished_.size();
}

void ThreadGroup::WaitAll() {
    std::vector<std::thread> ended;
    {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [&] { return threads_.size() == finished_.size(); });
        ReapLocked(ended);
    }
    for (auto& t : ended) t.join();
}

void ThreadGroup::RequestStop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    stop_.request_stop();
}

void ThreadGroup::Stop() {
    std::vector<std::thread> all;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        stop_.request_stop();
        for (auto& [id, t] : threads_) all.push_back(std::move(t));
        threads_.clear();
        finished_.clear();
    }
    for (auto& t : all) t.join();
}

}  // namespace framework
