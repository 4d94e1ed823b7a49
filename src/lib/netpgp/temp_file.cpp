/*
 * Claims a fresh name on disk by exclusive creation and ties the file's life to an object: a
 * non-empty path means the object still owns the file. Create picks the folder and leaves the work
 * to CreateIn, which draws random names until one is free. Write and Read reach the file by its
 * path alone.
 */
#include "lib/netpgp/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "framework/files.hpp"

namespace netpgp {
namespace {

std::string OpenError(const std::filesystem::path& path, int err) {
    return "open " + path.string() + ": " + std::strerror(err);
}

// Each thread seeds its own engine on its first call, so no lock is needed. Numbers stay below
// 10^10 and may repeat; O_EXCL in CreateIn settles uniqueness.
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
        // Only a taken name merits another draw; a missing folder would fail for each name.
        if (errno != EEXIST) return framework::Fail(OpenError(path, errno));
    }
    return framework::Fail("open " + (dir / std::string(prefix)).string() + "*: too many attempts");
}

// A moved-from path has an unspecified value, so it is cleared explicitly.
TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        // The file held so far must go before its path is overwritten.
        if (!path_.empty()) ::unlink(path_.c_str());
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

TempFile::~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

framework::Status TempFile::Write(std::string_view text) const { return framework::WritePrivateFile(path_, text); }

framework::Result<std::string> TempFile::Read() const { return framework::ReadWholeFile(path_); }

}  // namespace netpgp
