#include "framework/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "framework/owned_fd.hpp"

extern char** environ;

namespace framework {
namespace {

std::string ErrnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// What the child needs, all made before the fork: the child allocates nothing.
struct Launch {
    const char* path = nullptr;
    std::vector<char*> argv;
    int streams[3] = {-1, -1, -1};
    const std::vector<int>* handed = nullptr;
    std::vector<int> keep;  // sorted: the handed descriptors and the error pipe
    int errorFd = -1;       // the child writes its errno here when it cannot exec
    bool endsWithParent = true;
    pid_t parent = 0;
    unsigned maxFd = 0;  // the highest descriptor number to close one by one
};

[[noreturn]] void ChildFails(const Launch& l) {
    int err = errno;
    (void)!::write(l.errorFd, &err, sizeof err);
    ::_exit(127);
}

void CloseRange(unsigned lo, unsigned hi, unsigned maxFd) {
    if (lo > hi) return;
    if (::close_range(lo, hi, 0) == 0) return;
    for (unsigned fd = lo; fd <= std::min(hi, maxFd); ++fd) ::close(static_cast<int>(fd));
}

// Between the fork and the exec: system calls only.
[[noreturn]] void BecomeProgram(const Launch& l) {
    // The program blocks its termination signals in every thread and ignores
    // SIGPIPE; the child starts with neither. The handlers go before the mask
    // does, so that none of the program's runs here.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (l.endsWithParent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFails(l);
        // A starting thread that ended before the line above sends nothing.
        if (::getppid() != l.parent) ::_exit(127);
        ::setpgid(0, 0);
    }
    for (int i = 0; i < 3; ++i) {
        if (::dup2(l.streams[i], i) < 0) ChildFails(l);
    }
    for (int fd : *l.handed) {
        if (::fcntl(fd, F_SETFD, 0) != 0) ChildFails(l);
    }
    unsigned lo = 3;
    for (int fd : l.keep) {
        const unsigned k = static_cast<unsigned>(fd);
        if (k < lo) continue;
        CloseRange(lo, k - 1, l.maxFd);
        lo = k + 1;
    }
    CloseRange(lo, ~0U, l.maxFd);
    ::execve(l.path, l.argv.data(), environ);
    ChildFails(l);
}

unsigned DescriptorCeiling() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1u << 20)
        return 1u << 16;
    return static_cast<unsigned>(limit.rlim_cur);
}

// Everything a start needs besides the fork.
struct Prepared {
    std::vector<std::string> argvText;
    std::string path;
    std::vector<OwnedFd> owned;  // /dev/null and moved descriptors, closed after the start
    std::vector<int> handed;
    OwnedFd errorRead;
    OwnedFd errorWrite;
    Launch launch;
};

Result<std::unique_ptr<Prepared>> Prepare(const std::filesystem::path& program, const std::vector<std::string>& argv,
                                          const int (&streams)[3], const std::vector<int>& handed) {
    auto p = std::make_unique<Prepared>();
    for (int fd : handed) {
        if (fd <= 2) return Fail("descriptor " + std::to_string(fd) + " cannot be handed to a child at its number");
    }
    p->handed = handed;
    p->path = program.string();
    p->argvText = argv;
    if (p->argvText.empty()) p->argvText.push_back(p->path);
    for (std::string& a : p->argvText) p->launch.argv.push_back(a.data());
    p->launch.argv.push_back(nullptr);

    int nullFd = -1;
    for (int i = 0; i < 3; ++i) {
        int fd = streams[i];
        if (fd < 0) {
            if (nullFd < 0) {
                int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
                if (devNull < 0) return Fail(ErrnoText("open /dev/null", errno));
                auto opened = AboveStandardStreams(OwnedFd(devNull));
                if (!opened) return Fail(opened.error());
                nullFd = opened->get();
                p->owned.push_back(std::move(*opened));
            }
            fd = nullFd;
        } else if (fd <= 2) {
            int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (moved < 0) return Fail(ErrnoText("fcntl", errno));
            p->owned.emplace_back(moved);
            fd = moved;
        }
        p->launch.streams[i] = fd;
    }

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Fail(ErrnoText("pipe", errno));
    auto errorRead = AboveStandardStreams(OwnedFd(pipeFds[0]));
    auto errorWrite = AboveStandardStreams(OwnedFd(pipeFds[1]));
    if (!errorRead) return Fail(errorRead.error());
    if (!errorWrite) return Fail(errorWrite.error());
    p->errorRead = std::move(*errorRead);
    p->errorWrite = std::move(*errorWrite);

    p->launch.path = p->path.c_str();
    p->launch.handed = &p->handed;
    p->launch.keep = p->handed;
    p->launch.keep.push_back(p->errorWrite.get());
    std::sort(p->launch.keep.begin(), p->launch.keep.end());
    p->launch.errorFd = p->errorWrite.get();
    p->launch.parent = ::getpid();
    p->launch.maxFd = DescriptorCeiling();
    return p;
}

