/*
 * Asks the system for two folders: the running binary's through /proc, the user's through the
 * environment and then the passwd database.
 */
#include "framework/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace framework {

std::filesystem::path ExecutableDir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path();
    return exe.parent_path();
}

Result<std::filesystem::path> HomeDir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit, so 16384 bytes stand in. The strings in pw lie in
    // this buffer, so the path is copied out before it goes.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir || !*found->pw_dir) {
        return Fail("user: Current requires cgo or $HOME set in environment");
    }
    return std::filesystem::path(found->pw_dir);
}

}  // namespace framework
