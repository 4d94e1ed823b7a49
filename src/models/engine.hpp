#pragma once
// The engine: the one object that holds what the program's work shares beyond
// a single request. Start-up makes it once and hands it to what needs it:
// model functions take it as a parameter, request handlers reach it through
// the App that serves them (EngineOf in controllers/engine_of.hpp), scheduled
// tasks get it in their constructor. Nothing of it sits in a process-wide
// slot: a test builds an engine of its own with fakes (a FakeClock, say) and
// drops it at the end of the test.
//
// What it owns
//   clock     the time every part of the engine reads and waits on
//   workers   a bounded pool for short background work (Workers()): run at
//             once, or after a delay on the engine's clock (a mail fetch
//             15 s after a send, the Sent folder re-read 5 s after a
//             delivery, a contact re-import seconds after a change, the
//             jobs of a sign-in)
//   threads   the loops that last as long as the program or a sign-in (the
//             request workers, the IDLE watches, the hub): each is a thread
//             of Threads(), told to end through its stop token and joined
//
// Start and stop
//   Stop      raises the stop token that every task and thread of the engine
//             sees, drops the background tasks that have not begun, waits for
//             those under way, then joins the long-lived threads. A thread
//             that waits on the engine's clock with the stop token ends at
//             once; one in a blocking call ends when that call returns.
//             Idempotent; the destructor calls it.
//
// Thread rules: every member may be called from any thread. Stop (and the
// destructor) must not run on a thread the engine owns, since it joins them.
#include <cstddef>
#include <memory>
#include <stop_token>

#include "framework/clock.hpp"
#include "framework/worker_pool.hpp"

namespace models {

class Engine {
public:
    // Workers of the background pool.
    static constexpr std::size_t kWorkers = 8;

    // What an engine is built from; a member left empty gets the real one.
    struct Peers {
        std::shared_ptr<const framework::Clock> clock;  // the system clock
        std::size_t workers = kWorkers;
    };

    Engine();
    explicit Engine(Peers peers);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const framework::Clock& Clock() const { return *clock_; }
    const std::shared_ptr<const framework::Clock>& SharedClock() const { return clock_; }

    framework::WorkerPool& Workers() { return workers_; }
    framework::ThreadGroup& Threads() { return threads_; }

    // Raised by Stop.
    std::stop_token StopToken() const { return stop_.get_token(); }
    bool Stopping() const { return stop_.stop_requested(); }
    // Sleeps `span` on the engine's clock; false when Stop came first.
    bool Sleep(framework::Clock::Duration span) const { return clock_->SleepFor(span, StopToken()); }

    void Stop();

private:
    std::shared_ptr<const framework::Clock> clock_;
    std::stop_source stop_;
    framework::WorkerPool workers_;
    framework::ThreadGroup threads_;
};

}  // namespace models