// The errno the child sent before it ended, or 0 once it runs the program
// (the pipe's write end closed by the exec).
int ChildStartError(int readFd) {
    int err = 0;
    size_t got = 0;
    while (got < sizeof err) {
        ssize_t n = ::read(readFd, reinterpret_cast<char*>(&err) + got, sizeof err - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got == sizeof err ? (err ? err : ECHILD) : 0;
}

void Reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

Result<pid_t> StartChild(const ChildLaunch& launch) {
    const int streams[3] = {launch.stdinFd, launch.stdoutFd, launch.stderrFd};
    auto prepared = Prepare(launch.program, launch.argv, streams, launch.handed);
    if (!prepared) return Fail(prepared.error());
    Prepared& p = **prepared;
    p.launch.endsWithParent = true;

    pid_t pid = ::_Fork();
    if (pid == 0) BecomeProgram(p.launch);
    if (pid < 0) return Fail(ErrnoText("fork/exec " + p.path, errno));
    // Also here, so that the group exists as soon as this returns.
    ::setpgid(pid, pid);
    p.errorWrite.Reset();
    if (int err = ChildStartError(p.errorRead.get())) {
        Reap(pid);
        return Fail(ErrnoText("fork/exec " + p.path, err));
    }
    return pid;
}

void KillChild(pid_t pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

std::optional<int> WaitChild(pid_t pid, std::optional<std::chrono::milliseconds> bound) {
    int status = 0;
    if (bound) {
        // A descriptor that becomes readable when the child ends, so the wait
        // sleeps in poll instead of asking again and again.
        OwnedFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        const auto deadline = std::chrono::steady_clock::now() + *bound;
        while (true) {
            pid_t got = ::waitpid(pid, &status, WNOHANG);
            if (got == pid) return status;
            if (got < 0 && errno != EINTR) return std::nullopt;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            if (ended.get() >= 0) {
                pollfd fd{ended.get(), POLLIN, 0};
                ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
            } else {
                ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left.count(), 20)));
            }
        }
    }
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    return status;
}

Status StartDetached(const std::filesystem::path& program, const std::vector<std::string>& argv) {
    const int streams[3] = {-1, -1, -1};
    auto prepared = Prepare(program, argv, streams, {});
    if (!prepared) return Fail(prepared.error());
    Prepared& p = **prepared;
    p.launch.endsWithParent = false;

    // A child that starts the program and ends at once: the program's
    // process is then a child of the system's, never a zombie of ours.
    pid_t middle = ::_Fork();
    if (middle == 0) {
        ::setsid();
        pid_t pid = ::_Fork();
        if (pid < 0) ChildFails(p.launch);
        if (pid > 0) ::_exit(0);
        BecomeProgram(p.launch);
    }
    if (middle < 0) return Fail(ErrnoText("fork/exec " + p.path, errno));
    p.errorWrite.Reset();
    Reap(middle);
    if (int err = ChildStartError(p.errorRead.get())) return Fail(ErrnoText("fork/exec " + p.path, err));
    return {};
}

Result<std::filesystem::path> FindOnPath(std::string_view name, std::string_view path_list) {
    while (true) {
        size_t colon = path_list.find(':');
        std::filesystem::path dir(path_list.substr(0, colon));
        if (!dir.empty() && dir.is_absolute()) {
            std::filesystem::path candidate = dir / name;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) break;
        path_list.remove_prefix(colon + 1);
    }
    return Fail("exec: \"" + std::string(name) + "\": executable file not found in $PATH", ErrorKind::NotFound);
}

}  // namespace framework
