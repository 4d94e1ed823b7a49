#include "lib/netpgp/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>

#include "framework/child_process.hpp"
#include "framework/log.hpp"
#include "framework/owned_fd.hpp"
#include "framework/paths.hpp"
#include "lib/netpgp/memory_file.hpp"

namespace netpgp {
namespace {

constexpr std::string_view kToolName = "netPGPclt";

// Options of the tool whose value is the next element, whatever it looks like.
const std::set<std::string, std::less<>>& ValueOptions() {
    static const std::set<std::string, std::less<>> options = {
        "--numbits",   "--s2k-mode",  "--s2k-count",  "--passphrase",           "--userid",
        "--keyid",     "--output",    "--recipient",  "--signed-by",            "--change-passphrase-to",
        "--add-userid", "--delete-userid", "--passphrase-fd", "--change-passphrase-to-fd", "--max-output"};
    return options;
}

// The descriptor form of an option that carries a secret, or empty.
std::string_view SecretFdOption(std::string_view option) {
    if (option == "--passphrase") return "--passphrase-fd";
    if (option == "--change-passphrase-to") return "--change-passphrase-to-fd";
    return {};
}

// Walks the arguments by the tool's grammar: visit(option, value) for every
// option that takes a value, visit(arg, nullptr) for every other element.
template <class Visit>
void WalkArgs(const std::vector<std::string>& args, Visit&& visit) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (ValueOptions().contains(args[i]) && i + 1 < args.size()) {
            visit(args[i], &args[i + 1]);
            ++i;
        } else {
            visit(args[i], nullptr);
        }
    }
}

std::string JoinBlank(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ' ';
        out += parts[i];
    }
    return out;
}

std::string ErrnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

using Fd = framework::OwnedFd;

struct Pipe {
    Fd read;
    Fd write;
};

framework::Result<Pipe> MakePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return framework::Fail(ErrnoText("pipe", errno));
    auto read = framework::AboveStandardStreams(Fd(fds[0]));
    auto write = framework::AboveStandardStreams(Fd(fds[1]));
    if (!read) return framework::Fail(read.error());
    if (!write) return framework::Fail(write.error());
    return Pipe{std::move(*read), std::move(*write)};
}

// A pipe whose read end holds the whole secret followed by end of file. The
// secret is written before the child starts, so no writer has to run beside it.
framework::Result<Fd> SecretPipe(const std::string& secret) {
    auto pipe = MakePipe();
    if (!pipe) return framework::Fail(pipe.error());
    if (secret.size() > 65536 &&
        ::fcntl(pipe->write.get(), F_SETPIPE_SZ, static_cast<int>(secret.size())) < 0) {
        return framework::Fail("passphrase too long for its pipe");
    }
    ::fcntl(pipe->write.get(), F_SETFL, O_NONBLOCK);
    size_t done = 0;
    while (done < secret.size()) {
        ssize_t n = ::write(pipe->write.get(), secret.data() + done, secret.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return framework::Fail("passphrase too long for its pipe");
        done += static_cast<size_t>(n);
    }
    return std::move(pipe->read);
}

bool IsExecutableFile(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Reads both descriptors to their end (a negative descriptor is skipped);
// false when the deadline came first.
bool Drain(int out_fd, std::string& out, int err_fd, std::string& err,
           std::chrono::steady_clock::time_point deadline) {
    std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&out, &err};
    std::array<char, 65536> buf;
    int open = (out_fd >= 0) + (err_fd >= 0);
    while (open > 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return true;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                fds[i].fd = -1;
                --open;
            } else {
                sinks[i]->append(buf.data(), static_cast<size_t>(got));
            }
        }
    }
    return true;
}

std::string Seconds(std::chrono::milliseconds span) {
    return std::to_string((span.count() + 999) / 1000) + " s";
}

}  // namespace

std::string getNetPGPCommand() { return std::string(kToolName); }

