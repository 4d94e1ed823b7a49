#pragma once
// Command-line forms of the tool. Every option that takes a value takes the
// next argv element as that value, even when it is empty or begins with "-":
// user ids, passphrases and key ids come from users. Elements that are not
// options are files.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace netpgp {

enum class Command {
    kNone,
    kListKeys,         // --list-keys
    kGenerateKey,      // --generate-key
    kExportKey,        // --export-key
    kExportSecretKey,  // --export-secret-key
    kImportKey,        // --import-key FILE
    kImportSecretKey,  // --import-secret-key FILE
    kEncrypt,          // --encrypt
    kSignAndEncrypt,   // --sign-and-encrypt
    kDecrypt,          // --decrypt
    kEditSecretKey,    // --edit-secret-key (change of passphrase)
    kClearSign,        // --clearsign [--detach]
    kAddUserId,        // --add-userid U
    kDeleteUserId,     // --delete-userid U
    kDeleteKey,        // --delete-key --keyid K
    kVerify,           // --verify [SIGNATURE] FILE
};

// Where a secret comes from: the argument itself, or a descriptor to read whole.
struct SecretSource {
    std::optional<std::string> value;
    std::optional<int> fd;
    bool given() const { return value || fd; }
};

struct Options {
    Command command = Command::kNone;
    std::string commandUserId;  // the value of --add-userid / --delete-userid
    std::optional<std::string> numbits, s2kMode, s2kCount, userid, keyid, output, signedBy;
    std::optional<std::string> maxOutput;  // --max-output: bound of a decryption's output in bytes
    // --added-keys-to: the file a generation or an import names the keys in
    // before it saves the ring (keyring.hpp, NoteAddedKeys).
    std::optional<std::string> addedKeysTo;
    std::vector<std::string> recipients;
    SecretSource passphrase, newPassphrase;
    bool armor = false, detach = false, subkeys = false;
    std::vector<std::string> files;
};

struct ParseResult {
    Options options;
    std::string usageError;  // not empty: print usage, exit 2
};

ParseResult ParseArguments(int argc, char** argv);

// Checks that the command has what it needs (files, required options).
// Returns the usage error, or an empty text.
std::string CheckArguments(const Options& options);

// A decimal number without sign, blank or anything after it; nothing when the
// text is not one or does not fit 64 bits.
std::optional<uint64_t> ParseNumber(const std::string& text);

// Reads a secret whole (no newline is stripped). Throws Failure.
std::string ReadSecret(const SecretSource& source);

extern const char* const kUsage;

}  // namespace netpgp
