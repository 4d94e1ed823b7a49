/*
 * Moves whole files between memory and disk with POSIX calls, repeating partial transfers until
 * done and turning a failed call into an Error that names the operation, the path and the system's
 * reason. Every return after a successful open closes the descriptor first.
 */
#include "framework/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace framework {
namespace {

std::string Reason(const char* op, const std::filesystem::path& path, int err) {
    return std::string(op) + " " + path.string() + ": " + std::strerror(err);
}

}  // namespace

Status WritePrivateFile(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Fail(Reason("open", path, errno));
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than asked: with 4 of 10 taken, the next round sends 6 from
        // offset 4.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, so EIO stands in for the reason.
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return Fail(Reason("write", path, err));
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return Fail(Reason("close", path, errno));
    return {};
}

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        Result<std::string> failed = Fail(Reason("open", path, err));
        // Building the message may change errno, so the saved value is put back last.
        errno = err;
        return failed;
    }
    std::string content;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return Fail(Reason("read", path, err));
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

}  // namespace framework
