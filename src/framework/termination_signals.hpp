#pragma once
// The signals that end the process (SIGINT, SIGTERM), taken by one thread of
// their own. The first one asks for an orderly shutdown; a second one, while
// that shutdown runs, ends the process at once: a user who presses Ctrl-C
// twice, or a service manager that sends SIGTERM again, is not kept waiting
// by a step that hangs.
//
// The signals must be blocked in every thread of the process (main blocks
// them before any other thread starts; threads inherit the mask), so that
// none of them is delivered anywhere but to this watcher.
#include <signal.h>

#include <functional>
#include <mutex>
#include <thread>

#include "framework/error.hpp"

namespace framework {

class TerminationSignals {
public:
    // Runs on the watcher's thread at the first signal, with its number. It
    // must not block: it only asks for the shutdown.
    using OnFirst = std::function<void(int signal)>;
    // Ends the process with the given status; std::_Exit by default.
    using Exit = std::function<void(int status)>;

    // `watched`: the set to watch (blocked by the caller). At a second signal
    // `exit` gets 128 + its number, the shells' status of a process that a
    // signal ended.
    TerminationSignals(sigset_t watched, OnFirst first, Exit exit = nullptr);
    // Stops (see Stop).
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Starts the watcher thread; an error when the system gives no
    // descriptor for the signals or the wake-up. A second call does nothing.
    Status Start();
    // Ends the watcher and joins it; signals that come later stay pending.
    // Idempotent; not from the OnFirst callback.
    void Stop();

    // The watcher's thread, so that a test can direct a signal at it alone.
    std::thread::native_handle_type ThreadForTest();

private:
    void Loop();

    sigset_t signals_;
    OnFirst first_;
    Exit exit_;
    std::mutex mutex_;  // serialises Start and Stop
    int signalFd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
};

}  // namespace framework