std::optional<std::filesystem::path> FindTool(const std::string& name,
                                              const std::filesystem::path& exe_dir,
                                              std::string_view path_list) {
    if (!exe_dir.empty() && exe_dir.is_absolute() && IsExecutableFile(exe_dir / name)) {
        return exe_dir / name;
    }
    auto found = framework::FindOnPath(name, path_list);
    if (!found) return std::nullopt;
    return *found;
}

std::chrono::milliseconds RunLimitFor(const RunLimits& limits, const std::vector<std::string>& args) {
    if (!args.empty() && args.front() == "--generate-key") return limits.keyGeneration;
    std::uintmax_t bytes = 0;
    WalkArgs(args, [&](const std::string& arg, const std::string* value) {
        if (value || arg.starts_with("--")) return;
        struct stat st{};
        if (::stat(arg.c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += static_cast<std::uintmax_t>(st.st_size);
    });
    constexpr std::uintmax_t kMiB = 1 << 20;
    return limits.base + limits.perMiB * static_cast<long long>((bytes + kMiB - 1) / kMiB);
}

ProcessToolRunner::~ProcessToolRunner() { Stop(); }

bool ProcessToolRunner::Track(pid_t pid) {
    std::lock_guard lock(mutex_);
    running_.insert(pid);
    // A Stop that came while the child started has not seen it.
    if (stopped_) framework::KillChild(pid);
    return !stopped_;
}

bool ProcessToolRunner::Forget(pid_t pid) {
    bool stopped;
    {
        std::lock_guard lock(mutex_);
        running_.erase(pid);
        stopped = stopped_;
    }
    ended_.notify_all();
    return stopped;
}

void ProcessToolRunner::Stop() {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    // Each child is still unreaped here (Forget comes first), so its number
    // names no other process.
    for (pid_t pid : running_) framework::KillChild(pid);
    // The runs reap their children as soon as the pipes close.
    if (!ended_.wait_for(lock, std::chrono::seconds(1), [this] { return running_.empty(); }))
        DebugLine("netpgp: " + std::to_string(running_.size()) + " tool runs not yet reaped at stop");
}

RunOutcome ProcessToolRunner::Run(const std::vector<std::string>& args, Streams streams) {
    RunOutcome result;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            result.failure = getNetPGPCommand() + " not started: the program is shutting down";
            result.failureKind = framework::ErrorKind::Unavailable;
            return result;
        }
    }
    std::optional<std::filesystem::path> tool = tool_;
    if (!tool) {
        const char* path = std::getenv("PATH");
        tool = FindTool(getNetPGPCommand(), framework::ExecutableDir(), path ? path : "");
    }
    if (!tool) {
        result.failure = "exec: \"" + getNetPGPCommand() +
                         "\": executable file not found beside the program or in $PATH";
        return result;
    }

    // The command line as the child sees it: every secret moved into a pipe.
    std::vector<std::string> argv_text{tool->string()};
    std::vector<Fd> secrets;
    std::string failure;
    WalkArgs(args, [&](const std::string& arg, const std::string* value) {
        if (!value) {
            argv_text.push_back(arg);
            return;
        }
        std::string_view fd_option = SecretFdOption(arg);
        if (fd_option.empty()) {
            argv_text.push_back(arg);
            argv_text.push_back(*value);
            return;
        }
        auto pipe = SecretPipe(*value);
        if (!pipe) {
            if (failure.empty()) failure = pipe.error().text;
            return;
        }
        argv_text.emplace_back(fd_option);
        argv_text.push_back(std::to_string(pipe->get()));
        secrets.push_back(std::move(*pipe));
    });
    if (!failure.empty()) {
        result.failure = failure;
        return result;
    }
    // What the child is handed besides its standard streams: the secret
    // pipes and the memory files the command line names ("/dev/fd/N").
    std::vector<int> handed;
    for (const Fd& fd : secrets) handed.push_back(fd.get());
    for (const std::string& arg : argv_text) {
        if (int fd = MemoryFileDescriptor(arg); fd >= 0) handed.push_back(fd);
    }
    std::sort(handed.begin(), handed.end());
    handed.erase(std::unique(handed.begin(), handed.end()), handed.end());

    auto out = MakePipe();
    if (!out) {
        result.failure = out.error().text;
        return result;
    }
    Pipe err;
    if (streams == Streams::Separate) {
        auto made = MakePipe();
        if (!made) {
            result.failure = made.error().text;
            return result;
        }
        err = std::move(*made);
    }

    const std::chrono::milliseconds limit = RunLimitFor(limits_, args);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    framework::ChildSpec spec;
    spec.program = *tool;
    spec.argv = std::move(argv_text);
    spec.stdoutFd = out->write.get();
    spec.stderrFd = streams == Streams::Separate ? err.write.get() : out->write.get();
    spec.handed = std::move(handed);
    auto started = framework::StartChild(spec);
    out->write.Reset();
    err.write.Reset();
    secrets.clear();
    if (!started) {
        result.failure = started.error().text;
        return result;
    }
    const pid_t pid = *started;
    const bool tracked = Track(pid);

    const bool finished = tracked && Drain(out->read.get(), result.out, err.read.get(), result.err, deadline);
    if (tracked && !finished) framework::KillChild(pid);

    // Waited for without reaping: the number stays this child's until Forget.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    const bool stopped = Forget(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            result.failure = ErrnoText("wait", errno);
            return result;
        }
    }
    if (tracked && !finished) {
        result.failure = getNetPGPCommand() + " ran longer than " + Seconds(limit) + " and was ended";
        result.failureKind = framework::ErrorKind::Unavailable;
    } else if (!tracked || (stopped && WIFSIGNALED(status))) {
        result.failure = getNetPGPCommand() + " was ended: the program is shutting down";
        result.failureKind = framework::ErrorKind::Unavailable;
    } else if (WIFEXITED(status)) {
        result.started = true;
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.failure = std::string("signal: ") + ::strsignal(WTERMSIG(status));
    } else {
        result.failure = "unknown exit status";
    }
    return result;
}

