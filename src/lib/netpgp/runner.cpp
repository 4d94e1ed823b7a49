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
#include "framework/text.hpp"
#include "lib/netpgp/memory_file.hpp"

namespace netpgp {
namespace {

constexpr std::string_view kToolName = "netPGPclt";

// Options of the tool whose value is the next element, whatever it looks like.
const std::set<std::string, std::less<>>& ValueOptions() {
    static const std::set<std::string, std::less<>> options = {"--numbits",       "--s2k-mode",
                                                               "--s2k-count",     "--passphrase",
                                                               "--userid",        "--keyid",
                                                               "--output",        "--recipient",
                                                               "--signed-by",     "--change-passphrase-to",
                                                               "--add-userid",    "--delete-userid",
                                                               "--passphrase-fd", "--change-passphrase-to-fd",
                                                               "--max-output",    "--added-keys-to"};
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
    if (secret.size() > 65536 && ::fcntl(pipe->write.get(), F_SETPIPE_SZ, static_cast<int>(secret.size())) < 0) {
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
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Reads both descriptors to their end (a negative descriptor is skipped);
// false when the deadline came first.
bool Drain(int out_fd, std::string& out, int err_fd, std::string& err, std::chrono::steady_clock::time_point deadline) {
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

std::string Seconds(std::chrono::milliseconds span) { return std::to_string((span.count() + 999) / 1000) + " s"; }

RunOutcome Failed(std::string failure, framework::ErrorKind kind = framework::ErrorKind::Other) {
    RunOutcome result;
    result.failure = std::move(failure);
    result.failureKind = kind;
    return result;
}

// The tool given at construction, else the one beside the program or on $PATH.
std::optional<std::filesystem::path> ToolToRun(const std::optional<std::filesystem::path>& given) {
    if (given) return given;
    const char* path = std::getenv("PATH");
    return FindTool(getNetPGPCommand(), framework::ExecutableDir(), path ? path : "");
}

// The command line as the child sees it: every secret moved into a pipe,
// whose read end the child is handed.
struct ChildCommand {
    std::vector<std::string> argv;
    std::vector<Fd> secrets;
};

framework::Result<ChildCommand> CommandWithSecretsInPipes(const std::filesystem::path& tool,
                                                          const std::vector<std::string>& args) {
    ChildCommand command;
    command.argv.push_back(tool.string());
    std::string failure;
    WalkArgs(args, [&](const std::string& arg, const std::string* value) {
        if (!value) {
            command.argv.push_back(arg);
            return;
        }
        std::string_view fd_option = SecretFdOption(arg);
        if (fd_option.empty()) {
            command.argv.push_back(arg);
            command.argv.push_back(*value);
            return;
        }
        auto pipe = SecretPipe(*value);
        if (!pipe) {
            if (failure.empty()) failure = pipe.error().text;
            return;
        }
        command.argv.emplace_back(fd_option);
        command.argv.push_back(std::to_string(pipe->get()));
        command.secrets.push_back(std::move(*pipe));
    });
    if (!failure.empty()) return framework::Fail(failure);
    return command;
}

// What the child is handed besides its standard streams: the secret pipes
// and the memory files the command line names ("/dev/fd/N").
std::vector<int> HandedDescriptors(const ChildCommand& command) {
    std::vector<int> handed;
    for (const Fd& fd : command.secrets) handed.push_back(fd.get());
    for (const std::string& arg : command.argv) {
        if (int fd = MemoryFileDescriptor(arg); fd >= 0) handed.push_back(fd);
    }
    std::sort(handed.begin(), handed.end());
    handed.erase(std::unique(handed.begin(), handed.end()), handed.end());
    return handed;
}

// The child's standard output, and its standard error when the streams are
// kept apart (else `err` holds no descriptors).
struct OutputPipes {
    Pipe out;
    Pipe err;
};

framework::Result<OutputPipes> MakeOutputPipes(Streams streams) {
    OutputPipes pipes;
    auto out = MakePipe();
    if (!out) return framework::Fail(out.error());
    pipes.out = std::move(*out);
    if (streams == Streams::Separate) {
        auto err = MakePipe();
        if (!err) return framework::Fail(err.error());
        pipes.err = std::move(*err);
    }
    return pipes;
}

// Starts the tool on the command. The parent's copies of the write ends and
// of the secret pipes are closed once the child holds its own (or did not
// start), so that the reads see the end of the output when the child ends.
framework::Result<pid_t> StartTool(const std::filesystem::path& tool, ChildCommand command, OutputPipes& pipes,
                                   Streams streams) {
    framework::ChildLaunch launch;
    launch.program = tool;
    launch.handed = HandedDescriptors(command);
    launch.argv = std::move(command.argv);
    launch.stdoutFd = pipes.out.write.get();
    launch.stderrFd = streams == Streams::Separate ? pipes.err.write.get() : pipes.out.write.get();
    auto started = framework::StartChild(launch);
    pipes.out.write.Reset();
    pipes.err.write.Reset();
    command.secrets.clear();
    return started;
}

// Waits until the child has ended without reaping it: its number stays the
// child's, and names no other process, until it is reaped.
void WaitUntilEnded(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
}

// Reaps the ended child; its wait status.
framework::Result<int> Reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return framework::Fail(ErrnoText("wait", errno));
    }
    return status;
}

// How a started child's run ended.
struct RunEnd {
    bool tracked = false;   // false: Stop came while it started
    bool finished = false;  // its output ended before the time limit
    bool stopped = false;   // Stop came while it ran
    int status = 0;         // its wait status
};

void JudgeEnd(RunOutcome& result, const RunEnd& end, std::chrono::milliseconds limit) {
    if (end.tracked && !end.finished) {
        result.failure = getNetPGPCommand() + " ran longer than " + Seconds(limit) + " and was ended";
        result.failureKind = framework::ErrorKind::Unavailable;
    } else if (!end.tracked || (end.stopped && WIFSIGNALED(end.status))) {
        result.failure = getNetPGPCommand() + " was ended: the program is shutting down";
        result.failureKind = framework::ErrorKind::Unavailable;
    } else if (WIFEXITED(end.status)) {
        result.started = true;
        result.exit_code = WEXITSTATUS(end.status);
    } else if (WIFSIGNALED(end.status)) {
        result.failure = std::string("signal: ") + ::strsignal(WTERMSIG(end.status));
    } else {
        result.failure = "unknown exit status";
    }
}

}  // namespace

std::string getNetPGPCommand() { return std::string(kToolName); }

std::optional<std::filesystem::path> FindTool(const std::string& name, const std::filesystem::path& exe_dir,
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
        struct stat st {};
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
    {
        std::lock_guard lock(mutex_);
        if (stopped_)
            return Failed(getNetPGPCommand() + " not started: the program is shutting down",
                          framework::ErrorKind::Unavailable);
    }
    const std::optional<std::filesystem::path> tool = ToolToRun(tool_);
    if (!tool)
        return Failed("exec: \"" + getNetPGPCommand() + "\": executable file not found beside the program or in $PATH");
    auto command = CommandWithSecretsInPipes(*tool, args);
    if (!command) return Failed(command.error().text);
    auto pipes = MakeOutputPipes(streams);
    if (!pipes) return Failed(pipes.error().text);

    const std::chrono::milliseconds limit = RunLimitFor(limits_, args);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto started = StartTool(*tool, std::move(*command), *pipes, streams);
    if (!started) return Failed(started.error().text);
    const pid_t pid = *started;
    RunOutcome result;
    const bool tracked = Track(pid);
    const bool finished =
        tracked && Drain(pipes->out.read.get(), result.out, pipes->err.read.get(), result.err, deadline);
    if (tracked && !finished) framework::KillChild(pid);
    WaitUntilEnded(pid);
    const bool stopped = Forget(pid);
    auto status = Reap(pid);
    if (!status) {
        result.failure = status.error().text;
        return result;
    }
    JudgeEnd(result, RunEnd{tracked, finished, stopped, *status}, limit);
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
    DebugLine(getNetPGPCommand() + " " + framework::Join(ArgsForDisplay(args), " "));
    RunOutcome run = runner.Run(args, Streams::Merged);
    if (run.started && run.exit_code == 0) return std::move(run.out);
    DebugLine(run.started ? "exit status " + std::to_string(run.exit_code) : run.failure);
    if (run.failureKind == framework::ErrorKind::Unavailable) return framework::Fail(run.failure, run.failureKind);
    return framework::Fail(std::move(run.out));
}

CommandOutput ExecuteCommandNew(ToolRunner& runner, const std::vector<std::string>& args) {
    std::string shown = framework::Join(ArgsForDisplay(args), " ");
    DebugLine(getNetPGPCommand() + " " + shown);
    RunOutcome run = runner.Run(args, Streams::Separate);
    CommandOutput output{std::move(run.out), std::move(run.err), run.exit_code, std::nullopt};
    if (!run.started) {
        DebugLine("Could not get exit code for failed program: " + getNetPGPCommand() + ", [" + shown + "]");
        const bool ended = run.failureKind == framework::ErrorKind::Unavailable;
        if (output.Stderr.empty() || ended) output.Stderr = run.failure;
        output.ExitCode = 1;
        output.Failure = framework::Error(run.failure, run.failureKind);
    }
    // The streams may carry key text or what the tool was given: sizes only.
    DebugLine("command result, stdout: [" + std::to_string(output.Stdout.size()) + " bytes], stderr: [" +
              std::to_string(output.Stderr.size()) + " bytes], exitCode: [" + std::to_string(output.ExitCode) + "]");
    return output;
}

}  // namespace netpgp
