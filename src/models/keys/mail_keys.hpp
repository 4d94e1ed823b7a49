#pragma once
// The user's mail key pair (keys of purpose "email"): what the key endpoints
// do with the OpenPGP tool's key ring, the key table, the user record and the
// cloud key directory, and what the send and read paths need of it.
//
// Every operation acts for the user (a cloud id) and with the cloud token
// that the caller's own request proved; none reads the current session.
//
// Consistency rules kept by every operation here:
//   - A new key pair (generated, uploaded as a file, downloaded from the
//     cloud) is stored, the older rows made inactive and the user record
//     pointed at the new rows in one database transaction: at no moment has
//     the user no active key, and the key table and the user record never
//     disagree, whatever the cloud then answers to the upload.
//   - These changes are serialised with one another in the process; the lock
//     is never held while the tool generates a key or the cloud is called, so
//     other requests go on meanwhile.
//   - The pair of purpose "password" (which protects stored secrets) is never
//     exported, re-protected or uploaded: the passphrase change and the export
//     act on the private row that the user record names (ActivePrivateKeyId),
//     and only when it is of purpose "email"; the uploads pick rows of purpose
//     "email" only.
//   - No log record carries a key, a passphrase or a token.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/error.hpp"
#include "models/keys/key_peers.hpp"
#include "models/store/pgp_key.hpp"
#include "models/store/validation.hpp"

