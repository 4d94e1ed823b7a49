#include "keyring.hpp"

#include "console.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

namespace netpgp {
namespace {

constexpr const char* kPubring = "pubring.gpg";
constexpr const char* kSecring = "secring.gpg";
constexpr const char* kCheck = "ring.check";
constexpr const char* kCommit = "ring.commit";
constexpr const char* kNew = ".new";
constexpr const char* kLockFile = ".lock";
// Temporary files of earlier versions of the tool: "<ring>.tmp.<pid>".
constexpr const char* kOldTemporary = ".tmp.";
constexpr const char* kDamaged = ": the file is damaged or cut short";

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

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Writes `data` to the file at `path` (opened with `mode`: O_TRUNC to replace
// it, O_APPEND to add to it; created when missing) and flushes it to the disk.
void WriteSynced(const std::string& path, const std::string& data, int mode = O_TRUNC) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | mode | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw Failure(Errno("cannot write " + path));
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string e = Errno("cannot write " + path);
            ::close(fd);
            throw Failure(e);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
        std::string e = Errno("cannot write " + path);
        ::close(fd);
        throw Failure(e);
    }
    if (::close(fd) != 0) throw Failure(Errno("cannot write " + path));
}

void Rename(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw Failure(Errno("cannot replace " + to));
}

void Unlink(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw Failure(Errno("cannot remove " + path));
}

// What ring.check records of one ring file: its size and CRC-32.
struct Seal {
    uint64_t size = 0;
    uint32_t crc = 0;
    bool operator==(const Seal&) const = default;
};

Seal SealOf(const std::string& data) {
    auto bytes = reinterpret_cast<const Bytef*>(data.data());
    return {data.size(), static_cast<uint32_t>(::crc32_z(0, bytes, data.size()))};
}

// ring.check: one line "<file name> <size> <crc-32 in hex>" per ring file.
std::string CheckText(const std::map<std::string, Seal>& seals) {
    std::ostringstream text;
    for (const auto& [name, seal] : seals)
        text << name << ' ' << seal.size << ' ' << std::hex << seal.crc << std::dec << '\n';
    return text.str();
}

std::map<std::string, Seal> ParseCheck(const std::string& path, const std::string& text) {
    std::map<std::string, Seal> seals;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name, rest;
        Seal seal;
        if (!(fields >> name >> seal.size >> std::hex >> seal.crc) || (fields >> rest))
            throw Failure("cannot load " + path + kDamaged);
        seals[name] = seal;
    }
    return seals;
}

}  // namespace

void NoteAddedKeys(const std::string& note, rnp_ffi_t ring, const std::vector<std::string>& fingerprints) {
    std::string lines;
    for (const auto& fpr : fingerprints) {
        Key held;
        if (rnp_locate_key(ring, "fingerprint", fpr.c_str(), held.out()) == RNP_SUCCESS && held) continue;
        lines += "added " + fpr + "\n";
    }
    if (!lines.empty()) WriteSynced(note, lines, O_APPEND);
}

std::string SaveKeys(rnp_ffi_t ffi, uint32_t flags) {
    Output out;
    Check(rnp_output_to_memory(out.out(), 0), "cannot save the key ring");
    Check(rnp_save_keys(ffi, "GPG", out.get(), flags), "cannot save the key ring");
    return MemoryContent(out.get());
}

Ffi NewFfi() {
    Ffi ffi;
    Check(rnp_ffi_create(ffi.out(), "GPG", "GPG"), "cannot start librnp");
    return ffi;
}

KeyRing::KeyRing(Access access) : dir_(RingFolder()) {
    ::umask(077);
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) throw Failure(Errno("cannot create " + dir_));
    std::string lockPath = Path(kLockFile);
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) throw Failure(Errno("cannot open " + lockPath));
    Lock(access == Access::kWrite ? LOCK_EX : LOCK_SH);
    // Files a writer leaves behind are from one that died: no writer runs while
    // any lock is held. Finishing its save takes the exclusive lock.
    if (!Leftovers().empty()) {
        if (access != Access::kWrite) Lock(LOCK_EX);
        Recover();
    }
    ffi_ = NewFfi();
    Load();
}

