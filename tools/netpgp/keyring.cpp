#include "keyring.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace netpgp {
namespace {

constexpr const char* kPubring = "pubring.gpg";
constexpr const char* kSecring = "secring.gpg";
constexpr const char* kLockFile = ".lock";

std::string RingFolder() {
  if (const char* env = std::getenv("NETPGP_HOME"); env && *env) return env;
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    const passwd* pw = ::getpwuid(::getuid());
    if (!pw || !pw->pw_dir) throw Failure("cannot find the home folder");
    home = pw->pw_dir;
  }
  return std::string(home) + "/.netpgp";
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

void LoadIfPresent(rnp_ffi_t ffi, const std::string& path, uint32_t flags) {
  if (::access(path.c_str(), F_OK) != 0) return;
  Input in;
  Check(rnp_input_from_path(in.out(), path.c_str()), "cannot read " + path);
  Check(rnp_load_keys(ffi, "GPG", in.get(), flags), "cannot load " + path);
}

// Writes `data` to a fresh temporary file in the ring folder and renames it
// over `path`.
void ReplaceFile(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw Failure(Errno("cannot write " + tmp));
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string e = Errno("cannot write " + tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      throw Failure(e);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string e = Errno("cannot write " + tmp);
    ::unlink(tmp.c_str());
    throw Failure(e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string e = Errno("cannot replace " + path);
    ::unlink(tmp.c_str());
    throw Failure(e);
  }
}

std::string Serialise(rnp_ffi_t ffi, uint32_t flags) {
  Output out;
  Check(rnp_output_to_memory(out.out(), 0), "cannot save the key ring");
  Check(rnp_save_keys(ffi, "GPG", out.get(), flags), "cannot save the key ring");
  return MemoryContent(out.get());
}

}  // namespace

Ffi NewFfi() {
  Ffi ffi;
  Check(rnp_ffi_create(ffi.out(), "GPG", "GPG"), "cannot start librnp");
  return ffi;
}

KeyRing::KeyRing(Access access) : dir_(RingFolder()) {
  ::umask(077);
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
    throw Failure(Errno("cannot create " + dir_));
  std::string lockPath = dir_ + "/" + kLockFile;
  lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd_ < 0) throw Failure(Errno("cannot open " + lockPath));
  int op = access == Access::kWrite ? LOCK_EX : LOCK_SH;
  while (::flock(lockFd_, op) != 0) {
    if (errno != EINTR) throw Failure(Errno("cannot lock " + lockPath));
  }
  ffi_ = NewFfi();
  LoadIfPresent(ffi_.get(), dir_ + "/" + kPubring, RNP_LOAD_SAVE_PUBLIC_KEYS);
  LoadIfPresent(ffi_.get(), dir_ + "/" + kSecring, RNP_LOAD_SAVE_SECRET_KEYS);
}

KeyRing::~KeyRing() { ReleaseLock(); }

void KeyRing::ReleaseLock() {
  if (lockFd_ >= 0) ::close(lockFd_);  // closing drops the flock
  lockFd_ = -1;
}

void KeyRing::Save() {
  if (lockFd_ < 0) throw Failure("key ring saved without its lock");
  // Serialise both first so that a failure leaves both files untouched.
  std::string pub = Serialise(ffi_.get(), RNP_LOAD_SAVE_PUBLIC_KEYS);
  std::string sec = Serialise(ffi_.get(), RNP_LOAD_SAVE_SECRET_KEYS);
  ReplaceFile(dir_ + "/" + kPubring, pub);
  ReplaceFile(dir_ + "/" + kSecring, sec);
}

}  // namespace netpgp
