#pragma once
// The one default key ring shared by every run: the folder ".netpgp" in the
// user's home folder (or $NETPGP_HOME), mode 0700, holding librnp "GPG" format
// files pubring.gpg and secring.gpg, mode 0600.
//
// Runs arrive from many threads of the application at once, with no lock on
// the caller's side. Each run takes an flock on the folder's lock file: shared
// while it only reads the ring, exclusive when it changes it. Changed ring files
// are written under temporary names and renamed into place, so a reader never
// sees half a file even if a writer dies.

#include "rnp_handles.hpp"

#include <string>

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
  std::string dir_;
  int lockFd_ = -1;
  Ffi ffi_;
};

// Makes an empty in-memory key store (for checking a file before import).
Ffi NewFfi();

}  // namespace netpgp
