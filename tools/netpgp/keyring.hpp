#pragma once
// The one default key ring shared by every run: the folder ".netpgp" in the
// user's home folder (or $NETPGP_HOME), mode 0700, holding librnp "GPG" format
// files pubring.gpg and secring.gpg, mode 0600.
//
// Runs arrive from many threads of the application at once, with no lock on
// the caller's side. Each run takes an flock on the folder's lock file: shared
// while it only reads the ring, exclusive when it changes it.
//
// The two rings change together or not at all, even when a run is killed: a
// save writes both in full (flushed to the disk) under "<name>.new" beside
// "ring.check.new" (size and CRC-32 of each), then renames the latter to
// "ring.commit", renames the rings into place and "ring.commit" to
// "ring.check". The next run finishes a save that reached "ring.commit" and
// removes the files of one that did not. A ring file that does not match
// ring.check (cut short, even at a key's end) is an error, so nothing is saved
// over it. Rings written before ring.check existed are loaded unchecked.

#include "rnp_handles.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace netpgp {

enum class Access { kRead, kWrite };

class KeyRing {
public:
    // Opens (creating when needed) the ring folder, takes the lock and loads
    // both ring files. Throws Failure.
    explicit KeyRing(Access access);
    ~KeyRing();
    KeyRing(const KeyRing&) = delete;
    KeyRing& operator=(const KeyRing&) = delete;

    rnp_ffi_t ffi() const { return ffi_.get(); }

    // Writes both ring files (write access only). Throws Failure.
    void Save();

    // A read-only run needs the lock only while loading.
    void ReleaseLock();

private:
    std::string Path(const std::string& name) const;
    void Lock(int operation);
    // Names of the files that a save of a run that died left behind.
    std::vector<std::string> Leftovers() const;
    // Finishes or discards that save (exclusive lock held).
    void Recover();
    // Renames the written rings into place and ring.commit to ring.check.
    void Commit();
    void SyncFolder() const;
    void Load();

    std::string dir_;
    int lockFd_ = -1;
    Ffi ffi_;
};

// Appends one line "added <fingerprint>" for each primary key of
// `fingerprints` that `ring` does not hold to the file `note` (created with
// mode 0600 when missing) and flushes it to the disk. A generation or an
// import calls it with the exclusive lock held, after it has read the ring
// and before it puts the keys there: every key the run adds is named in the
// note before any ring file holds it, even when the run is killed right
// after its save, and no key the ring held before is ever named. Throws
// Failure (the ring is then left as it was).
void NoteAddedKeys(const std::string& note, rnp_ffi_t ring, const std::vector<std::string>& fingerprints);

// Makes an empty in-memory key store (for checking a file before import).
Ffi NewFfi();

// The keys of `ffi` as a ring file holds them (flags: RNP_LOAD_SAVE_*).
// Throws Failure.
std::string SaveKeys(rnp_ffi_t ffi, uint32_t flags);

}  // namespace netpgp
