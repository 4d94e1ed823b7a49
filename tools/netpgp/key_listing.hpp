#pragma once
// Key lookup and the key text the callers parse:
//
//   pub   4096/RSA (Encrypt or Sign) 0123456789ABCDEF 2024-01-31
//   Key fingerprint: 0123456789ABCDEF0123456789ABCDEF01234567
//   uid   Alice <alice@example.org>
//   sub   4096/RSA (Encrypt or Sign) 89ABCDEF01234567 2024-01-31
//   Key fingerprint: ...
//   <empty line>
//
// Key ids are the last 16 hex digits of the v4 fingerprint, upper case;
// fingerprints are 40 upper-case hex digits without blanks. Control characters
// of a user id are printed as \xHH (upper-case hex), so that every line of the
// text is one the tool wrote.

#include "rnp_handles.hpp"

#include <string>
#include <vector>

namespace netpgp {

std::string Fingerprint(rnp_key_handle_t key);
std::string KeyId(rnp_key_handle_t key);

// The key whose key id or fingerprint is `id` (any letter case), or an empty
// handle. Subkey ids resolve to their primary key.
Key FindPrimary(rnp_ffi_t ffi, const std::string& id);
// The primary key of `key` (itself when it is primary).
Key PrimaryOf(rnp_ffi_t ffi, rnp_key_handle_t key);

// Fingerprints of every primary key, in key-ring order.
std::vector<std::string> PrimaryFingerprints(rnp_ffi_t ffi);
Key ByFingerprint(rnp_ffi_t ffi, const std::string& fingerprint);

bool HasSecret(rnp_key_handle_t key);
bool IsProtected(rnp_key_handle_t key);
std::vector<Key> Subkeys(rnp_key_handle_t primary);
std::vector<std::string> UserIds(rnp_key_handle_t key);

// One key block: "sec"/"ssb" tags when `secret`, else "pub"/"sub"; ends with
// the empty line that separates keys.
std::string KeyBlock(rnp_key_handle_t primary, bool secret);

// "YYYY-MM-DD" / "YYYY-MM-DD HH:MM:SS" in UTC.
std::string UtcDate(uint32_t time);
std::string UtcDateTime(uint32_t time);

}  // namespace netpgp