std::vector<std::string> ArgsForDisplay(const std::vector<std::string>& args) {
    std::vector<std::string> shown;
    WalkArgs(args, [&](const std::string& arg, const std::string* value) {
        shown.push_back(arg);
        if (value && SecretFdOption(arg).empty()) shown.push_back(*value);
    });
    return shown;
}

void DebugLine(const std::string& line) {
    std::string text = logs::FormatLine(logs::Level::Debug, std::chrono::system_clock::now(), line);
    text += '\n';
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(2, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

framework::Result<std::string> ExecuteCommand(ToolRunner& runner, const std::vector<std::string>& args) {
    DebugLine(getNetPGPCommand() + " " + JoinBlank(ArgsForDisplay(args)));
    RunOutcome run = runner.Run(args, Streams::Merged);
    if (run.started && run.exit_code == 0) return std::move(run.out);
    DebugLine(run.started ? "exit status " + std::to_string(run.exit_code) : run.failure);
    if (run.failureKind == framework::ErrorKind::Unavailable) return framework::Fail(run.failure, run.failureKind);
    return framework::Fail(std::move(run.out));
}

CommandOutput ExecuteCommandNew(ToolRunner& runner, const std::vector<std::string>& args) {
    std::string shown = JoinBlank(ArgsForDisplay(args));
    DebugLine(getNetPGPCommand() + " " + shown);
    RunOutcome run = runner.Run(args, Streams::Separate);
    CommandOutput output{std::move(run.out), std::move(run.err), run.exit_code, std::nullopt};
    if (!run.started) {
        DebugLine("Could not get exit code for failed program: " + getNetPGPCommand() + ", [" + shown +
                  "]");
        const bool ended = run.failureKind == framework::ErrorKind::Unavailable;
        if (output.Stderr.empty() || ended) output.Stderr = run.failure;
        output.ExitCode = 1;
        output.Failure = framework::Error(run.failure, run.failureKind);
    }
    // The streams may carry key text or what the tool was given: sizes only.
    DebugLine("command result, stdout: [" + std::to_string(output.Stdout.size()) + " bytes], stderr: [" +
              std::to_string(output.Stderr.size()) + " bytes], exitCode: [" + std::to_string(output.ExitCode) +
              "]");
    return output;
}

}  // namespace netpgp
