/*
 * Prints through two descriptors, g_out and g_err, which start as the plain streams and become
 * private duplicates once Capture succeeds, so text printed after that call does not end in
 * /dev/null. The two kinds of output treat errors differently: printing drops the rest of its text
 * without a report, while the file helpers throw Failure with the reason.
 */
#include "console.hpp"

#include "rnp_handles.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace netpgp::console {
namespace {

int g_out = STDOUT_FILENO;
int g_err = STDERR_FILENO;

void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        // A write may take only part of the text: if 4 of 10 bytes go out, the next turn sends the
        // other 6.
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void Capture() {
    // The lower bound of 3 keeps the duplicate off descriptors 0 to 2 even when one of them is
    // closed at start-up.
    int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    int err = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || null < 0) return;  // keep the plain streams
    g_out = out;
    g_err = err;
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
}

void Out(std::string_view text) { WriteAll(g_out, text); }
void Err(std::string_view text) { WriteAll(g_err, text); }

std::string ReadFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure("cannot open " + path + ": " + std::strerror(errno));
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            int e = errno;
            ::close(fd);
            throw Failure("cannot read " + path + ": " + std::strerror(e));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

void WriteFile(const std::string& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw Failure("cannot open " + path + ": " + std::strerror(errno));
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            throw Failure("cannot write " + path + ": " + std::strerror(e));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    // Some file systems report a failed write only at close, so its result decides success too.
    if (::close(fd) != 0) throw Failure("cannot write " + path + ": " + std::strerror(errno));
}

}  // namespace netpgp::console
