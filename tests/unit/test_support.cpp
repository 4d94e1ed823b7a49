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

#include "framework/db.hpp"
#include "framework/orm.hpp"

extern char** environ;

namespace testing_support {

::testing::AssertionResult OpenTempDatabase(const std::filesystem::path& dir) {
    if (auto opened = framework::db::RegisterDatabase("default", framework::db::FileUri(dir / "crv_db.sqlite"));
        !opened)
        return ::testing::AssertionFailure() << "register: " << opened.error().text;
    if (auto synced = framework::orm::SyncSchema(); !synced)
        return ::testing::AssertionFailure() << "schema: " << synced.error().text;
    return ::testing::AssertionSuccess();
}

int BindLoopback(int& port, int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (backlog > 0) ::listen(fd, backlog);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

StandinProcess::StandinProcess(const std::string& script, const std::vector<std::string>& extra) {
    std::vector<std::string> args{"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) + "/tests/support/" + script,
                                  "--cert-dir", dir_.path().string(), "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return;
    }
    pid_ = pid;
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char c;
        if (read(out[0], &c, 1) <= 0 || c == '\n') break;
        line += c;
    }
    close(out[0]);
    if (line.starts_with("READY ")) port_ = std::atoi(line.c_str() + 6);
}

StandinProcess::~StandinProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

}  // namespace testing_support