KeyRing::~KeyRing() { ReleaseLock(); }

std::string KeyRing::Path(const std::string& name) const { return dir_ + "/" + name; }

void KeyRing::Lock(int operation) {
    while (::flock(lockFd_, operation) != 0) {
        if (errno != EINTR) throw Failure(Errno("cannot lock " + Path(kLockFile)));
    }
}

void KeyRing::ReleaseLock() {
    if (lockFd_ >= 0) ::close(lockFd_);  // closing drops the flock
    lockFd_ = -1;
}

std::vector<std::string> KeyRing::Leftovers() const {
    DIR* dir = ::opendir(dir_.c_str());
    if (!dir) throw Failure(Errno("cannot read " + dir_));
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        bool ours = name.starts_with(kPubring) || name.starts_with(kSecring) || name.starts_with(kCheck);
        if (name == kCommit || (ours && (name.ends_with(kNew) || name.find(kOldTemporary) != name.npos)))
            found.emplace_back(name);
    }
    ::closedir(dir);
    return found;
}

void KeyRing::Recover() {
    if (Exists(Path(kCommit))) Commit();
    for (const auto& name : Leftovers()) Unlink(Path(name));
}

void KeyRing::Commit() {
    for (const char* name : {kPubring, kSecring}) {
        std::string fresh = Path(std::string(name) + kNew);
        if (Exists(fresh)) Rename(fresh, Path(name));
    }
    SyncFolder();
    Rename(Path(kCommit), Path(kCheck));
    SyncFolder();
}

void KeyRing::SyncFolder() const {
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw Failure(Errno("cannot open " + dir_));
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    errno = e;
    if (rc != 0) throw Failure(Errno("cannot write " + dir_));
}

void KeyRing::Load() {
    std::optional<std::map<std::string, Seal>> seals;
    if (Exists(Path(kCheck))) seals = ParseCheck(Path(kCheck), console::ReadFile(Path(kCheck)));
    for (const auto& [name, flags] :
         {std::pair{kPubring, RNP_LOAD_SAVE_PUBLIC_KEYS}, std::pair{kSecring, RNP_LOAD_SAVE_SECRET_KEYS}}) {
        const std::string path = Path(name);
        const bool sealed = seals && seals->contains(name);
        if (!Exists(path)) {
            if (sealed) throw Failure("cannot load " + path + ": the file is missing");
            continue;
        }
        // A ring cut at a key's end still parses: only its recorded size and
        // checksum tell that keys are missing.
        std::string data = console::ReadFile(path);
        if (sealed && SealOf(data) != seals->at(name)) throw Failure("cannot load " + path + kDamaged);
        if (data.empty()) continue;  // a ring without keys
        Input in = MemoryInput(data);
        Check(rnp_load_keys(ffi_.get(), "GPG", in.get(), flags), "cannot load " + path);
    }
}

void KeyRing::Save() {
    if (lockFd_ < 0) throw Failure("key ring saved without its lock");
    // Both rings and their seals are written in full beside the current files;
    // renaming the seals to ring.commit is the one step that makes the save
    // happen. A run that dies before it leaves the old rings, one that dies
    // after it has its save finished by the next run.
    std::map<std::string, std::string> rings = {{kPubring, SaveKeys(ffi_.get(), RNP_LOAD_SAVE_PUBLIC_KEYS)},
                                                {kSecring, SaveKeys(ffi_.get(), RNP_LOAD_SAVE_SECRET_KEYS)}};
    std::map<std::string, Seal> seals;
    for (const auto& [name, data] : rings) {
        WriteSynced(Path(name + kNew), data);
        seals[name] = SealOf(data);
    }
    WriteSynced(Path(std::string(kCheck) + kNew), CheckText(seals));
    SyncFolder();
    Rename(Path(std::string(kCheck) + kNew), Path(kCommit));
    Commit();
}

}  // namespace netpgp
