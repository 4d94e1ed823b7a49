#include "lib/netpgp/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace netpgp {
namespace {

std::string OpenError(const std::filesystem::path& path, int err) {
    return "open " + path.string() + ": " + std::strerror(err);
}

std::uint64_t UniqueNumber() {
    thread_local std::mt19937_64 engine([] {
        std::random_device device;
        std::seed_seq seq{device(), device(), device(), device()};
        return std::mt19937_64(seq);
    }());
    return engine() % 10'000'000'000ULL;
}

}  // namespace

framework::Result<TempFile> TempFile::Create(std::string_view prefix) {
    // The system temporary folder: $TMPDIR when set, else /tmp.
    const char* tmpdir = std::getenv("TMPDIR");
    return CreateIn(tmpdir && *tmpdir ? tmpdir : "/tmp", prefix);
}

framework::Result<TempFile> TempFile::CreateIn(const std::filesystem::path& dir, std::string_view prefix) {
    for (int attempt = 0; attempt < 10000; ++attempt) {
        std::filesystem::path path = dir / (std::string(prefix) + std::to_string(UniqueNumber()));
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::close(fd);
            return TempFile(std::move(path));
        }
        if (errno != EEXIST) return framework::Fail(OpenError(path, errno));
    }
    return framework::Fail("open " + (dir / std::string(prefix)).string() + "*: too many attempts");
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) ::unlink(path_.c_str());
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

TempFile::~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

framework::Status TempFile::Write(std::string_view text) const {
    int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return framework::Fail(OpenError(path_, errno));
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return framework::Fail("write " + path_.string() + ": " + std::strerror(err));
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return framework::Fail("close " + path_.string() + ": " + std::strerror(errno));
    return {};
}

framework::Result<std::string> TempFile::Read() const { return ReadWholeFile(path_); }

framework::Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return framework::Fail(OpenError(path, errno));
    std::string content;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return framework::Fail("read " + path.string() + ": " + std::strerror(err));
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

}  // namespace netpgp
