#pragma once
// Key-ring operations of the OpenPGP tool and the readers of its key text.
// Every operation is one run of the tool through the runner it is given;
// none keeps state or takes a lock.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/error.hpp"
#include "lib/netpgp/runner.hpp"

namespace netpgp {

// One key as read from the tool's key text. SecretKey holds the key id.
struct GenerateKey {
    std::string UserId;
    std::string Fingerprint;
    std::string SecretKey;

    bool operator==(const GenerateKey&) const = default;
};
void to_json(nlohmann::ordered_json& j, const GenerateKey& key);

// The keys of the key ring, in listing order.
struct PublicKeys {
    std::vector<GenerateKey> Items;
};
void to_json(nlohmann::ordered_json& j, const PublicKeys& keys);

// One key or subkey found in key text or an import report. Never stored; not
// the key table's row of the same name.
struct PgpKey {
    std::string KeyId;
    std::string Fingerprint;  // as the tool printed it
    bool IsSubKey = false;
    std::string KeyType;  // "public" or "private"
    bool operator==(const PgpKey&) const = default;
};

// What ProcessKeys reads from one key block.
struct ProcessedKey {
    std::string UserId;
    std::string Fingerprint;
    std::string KeyId;
    bool operator==(const ProcessedKey&) const = default;
};

// Every key of the ring ("--list-keys"); a failed run gives an empty list.
PublicKeys PublicKeysList(ToolRunner& runner);

// The four runs below add keys to the ring. Given `addedKeysTo` (a file),
// the tool names there each primary key the run adds that the ring did not
// hold, one line "added <fingerprint>" each, before it saves the ring
// ("--added-keys-to"; the key ring change records of the program).

// A new 4096-bit key pair; nothing when the tool failed.
std::optional<GenerateKey> GenerateKeys(ToolRunner& runner, const std::string& passphrase, const std::string& userId,
                                        const std::string& addedKeysTo = {});
// A new 4096-bit key pair; the records of its key text, or the tool's
// standard error when it printed nothing on standard output.
framework::Result<std::vector<PgpKey>> GenerateKeysUpdated(ToolRunner& runner, const std::string& passphrase,
                                                           const std::string& userId,
                                                           const std::string& addedKeysTo = {});
// Armoured public key.
framework::Result<std::string> GetPublicKeyContent(ToolRunner& runner, const std::string& keyId);
// Armoured secret key, still protected as stored; it passes from the tool
// through a MemoryFile, since a key without a passphrase is in clear. A
// passphrase that does not open the key fails with kind Unauthorized.
framework::Result<std::string> GetPrivateKeyContent(ToolRunner& runner, const std::string& keyId,
                                                    const std::string& passphrase);
// Imports a public key file; the first public primary key it reports. A key
// the ring holds already is updated with what the file adds to it (subkeys,
// user ids, its owner's signatures) and reported like a new one.
framework::Result<PgpKey> ImportPublicKey(ToolRunner& runner, const std::string& path,
                                          const std::string& addedKeysTo = {});
// Imports a secret key file; the first private key (primary or subkey) it
// reports. A passphrase that does not open it fails with "Bad Passphrase."
// and kind Unauthorized.
framework::Result<PgpKey> ImportPrivateKey(ToolRunner& runner, const std::string& passphrase, const std::string& path,
                                           const std::string& addedKeysTo = {});
// True when the tool ended with code 0.
bool ChangePassphrase(ToolRunner& runner, const std::string& keyId, const std::string& oldPassphrase,
                      const std::string& newPassphrase);
// The outcome of these two is only logged. A key protected by a passphrase
// takes a user id only with its passphrase (signing the user id opens it).
void AddUserIdToKey(ToolRunner& runner, const std::string& keyId, const std::string& userId,
                    const std::string& passphrase = "");
void DeleteUserIdFromKey(ToolRunner& runner, const std::string& keyId, const std::string& userId);
// The user ids of the ring's key with that key id (a primary key's 16 hex
// digits, any letter case), in the order the listing gives them; empty when
// the ring has no such key. A failed listing is an error.
framework::Result<std::vector<std::string>> KeyUserIds(ToolRunner& runner, const std::string& keyId);

// One primary key of the ring with its subkeys (key ids and fingerprints as
// "--list-keys" prints them).
struct RingKey {
    PgpKey Primary;
    std::vector<PgpKey> Subkeys;
    bool operator==(const RingKey&) const = default;
};
// The keys of the ring, in listing order. A failed listing is an error.
framework::Result<std::vector<RingKey>> RingKeys(ToolRunner& runner);
// Removes the ring's key with that primary key id or fingerprint, its
// subkeys and whatever parts it holds (public and secret, or public alone). A
// failure's text is the tool's output.
framework::Status DeleteKey(ToolRunner& runner, const std::string& keyId);

// Reads one key block: the key id (first word of its first line), the
// fingerprint of the "Key fingerprint:" line right after it (a later one may be
// part of a user id), and the last "uid   " line.
ProcessedKey ProcessKeys(const std::string& defaultUserId, const std::string& text);
// Listing records ("sec", "pub", "sub", "ssb" lines, each followed by its
// "Key fingerprint:" line) then import notices.
std::vector<PgpKey> findKeyDataFromOutput(const std::string& text);
// Groups of four characters joined by single blanks.
std::string getFormattedFingerprint(const std::string& fingerprint);

// The first line of what follows the first occurrence of marker in text (up
// to a second occurrence), line breaks stripped from both ends first.
std::string FirstLineAfter(const std::string& text, const std::string& marker);

}  // namespace netpgp
