#include "lib/netpgp/memory_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <set>

namespace netpgp {
namespace {

constexpr std::string_view kFdPrefix = "/dev/fd/";

std::string ErrnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// The descriptors of the live memory files. A number leaves the set before
// its descriptor is closed, so a descriptor that the process opens later
// under the same number is never taken for one.
struct Registry {
    std::mutex mutex;
    std::set<int> fds;
};

Registry& Live() {
    static Registry registry;
    return registry;
}

}  // namespace

framework::Result<MemoryFile> MemoryFile::Create(std::string_view name) {
    std::string label(name);
    int fd = ::memfd_create(label.c_str(), MFD_CLOEXEC);
    if (fd < 0) return framework::Fail(ErrnoText("memfd_create " + label, errno));
    // The child's standard streams are set up before the descriptors it is
    // handed: a number among them would be overwritten there.
    if (fd <= 2) {
        int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        int err = errno;
        ::close(fd);
        if (moved < 0) return framework::Fail(ErrnoText("memfd_create " + label, err));
        fd = moved;
    }
    {
        std::lock_guard lock(Live().mutex);
        Live().fds.insert(fd);
    }
    return MemoryFile(fd, std::move(label));
}

MemoryFile& MemoryFile::operator=(MemoryFile&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        name_ = std::move(other.name_);
    }
    return *this;
}

MemoryFile::~MemoryFile() { Close(); }

void MemoryFile::Close() {
    if (fd_ < 0) return;
    {
        std::lock_guard lock(Live().mutex);
        Live().fds.erase(fd_);
    }
    // Emptied first: the pages go now, whoever else still holds the file.
    (void)::ftruncate(fd_, 0);
    ::close(std::exchange(fd_, -1));
}

std::string MemoryFile::PathText() const { return std::string(kFdPrefix) + std::to_string(fd_); }

framework::Status MemoryFile::Write(std::string_view text) const {
    if (::ftruncate(fd_, 0) != 0) return framework::Fail(ErrnoText("write " + name_, errno));
    off_t at = 0;
    while (!text.empty()) {
        ssize_t n = ::pwrite(fd_, text.data(), text.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return framework::Fail(ErrnoText("write " + name_, n < 0 ? errno : EIO));
        text.remove_prefix(static_cast<size_t>(n));
        at += n;
    }
    return {};
}

framework::Result<std::string> MemoryFile::Read() const {
    std::string data;
    // Room for the whole content at once: a large text is held once, not in
    // a buffer grown by doubling.
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
    std::array<char, 65536> buf;
    off_t at = 0;
    while (true) {
        ssize_t n = ::pread(fd_, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return framework::Fail(ErrnoText("read " + name_, errno));
        if (n == 0) return data;
        data.append(buf.data(), static_cast<size_t>(n));
        at += n;
    }
}

int MemoryFileDescriptor(std::string_view path) {
    if (!path.starts_with(kFdPrefix)) return -1;
    std::string_view digits = path.substr(kFdPrefix.size());
    int fd = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return -1;
    std::lock_guard lock(Live().mutex);
    return Live().fds.contains(fd) ? fd : -1;
}

}  // namespace netpgp
