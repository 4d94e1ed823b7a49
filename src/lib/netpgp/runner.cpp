#include "lib/netpgp/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>

#include "framework/log.hpp"
#include "framework/paths.hpp"
#include "lib/netpgp/memory_file.hpp"

extern char** environ;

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

// A descriptor closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            Reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { Reset(); }
    int get() const { return fd_; }
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

framework::Result<Pipe> MakePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return framework::Fail(ErrnoText("pipe", errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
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

// Reads both descriptors to their end; a negative descriptor is skipped.
void Drain(int out_fd, std::string& out, int err_fd, std::string& err) {
    std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&out, &err};
    std::array<char, 65536> buf;
    int open = (out_fd >= 0) + (err_fd >= 0);
    while (open > 0) {
        int n = ::poll(fds.data(), fds.size(), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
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
}

struct SpawnResources {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnResources() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnResources() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

std::string getNetPGPCommand() { return std::string(kToolName); }

std::optional<std::filesystem::path> FindTool(const std::string& name,
                                              const std::filesystem::path& exe_dir,
                                              std::string_view path_list) {
    if (!exe_dir.empty() && exe_dir.is_absolute() && IsExecutableFile(exe_dir / name)) {
        return exe_dir / name;
    }
    while (true) {
        size_t colon = path_list.find(':');
        std::filesystem::path dir(path_list.substr(0, colon));
        if (!dir.empty() && dir.is_absolute() && IsExecutableFile(dir / name)) return dir / name;
        if (colon == std::string_view::npos) break;
        path_list.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

RunOutcome ProcessToolRunner::Run(const std::vector<std::string>& args, Streams streams) {
    RunOutcome result;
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
    // The memory files the command line names, by their "/dev/fd/N" paths.
    std::vector<int> memory_files;
    for (const std::string& arg : argv_text) {
        if (int fd = MemoryFileDescriptor(arg); fd >= 0) memory_files.push_back(fd);
    }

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

    SpawnResources spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, out->write.get(), 1);
    posix_spawn_file_actions_adddup2(&spawn.actions, streams == Streams::Separate ? err.write.get()
                                                                                 : out->write.get(),
                                     2);
    // Duplicating a descriptor onto itself clears its close-on-exec flag in
    // the child only: the secret pipes and the memory files reach this child
    // and no other.
    for (const Fd& fd : secrets) posix_spawn_file_actions_adddup2(&spawn.actions, fd.get(), fd.get());
    for (int fd : memory_files) posix_spawn_file_actions_adddup2(&spawn.actions, fd, fd);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&spawn.attr, &empty_mask);
    posix_spawnattr_setsigdefault(&spawn.attr, &defaults);
    posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, tool->c_str(), &spawn.actions, &spawn.attr, argv.data(), environ);
    out->write.Reset();
    err.write.Reset();
    secrets.clear();
    if (rc != 0) {
        result.failure = ErrnoText("fork/exec " + tool->string(), rc);
        return result;
    }

    Drain(out->read.get(), result.out, err.read.get(), result.err);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            result.failure = ErrnoText("wait", errno);
            return result;
        }
    }
    if (WIFEXITED(status)) {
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
    return framework::Fail(std::move(run.out));
}

CommandOutput ExecuteCommandNew(ToolRunner& runner, const std::vector<std::string>& args) {
    std::string shown = JoinBlank(ArgsForDisplay(args));
    DebugLine(getNetPGPCommand() + " " + shown);
    RunOutcome run = runner.Run(args, Streams::Separate);
    CommandOutput output{std::move(run.out), std::move(run.err), run.exit_code};
    if (!run.started) {
        DebugLine("Could not get exit code for failed program: " + getNetPGPCommand() + ", [" + shown +
                  "]");
        if (output.Stderr.empty()) output.Stderr = run.failure;
        output.ExitCode = 1;
    }
    // The streams may carry key text or what the tool was given: sizes only.
    DebugLine("command result, stdout: [" + std::to_string(output.Stdout.size()) + " bytes], stderr: [" +
              std::to_string(output.Stderr.size()) + " bytes], exitCode: [" + std::to_string(output.ExitCode) +
              "]");
    return output;
}

}  // namespace netpgp
