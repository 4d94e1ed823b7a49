#pragma once
// The tool's commands. Each returns the exit code; a Failure thrown by any of
// them is printed as one stderr line and ends the run with exit code 1 (an
// OutputOverBound with kDecryptOutputOverBound).

#include "arguments.hpp"
#include "rnp_handles.hpp"

#include <string>

namespace netpgp {

// Exit codes of --decrypt.
inline constexpr int kDecryptedUnsigned = 0;
inline constexpr int kDecryptedBadSignature = 138;
inline constexpr int kDecryptedUnknownSigner = 139;
inline constexpr int kDecryptedGoodSignature = 140;
inline constexpr int kDecryptedSignatureUnchecked = 120;
// The plaintext would pass its bound (--max-output): nothing is kept.
inline constexpr int kDecryptOutputOverBound = 3;

// The failure of a decryption whose plaintext would pass its bound: its text
// goes to stderr as any Failure's, the exit code is kDecryptOutputOverBound.
struct OutputOverBound : Failure {
    using Failure::Failure;
};

int ListKeys();
int GenerateKey(const Options& o, const std::string& passphrase);
int ExportKey(const Options& o, const std::string& passphrase, bool secret);
int ImportPublicKey(const Options& o);
int ImportSecretKey(const Options& o, const std::string& passphrase);
int ChangePassphrase(const Options& o, const std::string& oldPassphrase, const std::string& newPassphrase);
int AddUserId(const Options& o, const std::string& passphrase);
int DeleteUserId(const Options& o);
// A generation or an import given --added-keys-to names the keys it adds in
// that file before it saves the ring (keyring.hpp, NoteAddedKeys).
//
// Removes the primary key named by --keyid (its key id or fingerprint, not a
// subkey's) with its subkeys, whatever parts it holds: public and secret, or
// public alone.
int DeleteKey(const Options& o);

int Encrypt(const Options& o, const std::string& passphrase, bool sign);
int Decrypt(const Options& o, const std::string& passphrase);
int Sign(const Options& o, const std::string& passphrase);
int Verify(const Options& o);

}  // namespace netpgp
