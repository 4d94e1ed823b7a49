#pragma once
// The per-user "password" key pair and the short secrets it protects (mail
// server passwords, the remembered passphrase). A secret is stored only as the
// armoured message the OpenPGP tool writes when it encrypts the secret to the
// pair; the pair's secret key has the empty passphrase.
//
// Every call passes the secret to and from the tool through two files of its
// own ("input_password_pgp_key.asc", "output_password_pgp_key.asc") that live
// in memory only (netpgp::MemoryFile): a clear secret never touches a file
// system, and both are gone on every way out. The tool runs through the
// runner each call is given (the engine's).
//
// Errors callers can get: "user not found in DB." (kind NotFound: the owner
// has no crv_user row, so no pair can be made), "Password generation failed.",
// "No pgp key found" (kind NotFound: no public "password" row), the tool's
// output when encryption or decryption fails, or the platform's description of
// a failed creation, write or read of a memory file.
#include <cstdint>
#include <string>

#include "framework/error.hpp"
#include "lib/netpgp/runner.hpp"

namespace models {

inline constexpr const char* kPurposePassword = "password";

// Makes the owner's pair when the owner has no public "password" row (its
// active flag is not consulted): generates it in the key ring with the user id
// "<first> <last> <<primary address>>" and the empty passphrase, and stores
// its public and private rows (a failed export leaves that row's Content
// empty; failed exports and inserts are not reported). Calls for one process
// are serialised, so two first calls for one user make one pair.
framework::Status GeneratePgpKeyForPassword(netpgp::ToolRunner& runner, int64_t crvUserId);

// The secret encrypted to the owner's pair (made first when missing).
framework::Result<std::string> EncryptEmailPassword(netpgp::ToolRunner& runner, int64_t crvUserId,
                                                    const std::string& secret);

// The secret of an armoured message made by EncryptEmailPassword (the pair is
// made first when missing; the tool finds the secret key in its ring).
framework::Result<std::string> DecryptEmailPassword(netpgp::ToolRunner& runner, int64_t crvUserId,
                                                    const std::string& armoured);

}  // namespace models