namespace models {

inline constexpr const char* kPurposeEmail = "email";

// The validated input of every endpoint that needs only a passphrase (the key
// endpoints and the send path): the request value "passphrase".
struct PgpKeyGenerateRequest {
    std::string Passphrase;
    static Rules<PgpKeyGenerateRequest> ValidationRules() {
        return {{"Passphrase", &PgpKeyGenerateRequest::Passphrase, {rule::Required}}};
    }
};

// The answer when the OpenPGP tool refuses a passphrase:
// {"error", "error_description", "bad_passphrase": true}.
struct BadPassphraseError {
    std::string Error;
    std::string ErrorDescription;
    bool BadPassphrase = true;
    nlohmann::ordered_json ToJson() const;
};

// The answer when the user has no active private key:
// {"error", "error_description", "no_privateKey": true}.
struct PrivateKeyMissingError {
    std::string Error;
    std::string ErrorDescription;
    bool NoPrivateKey = true;
    nlohmann::ordered_json ToJson() const;
};

// One answer of a key operation: the HTTP status and the JSON value of the
// body; no value means an empty body (a JSON null is a value).
struct KeyReply {
    int Status = 200;
    std::optional<nlohmann::ordered_json> Body;
};

// ---- The passphrase task ------------------------------------------------------

// Starts the background task (of the engine's) that remembers a passphrase
// the user just proved, and returns at once. When it runs, the passphrase is stored in the user's
// account settings (as their mode says) only if that user is still the one
// signed in: a sign-out or another sign-in in between leaves it unstored.
void RememberPassphraseLater(framework::WorkerPool& workers, PassphraseKeeper& passphrases, int64_t crvUserId,
                             std::string passphrase);

// ---- For the send and read paths ------------------------------------------------

// The user's active private row of purpose "email": the row the user record
// names as ActivePrivateKeyId, when it is the user's, private, of purpose
// "email" and active. None otherwise (the signing key of the send path).
std::optional<PgpKey> ActiveMailPrivateKey(int64_t crvUserId);

// Whether the user has an active private row of purpose "email", the key
// that opens and signs the user's mail. The "password" pair, which only
// protects stored secrets, never counts.
bool HasActiveMailPrivateKey(int64_t crvUserId);

// Gives the user's own mail key (ActiveMailPrivateKey) the user id of each of
// the user's mail addresses that it does not carry yet (CrvUser::
// GetPGPUserIdString of the address; a user id carries an address when it is
// the address or holds it in angle brackets, ASCII case ignored). Adding a
// user id signs it with the key, so the key has to be opened: with
// `provenPassphrase` when the caller's own step has just proven it (key
// generation or upload, passphrase change, a signed send, an opened
// message), else with the remembered passphrase. With neither nothing is
// added now; the next step that proves the passphrase adds them. No other
// key (a contact's, the "password" pair) gets user ids here. The tool's
// outcome is only logged, never the passphrase.
void AddMissingMailKeyUserIds(netpgp::ToolRunner& tool, PassphraseKeeper& passphrases, int64_t crvUserId,
                              const std::string& provenPassphrase = "");

// ---- The key endpoints ----------------------------------------------------------

// POST /api/keys: the bytes of an uploaded key file. A file holding a private
// key block is imported as the user's new mail pair with the passphrase
// (validated first); one holding a public key block as the user's new public
// key. The pair is published to the cloud; the answer's status is the cloud's
// (201 on success) unless a local step failed first.
KeyReply ImportKeyFile(const KeyPeers& peers, int64_t crvUserId, const std::string& token, const std::string& fileData,
                       const std::string& passphrase);

// POST /api/keys/generate: a new RSA-4096 mail pair protected by the
// passphrase (validated by the caller), under the user id "<first> <last>
// <<primary address>>". progress is called with "generate", "storing",
// "uploading" and "completed" as each step is done, on the caller's thread.
using GenerationProgress = std::function<void(const std::string& step)>;
KeyReply GenerateMailKeyPair(const KeyPeers& peers, int64_t crvUserId, const std::string& token,
                             const std::string& passphrase, const GenerationProgress& progress);

// PUT /api/keys/store_secret_key: the secret half of a key whose public row of
// purpose "email" the user has, stored as an inactive private row. 204.
KeyReply StoreSecretKey(const KeyPeers& peers, int64_t crvUserId, const std::string& keyId,
                        const std::string& passphrase);

// POST /api/keys/upload_public_key: one stored public row of purpose "email"
// of the user, published. The cloud's status.
KeyReply UploadPublicKey(framework::HttpClient& http, const framework::Clock& clock, int64_t crvUserId,
                         const std::string& token, const std::string& keyId);

// POST /api/keys/upload_private_key: every stored private row of purpose
// "email" (at most 100), published one after another with that time to live.
// 202 {"submitted": number accepted}, or 204 when there is none.
KeyReply UploadPrivateKeys(framework::HttpClient& http, const framework::Clock& clock, int64_t crvUserId,
                           const std::string& token, int64_t timeToLive);

// GET /api/keys/public_key: the row the user record names as its active
// public key, {"key": {"key_id", "fingerprint", "content"}}; 404 when none.
KeyReply ActivePublicKey(int64_t crvUserId);

// GET /api/keys/inactive_keys: [{"Fingerprint", "KeyId", "RevokedAt"}] of the
// user's inactive private rows (at most 100); null when there is none.
nlohmann::ordered_json InactivePrivateKeys(int64_t crvUserId);

// GET and PUT /api/keys/sync: the cloud's keys of that purpose mirrored into
// the key table and the key ring; {"success": true, "new_private_key": whether
// the cloud keeps a private key that no local row carries}. The cloud's status.
KeyReply SyncKeys(const KeyPeers& peers, int64_t crvUserId, const std::string& token, const std::string& purpose);

// GET and PUT /api/keys/change_passphrase (passphrases validated by the
// caller): the active mail private key re-protected in the key ring, its row
// re-exported and the new passphrase remembered. 200 true; 401 false when the
// tool refuses; 403 PrivateKeyMissingError without an active mail private key.
KeyReply ChangeMailKeyPassphrase(const KeyPeers& peers, int64_t crvUserId, const std::string& oldPassphrase,
                                 const std::string& newPassphrase);

// POST /api/keys/download_private_key: the private key the cloud keeps,
// imported with the passphrase (validated by the caller) and made the user's
// active mail private key. 200 {"success": true}; 406 with no body when the
// cloud keeps none that is not stored here already.
KeyReply DownloadPrivateKey(const KeyPeers& peers, int64_t crvUserId, const std::string& token,
                            const std::string& passphrase);

// POST /api/keys/export_private_key: the armoured active mail private key, as
// the key ring holds it, when the passphrase opens it. Kind NotFound when the
// user has no active mail private key; otherwise the tool's error.
framework::Result<std::string> ExportMailPrivateKey(const KeyPeers& peers, int64_t crvUserId,
                                                    const std::string& passphrase);

}  // namespace models
