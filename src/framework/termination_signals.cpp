/*
 * A watcher thread sleeps in poll on two descriptors, one that reports the watched signals and one
 * that Stop writes to. Start opens both and launches the thread, which runs Loop; Stop wakes it,
 * joins it and closes both. A failing Start closes what it opened, so it can be called again.
 */
#include "framework/termination_signals.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/log.hpp"

namespace framework {

TerminationSignals::TerminationSignals(sigset_t watched, OnFirst first, Exit exit)
    : signals_(watched), first_(std::move(first)), exit_(std::move(exit)) {
    if (!exit_) exit_ = [](int status) { std::_Exit(status); };
}

TerminationSignals::~TerminationSignals() { Stop(); }

Status TerminationSignals::Start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return {};
    signalFd_ = ::signalfd(-1, &signals_, SFD_CLOEXEC);
    if (signalFd_ < 0) return Fail(std::string("signalfd: ") + std::strerror(errno));
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        // Kept because close may overwrite errno.
        const int err = errno;
        ::close(signalFd_);
        signalFd_ = -1;
        return Fail(std::string("eventfd: ") + std::strerror(err));
    }
    try {
        thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error& e) {
        ::close(signalFd_);
        ::close(wakeFd_);
        signalFd_ = wakeFd_ = -1;
        return Fail(std::string("no signal thread: ") + e.what());
    }
    return {};
}

void TerminationSignals::Stop() {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    // The descriptors are closed after the join, since Loop uses them until it returns.
    thread_.join();
    ::close(signalFd_);
    ::close(wakeFd_);
    signalFd_ = wakeFd_ = -1;
}

std::thread::native_handle_type TerminationSignals::ThreadForTest() { return thread_.native_handle(); }

void TerminationSignals::Loop() {
    int seen = 0;
    for (;;) {
        pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            logs::Error("signal watcher: poll:", std::strerror(errno));
            return;
        }
        // The wake-up is checked first, so a signal that arrives together with it is left unread.
        if (fds[1].revents != 0) return;
        signalfd_siginfo info{};
        if (::read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        const int signal = static_cast<int>(info.ssi_signo);
        // Signals of either kind count together: SIGINT followed by SIGTERM (15) ends with status
        // 128 + 15 = 143.
        if (++seen == 1) {
            logs::Info("signal", signal, "received: shutting down");
            if (first_) first_(signal);
            continue;
        }
        // A second signal: the shutdown under way is not waited for.
        exit_(128 + signal);
        // Reached only when a caller's own exit function returns; the watcher then ends as well.
        return;
    }
}

}  // namespace framework
