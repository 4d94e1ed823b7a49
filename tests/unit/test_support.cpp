/*
 * Runs child processes for the unit tests and gives them a temporary database and loopback ports.
 * RunCommand and StandinProcess both spawn through close-on-exec pipes and build the argument
 * array with Pointers. RunCommand also merges the environment and serves all three streams until
 * the child is done, while StandinProcess reads one line and leaves the child running until
 * destruction. Failures to start are reported through the result or the object's state, not by
 * exceptions.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "framework/db.hpp"
#include "framework/orm.hpp"

namespace testing_support {

::testing::AssertionResult OpenTempDatabase(const std::filesystem::path& dir,
                                            std::shared_ptr<const framework::Clock> clock) {
    // Registration must come first, since SyncSchema is given no database. Either failure returns
    // at once, its text prefixed with the step that failed.
    if (auto opened =
            framework::db::RegisterDatabase("default", framework::db::FileUri(dir / "crv_db.sqlite"), std::move(clock));
        !opened)
        return ::testing::AssertionFailure() << "register: " << opened.error().text;
    if (auto synced = framework::orm::SyncSchema(); !synced)
        return ::testing::AssertionFailure() << "schema: " << synced.error().text;
    return ::testing::AssertionSuccess();
}

// The caller owns the returned descriptor and closes it.
int BindLoopback(int& port, int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the system for a free port; getsockname below reads back which one it gave.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (backlog > 0) ::listen(fd, backlog);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

namespace {

// The environment of this process with the extra "NAME=value" entries, which
// replace entries of the same name.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        // An entry without '=' counts as a name as a whole, because find then gives npos. With
        // "HOME=/x" in `extra`, the inherited "HOME=/root" is left out.
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& x : extra) replaced = replaced || x.substr(0, x.find('=')) == name;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers lead into the strings' own buffers, so `items` must outlive the result and stay
// unchanged. The closing null marks the end of the array for posix_spawn.
std::vector<char*> Pointers(std::vector<std::string>& items) {
    std::vector<char*> out;
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input,
                         const std::vector<std::string>& env) {
    CommandResult result;
    int in[2], out[2], err[2];
    // dup2 clears the close-on-exec flag on its copies, so the child keeps just 0, 1 and 2. If it
    // inherited in[1], it would hold its own input open and never read an end of file.
    if (pipe2(in, O_CLOEXEC) != 0) return result;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> args(argv), vars = Environment(env);
    auto argp = Pointers(args), envp = Pointers(vars);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends. With out[1] or err[1] still open here, the reads below
    // would never see the end of the output.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        // posix_spawn returns its error number, and exit_code keeps its initial -1.
        result.err = std::strerror(rc);
        return result;
    }
    // Feeds the input and drains both outputs side by side, so no pipe fills up.
    size_t written = 0;
    int infd = in[1];
    if (input.empty()) close(infd), infd = -1;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen || infd >= 0) {
        // poll passes over entries with a negative descriptor, so a finished stream drops out
        // while its index stays the same.
        pollfd p[3] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}, {infd, POLLOUT, 0}};
        if (poll(p, 3, -1) < 0) break;
        char buf[65536];
        for (int k = 0; k < 2; ++k) {
            if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(p[k].fd, buf, sizeof buf);
            if (n <= 0) {
                (k == 0 ? outOpen : errOpen) = false;
            } else {
                (k == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            }
        }
        if (infd >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(infd, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            // A pipe may take just part of the input, so `written` carries the offset to the next
            // round. Closing tells the child that its input has ended.
            if (n <= 0 || written == input.size()) close(infd), infd = -1;
        }
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

StandinProcess::StandinProcess(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args(argv);
    auto argp = Pointers(args);
    int rc = posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        pid_ = -1;
        close(out[0]);
        return;
    }
    std::string line;
    // The 200 ms polls let the loop check the deadline even when the child prints nothing.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char c;
        if (read(out[0], &c, 1) <= 0 || c == '\n') break;
        line += c;
    }
    close(out[0]);
    // "READY " has six characters, so "READY 4711" gives port 4711. Text that is no number gives
    // 0, which Ready() treats as not ready.
    if (line.starts_with("READY ")) port_ = std::atoi(line.c_str() + 6);
}

StandinProcess::~StandinProcess() {
    // A failed spawn leaves -1 here, and kill(-1, ...) would signal every process the user may
    // signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // Waits without a limit, so the child has to end on SIGTERM.
        waitpid(pid_, &status, 0);
    }
}

bool InCi() {
    const char* value = std::getenv("CI");
    if (!value) return false;
    std::string_view v(value);
    return !v.empty() && v != "0" && v != "false";
}

// Backlog 0 keeps the socket from ever listening; closing it releases the port, whose number is
// kept.
int ClosedPort() {
    int port = 0;
    ::close(BindLoopback(port, 0));
    return port;
}

}  // namespace testing_support
